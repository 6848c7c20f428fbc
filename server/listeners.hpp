// The listening sockets: the server's own on --listen, or systemd's; taking
// connections from them, the allow-list, and the pause when descriptors
// run out.
#pragma once

#include "address.hpp"
#include "fd.hpp"
#include "options.hpp"

#include <chrono>
#include <string>
#include <vector>

// When accept runs out of descriptors, try again after this long.
constexpr auto acceptPause = std::chrono::milliseconds(100);

// Connections taken per wake-up, so that a flood cannot starve the rest.
constexpr int acceptsPerWake = 64;

// A socket of the server's own on --listen, or none, with errno telling why.
Fd listenOn(const Options& options);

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
