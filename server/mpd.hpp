// The socket to mpd: dials where the link asks, carries bytes both ways,
// and is watched on the server's epoll. What is said on it is the link's
// (link.hpp).
#pragma once

#include "fd.hpp"
#include "link.hpp"

#include <cstdint>
#include <vector>

struct Mpd {
    Link link;
    Fd socket;
    std::uint64_t number = 0;   // the link's connection the socket is for
    int epoll = -1;
    std::uint64_t tag = 0;
    std::uint32_t watched = 0;  // the events epoll watches on the socket, 0 when not added
};

// Starts the first connection; its socket is watched on epoll under tag.
void startMpd(Mpd& mpd, std::vector<MpdPlace> places, int epoll, std::uint64_t tag, Clock::time_point now);

// A known word for mpd, to be answered by the deadline at the latest.
// Its reply may be ready at once.
void ask(Mpd& mpd, Asker asker, Word word, Clock::time_point deadline, Clock::time_point now);

// The events epoll reported for mpd's socket.
void onMpdEvents(Mpd& mpd, std::uint32_t events, Clock::time_point now);

// Deadlines, overdue answers and reconnection: call when nextMpdTime() has come.
void onMpdTime(Mpd& mpd, Clock::time_point now);
Clock::time_point nextMpdTime(const Mpd& mpd);
