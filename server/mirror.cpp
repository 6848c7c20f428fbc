#include "mirror.hpp"

#include <mpd/client.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// mpd's time moves a chunk of sound at a time: 4 KiB of the decoder's
// sound (some 23 ms for CD sound, a quarter of a second for 8 kHz mono).
constexpr unsigned chunkBytes = 4096;
// A chunk of a sound mpd does not tell, as long as the coarsest one.
constexpr auto unknownChunk = std::chrono::milliseconds(256);
// Besides a chunk, what mpd's answers may take on the way, one more than another.
constexpr auto answerDelays = std::chrono::milliseconds(200);

Clock::duration chunkOf(const mpd_audio_format* format) {
    if (!format || format->sample_rate == 0 || format->channels == 0) return unknownChunk;
    unsigned sampleBytes = format->bits == 8 ? 1 : format->bits == 16 ? 2 : 4;  // 24 bits go in 4, as float does
    auto chunk = std::chrono::microseconds(std::uint64_t{chunkBytes} * 1'000'000 /
                                           (std::uint64_t{format->sample_rate} * format->channels * sampleBytes));
    return std::min<Clock::duration>(chunk, 2 * unknownChunk);
}

}  // namespace

std::optional<unsigned> statusTimeMs(const char* text) {
    // As mpd writes it whatever the locale: a point before the decimals.
    std::string_view given(text);
    double seconds = 0;
    auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), seconds);
    if (error != std::errc() || end != given.data() + given.size() || !(seconds >= 0) || seconds > longestMpdSeconds)
        return std::nullopt;
    return static_cast<unsigned>(std::llround(seconds * 1000));
}

Mirror mirrorOf(const mpd_status* status, const mpd_song* song, Clock::time_point now, StatusTimes times) {
    Mirror mirror;
    Player& player = mirror.player;
    switch (mpd_status_get_state(status)) {
    case MPD_STATE_PLAY: player.state = Player::State::playing; break;
    case MPD_STATE_PAUSE: player.state = Player::State::paused; break;
    case MPD_STATE_STOP: player.state = Player::State::stopped; break;
    case MPD_STATE_UNKNOWN: player.state = Player::State::unknown; break;
    }
    // An mpd with no elapsed gives its time field alone, to the second.
    mirror.elapsedMs = times.elapsedMs ? *times.elapsedMs : mpd_status_get_elapsed_ms(status);
    // A length mpd gives is shown, even one that rounds to 0:00; a stream has none.
    std::optional<unsigned>& lengthMs = times.lengthMs;
    unsigned total = mpd_status_get_total_time(status);
    if (lengthMs || total > 0) player.totalSeconds = total;
    if (!lengthMs && total > 0 && total <= longestMpdSeconds) lengthMs = total * 1000;
    mirror.lengthMs = lengthMs;
    mirror.paceSlack = chunkOf(mpd_status_get_audio_format(status)) + answerDelays;
    player.volume = mpd_status_get_volume(status);
    player.songPosition = mpd_status_get_song_pos(status);
    mirror.songId = mpd_status_get_song_id(status) < 0 ? 0 : unsigned(mpd_status_get_song_id(status));
    player.queueLength = mpd_status_get_queue_length(status);
    player.repeat = mpd_status_get_repeat(status);
    player.random = mpd_status_get_random(status);
    player.consume = mpd_status_get_consume(status);
    switch (mpd_status_get_single_state(status)) {
    case MPD_SINGLE_ON: player.single = Player::Single::on; break;
    case MPD_SINGLE_ONESHOT: player.single = Player::Single::once; break;
    case MPD_SINGLE_OFF:
    case MPD_SINGLE_UNKNOWN: player.single = Player::Single::off; break;
    }
    if (const char* error = mpd_status_get_error(status)) player.error = asText(error);
    player.hasSong = song != nullptr;
    auto tag = [&](mpd_tag_type type) {
        const char* value = song ? mpd_song_get_tag(song, type, 0) : nullptr;
        return value ? asText(value) : std::string();
    };
    player.artist = tag(MPD_TAG_ARTIST);
    player.title = tag(MPD_TAG_TITLE);
    player.name = tag(MPD_TAG_NAME);
    player.uri = song ? asText(mpd_song_get_uri(song)) : std::string();
    mirror.taken = mirror.paceFrom = now;
    mirror.paceFromMs = mirror.elapsedMs;
    return mirror;
}

