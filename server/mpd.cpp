#include "mpd.hpp"

#include "log.hpp"

#include <mpd/client.h>


void MpdConnectionFree::operator()(mpd_connection* connection) const { mpd_connection_free(connection); }

namespace {

// mpd runs on the box itself or next to it: two seconds is a hung mpd.
constexpr unsigned timeoutMs = 2000;
constexpr auto quietTime = std::chrono::seconds(2);

using Settings = std::unique_ptr<mpd_settings, decltype(&mpd_settings_free)>;

// The reason in the client's form: the system's description in lower case.
std::string reason(mpd_connection* connection) {
    if (mpd_connection_get_error(connection) == MPD_ERROR_SYSTEM)
        return systemReason(mpd_connection_get_system_error(connection));
    if (mpd_connection_get_error(connection) == MPD_ERROR_TIMEOUT) return "connection timed out";
    std::string text = mpd_connection_get_error_message(connection);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Player::State stateOf(mpd_state state) {
    switch (state) {
    case MPD_STATE_PLAY: return Player::State::playing;
    case MPD_STATE_PAUSE: return Player::State::paused;
    case MPD_STATE_STOP: return Player::State::stopped;
    case MPD_STATE_UNKNOWN: break;
    }
    return Player::State::unknown;
}

std::string tag(const mpd_song* song, mpd_tag_type type) {
    const char* value = mpd_song_get_tag(song, type, 0);
    return value ? value : "";
}

// One round trip: the word's own command, if any, then status and the
// current song, in a single command list.
bool query(mpd_connection* connection, Word word, Player& player) {
    bool sent = mpd_command_list_begin(connection, true);
    if (word == Word::play) sent = sent && mpd_send_play(connection);
    if (word == Word::pause) sent = sent && mpd_send_pause(connection, true);
    sent = sent && mpd_send_status(connection) && mpd_send_current_song(connection) &&
           mpd_command_list_end(connection);
    if (!sent || (word != Word::info && !mpd_response_next(connection))) return false;

    mpd_status* status = mpd_recv_status(connection);
    if (!status) return false;
    player.state = stateOf(mpd_status_get_state(status));
    player.elapsedSeconds = mpd_status_get_elapsed_ms(status) / 1000;
    player.totalSeconds = mpd_status_get_total_time(status);
    player.volume = mpd_status_get_volume(status);
    player.songPosition = mpd_status_get_song_pos(status);
    player.queueLength = mpd_status_get_queue_length(status);
    player.repeat = mpd_status_get_repeat(status);
    player.random = mpd_status_get_random(status);
    mpd_status_free(status);

    if (!mpd_response_next(connection)) return false;
    if (mpd_song* song = mpd_recv_song(connection)) {
        player.hasSong = true;
        player.artist = tag(song, MPD_TAG_ARTIST);
        player.title = tag(song, MPD_TAG_TITLE);
        player.uri = mpd_song_get_uri(song);
        mpd_song_free(song);
    }
    return mpd_response_finish(connection);
}

MpdAnswer failure(Mpd& mpd, const std::string& line, bool timedOut) {
    mpd.lastFailure = failureAnswer(line);
    if (timedOut) mpd.quietUntil = std::chrono::steady_clock::now() + quietTime;
    return {mpd.lastFailure, true};
}

}  // namespace

Mpd locateMpd(const Options& options) {
    const char* host = options.mpdHost ? options.mpdHost->c_str() : nullptr;
    Settings settings(mpd_settings_new(host, options.mpdPort, timeoutMs, nullptr, nullptr), mpd_settings_free);
    // A password only ever comes from MPD_HOST, also when --mpd names the host.
    Settings fromEnvironment(mpd_settings_new(nullptr, 0, timeoutMs, nullptr, nullptr), mpd_settings_free);
    Mpd mpd;
    if (settings && mpd_settings_get_host(settings.get())) mpd.host = mpd_settings_get_host(settings.get());
    if (settings) mpd.port = mpd_settings_get_port(settings.get());
    const char* password = fromEnvironment ? mpd_settings_get_password(fromEnvironment.get()) : nullptr;
    if (password) mpd.password = password;
    if (mpd.host.starts_with("/") || mpd.host.starts_with("@"))
        mpd.shown = mpd.host;
    else if (mpd.host.find(':') != std::string::npos)
        mpd.shown = "[" + mpd.host + "]:" + std::to_string(mpd.port);
    else
        mpd.shown = mpd.host + ":" + std::to_string(mpd.port);
    return mpd;
}

MpdAnswer ask(Mpd& mpd, Word word) {
    if (std::chrono::steady_clock::now() < mpd.quietUntil) return {mpd.lastFailure, true};
    bool fresh = false;
    for (;;) {
        if (!mpd.connection) {
            mpd.connection.reset(mpd_connection_new(mpd.host.empty() ? nullptr : mpd.host.c_str(), mpd.port, timeoutMs));
            if (!mpd.connection) return failure(mpd, "No se pudo conectar con mpd en " + mpd.shown + ": out of memory", false);
            mpd_connection* connection = mpd.connection.get();
            bool reached = mpd_connection_get_error(connection) == MPD_ERROR_SUCCESS;
            if (!reached || (!mpd.password.empty() && !mpd_run_password(connection, mpd.password.c_str()))) {
                bool timedOut = mpd_connection_get_error(connection) == MPD_ERROR_TIMEOUT;
                // Reached but refused (a wrong password) is mpd's own answer.
                std::string line = reached ? "Error de mpd: " + reason(connection)
                                           : "No se pudo conectar con mpd en " + mpd.shown + ": " + reason(connection);
                mpd.connection.reset();
                return failure(mpd, line, timedOut);
            }
            fresh = true;
        }
        mpd_connection* connection = mpd.connection.get();
        Player player;
        if (query(connection, word, player))
            return {word == Word::info ? infoAnswer(player) : stateAnswer(player), false};
        mpd_error error = mpd_connection_get_error(connection);
        std::string line = "Error de mpd: " + reason(connection);
        // mpd refused the command itself: the connection stays good.
        if (error == MPD_ERROR_SERVER && mpd_connection_clear_error(connection)) return failure(mpd, line, false);
        mpd.connection.reset();
        if (!fresh && error != MPD_ERROR_TIMEOUT) continue;
        return failure(mpd, line, error == MPD_ERROR_TIMEOUT);
    }
}
