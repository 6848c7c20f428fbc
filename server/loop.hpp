// The server's loop: one thread and one epoll, in which nothing waits: not
// for a client, not for mpd (spoken to on a socket of its own in the same
// loop), not for the log.
#pragma once

#include "options.hpp"
#include "place.hpp"
#include "systemd.hpp"

#include <vector>

// Serves until a signal stops it; the exit status.
int serve(const Options& options, std::vector<MpdPlace> places, Activation activation);
