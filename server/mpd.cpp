#include "mpd.hpp"

#include "log.hpp"

#include <mpd/client.h>
#include <mpd/parser.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

using namespace std::chrono_literals;

void MpdParserFree::operator()(mpd_parser* parser) const { mpd_parser_free(parser); }
void MpdStatusFree::operator()(mpd_status* status) const { mpd_status_free(status); }
void MpdSongFree::operator()(mpd_song* song) const { mpd_song_free(song); }

namespace {

// mpd runs on the box itself or next to it: two seconds is a hung mpd.
constexpr auto answerTime = 2s;
// Between attempts to reach an mpd that is away.
constexpr Clock::duration firstPause = 100ms, longestPause = 5s;
// Lines up to this length are taken whole; longer ones are cut to it.
constexpr std::size_t longestLine = 64 * 1024;
// Of one answer, no more than this goes into status and song: the rest of
// an answer without end is read and dropped until its time runs out.
constexpr std::size_t mostFed = 1024 * 1024;
// Reads per wake-up, so that an mpd that never stops talking shares the loop.
constexpr int readsPerWake = 4;

// Debian's mpd socket, for when libmpdclient names none (it names this one
// up to Debian 12, and /run/mpd/socket, the same file, from 13), and mpd's port.
constexpr std::string_view defaultSocket = "/var/run/mpd/socket";
constexpr unsigned defaultPort = 6600;

constexpr std::string_view idleCommand = "idle player mixer options playlist\n";
constexpr std::string_view statusQuery = "status\ncurrentsong\ncommand_list_end\n";

using Settings = std::unique_ptr<mpd_settings, decltype(&mpd_settings_free)>;

// ---- Where mpd is ----------------------------------------------------------------

std::string shownPlace(const std::string& host, unsigned port) {
    if (host.starts_with("/") || host.starts_with("@")) return host;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::string quotedArgument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// ---- Lines out -------------------------------------------------------------------

void watch(Mpd& mpd) {
    std::uint32_t wanted = 0;
    if (mpd.link) wanted = EPOLLIN | (mpd.phase == Mpd::Phase::connecting || !mpd.out.empty() ? EPOLLOUT : 0u);
    if (wanted == mpd.watched || !mpd.link) {
        if (!mpd.link) mpd.watched = 0;  // closing took it off epoll
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = mpd.tag;
    if (epoll_ctl(mpd.epoll, mpd.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, mpd.link.fd, &event) == 0)
        mpd.watched = wanted;
    else
        logLine("epoll_ctl para mpd: " + systemReason(errno));
}

void reply(Mpd& mpd, Asker asker, std::string answer, std::string failure = {}) {
    mpd.replies.push_back({asker, std::move(answer), std::move(failure)});
}

void replyFailure(Mpd& mpd, Asker asker, const std::string& line) {
    reply(mpd, asker, failureAnswer(asText(line)), line);
}

const MpdPlace& place(const Mpd& mpd) { return mpd.places[mpd.at]; }

std::string notReached(const Mpd& mpd, std::string_view reason) {
    return "No se pudo conectar con mpd en " + place(mpd).shown + ": " + std::string(reason);
}

// How the start line names mpd's place: the one reached, or while none is,
// every place looked at.
std::string mpdWhere(const Mpd& mpd) {
    if (mpd.up || mpd.places.size() == 1) return place(mpd).shown;
    std::string all;
    for (const MpdPlace& place : mpd.places) all += (all.empty() ? "" : " o ") + place.shown;
    return all;
}

// The server's start line goes first, once it can name the place.
void logStart(Mpd& mpd) {
    if (mpd.startLine.empty()) return;
    logLine(mpd.startLine + escapedForLog(mpdWhere(mpd)));
    mpd.startLine.clear();
}

// mpd's own words in the client's form: its first letter in lower case.
std::string mpdError(std::string_view message) {
    std::string text(message);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return "Error de mpd: " + text;
}

void flushOut(Mpd& mpd);
void failLink(Mpd& mpd, const std::string& line, bool timedOut, Clock::time_point now);

void send(Mpd& mpd, std::string_view text) { mpd.out.append(text); }

void leaveIdle(Mpd& mpd, Clock::time_point now) {
    if (mpd.owed.empty() || mpd.owed.back().kind != Owed::Kind::idle || mpd.owed.back().noidleSent) return;
    send(mpd, "noidle\n");
    mpd.owed.back().noidleSent = true;
    mpd.owed.back().due = std::min(mpd.owed.back().due, now + answerTime);
}

void enterIdle(Mpd& mpd) {
    send(mpd, idleCommand);
    mpd.owed.push_back({Owed::Kind::idle});
}

void sendCommand(Mpd& mpd, const Waiter& waiter, Clock::time_point now) {
    leaveIdle(mpd, now);
    send(mpd, "command_list_ok_begin\n");
    send(mpd, waiter.word == Word::play ? "play\n" : "pause 1\n");
    send(mpd, statusQuery);
    mpd.owed.push_back({Owed::Kind::command, waiter.asker, now + answerTime});
    enterIdle(mpd);
}

bool statusOwed(const Mpd& mpd) {
    return std::any_of(mpd.owed.begin(), mpd.owed.end(), [](const Owed& owed) {
        return owed.kind == Owed::Kind::refresh || owed.kind == Owed::Kind::command;
    });
}

// Current: connected, and mpd owes nothing but the news idle will bring.
bool mirrorCurrent(const Mpd& mpd) {
    return mpd.phase == Mpd::Phase::ready && mpd.up && !mpd.dirty &&
           std::all_of(mpd.owed.begin(), mpd.owed.end(), [](const Owed& owed) { return owed.kind == Owed::Kind::idle; });
}

// The mirror as of now: while playing, the clock has gone on since mpd spoke.
Player playerNow(const Mirror& mirror, Clock::time_point now) {
    Player player = mirror.player;
    auto elapsedMs = std::chrono::milliseconds(mirror.elapsedMs);
    if (player.state == Player::State::playing)
        elapsedMs += std::chrono::duration_cast<std::chrono::milliseconds>(now - mirror.taken);
    unsigned seconds = static_cast<unsigned>(elapsedMs.count() / 1000);
    if (player.totalSeconds > 0) seconds = std::min(seconds, player.totalSeconds);
    player.elapsedSeconds = seconds;
    return player;
}

void answerInfoWaiters(Mpd& mpd, Clock::time_point now) {
    if (!mirrorCurrent(mpd)) return;
    std::string answer;
    std::erase_if(mpd.waiters, [&](const Waiter& waiter) {
        if (waiter.word != Word::info) return false;
        if (answer.empty()) answer = infoAnswer(playerNow(mpd.mirror, now));
        reply(mpd, waiter.asker, answer);
        return true;
    });
}

// Keeps mpd in idle, and asks for the state again once idle has told of a
// change that no answer on its way will show.
void keepMirror(Mpd& mpd, Clock::time_point now) {
    if (mpd.phase != Mpd::Phase::ready) return;
    if (mpd.dirty && !statusOwed(mpd)) {
        leaveIdle(mpd, now);
        send(mpd, "command_list_ok_begin\n");
        send(mpd, statusQuery);
        mpd.owed.push_back({Owed::Kind::refresh, 0, now + answerTime});
        enterIdle(mpd);
    } else if (mpd.owed.empty()) {
        enterIdle(mpd);
    }
}

// ---- The connection ------------------------------------------------------------

void tryPlace(Mpd& mpd, Clock::time_point now);

// A place that could not be connected to: on to the next, as mpc goes from
// the socket to localhost:6600, or, after the last, the attempt has failed.
void unreachable(Mpd& mpd, int error, Clock::time_point now) {
    mpd.link = Fd();
    mpd.watched = 0;
    mpd.phase = Mpd::Phase::down;
    if (mpd.at + 1 < mpd.places.size()) {
        ++mpd.at;
        return tryPlace(mpd, now);
    }
    failLink(mpd, notReached(mpd, systemReason(error)), false, now);
}

void tryPlace(Mpd& mpd, Clock::time_point now) {
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&place(mpd).address);
    Fd link(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!link) return unreachable(mpd, errno, now);
    bool connected = connect(link.fd, address, place(mpd).length) == 0;
    if (!connected && errno != EINPROGRESS) return unreachable(mpd, errno, now);
    mpd.link = std::move(link);
    mpd.watched = 0;
    mpd.phase = connected ? Mpd::Phase::greeting : Mpd::Phase::connecting;
    mpd.greetingDue = now + answerTime;
    watch(mpd);
}

void attempt(Mpd& mpd, Clock::time_point now) {
    mpd.at = 0;
    tryPlace(mpd, now);
}

// The greeting came: log in if need be, then ask for the state (or run the
// words that waited for the connection, which bring it anyway) and idle.
void linkUp(Mpd& mpd, Clock::time_point now) {
    mpd.phase = Mpd::Phase::ready;
    mpd.dirty = true;
    if (!place(mpd).password.empty()) {
        send(mpd, "password " + quotedArgument(place(mpd).password) + "\n");
        mpd.owed.push_back({Owed::Kind::password, 0, now + answerTime});
    }
    for (const Waiter& waiter : mpd.waiters)
        if (waiter.word != Word::info) sendCommand(mpd, waiter, now);
    keepMirror(mpd, now);
}

void takeStatus(Mpd& mpd, Reading& reading, Clock::time_point now) {
    mpd_status* status = reading.status.get();
    Player& player = mpd.mirror.player;
    switch (mpd_status_get_state(status)) {
    case MPD_STATE_PLAY: player.state = Player::State::playing; break;
    case MPD_STATE_PAUSE: player.state = Player::State::paused; break;
    case MPD_STATE_STOP: player.state = Player::State::stopped; break;
    case MPD_STATE_UNKNOWN: player.state = Player::State::unknown; break;
    }
    mpd.mirror.elapsedMs = mpd_status_get_elapsed_ms(status);
    player.totalSeconds = mpd_status_get_total_time(status);
    player.volume = mpd_status_get_volume(status);
    player.songPosition = mpd_status_get_song_pos(status);
    player.queueLength = mpd_status_get_queue_length(status);
    player.repeat = mpd_status_get_repeat(status);
    player.random = mpd_status_get_random(status);
    const mpd_song* song = reading.song.get();
    player.hasSong = song != nullptr;
    auto tag = [&](mpd_tag_type type) {
        const char* value = song ? mpd_song_get_tag(song, type, 0) : nullptr;
        return value ? asText(value) : std::string();
    };
    player.artist = tag(MPD_TAG_ARTIST);
    player.title = tag(MPD_TAG_TITLE);
    player.uri = song ? asText(mpd_song_get_uri(song)) : std::string();
    mpd.mirror.taken = now;
    mpd.dirty = false;
    mpd.lastTimedOut = false;
    if (!mpd.up) {
        mpd.up = true;
        mpd.reportedDown = false;
        mpd.pause = firstPause;
        logStart(mpd);
        logLine(mpdStatus(mpd));
    }
}

void takePair(Mpd& mpd, const Owed& owed, const char* name, const char* value) {
    Reading& reading = mpd.reading;
    reading.fed += std::strlen(name) + std::strlen(value);
    if (reading.fed > mostFed) return;
    mpd_pair pair{name, value};
    if (owed.kind == Owed::Kind::idle) {
        if (std::strcmp(name, "changed") == 0) reading.changed = true;
        return;
    }
    unsigned first = owed.kind == Owed::Kind::command ? 1 : 0;  // the word's own part brings no pairs
    if (owed.kind == Owed::Kind::password || reading.listPart < first) return;
    if (reading.listPart == first) {
        if (!reading.status) reading.status.reset(mpd_status_begin());
        if (reading.status) mpd_status_feed(reading.status.get(), &pair);
    } else if (reading.listPart == first + 1) {
        if (!reading.song && std::strcmp(name, "file") == 0)
            reading.song.reset(mpd_song_begin(&pair));
        else if (reading.song)
            mpd_song_feed(reading.song.get(), &pair);
    }
}

// An answer is complete: OK, or mpd's error.
void complete(Mpd& mpd, const char* error, Clock::time_point now) {
    Owed done = mpd.owed.front();
    mpd.owed.pop_front();
    Reading reading = std::move(mpd.reading);
    mpd.reading = {};
    unsigned parts = done.kind == Owed::Kind::command ? 3 : 2;
    bool whole = reading.status && reading.listPart == parts;
    switch (done.kind) {
    case Owed::Kind::password:
    case Owed::Kind::idle:
        if (error) return failLink(mpd, mpdError(error), false, now);
        if (reading.changed) mpd.dirty = true;
        break;
    case Owed::Kind::refresh:
        if (error) return failLink(mpd, mpdError(error), false, now);
        if (!whole) return failLink(mpd, mpdError("malformed response"), false, now);
        takeStatus(mpd, reading, now);
        break;
    case Owed::Kind::command: {
        if (!error && !whole) return failLink(mpd, mpdError("malformed response"), false, now);
        if (!error) takeStatus(mpd, reading, now);
        auto waiter = std::find_if(mpd.waiters.begin(), mpd.waiters.end(),
                                   [&](const Waiter& w) { return w.asker == done.asker; });
        if (waiter == mpd.waiters.end()) break;  // its time ran out meanwhile
        if (error)
            replyFailure(mpd, waiter->asker, mpdError(error));
        else
            reply(mpd, waiter->asker, stateAnswer(playerNow(mpd.mirror, now)));
        mpd.waiters.erase(waiter);
        break;
    }
    }
    keepMirror(mpd, now);
    answerInfoWaiters(mpd, now);
}

// One whole line from mpd, cut to longestLine.
void takeLine(Mpd& mpd, Clock::time_point now) {
    if (mpd.phase == Mpd::Phase::greeting) {
        if (!mpd.line.starts_with("OK MPD ")) return failLink(mpd, notReached(mpd, "malformed greeting"), false, now);
        return linkUp(mpd, now);
    }
    if (mpd.owed.empty()) return failLink(mpd, mpdError("malformed response"), false, now);
    Owed& front = mpd.owed.front();
    if (front.kind == Owed::Kind::idle) front.due = std::min(front.due, now + answerTime);
    switch (mpd_parser_feed(mpd.parser.get(), mpd.line.data())) {
    case MPD_PARSER_PAIR:
        takePair(mpd, front, mpd_parser_get_name(mpd.parser.get()), mpd_parser_get_value(mpd.parser.get()));
        break;
    case MPD_PARSER_SUCCESS:
        if (mpd_parser_is_discrete(mpd.parser.get()))
            ++mpd.reading.listPart;
        else
            complete(mpd, nullptr, now);
        break;
    case MPD_PARSER_ERROR: {
        const char* message = mpd_parser_get_message(mpd.parser.get());
        complete(mpd, message ? message : "unknown error", now);
        break;
    }
    case MPD_PARSER_MALFORMED:
        failLink(mpd, mpdError("malformed response"), false, now);
        break;
    }
}

void takeBytes(Mpd& mpd, std::string_view bytes, Clock::time_point now) {
    std::uint64_t link = mpd.linkNumber;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        if (!mpd.lineCut) {
            std::size_t room = longestLine - mpd.line.size();
            mpd.line.append(piece.substr(0, room));
            if (piece.size() > room) mpd.lineCut = true;
        }
        if (end == std::string_view::npos) return;
        bytes.remove_prefix(end + 1);
        takeLine(mpd, now);
        if (mpd.linkNumber != link) return;  // the line ended this connection
        mpd.line.clear();
        mpd.lineCut = false;
    }
}

void readIn(Mpd& mpd, Clock::time_point now) {
    std::array<char, 16 * 1024> chunk;
    std::uint64_t link = mpd.linkNumber;
    for (int i = 0; i < readsPerWake && mpd.linkNumber == link; ++i) {
        ssize_t got = recv(mpd.link.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            std::string reason = got == 0 ? "connection closed" : systemReason(errno);
            bool reached = mpd.phase == Mpd::Phase::ready;
            return failLink(mpd, reached ? mpdError(reason) : notReached(mpd, reason), false, now);
        }
        takeBytes(mpd, {chunk.data(), static_cast<std::size_t>(got)}, now);
        if (static_cast<std::size_t>(got) < chunk.size()) return;  // all there was: epoll tells of more
    }
}

void flushOut(Mpd& mpd) {
    while (mpd.link && !mpd.out.empty() && mpd.phase == Mpd::Phase::ready) {
        ssize_t sent = ::send(mpd.link.fd, mpd.out.data(), mpd.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) break;  // full for now; a broken connection shows on the read side
        mpd.out.erase(0, static_cast<std::size_t>(sent));
    }
    watch(mpd);
}

// The connection is gone or of no use: close it, answer whoever cannot wait
// for another, and plan the next attempt.
void failLink(Mpd& mpd, const std::string& line, bool timedOut, Clock::time_point now) {
    // mpd closing a connection that worked (a restart, say) is worth one
    // more try at once for the words waiting on it: play and pause ask for
    // a state, so running one twice does no harm.
    bool carryOver = mpd.up && !timedOut;
    mpd.link = Fd();
    ++mpd.linkNumber;
    mpd.watched = 0;
    mpd.phase = Mpd::Phase::down;
    mpd.out.clear();
    mpd.line.clear();
    mpd.lineCut = false;
    mpd.owed.clear();
    mpd.reading = {};
    mpd.parser.reset(mpd_parser_new());
    mpd.lastFailure = line;
    mpd.lastTimedOut = timedOut;
    logStart(mpd);
    bool wasUp = mpd.up;
    mpd.up = false;
    if (wasUp || !mpd.reportedDown) logLine(mpdStatus(mpd));
    mpd.reportedDown = true;
    mpd.nextAttempt = now + mpd.pause;
    mpd.pause = std::min(mpd.pause * 2, longestPause);

    bool kept = false;
    std::erase_if(mpd.waiters, [&](Waiter& waiter) {
        if (carryOver && !waiter.retried) {
            waiter.retried = true;
            kept = true;
            return false;
        }
        replyFailure(mpd, waiter.asker, line);
        return true;
    });
    if (kept) attempt(mpd, now);
}

}  // namespace

