// The mirror of mpd's state that answers info without asking mpd: taken
// from a status and the current song, and read as of any later moment.
#pragma once

#include "clock.hpp"
#include "words.hpp"

#include <chrono>
#include <optional>

struct mpd_status;
struct mpd_song;

// What mpd said last, and when.
struct Mirror {
    Player player;
    unsigned elapsedMs = 0;
    unsigned songId = 0;
    Clock::time_point taken;
    // The song's length as mpd's duration gives it, in milliseconds (its
    // time field alone, to the second, from an mpd with no duration).
    std::optional<unsigned> lengthMs;
    // How far mpd's time may be off the clock's over a while and still keep
    // its pace: a chunk of sound (mpd moves its time a chunk at a time) and
    // the delays of its answers.
    Clock::duration paceSlack{};
    // mpd's time fell behind the clock while playing, standing still or
    // running slower (a stalled stream, a file that decodes slow, of which
    // mpd tells no news): the clock adds nothing until mpd's keeps its pace
    // again.
    bool stalled = false;
    // Stalled, and this status showed mpd's time keep the clock's pace
    // since the last one.
    bool keptClockPace = false;
    // Where the stretch began over which mpd's pace is being judged: a
    // status a moment after another cannot show a slow time.
    Clock::time_point paceFrom;
    unsigned paceFromMs = 0;
    // The elapsed time answered last while this song played on: answers
    // never go back unless mpd's time did, or a status shows it behind.
    unsigned shownMs = 0;
};

// A status's times as mpd wrote them, read from its pairs: libmpdclient
// reads no duration, and reads elapsed with its third decimal a copy of
// the second (12.492 as 12.499), enough to show a second more than mpd
// near a half second.
struct StatusTimes {
    std::optional<unsigned> elapsedMs, lengthMs;
};

// The mirror of one status answer and its current song (none: no song), as
// of now; its times, where the status has them, those in `times`.
Mirror mirrorOf(const mpd_status* status, const mpd_song* song, Clock::time_point now, StatusTimes times = {});

// A status's time (elapsed, duration), in milliseconds; none for a text
// that is no time.
std::optional<unsigned> statusTimeMs(const char* text);

// The mirror that follows `before`, taken from a new status: whether mpd's
// time stands still, and the time last answered, carried on while the same
// song plays on and mpd's time has not gone back.
Mirror mirrorAfter(const Mirror& before, Mirror after);

// How long a mirror answers info for the clock alone: while playing, a
// second, and never once the clock would carry the time past the song's
// length (mpd may play on past what a file's header says: only mpd knows);
// while stalled, not at all (only mpd knows when it moves again); paused
// or stopped, as long as idle tells of no change. One that shows mpd's
// error, a second at most: mpd tells no news when another client clears it.
constexpr auto mirrorFreshFor = std::chrono::seconds(1);
bool mirrorFresh(const Mirror& mirror, Clock::time_point now);

// The elapsed time as of now, in milliseconds: mpd's, and while playing,
// the time the clock has gone on since mpd spoke, up to a second and up to
// the song's length, unless mpd's time stands still; never less than the
// time answered last. A time mpd gives past the length is shown as it is.
unsigned elapsedNowMs(const Mirror& mirror, Clock::time_point now);

// The player as of now, its seconds rounded as mpd and mpc show them
// (1.499 s as 0:01, 1.5 s as 0:02), and the time it shows kept as the last
// answered.
Player playerNow(Mirror& mirror, Clock::time_point now);
