#include "mirror.hpp"

#include <mpd/client.h>

#include <algorithm>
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

Player playerNow(const Mirror& mirror, Clock::time_point now) {
    Player player = mirror.player;
    auto elapsedMs = std::chrono::milliseconds(mirror.elapsedMs);
    if (player.state == Player::State::playing)
        elapsedMs += std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - mirror.taken),
                              std::chrono::milliseconds(mirrorFreshFor));
    unsigned seconds = static_cast<unsigned>((elapsedMs.count() + 500) / 1000);
    // A time past the song's end stops there, but one mpd cannot mean stays as it is, to be shown unknown.
    if (player.totalSeconds > 0 && seconds <= longestMpdSeconds) seconds = std::min(seconds, player.totalSeconds);
    player.elapsedSeconds = seconds;
    return player;
}