namespace {

// One place from a host (a socket path, @name, an address or a name, looked
// up now) and a port; empty, or why it cannot be used.
std::string placeOf(const std::string& name, unsigned port, MpdPlace& place, int& status) {
    status = 2;
    if (name.starts_with("/") || name.starts_with("@")) {
        auto local = localEndpoint(name);
        if (!local) return "mpd: ruta de socket demasiado larga: " + name;
        place.address = local->storage;
        place.length = local->length;
        place.shown = name;
        return {};
    }
    if (port == 0 || port > 65535) return "mpd: puerto no valido";
    // localhost is loopback on every box: no resolver needed, and the log
    // names the address really used.
    std::string address = name == "localhost" ? "127.0.0.1" : name;
    place.shown = shownPlace(address, port);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&place.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&place.address);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        place.length = sizeof(sockaddr_in);
        return {};
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        place.length = sizeof(sockaddr_in6);
        return {};
    }
    // A name: looked up once, here, before the loop runs.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int error = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        status = 1;
        std::string reason = error == EAI_SYSTEM ? systemReason(errno) : inLowerCase(gai_strerror(error));
        return "no se encuentra el host de mpd " + name + ": " + reason;
    }
    std::memcpy(&place.address, found->ai_addr, found->ai_addrlen);
    place.length = found->ai_addrlen;
    freeaddrinfo(found);
    if (place.address.ss_family == AF_INET) v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (place.address.ss_family == AF_INET6) v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return {};
}

}  // namespace