namespace {

// mpd's pace is judged over a stretch of statuses this long at least, about
// the time between two refreshes while clients ask: over a shorter one a
// slow time hides in the chunks of sound.
constexpr auto paceSpan = std::chrono::milliseconds(900);

// mpd's time ahead of the clock by more than this between two statuses is
// catching up. mpd's time moves a chunk of sound at a time (some 23 ms for
// CD sound, a quarter of a second for 8 kHz mono): two statuses close
// together (a word's and a refresh's) may show a whole chunk more than the
// clock went on, which is keeping pace, and taken for catching up would
// have every info wait for mpd.
constexpr auto catchingUp = std::chrono::milliseconds(300);

bool playing(const Mirror& mirror) { return mirror.player.state == Player::State::playing; }

// A time mpd can mean, which the clock may add to.
bool meant(const Mirror& mirror) { return mirror.elapsedMs / 1000 <= longestMpdSeconds; }

std::chrono::milliseconds msOf(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

}  // namespace

Mirror mirrorAfter(const Mirror& before, Mirror after) {
    bool sameSong = after.player.hasSong && before.player.hasSong && after.songId == before.songId &&
                    after.player.uri == before.player.uri;
    if (!sameSong && playing(after) && playing(before) && before.stalled) {
        // Catching up may run on into the next song, as fast as before.
        after.stalled = true;
        return after;
    }
    // A file that decodes slow steps its time a few milliseconds back now
    // and then (2.026 s, then 2.023 s): within a chunk and the delays of
    // answers, that is mpd's time standing still; further back, a seek.
    auto back = std::chrono::milliseconds(std::int64_t{before.elapsedMs} - after.elapsedMs);
    if (!sameSong || !playing(after) || !playing(before) || back > after.paceSlack) return after;
    auto moved = std::max(-back, std::chrono::milliseconds(0));
    auto between = after.taken - before.taken;
    // Over the stretch since its start, once it is long enough: mpd's time
    // behind the clock by more than a chunk and the delays of answers has
    // stalled or runs slow; ahead, it catches up.
    auto span = after.taken - before.paceFrom;
    auto spanMoved = std::chrono::milliseconds(std::int64_t{after.elapsedMs} - before.paceFromMs);
    bool judged = span >= paceSpan;
    // Back from a stall, or from being stopped by a signal, mpd's time
    // first runs ahead of the clock as it catches up: only mpd knows it
    // until it keeps the clock's pace over a stretch, and two statuses in a
    // row show it. Behind the clock, it has stalled (again: mpd stopped
    // while catching up), or runs slow.
    bool aheadOfClock = moved > between + catchingUp || (judged && spanMoved > span + catchingUp);
    bool behindClock = judged && spanMoved + after.paceSlack <= span;
    bool keepsPace = moved > moved.zero() && !aheadOfClock && !behindClock;
    if (keepsPace && !judged) {
        after.paceFrom = before.paceFrom;
        after.paceFromMs = before.paceFromMs;
    }
    if (before.stalled) {
        after.stalled = !(keepsPace && before.keptClockPace && judged);
        after.keptClockPace = keepsPace;
    } else if (aheadOfClock) {
        after.stalled = true;
    } else if (behindClock || std::chrono::milliseconds(after.elapsedMs) + after.paceSlack < std::chrono::milliseconds(before.shownMs)) {
        // A stall begins: mpd's time fell behind the clock, or behind what
        // the clock had shown of it by more than a chunk and the delays of
        // answers. Back to it, once.
        after.stalled = true;
        after.shownMs = after.elapsedMs;
        return after;
    }
    // The time answered last is kept while this status rounds to as much;
    // a chunk's lag that would show a second more than mpd's goes.
    after.shownMs = (before.shownMs + 500) / 1000 <= (after.elapsedMs + 500) / 1000 ? before.shownMs : after.elapsedMs;
    return after;
}

bool mirrorFresh(const Mirror& mirror, Clock::time_point now) {
    auto age = now - mirror.taken;
    if (!mirror.player.error.empty() && age > mirrorFreshFor) return false;
    if (!playing(mirror)) return true;
    if (mirror.stalled) return age <= Clock::duration::zero();
    if (age > mirrorFreshFor) return false;
    // The clock alone would carry the time past the song's length.
    return !(mirror.lengthMs && meant(mirror) && age > Clock::duration::zero() &&
             std::chrono::milliseconds(mirror.elapsedMs) + msOf(age) > std::chrono::milliseconds(*mirror.lengthMs));
}

unsigned elapsedNowMs(const Mirror& mirror, Clock::time_point now) {
    std::int64_t shown = mirror.elapsedMs;
    if (playing(mirror) && !mirror.stalled) {
        std::int64_t counted = shown + std::clamp(msOf(now - mirror.taken), std::chrono::milliseconds(0),
                                                  std::chrono::milliseconds(mirrorFreshFor)).count();
        // The clock's addition stops at the length; mpd's own time past it stays.
        if (mirror.lengthMs) counted = std::min(counted, std::max<std::int64_t>(shown, *mirror.lengthMs));
        shown = counted;
    }
    auto shownMs = static_cast<unsigned>(std::min<std::int64_t>(shown, std::numeric_limits<unsigned>::max()));
    return playing(mirror) ? std::max(shownMs, mirror.shownMs) : shownMs;
}

Player playerNow(Mirror& mirror, Clock::time_point now) {
    Player player = mirror.player;
    unsigned shownMs = elapsedNowMs(mirror, now);
    if (playing(mirror)) mirror.shownMs = shownMs;
    player.elapsedSeconds = static_cast<unsigned>((std::uint64_t{shownMs} + 500) / 1000);
    return player;
}
