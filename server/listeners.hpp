// The listening sockets: the server's own on --listen, or systemd's; taking
// connections from them, the allow-list, and the pause when descriptors
// run out.
#pragma once

#include "address.hpp"
#include "event.hpp"
#include "fd.hpp"
#include "options.hpp"
#include "timers.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// When accept runs out of descriptors, try again after this long.
constexpr auto acceptPause = std::chrono::milliseconds(100);

// Connections taken per wake-up, so that a flood cannot starve the rest.
constexpr int acceptsPerWake = 64;

struct Listeners {
    std::vector<Fd> sockets;
    std::vector<Event> events;  // after the sockets, so they leave epoll first
    bool activated = false;     // systemd's, kept by it across restarts
    bool accepting = true;
    bool outOfDescriptors = false;  // accepting paused for acceptPause
    Timer pauseOver;
    // Once the server stops: how many connections are still to be taken
    // before the sockets close, those that waited on them at the stop.
    std::size_t leftAtStop = std::numeric_limits<std::size_t>::max();
};

// Puts the sockets on epoll, waiting for connections, the first under
// `token` and the others counting down from it; false, with errno, if epoll
// refuses one.
bool watchListeners(Listeners& listeners, int epoll, std::uint64_t token, Timers& timers);

// Waits for connections again, or no longer (while the table is full).
void setAccepting(Listeners& listeners, bool accepting);

// Accept ran out of descriptors: no connections are taken for acceptPause.
void pauseForDescriptors(Listeners& listeners, Clock::time_point now);

// Whether accepting paused for want of room alone, not for descriptors,
// and not for good: room for a client would let it go on.
bool waitsForRoom(const Listeners& listeners);

// Whether accepting paused and can go on: it waits for room alone and, as
// `room` says, there is room for a client.
bool canResume(const Listeners& listeners, bool room);

// Closes the sockets; no more connections are taken.
void closeListeners(Listeners& listeners);

// The server stops: counts the connections waiting on its own socket (only
// --listen's), to be taken before it closes; as many as there are when
// the system does not say.
void countLeftAtStop(Listeners& listeners);

// A socket of the server's own on --listen, or none, with errno telling why.
Fd listenOn(const Options& options);

// Where the listener listens; none when the system does not say.
std::optional<Endpoint> listeningAt(const Fd& listener);

// Where systemd's sockets listen, as the start line names them.
std::string listenedText(const std::vector<Fd>& listeners);

struct Accepted {
    enum class Outcome { taken, none, retry, failed } outcome;
    Fd fd;
    Endpoint peer;
    int error = 0;  // failed: why
};

// One waiting connection from the listener, if there is one.
Accepted acceptOne(const Fd& listener);

// Whether the peer lies in one of the networks of --allow.
bool allowed(const Options& options, const Endpoint& peer);