Located locateMpd(const Options& options) {
    Located located;
    auto refuse = [&](std::string error, int status) {
        located.error = std::move(error);
        located.status = status;
        located.places.clear();
        return located;
    };
    // A socket path from --mpd is taken as it is: libmpdclient would read
    // the part before an @ in it as a password.
    bool pathGiven = options.mpdHost && (options.mpdHost->starts_with("/") || options.mpdHost->starts_with("@"));
    const char* host = options.mpdHost && !pathGiven ? options.mpdHost->c_str() : nullptr;
    Settings settings(mpd_settings_new(host, options.mpdPort, 0, nullptr, nullptr), mpd_settings_free);
    // A password only ever comes from MPD_HOST, also when --mpd names the host.
    Settings fromEnvironment(mpd_settings_new(nullptr, 0, 0, nullptr, nullptr), mpd_settings_free);
    if (!settings || !fromEnvironment) return refuse("sin memoria", 1);
    // libmpdclient takes the password up to the first @: another @ left in
    // the host means the password held one, and the host is not what was meant.
    const char* environmentHost = mpd_settings_get_host(fromEnvironment.get());
    if (environmentHost && std::strchr(environmentHost + (environmentHost[0] == '@'), '@'))
        return refuse("MPD_HOST: tras la clave queda otra @ en el host; mpd no acepta claves con @", 2);
    std::string password;
    if (const char* given = mpd_settings_get_password(fromEnvironment.get())) password = given;
    if (std::any_of(password.begin(), password.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return refuse("MPD_HOST: la clave lleva caracteres de control", 2);

    std::vector<std::pair<std::string, unsigned>> hosts;
    std::string name = pathGiven                           ? *options.mpdHost
                       : mpd_settings_get_host(settings.get()) ? mpd_settings_get_host(settings.get())
                                                               : "";
    unsigned port = mpd_settings_get_port(settings.get());
    // With no host and no port from anywhere (MPD_HOST may hold a password
    // alone), mpd is where Debian's mpd puts it: its socket when mpd.socket
    // is on, else localhost:6600, as mpd.conf has it.
    bool hostGiven = options.mpdHost || (std::getenv("MPD_HOST") && environmentHost && environmentHost[0] != '\0');
    bool portGiven = options.mpdPort != 0 || std::getenv("MPD_PORT") != nullptr;
    if (!hostGiven && !portGiven) {
        hosts.emplace_back(name.starts_with("/") || name.starts_with("@") ? name : std::string(defaultSocket), 0);
        hosts.emplace_back("localhost", defaultPort);
    } else {
        hosts.emplace_back(name.empty() ? std::string(defaultSocket) : name, port);
    }
    for (const auto& [where, number] : hosts) {
        MpdPlace place;
        place.password = password;
        int status = 0;
        if (std::string error = placeOf(where, number, place, status); !error.empty()) return refuse(error, status);
        located.places.push_back(std::move(place));
    }
    return located;
}

void startMpd(Mpd& mpd, std::vector<MpdPlace> places, int epoll, std::uint64_t tag, Clock::time_point now) {
    mpd.places = std::move(places);
    mpd.epoll = epoll;
    mpd.tag = tag;
    mpd.parser.reset(mpd_parser_new());
    mpd.pause = firstPause;
    attempt(mpd, now);
    flushOut(mpd);
}

void ask(Mpd& mpd, Asker asker, Word word, Clock::time_point deadline, Clock::time_point now) {
    if (word == Word::info && mirrorCurrent(mpd)) {
        reply(mpd, asker, infoAnswer(playerNow(mpd.mirror, now)));
        return;
    }
    if (!mpd.up && mpd.lastTimedOut) {
        // An mpd that has just let a request wait out its time would only
        // make this one wait too; the next attempt goes on meanwhile.
        replyFailure(mpd, asker, mpd.lastFailure);
        return;
    }
    mpd.waiters.push_back({asker, word, deadline});
    if (mpd.phase == Mpd::Phase::down)
        attempt(mpd, now);  // so that mpd back from away is found, and mpd still away is told at once
    else if (word != Word::info && mpd.phase == Mpd::Phase::ready)
        sendCommand(mpd, mpd.waiters.back(), now);
    flushOut(mpd);
}

void onMpdEvents(Mpd& mpd, std::uint32_t events, Clock::time_point now) {
    if (!mpd.link) return;
    if (mpd.phase == Mpd::Phase::connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(mpd.link.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return unreachable(mpd, error, now);
        mpd.phase = Mpd::Phase::greeting;
        watch(mpd);
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readIn(mpd, now);
    flushOut(mpd);
}

void onMpdTime(Mpd& mpd, Clock::time_point now) {
    bool connecting = mpd.phase == Mpd::Phase::connecting || mpd.phase == Mpd::Phase::greeting;
    std::string timedOut = connecting ? notReached(mpd, "connection timed out") : mpdError("connection timed out");
    std::erase_if(mpd.waiters, [&](const Waiter& waiter) {
        if (waiter.deadline > now) return false;
        replyFailure(mpd, waiter.asker, timedOut);
        return true;
    });
    if (connecting && now >= mpd.greetingDue) {
        failLink(mpd, timedOut, true, now);
    } else if (mpd.phase == Mpd::Phase::ready &&
               std::any_of(mpd.owed.begin(), mpd.owed.end(), [&](const Owed& owed) { return owed.due <= now; })) {
        failLink(mpd, timedOut, true, now);
    }
    if (mpd.phase == Mpd::Phase::down && now >= mpd.nextAttempt) attempt(mpd, now);
    flushOut(mpd);
}

bool mpdLocated(const Mpd& mpd) { return mpd.up || mpd.reportedDown; }

std::string mpdStatus(const Mpd& mpd) {
    if (mpd.up) return "conectado con mpd en " + escapedForLog(place(mpd).shown);
    return "sin conexion con mpd: " + escapedForLog(mpd.lastFailure);
}

Clock::time_point nextMpdTime(const Mpd& mpd) {
    auto next = Clock::time_point::max();
    for (const Waiter& waiter : mpd.waiters) next = std::min(next, waiter.deadline);
    switch (mpd.phase) {
    case Mpd::Phase::down: next = std::min(next, mpd.nextAttempt); break;
    case Mpd::Phase::connecting:
    case Mpd::Phase::greeting: next = std::min(next, mpd.greetingDue); break;
    case Mpd::Phase::ready:
        for (const Owed& owed : mpd.owed) next = std::min(next, owed.due);
        break;
    }
    return next;
}
