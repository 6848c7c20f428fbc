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
    unsigned songId = 0;
    Clock::time_point taken;
    // mpd's time fell behind the clock while playing, standing still (a
    // stalled stream, which mpd tells of no news): the clock adds nothing
    // until mpd's moves again.
    bool stalled = false;
    // Stalled, and this status showed mpd's time keep the clock's pace
    // since the last one.
    bool paced = false;
    // The elapsed time answered last while this song played on: answers
    // never go back unless mpd's time did.
    unsigned shownMs = 0;
};

// The mirror of one status answer and its current song (none: no song), as of now.
Mirror mirrorOf(const mpd_status* status, const mpd_song* song, Clock::time_point now);

// The mirror that follows `before`, taken from a new status: whether mpd's
// time stands still, and the time last answered, carried on while the same
// song plays on and mpd's time has not gone back.
Mirror mirrorAfter(const Mirror& before, Mirror after);

// How long a mirror answers info for the clock alone: while playing, a
// second; while stalled, not at all (only mpd knows when it moves again);
// paused or stopped, as long as idle tells of no change.
constexpr auto mirrorFreshFor = std::chrono::seconds(1);
bool mirrorFresh(const Mirror& mirror, Clock::time_point now);

// The elapsed time as of now, in milliseconds: while playing, the clock
// has gone on since mpd spoke, up to a second, unless mpd's time stands
// still; never less than the time answered last; up to the song's length.
unsigned elapsedNowMs(const Mirror& mirror, Clock::time_point now);

// The player as of now, its seconds rounded as mpd and mpc show them
// (1.499 s as 0:01, 1.5 s as 0:02), and the time it shows kept as the last
// answered.
Player playerNow(Mirror& mirror, Clock::time_point now);
