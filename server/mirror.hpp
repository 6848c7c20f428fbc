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
// spoke, up to the song's length.
Player playerNow(const Mirror& mirror, Clock::time_point now);
