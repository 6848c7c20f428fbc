// The mirror of mpd's state that answers info without asking mpd: taken
// from a status and the current song, and read as of any later moment.
#pragma once

#include "words.hpp"

#include <chrono>

using Clock = std::chrono::steady_clock;

struct mpd_status;
struct mpd_song;

// What mpd said last, and when.
struct Mirror {
    Player player;
    unsigned elapsedMs = 0;
    Clock::time_point taken;
};

// The mirror of one status answer and its current song (none: no song), as of now.
Mirror mirrorOf(const mpd_status* status, const mpd_song* song, Clock::time_point now);

// The player as of now: while playing, the clock has gone on since mpd
// spoke, up to the song's length, and never more than a second past mpd's
// word (a stream that stalls keeps mpd's time standing still, and tells of
// it no news). Seconds are rounded, as mpd and mpc show them.
Player playerNow(const Mirror& mirror, Clock::time_point now);

// How long a mirror may answer for the clock alone: past it, while clients
// ask, mpd is asked again.
constexpr auto mirrorFreshFor = std::chrono::seconds(1);
