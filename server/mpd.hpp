// The socket to mpd: dials where the link asks, carries bytes both ways,
// and is watched on the server's epoll. What is said on it is the link's
// (link.hpp).
#pragma once

#include "event.hpp"
#include "fd.hpp"
#include "link.hpp"
#include "timers.hpp"

#include <cstdint>
#include <functional>
#include <vector>

struct Mpd {
    Link link;
    Fd socket;
    Event event;               // the socket's, so left before it closes
    std::uint64_t number = 0;  // the link's connection the socket is for
    // Each reply for a client, as soon as the link has it.
    std::function<void(const MpdReply&)> replied;
};

// Starts the first connection; its socket waits on the event, the link's
// deadlines are kept in the timers, and each reply goes to `replied`. mpd
// stays where it is from here on.
void startMpd(Mpd& mpd, std::vector<MpdPlace> places, Event event, Timers& timers,
              std::function<void(const MpdReply&)> replied, Clock::time_point now);

// A known word for mpd, to be answered by the deadline at the latest.
// Its reply may come at once, through `replied`, before this returns.
void ask(Mpd& mpd, Asker asker, Word word, Clock::time_point deadline, Clock::time_point now);

// The events epoll reported for mpd's socket.
void onMpdEvents(Mpd& mpd, std::uint32_t events, Clock::time_point now);
