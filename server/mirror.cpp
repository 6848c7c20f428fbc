#include "mirror.hpp"

#include <mpd/client.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

Mirror mirrorOf(const mpd_status* status, const mpd_song* song, Clock::time_point now) {
    Mirror mirror;
    Player& player = mirror.player;
    switch (mpd_status_get_state(status)) {
    case MPD_STATE_PLAY: player.state = Player::State::playing; break;
    case MPD_STATE_PAUSE: player.state = Player::State::paused; break;
    case MPD_STATE_STOP: player.state = Player::State::stopped; break;
    case MPD_STATE_UNKNOWN: player.state = Player::State::unknown; break;
    }
    mirror.elapsedMs = mpd_status_get_elapsed_ms(status);
    player.totalSeconds = mpd_status_get_total_time(status);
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
    mirror.taken = now;
    return mirror;
}

namespace {

// Two statuses closer than this may show the same time while mpd plays on,
// and mpd's time may lag the clock by as much: it moves a chunk of sound at
// a time (a quarter of a second for 8 kHz mono, less for anything finer).
constexpr auto stallEvidence = std::chrono::milliseconds(500);

// mpd's time ahead of the clock by more than this between two statuses is
// catching up. mpd's time moves a chunk of sound at a time (some 23 ms for
// CD sound, a quarter of a second for 8 kHz mono): two statuses close
// together (a word's and a refresh's) may show a whole chunk more than the
// clock went on, which is keeping pace, and taken for catching up would
// have every info wait for mpd.
constexpr auto catchingUp = std::chrono::milliseconds(300);

bool playing(const Mirror& mirror) { return mirror.player.state == Player::State::playing; }

}  // namespace

Mirror mirrorAfter(const Mirror& before, Mirror after) {
    bool sameSong = after.player.hasSong && before.player.hasSong && after.songId == before.songId &&
                    after.player.uri == before.player.uri;
    if (!sameSong && playing(after) && playing(before) && before.stalled) {
        // Catching up may run on into the next song, as fast as before.
        after.stalled = true;
        return after;
    }
    if (!sameSong || !playing(after) || !playing(before) || after.elapsedMs < before.elapsedMs) return after;
    auto moved = std::chrono::milliseconds(after.elapsedMs - before.elapsedMs);
    auto between = after.taken - before.taken;
    // Back from a stall, or from being stopped by a signal, mpd's time
    // first runs ahead of the clock as it catches up: only mpd knows it
    // until two statuses in a row show it keep the clock's pace. Behind
    // the clock, it has stalled (again: mpd stopped while catching up).
    bool aheadOfClock = moved > between + catchingUp;
    bool behindClock = between >= stallEvidence && moved + stallEvidence <= between;
    bool paced = moved > moved.zero() && !aheadOfClock && !behindClock;
    if (before.stalled) {
        after.stalled = !(paced && before.paced);
        after.paced = paced;
    } else if (aheadOfClock) {
        after.stalled = true;
    } else if (behindClock) {
        // A stall begins: mpd's time fell behind the clock. Back to it, once.
        after.stalled = true;
        after.shownMs = after.elapsedMs;
        return after;
    }
    after.shownMs = before.shownMs;
    return after;
}

bool mirrorFresh(const Mirror& mirror, Clock::time_point now) {
    if (!playing(mirror)) return true;
    return now - mirror.taken <= (mirror.stalled ? Clock::duration::zero() : Clock::duration(mirrorFreshFor));
}

unsigned elapsedNowMs(const Mirror& mirror, Clock::time_point now) {
    auto elapsedMs = std::chrono::milliseconds(mirror.elapsedMs);
    if (playing(mirror) && !mirror.stalled)
        elapsedMs += std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(now - mirror.taken),
                                std::chrono::milliseconds(0), std::chrono::milliseconds(mirrorFreshFor));
    auto shown = static_cast<unsigned>(std::min<std::int64_t>(elapsedMs.count(), std::numeric_limits<unsigned>::max()));
    if (playing(mirror)) shown = std::max(shown, mirror.shownMs);
    // A time past the song's end stops there, but one mpd cannot mean stays as it is, to be shown unknown.
    unsigned total = mirror.player.totalSeconds;
    if (total > 0 && total <= longestMpdSeconds && shown / 1000 <= longestMpdSeconds) shown = std::min(shown, total * 1000);
    return shown;
}

Player playerNow(Mirror& mirror, Clock::time_point now) {
    Player player = mirror.player;
    unsigned shownMs = elapsedNowMs(mirror, now);
    if (playing(mirror)) mirror.shownMs = shownMs;
    player.elapsedSeconds = static_cast<unsigned>((std::uint64_t{shownMs} + 500) / 1000);
    return player;
}
