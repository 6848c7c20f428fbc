// Tests of telvo-server against an mpd that this program plays itself: a
// thread speaking just enough of mpd's protocol on a Unix socket in a fresh
// temporary directory, each test with one scripted way of behaving (or
// misbehaving) that a real mpd cannot be made to show on demand. Raw
// connections ask the server and time its answers.
//
// Everything runs inside a network namespace this process makes for itself,
// holding only loopback and the addresses the tests put on it.

#include "answer_checks.hpp"
#include "descriptors_and_children.hpp"
#include "fd.hpp"
#include "private_network.hpp"
#include "server_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* serverBinary = TELVO_SERVER_BINARY;
constexpr const char* listenHost = "127.0.0.1";
constexpr std::uint16_t serverPort = 2810;
const std::string listenText = "127.0.0.1:2810";
const std::vector<std::string> allowLoopback = {"--allow", "127.0.0.0/8"};

// Sources, all on loopback: 127.0.0.0/8 needs no address of its own.
constexpr const char* outsider = "203.0.113.7";  // outside --allow
constexpr const char* busyHost = "127.0.0.2";
constexpr const char* otherHost = "127.0.0.3";
constexpr const char* earlyHost = "127.0.0.4";

// Deadlines the server keeps, and what timing noise the tests allow on top.
constexpr auto answerDeadline = 2s;
constexpr auto lingerTime = 1s;  // the most an answered client is read from
constexpr auto newcomerGrace = 100ms;  // before which a client is never closed to make room
constexpr auto margin = 300ms;

const std::string unknownAnswer = "Comando desconocido. Comandos: play, pause, info\n";
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

// What the scripted mpd's status says, as info shows it around the song.
const std::string pausedHead = "Estado: en pausa\nCancion: ";
const std::string pausedTail =
    "Tiempo: 0:12 / 10:00\nVolumen: 50%\nCola: 1 de 3\nRepetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n";
const std::string playingHead = "Estado: reproduciendo\nCancion: ";
const std::string pausedInfo = pausedHead + "Artista - Titulo\n" + pausedTail;
const std::string playAnswer = playingHead + "Artista - Titulo\n";

// Two- and three-byte characters past 70 KiB, longer than a line the server takes whole.
const std::string longTitle = [] {
    std::string title = "Larga ";
    while (title.size() < 70 * 1024) title += "ñ€";
    return title;
}();

// ---- The scripted mpd ------------------------------------------------------------

enum class Misbehaviour {
    none,
    silence,   // no answer at all, the greeting apart
    trickle,   // one line every 1.5 s, the answer never ending
    endless,   // lines as fast as they go, for a few seconds
    longLine,  // the current song's title on a line past 64 KiB
    reset,     // the connection reset in the middle of the status
    closesOnIdle,  // the state told, then the connection closed when asked to idle
    closesAfterState,  // the connection closed right after each status answer
    hastyIdle,         // every idle ended at once with a bare OK, no change told
};

struct Script {
    Misbehaviour misbehaviour = Misbehaviour::none;
    int goodQueries = 0;  // status queries answered in full before silence, trickle, endless or reset
    int closings = 0;     // closesOnIdle: connections closed before it stops listening (0: never stops)
    // The current song as mpd sends it; "" leaves a tag out.
    std::string file = "x.flac";
    std::string artist = "Artista";
    std::string title = "Titulo";
    std::string playRefusal{};               // mpd's message when it refuses play; "" plays
    std::string passwordRefusal{};           // mpd's message when it refuses any password; "" takes it
    std::string statusRefusal{};             // mpd's message when it refuses status; "" answers it
    bool numberedRefusals = false;           // each refusal ends in a number of its own
    std::chrono::milliseconds playDelay{0};  // how long play and pause take to be answered
};

// An mpd on a Unix socket, in a thread of this process: one connection at a
// time, each greeted, then commands answered in order as mpd would, command
// lists and idle included, until the script says otherwise. It stops by
// itself after `lifetime`, so nothing it does is unbounded.
class ScriptedMpd {
  public:
    static constexpr auto lifetime = 30s;

    ScriptedMpd(const std::string& path, Script script)
        : script(std::move(script)), goodQueriesLeft(this->script.goodQueries), path(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            ADD_FAILURE() << "socket path too long: " << path;
            return;
        }
        std::copy(path.begin(), path.end(), address.sun_path);
        unlink(path.c_str());
        listener = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (listener.fd < 0 || wake.fd < 0 ||
            bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener.fd, 16) != 0) {
            ADD_FAILURE() << errnoText("scripted mpd on " + path);
            return;
        }
        thread = std::thread([this] { run(); });
    }

    ~ScriptedMpd() {
        if (thread.joinable()) {
            quit = true;
            poke();
            thread.join();
        }
        unlink(path.c_str());
    }

    ScriptedMpd(const ScriptedMpd&) = delete;
    ScriptedMpd& operator=(const ScriptedMpd&) = delete;

    // change() The idle held now, or the next one, reports a change of the player.
    void change() {
        ++changes;
        poke();
    }

    // await() Whether the flag is up within the bound.
    static bool await(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
        for (auto deadline = Clock::now() + bound; !flag; std::this_thread::sleep_for(2ms))
            if (Clock::now() > deadline) return false;
        return true;
    }

    std::atomic<bool> misbehaving{false};  // it has started to, by its script
    std::atomic<int> closed{0};             // connections it closed on idle
    std::atomic<bool> playAsked{false};
    std::atomic<int> accepted{0};  // connections taken
    std::atomic<int> idles{0};     // idle commands received

  private:
    struct Session {
        enum class Mode { answering, silent, trickling, endless, resetting, closing };
        Fd fd;
        Mode mode = Mode::answering;
        std::string in, out;
        std::optional<std::vector<std::string>> list;  // the command list being received
        bool listOk = false;
        bool idle = false;
        std::string held;  // an answer kept back until heldUntil
        std::optional<Clock::time_point> heldUntil;
        Clock::time_point next{};  // trickling: the next line; endless: the end
    };
    using Mode = Session::Mode;

    void poke() {
        std::uint64_t one = 1;
        if (write(wake.fd, &one, sizeof one) < 0) ADD_FAILURE() << errnoText("eventfd");
    }

    void run() {
        const auto end = Clock::now() + lifetime;
        std::optional<Session> session;
        while (!quit && Clock::now() < end) {
            std::array<pollfd, 2> ready{};
            ready[0] = {wake.fd, POLLIN, 0};
            if (session)
                ready[1] = {session->fd.fd, short(POLLIN | (session->out.empty() ? 0 : POLLOUT)), 0};
            else
                ready[1] = {listener.fd, POLLIN, 0};
            // A short wait keeps the script's timers simple.
            if (poll(ready.data(), ready.size(), 10) < 0 && errno != EINTR) {
                ADD_FAILURE() << errnoText("scripted mpd: poll");
                return;
            }
            std::uint64_t pokes = 0;
            if ((ready[0].revents & POLLIN) && read(wake.fd, &pokes, sizeof pokes) < 0 && errno != EAGAIN)
                ADD_FAILURE() << errnoText("scripted mpd: eventfd");
            short events = ready[1].revents;
            // Gone once it closed as many as it was to: connections are refused.
            if (!session && script.closings > 0 && closed >= script.closings) listener = Fd();
            if (!session) {
                if (!listener) continue;
                int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++accepted;
                session.emplace();
                session->fd = Fd(fd);
                session->out = "OK MPD 0.23.5\n";
                events = 0;
            }
            if (!step(*session, events)) session.reset();
        }
    }

    // step() Takes what came, answers, sends; false once the session is over.
    bool step(Session& s, short events) {
        if (events & (POLLIN | POLLHUP | POLLERR)) {
            std::array<char, 16384> chunk;
            ssize_t n = recv(s.fd.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (n > 0 && s.mode == Mode::answering) s.in.append(chunk.data(), std::size_t(n));
        }
        Clock::time_point now = Clock::now();
        switch (s.mode) {
            case Mode::answering: answer(s, now); break;
            case Mode::trickling:
                if (now >= s.next) {
                    s.out += "volume: 50\n";
                    s.next = now + 1500ms;
                }
                break;
            case Mode::endless:
                if (now >= s.next) return false;
                while (s.out.size() < 65536) s.out += "volume: 50\n";
                break;
            default: break;
        }
        while (!s.out.empty()) {
            ssize_t n = send(s.fd.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (n < 0) return false;
            s.out.erase(0, std::size_t(n));
        }
        if (s.mode == Mode::resetting) resetConnection(s.fd);
        return s.mode != Mode::resetting && s.mode != Mode::closing;
    }

    void answer(Session& s, Clock::time_point now) {
        if (s.heldUntil) {
            if (now < *s.heldUntil) return;
            s.out += s.held;
            s.held.clear();
            s.heldUntil.reset();
        }
        while (s.mode == Mode::answering && !s.heldUntil) {
            if (s.idle && changes > 0) {
                --changes;
                s.out += "changed: player\nOK\n";
                s.idle = false;
                continue;
            }
            std::size_t end = s.in.find('\n');
            if (end == std::string::npos) return;
            std::string line = s.in.substr(0, end);
            s.in.erase(0, end + 1);
            if (s.idle) {
                // mpd takes nothing but noidle during idle, and closes on anything else.
                if (line == "noidle") {
                    s.out += "OK\n";
                    s.idle = false;
                } else {
                    ADD_FAILURE() << "the server sent \"" << line.substr(0, 80) << "\" to mpd during idle";
                    s.mode = Mode::closing;
                }
                continue;
            }
            command(s, line, now);
        }
    }

    void command(Session& s, const std::string& line, Clock::time_point now) {
        if (s.list) {
            if (line != "command_list_end") {
                s.list->push_back(line);
                return;
            }
            std::vector<std::string> list = std::move(*s.list);
            s.list.reset();
            reply(s, list, s.listOk, now);
        } else if (line == "command_list_ok_begin" || line == "command_list_begin") {
            s.list.emplace();
            s.listOk = line == "command_list_ok_begin";
        } else if (line.starts_with("idle")) {
            ++idles;
            if (script.misbehaviour == Misbehaviour::hastyIdle) {
                s.out += "OK\n";
            } else if (script.misbehaviour == Misbehaviour::closesOnIdle) {
                misbehaving = true;
                s.mode = Mode::closing;
                ++closed;
            } else {
                s.idle = true;
            }
        } else if (line != "noidle") {  // outside idle, mpd lets noidle pass unanswered
            reply(s, {line}, false, now);
        }
    }

    // reply() The answer to one command or a list, as mpd gives it: an ACK
    // ends it early, and the commands after the failed one do not run.
    void reply(Session& s, const std::vector<std::string>& commands, bool listOk, Clock::time_point now) {
        bool query = std::find(commands.begin(), commands.end(), "status") != commands.end();
        bool scripted = script.misbehaviour != Misbehaviour::none && script.misbehaviour != Misbehaviour::longLine &&
                        script.misbehaviour != Misbehaviour::closesOnIdle &&
                        script.misbehaviour != Misbehaviour::closesAfterState &&
                        script.misbehaviour != Misbehaviour::hastyIdle;
        if (query && scripted) {
            if (goodQueriesLeft == 0) return misbehave(s, now);
            --goodQueriesLeft;
        }
        std::string text;
        std::chrono::milliseconds delay{0};
        bool failed = false;
        for (std::size_t i = 0; i < commands.size() && !failed; ++i) {
            const std::string& command = commands[i];
            if (command == "play" || command == "pause 1") {
                if (command == "play") playAsked = true;
                delay = script.playDelay;
                if (command == "play" && !script.playRefusal.empty()) {
                    std::string number = script.numberedRefusals ? " " + std::to_string(++refusals) : "";
                    text += "ACK [50@" + std::to_string(i) + "] {play} " + script.playRefusal + number + "\n";
                    failed = true;
                    continue;
                }
                playing = command == "play";
            } else if (command == "status" && !script.statusRefusal.empty()) {
                text += "ACK [4@" + std::to_string(i) + "] {status} " + script.statusRefusal + "\n";
                failed = true;
                continue;
            } else if (command == "status") {
                text += statusPairs();
                if (script.misbehaviour == Misbehaviour::closesAfterState) s.mode = Mode::closing;
            } else if (command == "currentsong") {
                text += songPairs();
            } else if (command.starts_with("password ") && !script.passwordRefusal.empty()) {
                text += "ACK [3@" + std::to_string(i) + "] {password} " + script.passwordRefusal + "\n";
                failed = true;
                continue;
            } else if (command != "ping" && !command.starts_with("password ")) {
                text += "ACK [5@" + std::to_string(i) + "] {" + command.substr(0, command.find(' ')) +
                        "} unknown command\n";
                failed = true;
                continue;
            }
            if (listOk) text += "list_OK\n";
        }
        if (!failed) text += "OK\n";
        if (delay > 0ms) {
            s.held = text;
            s.heldUntil = now + delay;
        } else {
            s.out += text;
        }
    }

    void misbehave(Session& s, Clock::time_point now) {
        misbehaving = true;
        s.in.clear();
        switch (script.misbehaviour) {
            case Misbehaviour::silence: s.mode = Mode::silent; break;
            case Misbehaviour::trickle:
                s.mode = Mode::trickling;
                s.next = now;
                break;
            case Misbehaviour::endless:
                s.mode = Mode::endless;
                s.next = now + 4s;
                break;
            case Misbehaviour::reset:
                s.out += "volume: 50\nrepeat: 0\n";
                s.mode = Mode::resetting;
                break;
            default: break;
        }
    }

    std::string statusPairs() const {
        return std::string("volume: 50\nrepeat: 0\nrandom: 0\nplaylistlength: 3\nstate: ") +
               (playing ? "play" : "pause") +
               "\nsong: 0\nsongid: 1\nelapsed: 12.000\nduration: 600.000\ntime: 12:600\n";
    }

    std::string songPairs() {
        std::string pairs = "file: " + script.file + "\n";
        if (!script.artist.empty()) pairs += "Artist: " + script.artist + "\n";
        if (!script.title.empty()) pairs += "Title: " + script.title + "\n";
        if (script.misbehaviour == Misbehaviour::longLine) misbehaving = true;
        return pairs + "Time: 600\nduration: 600.000\nPos: 0\nId: 1\n";
    }

    const Script script;
    int goodQueriesLeft;  // the thread's own, as is everything below but the atomics
    bool playing = false;
    int refusals = 0;
    std::string path;
    Fd listener, wake;
    std::atomic<bool> quit{false};
    std::atomic<int> changes{0};
    std::thread thread;
};

// ---- Connections ---------------------------------------------------------------

// connectFrom() A connection to the server, from `source` when given.
Fd connectFrom(const char* source) { return connectTo(listenHost, serverPort, source); }

// openIdle() `count` connections from `source` that never send a word,
// opened without waiting for each; stops at the first that fails.
std::vector<Fd> openIdle(const char* source, std::size_t count) {
    std::vector<Fd> conns;
    sockaddr_in from = endpoint(source, 0);
    sockaddr_in to = endpoint(listenHost, serverPort);
    for (std::size_t i = 0; i < count; ++i) {
        Fd conn(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (conn.fd < 0 || bind(conn.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(conn.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ADD_FAILURE() << errnoText("connection " + std::to_string(i) + " from " + source);
            break;
        }
        conns.push_back(std::move(conn));
    }
    return conns;
}

// openIdleFrom6() A connection to the server on [::1] from each IPv6
// source, never sending a word, opened without waiting for each.
std::vector<Fd> openIdleFrom6(const std::vector<std::string>& sources) {
    std::vector<Fd> conns;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(serverPort);
    to.sin6_addr = in6addr_loopback;
    for (const std::string& source : sources) {
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
        Fd conn(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (conn.fd < 0 || bind(conn.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(conn.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ADD_FAILURE() << errnoText("connection from " + source);
            break;
        }
        conns.push_back(std::move(conn));
    }
    return conns;
}

// localPort() The port a connection was given on this side.
std::uint16_t localPort(const Fd& conn) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// awaitConnected() Waits, within the bound, until every connection is up
// (or already closed again); returns how many are not.
std::size_t awaitConnected(const std::vector<Fd>& conns, std::chrono::milliseconds bound) {
    std::vector<pollfd> left;
    for (const Fd& conn : conns) left.push_back({conn.fd, POLLOUT, 0});
    auto deadline = Clock::now() + bound;
    while (!left.empty() && Clock::now() < deadline) {
        if (poll(left.data(), left.size(), 10) < 0) break;
        std::erase_if(left, [](const pollfd& one) { return one.revents != 0; });
    }
    return left.size();
}

struct Exchange {
    Received received;
    long ms = 0;  // from before the connect to the close
};

// exchange() Connects from `source`, sends the bytes and reads to the close.
Exchange exchange(std::string_view bytes, const char* source = nullptr, std::chrono::milliseconds bound = 5s) {
    auto start = Clock::now();
    Fd conn = connectFrom(source);
    if (!bytes.empty()) {
        EXPECT_TRUE(sendAll(conn, bytes)) << errnoText("send");
    }
    Exchange done{receiveUntilClosed(conn, bound)};
    done.ms = millisecondsSince(start);
    return done;
}

// expectAnswer() Exactly these bytes, then a clean close: a reset could have
// cost the client the answer.
void expectAnswer(const Received& received, std::string_view answer,
                  std::source_location where = std::source_location::current()) {
    testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "the answer");
    EXPECT_EQ(received.bytes, answer);
    EXPECT_EQ(received.ending, Ending::closed) << endingName(received.ending) << " " << received.error;
}

// How the server's end of a connection stands, in the kernel's table of
// this namespace: whether it is there, whether a descriptor still holds it
// (one closed and orphaned has no inode), and the bytes it has not read.
struct ServerEnd {
    bool present = false, held = false;
    unsigned long unread = 0;
};

ServerEnd serverEnd(const Fd& conn) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    getsockname(conn.fd, reinterpret_cast<sockaddr*>(&client), &length);
    sockaddr_in server = endpoint(listenHost, serverPort);
    // The table writes each address as the 32-bit word it is stored in, and the port, in hex.
    auto text = [](const sockaddr_in& at) {
        std::array<char, 16> shown{};
        std::snprintf(shown.data(), shown.size(), "%08X:%04X", at.sin_addr.s_addr, unsigned{ntohs(at.sin_port)});
        return std::string(shown.data());
    };
    std::string local = text(server), remote = text(client);
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    ServerEnd end;
    while (std::getline(table, line)) {
        std::array<char, 16> at{}, peer{};
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %13s %13s %*X %*X:%lX %*X:%*X %*X %*u %*u %lu", at.data(), peer.data(),
                        &end.unread, &inode) == 4 &&
            local == at.data() && remote == peer.data()) {
            end.present = true;
            end.held = inode != 0;
            return end;
        }
    }
    return {};
}

// acknowledged() Whether, within the bound, all the connection has sent has
// reached the other side: its socket holds the bytes, read or not.
bool acknowledged(const Fd& conn, std::chrono::milliseconds bound) {
    for (auto deadline = Clock::now() + bound;; std::this_thread::sleep_for(2ms)) {
        int unacknowledged = 0;
        if (ioctl(conn.fd, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        if (Clock::now() > deadline) return false;
    }
}

// ---- The log ------------------------------------------------------------------

// expectAtMostPerSecond() The lines matching the pattern come at most about
// perSecond a second. The limit may run on windows of its own, not the
// stamps' seconds, so one stamp second may hold two windows' worth.
void expectAtMostPerSecond(const std::vector<LogLine>& lines, const std::string& pattern, std::size_t perSecond) {
    std::regex wanted(pattern);
    std::map<std::time_t, std::size_t> bySecond;
    for (const LogLine& line : lines)
        if (std::regex_match(line.text, wanted)) ++bySecond[line.when];
    if (bySecond.empty()) return;
    std::size_t total = 0, busiest = 0;
    for (const auto& [second, count] : bySecond) {
        total += count;
        busiest = std::max(busiest, count);
    }
    auto span = std::size_t(bySecond.rbegin()->first - bySecond.begin()->first);
    EXPECT_LE(busiest, 2 * perSecond) << "lines in one second like: " << pattern;
    EXPECT_LE(total, perSecond * (span + 2)) << "lines in " << span + 1 << " s like: " << pattern;
}

// countedLines() The sum of N over lines "<lead>N<trail>".
std::size_t countedLines(const std::vector<LogLine>& lines, const std::string& lead, const std::string& trail) {
    std::regex counted(literal(lead) + "([1-9][0-9]*)" + literal(trail));
    std::size_t total = 0;
    for (const LogLine& line : lines) {
        std::smatch found;
        if (std::regex_match(line.text, found, counted)) total += std::stoul(found[1]);
    }
    return total;
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// ---- The fixture ---------------------------------------------------------------

class FakeMpd : public ServerFixture {
  protected:
    std::string mpdSocket;
    std::unique_ptr<ScriptedMpd> mpd;
    std::vector<std::string> serverPrefix;  // a program that runs the server, such as prlimit
    std::vector<std::string> serverEnvironment;  // such as MPD_HOST, for a password

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(requirePrivateNetwork());
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(makeFolder("telvo-fake-mpd"));
        mpdSocket = (dir / "mpd.socket").string();
    }

    void TearDown() override {
        if (serverPid > 0) stopServer();
        mpd.reset();
        removeFolder({"server.log"});
    }

    void startMpd(const Script& script) {
        mpd.reset();
        mpd = std::make_unique<ScriptedMpd>(mpdSocket, script);
    }

    // startServer() Starts the server on listenText, for the scripted mpd,
    // with these options besides, standard error to `err` (-1: server.log),
    // and waits until it listens.
    void startServer(const std::vector<std::string>& options = allowLoopback, int err = -1) {
        std::vector<std::string> argv = serverPrefix;
        std::vector<std::string> environment = serverEnvironment;
        // The program that runs the server (prlimit, sh) is not given the
        // server's preload: under qemu it is this machine's own, the module of
        // the server's architecture. env sets it for the server alone.
        auto preload = std::find_if(environment.begin(), environment.end(),
                                    [](const std::string& entry) { return entry.starts_with("LD_PRELOAD="); });
        if (!serverPrefix.empty() && preload != environment.end()) {
            argv.insert(argv.end(), {"/usr/bin/env", *preload});
            environment.erase(preload);
        }
        argv.insert(argv.end(), {serverBinary, "--listen", listenText, "--mpd", mpdSocket});
        argv.insert(argv.end(), options.begin(), options.end());
        launchServer(argv, environment, listenHost, serverPort, err);
    }

    // startSmallServer() The scripted mpd, and a server whose 48 descriptors
    // leave it a table of smallTable clients, its mirror up.
    static constexpr std::size_t smallTable = 16;
    void startSmallServer(const std::vector<std::string>& options = allowLoopback) {
        ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
        serverPrefix = {"/usr/bin/prlimit", "--nofile=48:48", "--"};
        startMpd({});
        ASSERT_NO_FATAL_FAILURE(startServer(options));
        expectAnswer(exchange("info").received, pausedInfo);  // the mirror is up: info needs no mpd
    }

    struct Tally {
        std::vector<LogLine> lines;
        std::size_t logged = 0;   // lines that match the pattern
        std::size_t counted = 0;  // what the count lines add up to
    };

    // tallyLines() Waits, 3 s at most, until the log's lines of one kind,
    // written one by one or counted in lines "LEAD N TRAIL", add up to
    // `expected`; returns the log and both sums as they are then.
    Tally tallyLines(const std::string& pattern, const std::string& countLead, const std::string& countTrail,
                     std::size_t expected) {
        const std::regex line(pattern);
        Tally tally;
        for (auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            tally.lines = logLines(serverLog());
            tally.logged = std::size_t(std::count_if(tally.lines.begin(), tally.lines.end(), [&](const LogLine& l) {
                return std::regex_match(l.text, line);
            }));
            tally.counted = countedLines(tally.lines, countLead, countTrail);
            if (tally.logged + tally.counted >= expected) break;
        }
        return tally;
    }
};

// The address refused clients come from, put on loopback once per process.
void addOutsider() {
    static const std::string why = addLoopbackAddress(outsider, "fuera");
    ASSERT_EQ(why, "");
}

// ---- Tests ------------------------------------------------------------------------

struct MisbehaviourCase {
    std::string name;
    Script script;
    std::string failure;  // the one-line answers info may get instead of the mirror's, as a pattern
};

// Whatever mpd does, the loop goes on: words that need no mpd and refusals
// are dealt with at once, info is answered within its deadline (from the
// mirror or with a one-line failure), and the server stays up.
TEST_F(FakeMpd, MisbehavingMpdHoldsUpNoOtherClient) {
    ASSERT_NO_FATAL_FAILURE(addOutsider());
    const std::string where = literal(mpdSocket);
    const std::string timedOut =
        "(Error de mpd: connection timed out|No se pudo conectar con mpd en " + where + ": connection timed out)\n";
    const std::string anyFailure = "(Error de mpd: |No se pudo conectar con mpd en " + where + ": )[^\n]+\n";
    const std::vector<MisbehaviourCase> cases = {
        {"greeting, then silence", {.misbehaviour = Misbehaviour::silence, .goodQueries = 1}, timedOut},
        {"a line every 1.5 s", {.misbehaviour = Misbehaviour::trickle, .goodQueries = 1}, timedOut},
        {"lines without end", {.misbehaviour = Misbehaviour::endless, .goodQueries = 1}, timedOut},
        {"reset in the middle of the status", {.misbehaviour = Misbehaviour::reset, .goodQueries = 1}, anyFailure},
        {"a 70 KiB title", {.misbehaviour = Misbehaviour::longLine, .title = longTitle}, ""},
    };
    for (const MisbehaviourCase& c : cases) {
        SCOPED_TRACE(c.name);
        startMpd(c.script);
        ASSERT_NO_FATAL_FAILURE(startServer());
        if (c.script.goodQueries > 0) {
            // While mpd still behaves: the state the mirror keeps from now on.
            expectAnswer(exchange("info").received, pausedInfo);
            mpd->change();
            // Idle's news makes the server ask again at once, so that the
            // info below finds the mirror out of date.
            EXPECT_TRUE(ScriptedMpd::await(mpd->misbehaving, 1s)) << "a change reported by idle was not asked about";
        }
        auto asked = Clock::now();
        Fd info = connectFrom(nullptr);
        ASSERT_TRUE(sendAll(info, "info")) << errnoText("send");
        ASSERT_TRUE(ScriptedMpd::await(mpd->misbehaving, 3s)) << "the server did not ask mpd again";

        // Where info waits out its deadline, those that need no mpd are
        // answered while it still waits.
        bool infoWaits = c.failure == timedOut;
        Exchange unknown = exchange("hola\n", nullptr, 3s);
        expectAnswer(unknown.received, unknownAnswer);
        EXPECT_FALSE(infoWaits && readable(info.fd, 0ms)) << "an unknown word waited for mpd";
        Exchange refused = exchange("", outsider, 3s);
        expectAnswer(refused.received, "");
        EXPECT_FALSE(infoWaits && readable(info.fd, 0ms)) << "a client outside --allow waited for mpd";

        Received answer = receiveUntilClosed(info, millisecondsUntil(asked + answerDeadline + margin));
        EXPECT_EQ(answer.ending, Ending::closed)
            << "info " << endingName(answer.ending) << " " << millisecondsSince(asked) << " ms after it was asked "
            << answer.error;
        if (c.failure.empty()) {
            checkCutTitle(answer.bytes, pausedHead, "Artista - " + longTitle, pausedTail);
            Exchange play = exchange("play");
            EXPECT_EQ(play.received.ending, Ending::closed) << endingName(play.received.ending);
            checkCutTitle(play.received.bytes, playingHead, "Artista - " + longTitle, "");
        } else {
            EXPECT_TRUE(answer.bytes == pausedInfo || std::regex_match(answer.bytes, std::regex(c.failure)))
                << answer.bytes.substr(0, 300);
        }
        EXPECT_TRUE(serverRunning());
        EXPECT_EQ(serverLog().find("response line too large"), std::string::npos);
        if (serverPid > 0) stopServer();
    }
}

struct DirtyCase {
    std::string name;
    Script script;
    std::string shown;  // the song as a pattern of the answer's Cancion line
};

// From mpd's text, nothing that a terminal acts on or that is not UTF-8
// reaches an answer: each control character and each invalid byte sequence
// comes out as U+FFFD; valid characters, C1's neighbours included, stay.
TEST_F(FakeMpd, ControlBytesAndBadUtf8FromMpdBecomeReplacementCharacters) {
    const std::string r = literal(replacement);
    auto l = [](std::string_view text) { return literal(text); };
    const std::vector<DirtyCase> cases = {
        {"terminal escapes, C1, DEL, tab and carriage return in artist and title",
         {.artist = "Art\x1b]0;x\x07ista", .title = "Ti\x1b[2Jtu\xc2\x9blo\x7f!\tfin\rX"},
         l("Art") + r + l("]0;x") + r + l("ista - Ti") + r + l("[2Jtu") + r + l("lo") + r + l("!") + r + l("fin") +
             r + l("X")},
        {"invalid UTF-8 in the title",
         {.title = "a\xff\xfe" "b\x80" "c\xe2\x82" "d\xc0\xaf"
                   "e \xc3\xb1\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80 \xf0\x9f\x98"},
         l("Artista - a") + r + r + l("b") + r + l("c") + "(" + r + "){1,2}" + l("d") + r + r +
             l("e ñ\xc2\xa0€\xf0\x9f\x98\x80 ") + "(" + r + "){1,3}"},
        {"an untagged song by its file name",
         {.file = "dir/\x1b[31mrojo\x9b\x7f.flac", .artist = "", .title = ""},
         l("dir/") + r + l("[31mrojo") + r + r + l(".flac")},
    };
    for (const DirtyCase& c : cases) {
        SCOPED_TRACE(c.name);
        startMpd(c.script);
        ASSERT_NO_FATAL_FAILURE(startServer());
        Received info = exchange("info").received;
        EXPECT_EQ(info.ending, Ending::closed) << endingName(info.ending);
        EXPECT_EQ(unsafeForTerminal(info.bytes), "") << escaped(info.bytes);
        EXPECT_TRUE(std::regex_match(info.bytes, std::regex(l(pausedHead) + c.shown + "\n" + l(pausedTail))))
            << escaped(info.bytes);
        Received play = exchange("play").received;
        EXPECT_EQ(play.ending, Ending::closed) << endingName(play.ending);
        EXPECT_EQ(unsafeForTerminal(play.bytes), "") << escaped(play.bytes);
        EXPECT_TRUE(std::regex_match(play.bytes, std::regex(l(playingHead) + c.shown + "\n"))) << escaped(play.bytes);
        stopServer();
    }

    // mpd's own message in an error: the same in the answer; in the log, escaped.
    SCOPED_TRACE("an ACK message with control bytes");
    const std::string refusal = "Bad\x1b]0;x\x07song \xff\x80 \t end";
    startMpd({.playRefusal = refusal});
    ASSERT_NO_FATAL_FAILURE(startServer());
    Fd conn = connectFrom(nullptr);
    std::string client = localAddress(conn);
    ASSERT_TRUE(sendAll(conn, "play")) << errnoText("send");
    Received refused = receiveUntilClosed(conn);
    const std::string line = "Error de mpd: bad" + replacement + "]0;x" + replacement + "song " + replacement +
                             replacement + " " + replacement + " end";
    expectAnswer(refused, line + "\n");
    EXPECT_EQ(unsafeForTerminal(refused.bytes), "") << escaped(refused.bytes);
    // Escaped as sent or as answered: either way, no raw byte.
    waitForLog({literal(client + " play fallo de mpd: ") + "(" + literal(escaped(line)) + "|" +
                literal(escaped("Error de mpd: b" + refusal.substr(1))) + ")"});
    std::string log = serverLog();
    auto raw = std::find_if(log.begin(), log.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return c != '\n' && (byte < 0x20 || byte > 0x7e);
    });
    EXPECT_EQ(raw, log.end()) << "a raw byte " << int(static_cast<unsigned char>(*raw)) << " in the log:\n"
                              << escaped(log);
}

// A full client table makes room by dropping, from the host that holds the
// most clients still waiting for their word, the one that has waited
// longest; a client from elsewhere is answered at once, and the drops are
// logged a few a second, the rest counted.
TEST_F(FakeMpd, FullTableDropsTheBusiestHostsLongestWaitingClient) {
    constexpr std::size_t crowdSize = 3000, earlySize = 5, tableSize = 2048;
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);  // the mirror is up before the crowd

    std::vector<Fd> early = openIdle(earlyHost, earlySize);  // waiting longest, but from a quiet host
    std::vector<Fd> crowd = openIdle(busyHost, crowdSize);
    ASSERT_EQ(crowd.size(), crowdSize);
    EXPECT_EQ(awaitConnected(crowd, 1500ms), 0u) << "connections still being set up";
    Exchange info = exchange("info", otherHost, 3s);
    expectAnswer(info.received, pausedInfo);
    // The crowd's newest client, kept, is still there: its word deadline
    // had not closed it to let info in.
    EXPECT_EQ(peekEnding(crowd.back()), Ending::open) << "info waited behind the crowd";

    // Nothing new comes in from here on, so nobody else is dropped before
    // the word deadline closes them all, 2 s after each came.
    std::set<std::string> dropped;
    std::size_t firstLeft = crowd.size(), outOfTurn = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        Ending ending = peekEnding(crowd[i]);
        if (ending == Ending::open) {
            firstLeft = std::min(firstLeft, i);
            continue;
        }
        dropped.insert(localAddress(crowd[i]));
        if (i > firstLeft) ++outOfTurn;
    }
    EXPECT_GE(dropped.size(), crowdSize + earlySize + 1 - tableSize);
    EXPECT_EQ(outOfTurn, 0u) << "clients dropped while others that came before them were kept";
    for (const Fd& conn : early)
        EXPECT_EQ(peekEnding(conn), Ending::open) << "a quiet host's client was dropped for the crowd";

    const std::string dropLine = literal(busyHost) + ":[0-9]+ - sin comando: cerrado para dar sitio";
    const std::string countLead = "sin registrar: ", countTrail = " mas cerrados para dar sitio";
    auto [lines, logged, counted] = tallyLines(dropLine, countLead, countTrail, dropped.size());
    EXPECT_EQ(logged + counted, dropped.size()) << logged << " drops logged, " << counted << " counted";
    EXPECT_GT(counted, 0u);
    expectAtMostPerSecond(lines, dropLine, 5);
    expectAtMostPerSecond(lines, literal(countLead) + "[0-9]+" + literal(countTrail), 1);
    std::regex drop("(" + literal(busyHost) + ":[0-9]+) - sin comando: cerrado para dar sitio");
    for (const LogLine& line : lines) {
        std::smatch found;
        if (std::regex_match(line.text, found, drop)) {
            EXPECT_TRUE(dropped.contains(found[1].str())) << "logged as dropped but still connected: " << line.text;
        }
    }
    EXPECT_TRUE(serverRunning());
}

// Room is made only for a connection that is really there: a full table
// keeps its clients while nobody else comes, and each newcomer costs one
// client, the one that has waited longest.
TEST_F(FakeMpd, FullTableDropsOnlyForANewcomer) {
    constexpr std::size_t tableSize = smallTable;
    ASSERT_NO_FATAL_FAILURE(startSmallServer());

    std::vector<Fd> table = openIdle(busyHost, tableSize);
    ASSERT_EQ(table.size(), tableSize);
    EXPECT_EQ(awaitConnected(table, 1500ms), 0u) << "connections still being set up";
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(peekEnding(table[i]), Ending::open) << "client " << i << " dropped with nobody to make room for";

    std::vector<Fd> newcomer = openIdle(busyHost, 1);
    ASSERT_EQ(newcomer.size(), 1u);
    EXPECT_EQ(awaitConnected(newcomer, 1500ms), 0u);
    for (auto deadline = Clock::now() + 1500ms; peekEnding(table[0]) == Ending::open && Clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peekEnding(table[0]), Ending::closed) << "the client that waited longest was kept";
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_EQ(peekEnding(table[i]), Ending::open) << "client " << i << " dropped as well";
    EXPECT_EQ(peekEnding(newcomer[0]), Ending::open);

    const std::string dropLine = literal(busyHost) + ":[0-9]+ - sin comando: cerrado para dar sitio";
    waitForLog({dropLine});
    std::vector<LogLine> lines = logLines(serverLog());
    std::regex drop(dropLine);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const LogLine& line) { return std::regex_match(line.text, drop); }),
              1)
        << serverLog();
}

// A host may take any address of its /64 at will: fairness counts IPv6
// peers by their /64, so a host roaming over its /64 loses its own clients
// first, not those of a quiet neighbour that waited longer. The log still
// names each client's full address.
TEST_F(FakeMpd, HostOnManyAddressesOfItsSlash64CountsAsOneHost) {
    constexpr std::size_t tableSize = 16;  // of 48 descriptors, as above
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    const std::string quiet = "fd00:b::1";
    std::vector<std::string> roaming;  // one /64, a new address for each connection
    for (std::size_t i = 1; i <= tableSize - 1; ++i)
        roaming.push_back("fd00:a::" + std::to_string(i) + ":" + std::to_string(i));
    for (const std::string& address : roaming) ASSERT_EQ(addLoopbackAddress6(address.c_str()), "") << address;
    ASSERT_EQ(addLoopbackAddress6(quiet.c_str()), "");
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(launchServer({"/usr/bin/prlimit", "--nofile=48:48", "--", serverBinary, "--listen",
                                          "[::1]:2810", "--mpd", mpdSocket, "--allow", "fd00::/8"},
                                         {}, "::1", serverPort));

    std::vector<Fd> quietConns = openIdleFrom6({quiet, quiet});  // the two that have waited longest
    std::vector<Fd> roamingConns = openIdleFrom6({roaming.begin(), roaming.end() - 1});
    ASSERT_EQ(quietConns.size() + roamingConns.size(), tableSize);
    EXPECT_EQ(awaitConnected(quietConns, 1500ms) + awaitConnected(roamingConns, 1500ms), 0u);
    std::vector<Fd> newcomer = openIdleFrom6({roaming.back()});
    ASSERT_EQ(newcomer.size(), 1u);
    EXPECT_EQ(awaitConnected(newcomer, 1500ms), 0u);

    for (auto deadline = Clock::now() + 1500ms; peekEnding(roamingConns[0]) == Ending::open && Clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peekEnding(roamingConns[0]), Ending::closed) << "the roaming host's longest waiting client was kept";
    for (std::size_t i = 0; i < quietConns.size(); ++i)
        EXPECT_EQ(peekEnding(quietConns[i]), Ending::open) << "the quiet host's client " << i << " was dropped";
    for (std::size_t i = 1; i < roamingConns.size(); ++i)
        EXPECT_EQ(peekEnding(roamingConns[i]), Ending::open) << "roaming client " << i << " dropped as well";
    waitForLog({literal("[" + roaming[0] + "]:" + std::to_string(localPort(roamingConns[0])) +
                        " - sin comando: cerrado para dar sitio")});
}

struct ChattyCase {
    std::string name;
    std::string word;          // sent first
    std::size_t more = 0;      // bytes sent after it, before reading
    enum class When {
        withWord,      // in one piece with the word
        beforeAccept,  // with the word, while the server is stopped: all there at the accept
        whileMpd,      // once mpd has the word, while the client waits for its answer
    } when;
    const std::string* answer;
};

// A client that sends more than its word, before its answer or while it
// waits for mpd's, still gets the whole answer and a clean close: the
// server reads what comes until the client closes, and never resets it.
TEST_F(FakeMpd, ClientThatSendsMoreStillGetsItsAnswer) {
    const std::vector<ChattyCase> cases = {
        {"600 bytes", "x", 600, ChattyCase::When::withWord, &unknownAnswer},
        {"6000 bytes", "x", 6000, ChattyCase::When::withWord, &unknownAnswer},
        {"64 KiB", "x", 64 * 1024, ChattyCase::When::withWord, &unknownAnswer},
        {"6000 bytes there at the accept", "x", 6000, ChattyCase::When::beforeAccept, &unknownAnswer},
        {"6000 bytes while mpd plays", "play", 6000, ChattyCase::When::whileMpd, &playAnswer},
    };
    startMpd({.playDelay = 300ms});
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const ChattyCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            mpd->playAsked = false;
            if (c.when == ChattyCase::When::beforeAccept) {
                ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("kill");
            }
            Fd conn = connectFrom(nullptr);
            if (c.when == ChattyCase::When::whileMpd) {
                ASSERT_TRUE(sendAll(conn, c.word)) << errnoText("send");
                ASSERT_TRUE(ScriptedMpd::await(mpd->playAsked, 2s)) << "play never reached mpd";
                ASSERT_TRUE(sendAll(conn, std::string(c.more, 'z'))) << errnoText("send");
            } else {  // in one piece, so that the rest is there when the answer goes
                ASSERT_TRUE(sendAll(conn, c.word + std::string(c.more, 'z'))) << errnoText("send");
            }
            if (c.when == ChattyCase::When::beforeAccept) {
                ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("kill");
            }
            Received received = receiveUntilClosed(conn, 3s);
            expectAnswer(received, *c.answer);
            if (HasFailure()) return;
        }
    }
}

struct HalfCloseCase {
    std::string sent;
    const std::string* answer;
};

// A client that ends its side has sent all it will: what it sent is judged
// then, not at its deadline.
TEST_F(FakeMpd, HalfCloseIsJudgedAtOnce) {
    const std::string none;
    const std::vector<HalfCloseCase> cases = {{"inf", &unknownAnswer}, {"pause\r", &unknownAnswer}, {"", &none},
                                              {"info", &pausedInfo}};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    for (const HalfCloseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << escaped(c.sent) << '"');
        Fd conn = connectFrom(nullptr);
        if (!c.sent.empty()) {
            ASSERT_TRUE(sendAll(conn, c.sent)) << errnoText("send");
        }
        ASSERT_EQ(shutdown(conn.fd, SHUT_WR), 0) << errnoText("shutdown");
        // Well before the 2 s the server gives a word.
        expectAnswer(receiveUntilClosed(conn, 1s), *c.answer);
    }
}

// mpd has its 2 s from the word's arrival, not from the connection's: a
// word sent late still waits the whole time for mpd.
TEST_F(FakeMpd, MpdHasItsTimeFromTheWordNotFromTheConnection) {
    startMpd({.playDelay = 1000ms});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    Fd conn = connectFrom(nullptr);
    auto connected = Clock::now();
    std::this_thread::sleep_until(connected + 1500ms);  // a word that comes late, within its own 2 s
    ASSERT_TRUE(sendAll(conn, "play")) << errnoText("send");
    expectAnswer(receiveUntilClosed(conn, 3s), playAnswer);  // mpd answers a second after the word
}

// After its answer, a client may still send for a while: what it sends is
// read and dropped, never met with a reset, whether its word was there
// when the server took the connection or came after.
TEST_F(FakeMpd, AnsweredClientMaySendOnWithoutAReset) {
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (bool beforeAccept : {true, false}) {
        SCOPED_TRACE(beforeAccept ? "word there at the accept" : "word after the accept");
        if (beforeAccept) {
            ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("kill");
        }
        Fd conn = connectFrom(nullptr);
        if (!beforeAccept) {
            ASSERT_TRUE(sendAll(conn, "inf")) << errnoText("send");
        }
        ASSERT_TRUE(sendAll(conn, "x")) << errnoText("send");
        if (beforeAccept) {
            ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("kill");
        }
        expectAnswer(receiveUntilClosed(conn, 3s), unknownAnswer);
        // A reset would come back at once on loopback and fail the second send.
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(sendAll(conn, std::string(100, 'z'))) << errnoText("send " + std::to_string(i + 1));
        }
        EXPECT_EQ(peekEnding(conn), Ending::closed);
    }
}

// resetSeen() Whether the peer reset the connection, though its reader
// had all that came before its end (a reset there shows as EPIPE): a reset
// can destroy an answer not yet read.
bool resetSeen(const Fd& conn) {
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && (error == ECONNRESET || error == EPIPE);
}

// An answered client that sent on while the server was stopped by a
// signal, more than one read takes, and then ended its side or not, still
// gets its answer and a clean close when its slot ends early: when the
// server stops, or when a newcomer needs its room. All it sent is read
// first, as a close with bytes unread would reset it; and the server goes on.
TEST_F(FakeMpd, AnsweredClientThatSentOnIsReadToItsEndBeforeAnEarlyClose) {
    constexpr std::size_t more = 40 * 1024;  // ten of the server's reads, within what its socket holds
    for (auto [forNewcomer, ended] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}}) {
        SCOPED_TRACE(forNewcomer ? "closed for a newcomer" : "closed as the server stops");
        SCOPED_TRACE(ended ? "its side ended" : "its side open");
        // The client must still linger when the server goes on: on a machine
        // so loaded that this takes half a linger, a round is tried again.
        for (int round = 1;; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            if (forNewcomer) {
                ASSERT_NO_FATAL_FAILURE(startSmallServer());
            } else {
                startMpd({});
                ASSERT_NO_FATAL_FAILURE(startServer());
            }
            Fd conn = connectFrom(nullptr);
            ASSERT_TRUE(sendAll(conn, "x")) << errnoText("send");
            auto answered = Clock::now();
            ASSERT_TRUE(readable(conn.fd, 3s)) << "not answered";
            auto deadline = Clock::now() + 2s;
            while (serverEnd(conn).unread > 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
            ASSERT_TRUE(serverEnd(conn).held) << "the answered client does not linger: nothing tested";
            std::vector<Fd> crowd;
            if (forNewcomer) {  // the rest of the table, taken in
                std::size_t before = openDescriptors(serverPid);
                crowd = openIdle(busyHost, smallTable - 1);
                ASSERT_EQ(crowd.size(), smallTable - 1);
                for (deadline = Clock::now() + 2s;
                     openDescriptors(serverPid) < before + crowd.size() && Clock::now() < deadline;)
                    std::this_thread::sleep_for(2ms);
                ASSERT_EQ(openDescriptors(serverPid), before + crowd.size()) << "the crowd was not taken in";
            }
            ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("kill");
            ASSERT_TRUE(sendAll(conn, std::string(more, 'z'))) << errnoText("send");
            for (deadline = Clock::now() + 2s; serverEnd(conn).unread < more && Clock::now() < deadline;)
                std::this_thread::sleep_for(2ms);
            EXPECT_EQ(serverEnd(conn).unread, more) << "what the client sent did not all reach the server";
            // Ended, the server's end leaves the table, its bytes still there to be read.
            if (ended) {
                ASSERT_EQ(shutdown(conn.fd, SHUT_WR), 0) << errnoText("shutdown");
            }
            Fd newcomer;
            if (forNewcomer) {
                newcomer = connectFrom(otherHost);
                ASSERT_TRUE(sendAll(newcomer, "info")) << errnoText("send");
            } else {
                ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
            }
            if (Clock::now() - answered >= std::chrono::milliseconds(lingerTime) / 2) {
                stopServer(SIGCONT);
                EXPECT_LT(round, 5) << "every round took half a linger or more: nothing tested";
                if (round == 5) return;
                continue;
            }
            if (forNewcomer) {
                ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("kill");
                expectAnswer(receiveUntilClosed(newcomer, 3s), pausedInfo);  // its room made by then
                expectAnswer(receiveUntilClosed(conn, 1s), unknownAnswer);
                EXPECT_FALSE(resetSeen(conn)) << "closed with bytes unread";
                EXPECT_TRUE(serverRunning());
                stopServer();
            } else {
                int status = stopServer(SIGCONT, 3s);
                EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
                expectAnswer(receiveUntilClosed(conn, 1s), unknownAnswer);
                EXPECT_FALSE(resetSeen(conn)) << "closed with bytes unread";
            }
            break;
        }
    }
}

struct CloseCase {
    std::string name;
    std::vector<std::string> pieces;  // each sent once the server has read the one before
    bool halfClose;                   // the client ends its side after the last
    const std::string* answer;
    bool lingers;                     // the server holds its end after the answer
};

// A client that sent its word alone, in one piece, has nothing more to
// send: it is closed at once after its whole answer, which a reset could
// not then destroy, so that its slot is free as soon as it is answered, as
// is one that ended its side. One that may still be sending (its word came
// in pieces, or with more behind it, or it sent no word) lingers.
TEST_F(FakeMpd, ClientThatSentItsWordAloneIsClosedAtOnceWithItsWholeAnswer) {
    const std::vector<CloseCase> cases = {
        {"info", {"info"}, false, &pausedInfo, false},
        {"info and a line end", {"info\r\n"}, false, &pausedInfo, false},
        {"info, then its side ended", {"info"}, true, &pausedInfo, false},
        {"part of a word, then its side ended", {"inf"}, true, &unknownAnswer, false},
        {"a word in two pieces", {"in", "fo"}, false, &pausedInfo, true},
        {"no word", {"x"}, false, &unknownAnswer, true},
        {"a word with more behind it", {"info" + std::string(600, 'z')}, false, &unknownAnswer, true},
        {"play, answered by mpd", {"play"}, false, &playAnswer, false},  // last: info would tell it plays
    };
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);  // the mirror is up: info needs no mpd
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fd conn = connectFrom(nullptr);
        for (const std::string& piece : c.pieces) {
            auto deadline = Clock::now() + 2s;
            while (serverEnd(conn).unread > 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
            ASSERT_EQ(serverEnd(conn).unread, 0u) << "the server did not read the piece before";
            ASSERT_TRUE(sendAll(conn, piece)) << errnoText("send");
        }
        if (c.halfClose) {
            ASSERT_EQ(shutdown(conn.fd, SHUT_WR), 0) << errnoText("shutdown");
        }
        expectAnswer(receiveUntilClosed(conn, 3s), *c.answer);
        // The end of the answer, as the client reads it, is the server's
        // close or, when it lingers, the end of its sending side.
        ServerEnd end = serverEnd(conn);
        if (c.lingers) {
            EXPECT_TRUE(end.present && end.held) << "closed although it may still be sending";
        } else {
            EXPECT_FALSE(end.present && end.held) << "lingering although its word came alone";
        }
    }
}

// A linger reads 256 KiB at most: a client that goes on sending after its
// answer is closed then, not read from for the whole second.
TEST_F(FakeMpd, LingerReadsAQuarterMebibyteAtMost) {
    constexpr std::size_t most = 64 * 1024 * 1024;  // far past what the buffers on both sides hold
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    Fd conn = connectFrom(nullptr);
    ASSERT_TRUE(sendAll(conn, "x")) << errnoText("send");
    const std::string chunk(64 * 1024, 'z');
    std::size_t sent = 0;
    int error = 0;
    for (auto deadline = Clock::now() + 3s; sent < most && error == 0 && Clock::now() < deadline;) {
        pollfd writable{conn.fd, POLLOUT, 0};
        if (poll(&writable, 1, 10) <= 0) continue;
        ssize_t n = send(conn.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += std::size_t(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) error = errno;
    }
    EXPECT_LT(sent, most) << "all of it was read";
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << "after " << sent << " bytes: " << std::strerror(error);
}

// Answered clients never starve another host: with the table full of them,
// lingering because they sent more than their word and neither reading nor
// closing, a newcomer from elsewhere is let in at once, in place of the
// oldest lingering client of the host that holds the most, which still
// gets its whole answer and a clean close. A quiet host's older ones stay.
TEST_F(FakeMpd, LingeringClientsNeverKeepAnotherHostOut) {
    constexpr std::size_t quietSize = 2, tableSize = smallTable;
    ASSERT_NO_FATAL_FAILURE(startSmallServer());
    const std::string word = "info" + std::string(600, 'z');
    // The table is filled with lingering clients, the newcomer comes while
    // they all still linger: on a machine so loaded that filling it takes
    // half a linger, or the newcomer's exchange outlasts one, the lingers
    // may end by themselves first, and the round is tried again with
    // clients of its own, for as long as 30 s allow.
    const auto giveUp = Clock::now() + 30s;
    auto tryAgain = [giveUp](int round) {
        bool again = Clock::now() < giveUp;
        EXPECT_TRUE(again) << "every round of " << round << " in 30 s took a linger or more: nothing tested";
        return again;
    };
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Fd> quiet = openIdle(earlyHost, quietSize);
        std::vector<Fd> crowd = openIdle(busyHost, tableSize - quietSize);
        ASSERT_EQ(crowd.size(), tableSize - quietSize);
        ASSERT_EQ(awaitConnected(quiet, 1500ms) + awaitConnected(crowd, 1500ms), 0u);
        std::vector<const Fd*> all;
        auto start = Clock::now();  // no linger began before
        auto halfLinger = start + std::chrono::milliseconds(lingerTime) / 2;
        for (const std::vector<Fd>* group : {&quiet, &crowd})
            for (const Fd& conn : *group) {
                ASSERT_TRUE(sendAll(conn, word)) << errnoText("send");
                all.push_back(&conn);
            }
        // Each is answered, without reading it: its answer waits to be read.
        for (const Fd* conn : all) ASSERT_TRUE(readable(conn->fd, 3s)) << "a client of the crowd was not answered";
        bool inTime = true;
        for (const Fd* conn : all) {
            while (serverEnd(*conn).unread > 0 && Clock::now() < halfLinger) std::this_thread::sleep_for(2ms);
            inTime = inTime && Clock::now() < halfLinger;
            if (!inTime) break;
            ASSERT_TRUE(serverEnd(*conn).held) << "an answered client of the crowd does not linger: nothing tested";
        }
        if (!inTime || Clock::now() >= halfLinger) {
            if (!tryAgain(round)) return;
            continue;
        }

        Exchange info = exchange("info", otherHost, 3s);
        expectAnswer(info.received, pausedInfo);
        // Held still, the quiet host's clients show that no linger was over
        // when info was let in; past a linger, that cannot be told.
        if (Clock::now() - start >= lingerTime) {
            if (!tryAgain(round)) return;
            continue;
        }
        for (std::size_t i = 0; i < quiet.size(); ++i)
            EXPECT_TRUE(serverEnd(quiet[i]).held) << "the quiet host's client " << i << " was closed for the newcomer";
        EXPECT_FALSE(serverEnd(crowd[0]).held) << "the crowd's oldest still lingers";
        for (std::size_t i = 1; i < crowd.size(); ++i)
            EXPECT_TRUE(serverEnd(crowd[i]).held) << "the crowd's client " << i << " was closed as well";
        expectAnswer(receiveUntilClosed(crowd[0], 1s), unknownAnswer);
        return;
    }
}

// cpuTicks() The processor time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = fileContents("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}

// An answered client that closes its side is let go at once, not when its
// linger is over; and a server with nothing to do sleeps, whatever it
// waited on last.
TEST_F(FakeMpd, ClosedClientsLeaveAtOnceAndAnIdleServerSleeps) {
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    waitForLog({literal("conectado con mpd en " + mpdSocket)});
    std::size_t before = openDescriptors(serverPid);
    for (const char* word : {"x", "info"}) {
        SCOPED_TRACE(word);
        expectAnswer(exchange(word).received, word == std::string("x") ? unknownAnswer : pausedInfo);
        auto deadline = Clock::now() + 500ms;  // well within the second an answered client may linger
        while (openDescriptors(serverPid) > before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(openDescriptors(serverPid), before) << "the client's descriptor outlived its close";
    }
    // One that keeps its end open is let go once its linger is over.
    {
        Fd held = connectFrom(nullptr);
        ASSERT_TRUE(sendAll(held, "x")) << errnoText("send");
        expectAnswer(receiveUntilClosed(held, 3s), unknownAnswer);
        auto deadline = Clock::now() + 1500ms;  // its second, and some
        while (openDescriptors(serverPid) > before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(openDescriptors(serverPid), before) << "a client that does not close is kept past its linger";
    }
    // A window of a second, measured: the server's own processor time in it.
    long ticks = cpuTicks(serverPid);
    auto window = Clock::now();
    std::this_thread::sleep_until(window + 1s);
    long used = cpuTicks(serverPid) - ticks;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "an idle server used " << used << " ticks in a second";
}

// A server started from a terminal sleeps as well: its standard input,
// which it never reads or writes, is never watched, though a terminal
// always takes more.
TEST_F(FakeMpd, IdleServerWithATerminalForStandardInputSleeps) {
    ASSERT_EQ(access("/dev/ptmx", R_OK | W_OK), 0) << errnoText("/dev/ptmx");
    serverPrefix = {"/bin/sh", "-c", "exec \"$@\" 0<>/dev/ptmx", "sh"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    waitForLog({literal("conectado con mpd en " + mpdSocket)});
    expectAnswer(exchange("info").received, pausedInfo);
    long ticks = cpuTicks(serverPid);
    auto window = Clock::now();
    std::this_thread::sleep_until(window + 1s);  // a window of a second, measured
    long used = cpuTicks(serverPid) - ticks;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "an idle server used " << used << " ticks in a second";
}

// attemptsAllowed() How many attempts to reach mpd its pauses allow in the
// first `elapsed` of the server: one at the start, then one in each pause
// begun by then (0.1 s, then twice as long each time, up to 5 s), at its end
// or brought forward by a request.
std::size_t attemptsAllowed(Clock::duration elapsed) {
    std::size_t pauses = 0;
    Clock::duration pause = 100ms;
    for (Clock::duration begun{}; begun <= elapsed; begun += pause, pause = std::min<Clock::duration>(pause * 2, 5s))
        ++pauses;
    return 1 + pauses;
}

struct BackOffCase {
    std::string name;
    Script script;
    std::vector<std::string> environment;  // the server's, besides
    std::set<std::string> answers;         // what info may be answered
};

// A client asking as fast as it is answered makes mpd no more attempts than
// the pauses allow: an mpd that refuses the server right after its greeting
// is answered for at once with its refusal, and one that closes after its
// state is found once a pause, and told as closed meanwhile.
TEST_F(FakeMpd, RequestsMakeNoMoreAttemptsThanThePausesAllow) {
    const std::vector<BackOffCase> cases = {
        {"password refused", {.passwordRefusal = "incorrect password"}, {"MPD_HOST=mal@" + mpdSocket},
         {"Error de mpd: incorrect password\n"}},
        {"status refused", {.statusRefusal = "you don't have permission for \"status\""}, {},
         {"Error de mpd: you don't have permission for \"status\"\n"}},
        {"closed after its state", {.misbehaviour = Misbehaviour::closesAfterState}, {},
         {pausedInfo, "Error de mpd: connection closed\n"}},
    };
    for (const BackOffCase& c : cases) {
        SCOPED_TRACE(c.name);
        startMpd(c.script);
        serverEnvironment = c.environment;
        auto start = Clock::now();
        ASSERT_NO_FATAL_FAILURE(startServer());
        std::size_t requests = 0;
        while (Clock::now() < start + 2500ms) {
            Exchange done = exchange("info");
            ++requests;
            if (!c.answers.contains(done.received.bytes) || done.received.ending != Ending::closed) {
                ADD_FAILURE() << "request " << requests << " answered " << done.received.bytes
                              << endingName(done.received.ending);
                break;
            }
        }
        auto elapsed = Clock::now() - start;
        EXPECT_GT(requests, attemptsAllowed(elapsed)) << "too few requests to tell";
        EXPECT_LE(std::size_t(mpd->accepted), attemptsAllowed(elapsed))
            << "connections to mpd in " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " ms of " << requests << " requests";
        stopServer();
    }
}

// An mpd that ends every idle at once with no news is idled no more often
// than a chattering one is asked for its state: 20 times a second after a
// few at once. info is answered meanwhile.
TEST_F(FakeMpd, MpdThatEndsIdleAtOnceIsIdledAFewTensOfTimesASecond) {
    startMpd({.misbehaviour = Misbehaviour::hastyIdle});
    ASSERT_NO_FATAL_FAILURE(startServer());
    waitForLog({literal("conectado con mpd en " + mpdSocket)});
    // A window of a second, measured: the idles mpd was sent in it.
    int before = mpd->idles;
    auto window = Clock::now();
    std::this_thread::sleep_until(window + 1s);
    std::size_t idles = std::size_t(mpd->idles - before);
    auto elapsed = Clock::now() - window;
    EXPECT_LE(idles, 4 + std::size_t(elapsed / 50ms)) << "idles in "
                                                      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                                      << " ms";
    EXPECT_GT(idles, 0u) << "mpd left out of idle";
    expectAnswer(exchange("info").received, pausedInfo);
}

// processState() The state letter in /proc/PID/stat: T while stopped.
char processState(pid_t pid) {
    std::string stat = fileContents("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// A server stopped past mpd's deadlines (SIGSTOP, SIGCONT) reads what mpd
// sent in time before it judges them: the play mpd answered meanwhile is
// answered with the state, and a request sent meanwhile is served.
TEST_F(FakeMpd, StoppedServerReadsWhatMpdSentBeforeJudgingItsDeadlines) {
    startMpd({.playDelay = 300ms});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    Fd player = connectFrom(nullptr);
    ASSERT_TRUE(sendAll(player, "play")) << errnoText("send");
    auto asked = Clock::now();
    ASSERT_TRUE(ScriptedMpd::await(mpd->playAsked, 2s)) << "play never reached mpd";
    ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("SIGSTOP");
    bool stopped = false;
    for (auto deadline = Clock::now() + 2s; !stopped && Clock::now() < deadline; std::this_thread::sleep_for(2ms))
        stopped = processState(serverPid) == 'T';
    EXPECT_TRUE(stopped) << "the server never stopped";
    Fd asker = connectFrom(nullptr);
    EXPECT_TRUE(sendAll(asker, "info")) << errnoText("send");
    // Held stopped until every deadline of the play's is past.
    std::this_thread::sleep_until(asked + answerDeadline + margin + 500ms);
    ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("SIGCONT");
    expectAnswer(receiveUntilClosed(player, 2s), playAnswer);
    Received info = receiveUntilClosed(asker, 2s);
    EXPECT_TRUE(info.bytes.starts_with(playingHead + "Artista - Titulo\nTiempo: ")) << info.bytes;
    EXPECT_EQ(info.ending, Ending::closed) << endingName(info.ending);
}

// Thousands of connections from outside --allow cost a few log lines a
// second, the rest counted, and hold up nobody allowed in.
TEST_F(FakeMpd, FloodFromOutsideTheAllowListIsLoggedInBrief) {
    constexpr std::size_t floodSize = 3000;
    ASSERT_NO_FATAL_FAILURE(addOutsider());
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::vector<Fd> flood = openIdle(outsider, floodSize);
    ASSERT_EQ(flood.size(), floodSize);

    std::size_t closed = 0, answered = 0;
    std::vector<bool> done(flood.size(), false);
    for (auto deadline = Clock::now() + 5s; closed < flood.size() && Clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        for (std::size_t i = 0; i < flood.size(); ++i) {
            if (done[i]) continue;
            char byte = 0;
            ssize_t n = recv(flood[i].fd, &byte, 1, MSG_DONTWAIT);
            if (n > 0) ++answered;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN && errno != EINTR)) {
                done[i] = true;
                ++closed;
            }
        }
    }
    EXPECT_EQ(closed, floodSize) << "refused connections still open 5 s on";
    EXPECT_EQ(answered, 0u) << "refused clients got bytes";
    // Answered from the mirror within a word's deadline: the flood holds nothing up.
    Exchange info = exchange("info", nullptr, answerDeadline);
    expectAnswer(info.received, pausedInfo);

    const std::string refusalLine = literal(outsider) + ":[0-9]+ - rechazado: fuera de --allow";
    const std::string countLead = "sin registrar: ", countTrail = " mas rechazados fuera de --allow";
    auto [lines, logged, counted] = tallyLines(refusalLine, countLead, countTrail, floodSize);
    EXPECT_EQ(logged + counted, floodSize) << logged << " refusals logged, " << counted << " counted";
    expectAtMostPerSecond(lines, refusalLine, 5);
    expectAtMostPerSecond(lines, literal(countLead) + "[0-9]+" + literal(countTrail), 1);
    EXPECT_TRUE(serverRunning());
}

struct FailureFloodCase {
    std::string name;
    std::vector<std::string> options;  // besides --allow
    bool everyLine;                    // each failure has its line, none counted
};

// With mpd away, a status bar's failing infos are logged one line a second,
// the rest counted with the failure they had; a play failing meanwhile is a
// kind of its own and has its line. With --log-requests, every request has
// its line.
TEST_F(FakeMpd, RepeatedFailuresAreLoggedOnceASecondAndCounted) {
    constexpr std::size_t rounds = 3, perRound = 40;
    const std::string failure = "No se pudo conectar con mpd en " + mpdSocket + ": no such file or directory";
    const std::string infoLine = literal(listenHost) + ":[0-9]+ info fallo de mpd: " + literal(failure);
    const std::string countLead = "sin registrar: ", countTrail = " mas fallos de mpd en info: " + failure;
    const std::vector<FailureFloodCase> cases = {
        {"by default", {}, false},
        {"with --log-requests", {"--log-requests"}, true},
    };
    for (const FailureFloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = allowLoopback;
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_NO_FATAL_FAILURE(startServer(options));  // no mpd: every word fails at once
        std::vector<std::string> plays;
        Tally tally;
        for (std::size_t round = 1; round <= rounds; ++round) {
            // Sent all at once, then read: a burst, whatever the round trip costs.
            std::vector<Fd> burst;
            for (std::size_t i = 0; i < perRound; ++i) {
                burst.push_back(connectFrom(nullptr));
                EXPECT_TRUE(sendAll(burst.back(), "info")) << errnoText("send");
            }
            Fd play = connectFrom(nullptr);
            plays.push_back(literal(localAddress(play)) + " play fallo de mpd: " + literal(failure));
            EXPECT_TRUE(sendAll(play, "play")) << errnoText("send");
            for (const Fd& conn : burst) expectAnswer(receiveUntilClosed(conn), failure + "\n");
            expectAnswer(receiveUntilClosed(play), failure + "\n");
            // Once this round is all logged or counted, the next starts a second of its own.
            tally = tallyLines(infoLine, countLead, countTrail, round * perRound);
            ASSERT_EQ(tally.logged + tally.counted, round * perRound)
                << tally.logged << " logged, " << tally.counted << " counted\n" << lastLines(serverLog());
        }
        if (c.everyLine) {
            waitForLog(plays);
            EXPECT_EQ(tally.logged, rounds * perRound);
            EXPECT_EQ(serverLog().find("sin registrar"), std::string::npos) << lastLines(serverLog());
        } else {
            // A play fails in a kind of its own, with its own line a second:
            // the first is logged beside the infos' line, and a later one may
            // fall in the second of the one before and be counted.
            waitForLog({plays.front()});
            const Tally played = tallyLines(literal(listenHost) + ":[0-9]+ play fallo de mpd: " + literal(failure),
                                            countLead, " mas fallos de mpd en play: " + failure, rounds);
            EXPECT_EQ(played.logged + played.counted, rounds) << lastLines(serverLog());
            EXPECT_GE(tally.logged, rounds) << "a round after a count had no line of its own";
            EXPECT_GT(tally.counted, 0u);
            expectAtMostPerSecond(tally.lines, infoLine, 1);
            expectAtMostPerSecond(tally.lines, literal(countLead) + "[0-9]+" + literal(countTrail), 1);
        }
        EXPECT_TRUE(serverRunning());
        stopServer();
    }
}

// A flood of failures each with a text of its own is kept to a few lines a
// second all the same, and every failure is logged or counted.
TEST_F(FakeMpd, FailuresOfManyKindsAreLoggedInBriefToo) {
    constexpr std::size_t plays = 60;
    startMpd({.playRefusal = "Refused", .numberedRefusals = true});
    ASSERT_NO_FATAL_FAILURE(startServer());
    // Each play once the last is answered, so that each is a command of its
    // own (words asked at once go to mpd as one): as fast as the server
    // lets words reach mpd, a few tens a second.
    std::set<std::string> answers;
    for (std::size_t i = 0; i < plays; ++i) {
        Fd conn = connectFrom(nullptr);
        EXPECT_TRUE(sendAll(conn, "play")) << errnoText("send");
        Received refused = receiveUntilClosed(conn);
        EXPECT_TRUE(std::regex_match(refused.bytes, std::regex("Error de mpd: refused [0-9]+\n"))) << refused.bytes;
        answers.insert(refused.bytes);
    }
    EXPECT_EQ(answers.size(), plays) << "the failures were not all of kinds of their own";

    const std::string failureLine = literal(listenHost) + ":[0-9]+ play fallo de mpd: Error de mpd: refused [0-9]+";
    const std::string countLine =
        "sin registrar: ([0-9]+) mas fallos de mpd (en play: Error de mpd: refused [0-9]+|de otras clases)";
    const std::regex failure(failureLine), count(countLine);
    std::vector<LogLine> lines;
    std::size_t logged = 0, counted = 0;
    for (auto deadline = Clock::now() + 3s; logged + counted < plays && Clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        lines = logLines(serverLog());
        logged = counted = 0;
        for (const LogLine& line : lines) {
            std::smatch found;
            if (std::regex_match(line.text, failure)) ++logged;
            if (std::regex_match(line.text, found, count)) counted += std::stoul(found[1]);
        }
    }
    EXPECT_EQ(logged + counted, plays) << logged << " logged, " << counted << " counted\n" << lastLines(serverLog());
    // One a second of each of the 8 kinds followed, and one of all the others.
    expectAtMostPerSecond(lines, failureLine, 9);
    EXPECT_TRUE(serverRunning());
}

// Refusals still uncounted when the server stops are counted before its
// last line, not lost with it.
TEST_F(FakeMpd, RefusalsLeftUncountedAtTheStopAreCountedBeforeTheEnd) {
    constexpr std::size_t floodSize = 50;
    ASSERT_NO_FATAL_FAILURE(addOutsider());
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::vector<Fd> flood = openIdle(outsider, floodSize);
    ASSERT_EQ(flood.size(), floodSize);
    for (const Fd& conn : flood) EXPECT_TRUE(readable(conn.fd, 1000ms)) << "a refused client was not closed";
    int status = stopServer();  // within the second of the refusals, before the count is due
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    std::vector<LogLine> lines = logLines(serverLog());
    const std::string refusalLine = literal(outsider) + ":[0-9]+ - rechazado: fuera de --allow";
    const std::regex refusal(refusalLine);
    std::size_t logged = std::size_t(std::count_if(
        lines.begin(), lines.end(), [&](const LogLine& line) { return std::regex_match(line.text, refusal); }));
    std::size_t counted = countedLines(lines, "sin registrar: ", " mas rechazados fuera de --allow");
    EXPECT_EQ(logged + counted, floodSize) << logged << " refusals logged, " << counted << " counted";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
}

// The notices of an mpd that fails right after it answered come under a
// quota, those left out counted while the server runs on: up and down at
// 0, 0.1, 0.3 and 0.7 s are 8 notices within a second.
TEST_F(FakeMpd, MpdNoticesLeftOutAreCountedWhileTheServerRuns) {
    startMpd({.misbehaviour = Misbehaviour::closesOnIdle});
    ASSERT_NO_FATAL_FAILURE(startServer());
    waitForLog({"sin registrar: [1-9][0-9]* mas avisos de conexion con mpd"});
    std::vector<LogLine> lines = logLines(serverLog());
    expectAtMostPerSecond(lines, "conectado con mpd en .*|sin conexion con mpd: .*", 5);
    EXPECT_TRUE(serverRunning());
}

// The notices of an mpd that fails right after it answered, still
// uncounted when the server stops, are counted before its last line.
TEST_F(FakeMpd, MpdNoticesLeftUncountedAtTheStopAreCountedBeforeTheEnd) {
    startMpd({.misbehaviour = Misbehaviour::closesOnIdle});
    ASSERT_NO_FATAL_FAILURE(startServer());
    // Up and down at 0, 0.1, 0.3 and 0.7 s: 8 notices within the second, of which 5 are logged.
    auto deadline = Clock::now() + 3s;
    while (mpd->closed < 4 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(mpd->closed, 4) << "mpd was not tried again as often as expected";
    int status = stopServer();
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    std::vector<LogLine> lines = logLines(serverLog());
    const std::regex notice("conectado con mpd en .*|sin conexion con mpd: .*");
    std::size_t logged = std::size_t(std::count_if(
        lines.begin(), lines.end(), [&](const LogLine& line) { return std::regex_match(line.text, notice); }));
    std::size_t counted = countedLines(lines, "sin registrar: ", " mas avisos de conexion con mpd");
    EXPECT_GT(counted, 0u) << lastLines(serverLog());
    // The last connection's close may come after the stop.
    EXPECT_GE(logged + counted, 7u) << logged << " notices logged, " << counted << " counted";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
}

// Up and down at 0, 0.1 and 0.3 s, then mpd is gone: 6 notices within the
// second, of which 5 are logged. The one left out is counted once its
// second is over, though nothing else happens, while the server runs on.
TEST_F(FakeMpd, OneMpdNoticeLeftOutIsCountedOnceItsSecondIsOver) {
    startMpd({.misbehaviour = Misbehaviour::closesOnIdle, .closings = 3});
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string countLine = "sin registrar: 1 mas avisos de conexion con mpd";
    waitForLog({countLine}, 3s);
    EXPECT_TRUE(serverRunning());
    std::vector<LogLine> lines = logLines(serverLog());
    const std::regex notice("conectado con mpd en .*|sin conexion con mpd: .*");
    std::size_t logged = std::size_t(std::count_if(
        lines.begin(), lines.end(), [&](const LogLine& line) { return std::regex_match(line.text, notice); }));
    EXPECT_EQ(logged, 5u) << lastLines(serverLog());
    EXPECT_EQ(mpd->closed, 3);
}

// A NOTIFY_SOCKET the server cannot use is said once, however many turns
// the server then takes, and it serves on without telling systemd.
TEST_F(FakeMpd, UnusableNotifySocketIsLoggedOnce) {
    const std::string notice = "NOTIFY_SOCKET no es la ruta de un socket: no se avisa a systemd";
    serverEnvironment = {"NOTIFY_SOCKET=tmp/notify"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    waitForLog({literal(notice)});
    for (int i = 0; i < 5; ++i) expectAnswer(exchange("info").received, pausedInfo);
    int status = stopServer();
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    std::vector<LogLine> lines = logLines(serverLog());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) { return line.text == notice; }), 1)
        << lastLines(serverLog());
}

// A second SIGTERM while the server finishes a word for mpd is the same
// stop: systemd is told STOPPING=1 once, the word is answered, and the
// server ends as it would have.
TEST_F(FakeMpd, SecondTermWhileStoppingIsTheSameStop) {
    const std::string path = (dir / "notify").string();
    Fd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(bind(manager.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errnoText("bind");
    std::string told;
    auto take = [&](std::string_view wanted) {
        for (auto deadline = Clock::now() + 3s; told.find(wanted) == std::string::npos && Clock::now() < deadline;) {
            if (!readable(manager.fd, 10ms)) continue;
            std::array<char, 4096> message;
            ssize_t got = recv(manager.fd, message.data(), message.size(), MSG_DONTWAIT);
            if (got > 0) told.append(message.data(), std::size_t(got)).push_back('\n');
        }
        return told.find(wanted) != std::string::npos;
    };
    serverEnvironment = {"NOTIFY_SOCKET=" + path};
    startMpd({.playDelay = 1000ms});
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_TRUE(take("READY=1")) << told;
    Fd conn = connectFrom(nullptr);
    ASSERT_TRUE(sendAll(conn, "play")) << errnoText("send");
    ASSERT_TRUE(ScriptedMpd::await(mpd->playAsked, 2s)) << "play never reached mpd";
    ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
    ASSERT_TRUE(take("STOPPING=1")) << told;
    int status = stopServer(SIGTERM, 3s);
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    expectAnswer(receiveUntilClosed(conn, 1s), playAnswer);
    // The server has ended: all it told is in the queue.
    std::array<char, 4096> message;
    for (ssize_t got; (got = recv(manager.fd, message.data(), message.size(), MSG_DONTWAIT)) > 0;)
        told.append(message.data(), std::size_t(got)).push_back('\n');
    std::size_t stops = 0;
    for (std::size_t at = told.find("STOPPING=1"); at != std::string::npos; at = told.find("STOPPING=1", at + 1)) ++stops;
    EXPECT_EQ(stops, 1u) << told;
}

// The mpd connection opened while more than 1024 clients are in: the
// descriptors past select()'s reach cost nothing.
TEST_F(FakeMpd, MpdConnectionOpenedPastDescriptor1024Works) {
    constexpr std::size_t idleSize = 1100;
    ASSERT_NO_FATAL_FAILURE(startServer());  // before mpd is there: its first attempt finds no socket
    std::vector<Fd> idle = openIdle(busyHost, idleSize);
    ASSERT_EQ(idle.size(), idleSize);
    auto deadline = Clock::now() + 1s;
    while (openDescriptors(serverPid) <= idleSize && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GT(openDescriptors(serverPid), idleSize) << "the server did not take in all the idle clients";

    startMpd({});
    Exchange info = exchange("info", nullptr, 3s);
    expectAnswer(info.received, pausedInfo);
    EXPECT_LE(info.ms, 1000);
    std::size_t stillIn = std::size_t(
        std::count_if(idle.begin(), idle.end(), [](const Fd& conn) { return peekEnding(conn) == Ending::open; }));
    EXPECT_EQ(stillIn, idleSize) << "answered only once idle clients had gone";
    ASSERT_TRUE(serverRunning());
    expectAnswer(exchange("play").received, playAnswer);
    EXPECT_TRUE(serverRunning());
}

TEST_F(FakeMpd, HangupAndUserSignalsAreLoggedAndIgnored) {
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::array<std::pair<int, const char*>, 3> signals = {
        {{SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}}};
    for (auto [number, name] : signals) {
        SCOPED_TRACE(name);
        ASSERT_EQ(kill(serverPid, number), 0) << errnoText("kill");
        waitForLog({literal(std::string("senal ") + name + ": ignorada")});
        ASSERT_TRUE(serverRunning());
        expectAnswer(exchange("info").received, pausedInfo);
    }
}

// SIGTERM closes the door but lets everyone already in finish: a play that
// mpd takes half a second over is answered, a silent client is logged at
// its deadline, and only then does the server end, with status 0.
TEST_F(FakeMpd, TermFinishesWithTheClientsAlreadyInThenEnds) {
    startMpd({.playDelay = 500ms});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    Fd silent = connectFrom(nullptr);
    Fd player = connectFrom(nullptr);
    std::string silentClient = localAddress(silent), playerClient = localAddress(player);
    ASSERT_TRUE(sendAll(player, "play")) << errnoText("send");
    ASSERT_TRUE(ScriptedMpd::await(mpd->playAsked, 2s)) << "the server did not pass play on to mpd";

    auto signalled = Clock::now();
    ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
    while (listening(listenHost, serverPort) && millisecondsSince(signalled) < 1500) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(listening(listenHost, serverPort)) << "still listening 1.5 s after SIGTERM";
    auto end = signalled + answerDeadline + 500ms;
    expectAnswer(receiveUntilClosed(player, millisecondsUntil(end)), playAnswer);
    expectAnswer(receiveUntilClosed(silent, millisecondsUntil(end)), "");
    std::optional<int> status = waitFor(serverPid, millisecondsUntil(end));
    ASSERT_TRUE(status) << "still running " << millisecondsSince(signalled) << " ms after SIGTERM";
    serverPid = -1;
    EXPECT_TRUE(exitedWith(*status, 0)) << describeStatus(*status);

    std::vector<LogLine> lines = logLines(serverLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const LogLine& line) { return line.text == "terminado"; }),
              1);
    EXPECT_TRUE(anyLineMatches(lines, std::regex(literal(playerClient + " play respondido"))));
    EXPECT_TRUE(anyLineMatches(lines, std::regex(literal(silentClient + " - sin comando"))));
}

// answersOf() Reads every connection until it closes or resets, or the
// bound passes, closing each as soon as it ends so that its slot on the
// server is free at once; returns what each received.
std::vector<Received> answersOf(std::vector<Fd>& conns, std::chrono::milliseconds bound) {
    std::vector<Received> received(conns.size());
    auto deadline = Clock::now() + bound;
    for (std::size_t open = conns.size(); open > 0 && Clock::now() < deadline;) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < conns.size(); ++i)
            if (conns[i].fd >= 0) waiting.push_back({conns[i].fd, POLLIN, 0}), which.push_back(i);
        if (poll(waiting.data(), waiting.size(), int(std::min<long>(millisecondsUntil(deadline).count(), 100))) < 0) {
            ADD_FAILURE() << errnoText("poll");
            break;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            std::size_t i = which[k];
            std::array<char, 4096> chunk;
            ssize_t n = recv(conns[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                received[i].bytes.append(chunk.data(), std::size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            received[i].ending = n == 0 ? Ending::closed : errno == ECONNRESET ? Ending::reset : Ending::failed;
            if (n < 0) received[i].error = errnoText("recv");
            conns[i] = Fd();
            --open;
        }
    }
    return received;
}

// SIGTERM with more connections waiting than the table holds: the server
// goes on taking them as answers free their slots, so that every one whose
// connect succeeded before the signal is answered, none reset, and only then
// closes its listener and ends.
TEST_F(FakeMpd, TermAnswersEveryConnectionWaitingBeyondTheTable) {
    constexpr std::size_t tableSize = smallTable, waitingSize = 300;
    // Every answer logged, so that the log shows each one was.
    ASSERT_NO_FATAL_FAILURE(startSmallServer({"--allow", "127.0.0.0/8", "--log-requests"}));

    ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("kill");
    std::vector<Fd> waiting = openIdle(busyHost, waitingSize);
    ASSERT_EQ(waiting.size(), waitingSize);
    EXPECT_EQ(awaitConnected(waiting, 3s), 0u) << "connections still being set up";
    for (std::size_t i = 0; i < waiting.size(); ++i)
        ASSERT_TRUE(sendAll(waiting[i], "info")) << errnoText("send " + std::to_string(i));
    ASSERT_GT(waitingSize, 4 * tableSize);
    ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
    ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("kill");

    std::vector<Received> answers = answersOf(waiting, 10s);
    std::map<std::string, std::size_t> endings;  // how each ended, with what, to show at a failure
    for (const Received& answer : answers)
        ++endings[std::string(endingName(answer.ending)) + (answer.bytes == pausedInfo ? " with the answer" : "")];
    EXPECT_EQ(endings["closed with the answer"], waitingSize) << testing::PrintToString(endings);
    std::optional<int> status = waitFor(serverPid, 5s);
    ASSERT_TRUE(status) << "still running 5 s after its last client";
    serverPid = -1;
    EXPECT_TRUE(exitedWith(*status, 0)) << describeStatus(*status);

    std::vector<LogLine> lines = logLines(serverLog());
    std::regex answered(literal(busyHost) + ":[0-9]+ info respondido");
    EXPECT_EQ(std::size_t(std::count_if(lines.begin(), lines.end(),
                                        [&](const LogLine& line) { return std::regex_match(line.text, answered); })),
              waitingSize);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
}

// ---- A log nobody reads --------------------------------------------------------

// Of a 63-byte log line each: a one-page pipe and the server's 64 KiB, several times over.
constexpr std::size_t floodRequests = 4000;
const std::string floodWord = "\x01\x01\x01";
// Unknown words are logged in brief without it.
const std::vector<std::string> everyRequest = {"--allow", "127.0.0.0/8", "--log-requests"};

// smallPipe() A pipe for the server's standard error, as small as the system makes one.
std::pair<Fd, Fd> smallPipe() {
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) ADD_FAILURE() << errnoText("pipe2");
    if (fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0) ADD_FAILURE() << errnoText("F_SETPIPE_SZ");
    return {Fd(ends[0]), Fd(ends[1])};
}

// askMany() Unknown words, one after another, each answered within 500 ms;
// stops at the first that is not.
void askMany(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        Exchange e = exchange(floodWord, nullptr, 2s);
        if (e.received.bytes != unknownAnswer || e.received.ending != Ending::closed || e.ms > 500) {
            ADD_FAILURE() << "request " << i + 1 << " of " << count << ": " << endingName(e.received.ending)
                          << " after " << e.ms << " ms with \"" << escaped(e.received.bytes) << "\"";
            return;
        }
    }
}

// readFor() Appends what the pipe gives within the bound, until `enough`
// says so or its writers are gone.
void readFor(const Fd& pipe, std::string& text, std::chrono::milliseconds bound,
             const std::function<bool(const std::string&)>& enough) {
    std::array<char, 65536> chunk;
    for (auto deadline = Clock::now() + bound; Clock::now() < deadline && !enough(text);) {
        if (!readable(pipe.fd, std::min(millisecondsUntil(deadline), std::chrono::milliseconds(20)))) continue;
        ssize_t n = read(pipe.fd, chunk.data(), chunk.size());
        if (n <= 0) return;
        text.append(chunk.data(), std::size_t(n));
    }
}

TEST_F(FakeMpd, LogThatNobodyReadsHoldsUpNoAnswerNorTheEnd) {
    startMpd({});
    auto [reader, writer] = smallPipe();
    ASSERT_NO_FATAL_FAILURE(startServer(everyRequest, writer.fd));
    writer = Fd();  // the server's is the only writing end
    askMany(floodRequests);
    // Answered from the mirror within a word's deadline: a write to the log never waits for its reader.
    Exchange info = exchange("info", nullptr, answerDeadline);
    expectAnswer(info.received, pausedInfo);
    int status = stopServer(SIGTERM, answerDeadline + 500ms);
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
}

TEST_F(FakeMpd, LinesLostWhileNobodyReadsAreCountedOnceTheLogIsRead) {
    startMpd({});
    auto [reader, writer] = smallPipe();
    ASSERT_NO_FATAL_FAILURE(startServer(everyRequest, writer.fd));
    writer = Fd();
    askMany(floodRequests);

    const std::regex report("[0-9/: ]{20}se perdieron [1-9][0-9]* lineas del registro");
    auto reported = [&](const std::string& text) {
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            if (std::regex_match(text.begin() + long(start), text.begin() + long(end), report)) return true;
        return false;
    };
    std::string log;
    readFor(reader, log, 3s, reported);
    EXPECT_TRUE(reported(log)) << "no count of lost lines 3 s after the log was read again:\n" << lastLines(log, 5);
    int status = stopServer();
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
    readFor(reader, log, 3s, [](const std::string&) { return false; });

    // Every line whole, and each request either logged or counted.
    EXPECT_TRUE(log.ends_with("\n")) << "the log ends in the middle of a line";
    std::vector<LogLine> lines = logLines(log);
    std::regex unknown(literal(listenHost) + ":[0-9]+ " + literal("\"" + escaped(floodWord) + "\"") + " desconocido");
    auto logged = std::size_t(std::count_if(lines.begin(), lines.end(),
                                            [&](const LogLine& line) { return std::regex_match(line.text, unknown); }));
    std::size_t lost = countedLines(lines, "se perdieron ", " lineas del registro");
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(logged + lost, floodRequests) << logged << " logged, " << lost << " lost";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
}

// ---- Floods that reach the log ------------------------------------------------------

struct LogFloodCase {
    std::string name;
    std::function<void()> request;  // one of the flood
    std::string line;               // the pattern of each one's line
    std::string countTrail;         // how its count line ends
};

// Unknown words and connections that send nothing are logged a few lines
// a second, as refusals are, and every one of them is logged or counted.
TEST_F(FakeMpd, FloodsOfUnknownWordsAndEmptyConnectionsAreLoggedInBrief) {
    constexpr std::size_t floodSize = 600;
    const std::vector<LogFloodCase> cases = {
        {"unknown words",
         [] { expectAnswer(exchange("x").received, unknownAnswer); },
         literal(listenHost) + ":[0-9]+ \"x\" desconocido", " mas comandos desconocidos"},
        {"empty connections",
         [] {
             Fd conn = connectFrom(nullptr);
             EXPECT_EQ(shutdown(conn.fd, SHUT_WR), 0) << errnoText("shutdown");
             expectAnswer(receiveUntilClosed(conn, 2s), "");
         },
         literal(listenHost) + ":[0-9]+ - sin comando", " mas conexiones sin comando"},
    };
    startMpd({});
    for (const LogFloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startServer());
        for (std::size_t i = 0; i < floodSize && !HasFailure(); ++i) c.request();
        Exchange info = exchange("info");
        expectAnswer(info.received, pausedInfo);
        const std::string countLead = "sin registrar: ";
        auto [lines, logged, counted] = tallyLines(c.line, countLead, c.countTrail, floodSize);
        EXPECT_EQ(logged + counted, floodSize) << logged << " logged, " << counted << " counted";
        EXPECT_GT(counted, 0u);
        expectAtMostPerSecond(lines, c.line, 5);
        expectAtMostPerSecond(lines, literal(countLead) + "[0-9]+" + literal(c.countTrail), 1);
        stopServer();
    }
}

// Clients that reset their connections, having sent nothing or a word,
// cost a few lines a second of each kind of error, as those that send
// nothing do, the rest counted; meanwhile every play keeps its line.
TEST_F(FakeMpd, FloodOfResetsIsLoggedInBrief) {
    constexpr std::size_t floodSize = 3000, playEvery = 500;
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::vector<std::string> players;
    for (std::size_t i = 0; i < floodSize && !HasFailure(); ++i) {
        Fd conn = connectFrom(nullptr);
        if (i % 2 == 1) {
            ASSERT_TRUE(sendAll(conn, "info")) << errnoText("send");
        }
        resetConnection(conn);
        if (i % playEvery == 0) {
            Fd player = connectFrom(nullptr);
            players.push_back(localAddress(player));
            ASSERT_TRUE(sendAll(player, "play")) << errnoText("send");
            expectAnswer(receiveUntilClosed(player, 3s), playAnswer);
        }
    }
    // Stopped, so that every count is out before its last line.
    EXPECT_TRUE(exitedWith(stopServer(), 0));
    std::vector<LogLine> lines = logLines(serverLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
    std::size_t logged = 0, counted = 0;
    for (const char* kind : {"recibir", "responder", "esperar"}) {
        SCOPED_TRACE(kind);
        const std::string line = literal(listenHost) + ":[0-9]+ [^ ]+ error al " + kind + ": .+";
        const std::string countTrail = std::string(" mas errores al ") + kind;
        expectAtMostPerSecond(lines, line, 5);
        expectAtMostPerSecond(lines, "sin registrar: [0-9]+" + literal(countTrail), 1);
        logged += std::size_t(std::count_if(lines.begin(), lines.end(),
                                            [&](const LogLine& l) { return std::regex_match(l.text, std::regex(line)); }));
        counted += countedLines(lines, "sin registrar: ", countTrail);
    }
    EXPECT_GT(counted, 0u) << logged << " lines of errors, none counted";
    // Each empty connection's reset fails its read; an info may be answered
    // before its reset comes.
    EXPECT_LE(logged + counted, floodSize);
    EXPECT_GE(logged + counted, floodSize / 2) << logged << " logged, " << counted << " counted";
    for (const std::string& player : players)
        EXPECT_TRUE(anyLineMatches(lines, std::regex(literal(player + " play respondido")))) << player;
}

// A play or pause whose answer cannot be sent may still have changed the
// music: each keeps its error line, however many come in a second, while
// those of info are held to a few a second, the rest counted. The clients
// come while the server is stopped, and each resets its connection right
// after its word: every answer finds its client gone.
TEST_F(FakeMpd, AnswerErrorsOfPlayAndPauseAreEachLogged) {
    constexpr std::size_t resets = 12;
    struct Case {
        std::string word;
        bool everyOne;  // each has its line; else a few a second, the rest counted
    };
    const std::vector<Case> cases = {{"play", true}, {"pause", true}, {"info", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // mpd answers every play and pause well within a second.
        startMpd({.playDelay = 20ms});
        ASSERT_NO_FATAL_FAILURE(startServer());
        expectAnswer(exchange("info").received, pausedInfo);
        ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("SIGSTOP");
        bool stopped = false;
        for (auto deadline = Clock::now() + 2s; !stopped && Clock::now() < deadline; std::this_thread::sleep_for(2ms))
            stopped = processState(serverPid) == 'T';
        ASSERT_TRUE(stopped) << "the server never stopped";
        std::vector<std::string> clients;
        for (std::size_t i = 0; i < resets; ++i) {
            Fd conn = connectFrom(nullptr);
            clients.push_back(localAddress(conn));
            ASSERT_TRUE(sendAll(conn, c.word)) << errnoText("send");
            ASSERT_TRUE(acknowledged(conn, 1s)) << "the server's side never took the word";
            resetConnection(conn);
        }
        ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("SIGCONT");
        EXPECT_TRUE(exitedWith(stopServer(), 0));
        std::vector<LogLine> lines = logLines(serverLog());
        const std::string countTrail = " mas errores al responder";
        std::size_t logged = 0;
        for (const std::string& client : clients) {
            bool found = anyLineMatches(lines, std::regex(literal(client + " " + c.word + " error al responder: ") + ".+"));
            logged += found;
            if (c.everyOne) {
                EXPECT_TRUE(found) << client << " has no line:\n" << lastLines(serverLog());
            }
        }
        std::size_t counted = countedLines(lines, "sin registrar: ", countTrail);
        if (c.everyOne) {
            EXPECT_EQ(counted, 0u);
        } else {
            EXPECT_EQ(logged + counted, resets) << logged << " logged, " << counted << " counted";
            EXPECT_GT(counted, 0u);
            expectAtMostPerSecond(lines, literal(listenHost) + ":[0-9]+ info error al responder: .+", 5);
        }
    }
}

// Out of descriptors, accept fails at every try, ten times a second, for as
// long as a connection waits: one line a second, the rest counted.
TEST_F(FakeMpd, AcceptFailingForWantOfDescriptorsIsLoggedInBrief) {
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    // Standard streams, the listener, epoll, the signals and mpd: none left for a client.
    serverPrefix = {"/usr/bin/prlimit", "--nofile=7:7", "--"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    Fd waiting = connectFrom(nullptr);
    const std::string failure = literal("no se pudo aceptar una conexion: too many open files");
    const std::string countLine = "sin registrar: [1-9][0-9]* mas fallos al aceptar una conexion";
    // Two counts: the failures of two seconds and more.
    for (auto deadline = Clock::now() + 6s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        std::vector<LogLine> lines = logLines(serverLog());
        if (std::count_if(lines.begin(), lines.end(),
                          [&](const LogLine& l) { return std::regex_match(l.text, std::regex(countLine)); }) >= 2)
            break;
    }
    std::vector<LogLine> lines = logLines(serverLog());
    EXPECT_TRUE(anyLineMatches(lines, std::regex(failure))) << lastLines(serverLog());
    EXPECT_GE(countedLines(lines, "sin registrar: ", " mas fallos al aceptar una conexion"), 10u) << lastLines(serverLog());
    expectAtMostPerSecond(lines, failure, 1);
    expectAtMostPerSecond(lines, countLine, 1);
    // Its stop is not what this test looks at.
    stopServer(SIGKILL);
}

// Out of descriptors, accepting pauses on every socket the server listens
// on, a tenth of a second each time, so that a connection it cannot take,
// on whichever socket, costs no busy loop; once a descriptor
// is free again, the connection that waited is taken and answered. The
// server's own limit is lowered to what it holds, then raised again.
TEST_F(FakeMpd, AcceptPausedForWantOfDescriptorsGoesOnOnceOneIsFree) {
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    struct Case {
        std::string name;
        std::vector<std::string> prefix;
        bool twoSockets = false;  // systemd's, the connection waiting on the second
    };
    const std::vector<Case> cases = {
        {"as started", {}},
        // As some daemons are started: the listener takes descriptor 0.
        {"standard input closed", {"/bin/sh", "-c", "exec \"$@\" 0<&-", "sh"}},
        {"two sockets from systemd", {}, true},
    };
    constexpr std::uint16_t secondPort = 2811;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serverPrefix = c.prefix;
        startMpd({});
        if (c.twoSockets) {
            ASSERT_EQ(access(SOCKET_ACTIVATE_PROGRAM, X_OK), 0) << SOCKET_ACTIVATE_PROGRAM << " is not there";
            // systemd-socket-activate listens on both, and on the first
            // connection becomes the server on those sockets.
            std::vector<std::string> argv{SOCKET_ACTIVATE_PROGRAM, "-l", listenText,
                                          "-l", std::string(listenHost) + ":" + std::to_string(secondPort)};
            for (const std::string& setting : childEnvironment({})) argv.insert(argv.end(), {"-E", setting});
            argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + (dir / "server.log").string(),
                                     serverBinary, "--mpd", mpdSocket});
            argv.insert(argv.end(), allowLoopback.begin(), allowLoopback.end());
            std::error_code absent;
            auto logged = std::filesystem::file_size(dir / "server.log", absent);
            serverLogStart = absent ? 0 : std::size_t(logged);
            serverPid = spawn(argv, {}, -1, -1, -1);  // the activator's own lines go nowhere
            ASSERT_TRUE(serverListening(serverPid, listenHost, secondPort, [this] { return serverLog(); }));
        } else {
            ASSERT_NO_FATAL_FAILURE(startServer());
        }
        expectAnswer(exchange("info").received, pausedInfo);
        auto setLimit = [&](std::size_t soft) {
            std::string pid = std::to_string(serverPid), limit = std::to_string(soft);
            std::string command = "/usr/bin/prlimit --pid " + pid + " --nofile=" + limit + ": >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        };
        // The lowest descriptor it does not hold: the one accept would take.
        std::set<int> held;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(serverPid) + "/fd"))
            held.insert(std::stoi(entry.path().filename().string()));
        int lowestFree = 0;
        while (held.count(lowestFree)) ++lowestFree;
        ASSERT_NO_FATAL_FAILURE(setLimit(std::size_t(lowestFree)));
        auto lowered = Clock::now();
        Fd waiting = c.twoSockets ? connectTo(listenHost, secondPort) : connectFrom(nullptr);
        ASSERT_TRUE(sendAll(waiting, "info")) << errnoText("send");
        const std::string failure = literal("no se pudo aceptar una conexion: too many open files");
        waitForLog({failure});
        EXPECT_FALSE(readable(waiting.fd, 0ms)) << "answered while the server had no descriptor for it";
        // Two counts: the failures of two seconds and more.
        const std::string countTrail = " mas fallos al aceptar una conexion";
        const std::regex countLine("sin registrar: [1-9][0-9]*" + literal(countTrail));
        auto counts = [&] {
            std::vector<LogLine> lines = logLines(serverLog());
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const LogLine& l) { return std::regex_match(l.text, countLine); });
        };
        // Meanwhile it sleeps between its tries: the connection waiting wakes it no more.
        long ticks = cpuTicks(serverPid);
        auto pausedFrom = Clock::now();
        for (auto deadline = Clock::now() + 6s; counts() < 2; std::this_thread::sleep_for(20ms))
            ASSERT_LT(Clock::now(), deadline) << "fewer than two counts 6 s on:\n" << lastLines(serverLog());
        long used = cpuTicks(serverPid) - ticks;
        EXPECT_LT(used, sysconf(_SC_CLK_TCK) * millisecondsSince(pausedFrom) / 4000)
            << "used " << used << " ticks in " << millisecondsSince(pausedFrom) << " ms";
        ASSERT_NO_FATAL_FAILURE(setLimit(1024));
        auto raised = Clock::now();
        expectAnswer(receiveUntilClosed(waiting, 2s), pausedInfo);
        // One try at most each tenth of a second while out of descriptors.
        std::vector<LogLine> lines = logLines(serverLog());
        std::size_t tries = std::size_t(std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) {
                                return std::regex_match(l.text, std::regex(failure));
                            })) +
                            countedLines(lines, "sin registrar: ", countTrail);
        auto tenths = std::size_t(millisecondsSince(lowered) - millisecondsSince(raised)) / 100;
        EXPECT_GE(tries, 10u);
        EXPECT_LE(tries, tenths + 2) << "in " << tenths << " tenths of a second";
        EXPECT_EQ(serverLog().find("epoll_ctl"), std::string::npos) << lastLines(serverLog());
        EXPECT_TRUE(serverRunning());
        stopServer();
    }
}

// A storm of signals costs a few lines a second too, the rest counted.
TEST_F(FakeMpd, StormOfSignalsIsLoggedInBrief) {
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    const std::string signalLine = "senal SIG(HUP|USR1|USR2): ignorada";
    const std::string countLine = "sin registrar: [0-9]+ mas senales ignoradas";
    // Until the server has taken enough of them to be counted, within a bound.
    auto deadline = Clock::now() + 3s;
    std::size_t sent = 0;
    for (; Clock::now() < deadline && !anyLineMatches(logLines(serverLog()), std::regex(countLine));) {
        for (int i = 0; i < 300; ++i, ++sent) ASSERT_EQ(kill(serverPid, i % 2 ? SIGHUP : SIGUSR1), 0) << errnoText("kill");
        expectAnswer(exchange("info").received, pausedInfo);
    }
    waitForLog({countLine});
    std::vector<LogLine> lines = logLines(serverLog());
    expectAtMostPerSecond(lines, signalLine, 5);
    expectAtMostPerSecond(lines, countLine, 1);
    EXPECT_TRUE(serverRunning()) << "after " << sent << " signals";
}

// An error of mpd longer than the log takes in a line is cut, as its
// answer is, and the request keeps its line.
TEST_F(FakeMpd, LongMpdErrorIsCutInTheLogNotLost) {
    const std::string refusal(60000, 'r');
    startMpd({.playRefusal = refusal});
    ASSERT_NO_FATAL_FAILURE(startServer());
    Fd conn = connectFrom(nullptr);
    const std::string client = localAddress(conn);
    ASSERT_TRUE(sendAll(conn, "play")) << errnoText("send");
    Received refused = receiveUntilClosed(conn);
    // Compared by hand: a regular expression over so long a text would exhaust the stack.
    const std::string said = "Error de mpd: ";
    EXPECT_TRUE(refused.bytes.starts_with(said) && refused.bytes.ends_with("r\n")) << refused.bytes.substr(0, 80);
    EXPECT_LE(refused.bytes.size(), 1024u);
    const std::string lead = client + " play fallo de mpd: " + said;
    auto isCutLine = [&](const LogLine& line) {
        return line.text.starts_with(lead) && line.text.ends_with("r...") &&
               line.text.find_first_not_of('r', lead.size()) == line.text.size() - 3;
    };
    std::vector<LogLine> lines;
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        lines = logLines(serverLog());
        if (std::any_of(lines.begin(), lines.end(), isCutLine)) break;
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), isCutLine)) << "no line cut for the request";
    for (const LogLine& line : lines) EXPECT_LE(line.text.size(), 4096u) << line.text.substr(0, 80);
    EXPECT_EQ(serverLog().find("se perdieron"), std::string::npos) << lastLines(serverLog(), 5).substr(0, 2000);
}

// ---- A table of one -------------------------------------------------------------

// With room for one client, a newcomer is not let in at the cost of a word
// already sent: the client that sent part of one is answered with what it
// sent, and the newcomer is answered in turn. One that sent nothing makes
// room as before.
TEST_F(FakeMpd, OneSlotTableAnswersWhatCameBeforeMakingRoom) {
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    serverPrefix = {"/usr/bin/prlimit", "--nofile=16:16", "--"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer({"--allow", "127.0.0.0/8", "--log-requests"}));
    expectAnswer(exchange("info").received, pausedInfo);

    for (const char* sent : {"pau", "inf", "x"}) {
        SCOPED_TRACE(sent);
        Fd first = connectFrom(busyHost);
        ASSERT_TRUE(sendAll(first, sent)) << errnoText("send");
        ASSERT_TRUE(acknowledged(first, 1s)) << "the server's side never took the bytes";
        Fd newcomer = connectFrom(otherHost);
        ASSERT_TRUE(sendAll(newcomer, "info")) << errnoText("send");
        expectAnswer(receiveUntilClosed(first, 3s), unknownAnswer);
        first = Fd();
        expectAnswer(receiveUntilClosed(newcomer, 3s), pausedInfo);
    }
    {
        SCOPED_TRACE("nothing sent");
        Fd silent = connectFrom(busyHost);  // accepted first, whenever the server gets to it
        Fd newcomer = connectFrom(otherHost);
        ASSERT_TRUE(sendAll(newcomer, "info")) << errnoText("send");
        expectAnswer(receiveUntilClosed(newcomer, 3s), pausedInfo);
        EXPECT_EQ(receiveUntilClosed(silent, 1s).ending, Ending::closed) << "no room made for the newcomer";
    }
    // The line may reach the log a moment after the close: it is waited
    // for, then the log is read once.
    waitForLog({literal(busyHost) + ":[0-9]+ - sin comando: cerrado para dar sitio"});
    std::string log = serverLog();
    EXPECT_EQ(log.find("cerrado para dar sitio\n"), log.rfind("cerrado para dar sitio\n"))
        << "more than the silent client dropped:\n" << lastLines(log);
}

// ---- Room for newcomers, and the turns of a server held up ------------------

// A server stopped while a hundred clients it has let in send their words
// (SIGSTOP, as a swapping or overloaded box is, for longer than their
// deadline) reads every word that came before it judges any deadline:
// each is answered, none is taken for a client that sent nothing.
TEST_F(FakeMpd, StoppedServerReadsEveryWordBeforeJudgingItsClients) {
    constexpr std::size_t crowdSize = 100;
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    std::vector<Fd> crowd = openIdle(busyHost, crowdSize);
    ASSERT_EQ(crowd.size(), crowdSize);
    EXPECT_EQ(awaitConnected(crowd, 1500ms), 0u) << "connections still being set up";
    // Connections are accepted in the order they came: once one after them
    // is answered, they are all in.
    expectAnswer(exchange("info", otherHost).received, pausedInfo);
    ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("SIGSTOP");
    auto stoppedAt = Clock::now();
    bool stopped = false;
    for (auto deadline = Clock::now() + 2s; !stopped && Clock::now() < deadline; std::this_thread::sleep_for(2ms))
        stopped = processState(serverPid) == 'T';
    ASSERT_TRUE(stopped) << "the server never stopped";
    for (std::size_t i = 0; i < crowd.size(); ++i) ASSERT_TRUE(sendAll(crowd[i], "info")) << errnoText("send");
    for (const Fd& conn : crowd) ASSERT_TRUE(acknowledged(conn, 1s)) << "the server's side never took the word";
    // Held stopped past every one of their deadlines.
    std::this_thread::sleep_until(stoppedAt + answerDeadline + 500ms);
    ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("SIGCONT");

    std::vector<Received> answers = answersOf(crowd, 5s);
    std::map<std::string, std::size_t> endings;
    for (const Received& answer : answers)
        ++endings[std::string(endingName(answer.ending)) + (answer.bytes == pausedInfo ? " with the answer" : "")];
    EXPECT_EQ(endings["closed with the answer"], crowdSize) << testing::PrintToString(endings);
    std::string log = serverLog();
    EXPECT_EQ(log.find("sin comando"), std::string::npos) << "a word that came judged as none:\n" << lastLines(log);
}

// A word that comes after the loop's last read, while the turn that its
// client's deadline woke is held (as a busy box may hold it) before the
// deadline is judged, is read then and answered: it came before the judging.
TEST_F(FakeMpd, WordThatComesJustBeforeItsDeadlineIsJudgedIsAnswered) {
    const std::string hold = (dir / "hold").string(), held = hold + ".held";
    serverEnvironment = {"LD_PRELOAD=" + std::string(HOLD_AFTER_TIMEOUT), "TELVO_HOLD_AFTER_TIMEOUT=" + hold};
    if (TELVO_SANITIZED) {
        std::vector<std::string> settings = sanitizerSettings("verify_asan_link_order=0");
        serverEnvironment.insert(serverEnvironment.end(), settings.begin(), settings.end());
    }
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    Fd conn = connectFrom(nullptr);
    auto connected = Clock::now();
    // The turn held is the one of its deadline: one that an earlier wake-up
    // held is let go, and the hold is laid again.
    bool atDeadline = false;
    for (int round = 0; round < 5 && !atDeadline; ++round) {
        std::filesystem::remove(held);
        { std::ofstream(hold).put('\n'); }
        auto deadline = Clock::now() + 5s;
        while (!std::filesystem::exists(held) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(std::filesystem::exists(held)) << "the server's wait never timed out";
        atDeadline = Clock::now() - connected >= answerDeadline;
    }
    ASSERT_TRUE(atDeadline) << "the turn of the client's deadline was never held";
    ASSERT_TRUE(sendAll(conn, "info")) << errnoText("send");
    expectAnswer(receiveUntilClosed(conn, 3s), pausedInfo);
    EXPECT_EQ(serverLog().find("sin comando"), std::string::npos) << "the word taken for none:\n" << lastLines(serverLog());
}

// Out of descriptors, with a connection waiting that accept cannot take,
// SIGTERM still ends the server at once: nothing in it could ever free a
// descriptor for the connection, so its listener closes and it ends.
TEST_F(FakeMpd, TermEndsTheServerThoughAcceptKeepsFailing) {
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    serverPrefix = {"/usr/bin/prlimit", "--nofile=7:7", "--"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    Fd waiting = connectFrom(busyHost);
    waitForLog({"no se pudo aceptar una conexion: too many open files"});
    auto signalled = Clock::now();
    ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
    std::optional<int> status = waitFor(serverPid, 3s);
    ASSERT_TRUE(status) << "still running " << millisecondsSince(signalled) << " ms after SIGTERM";
    serverPid = -1;
    EXPECT_TRUE(exitedWith(*status, 0)) << describeStatus(*status);
    std::vector<LogLine> lines = logLines(serverLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
}

// With room for one client, clients that each send info as soon as they
// are connected are all answered: a newcomer waits in the listener's queue
// while the client let in just before is on its way to its word, never
// closed for it.
TEST_F(FakeMpd, OneSlotTableAnswersEveryClientThatSendsAtOnce) {
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    serverPrefix = {"/usr/bin/prlimit", "--nofile=16:16", "--"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);

    constexpr int askers = 8;
    std::atomic<std::size_t> answered{0}, unanswered{0};
    std::vector<std::thread> threads;
    auto until = Clock::now() + 2s;
    for (int i = 0; i < askers; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < until) {
                Fd conn = connectFrom(busyHost);
                if (!sendAll(conn, "info")) {
                    ++unanswered;
                    continue;
                }
                Received received = receiveUntilClosed(conn, 3s);
                ++(received.bytes == pausedInfo && received.ending == Ending::closed ? answered : unanswered);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(answered.load(), 0u);
    EXPECT_EQ(unanswered.load(), 0u) << "of " << answered + unanswered;
    std::string log = serverLog();
    EXPECT_EQ(log.find("para dar sitio"), std::string::npos) << lastLines(log);
}

// A newcomer costs one client at most: with every slot holding part of a
// word from one host, a newcomer from another is let in at the cost of the
// one there longest, answered with what it sent, and the others finish
// their words.
TEST_F(FakeMpd, NewcomerCostsOneHalfTypedWordAtMost) {
    constexpr std::size_t tableSize = 8;
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    serverPrefix = {"/usr/bin/prlimit", "--nofile=" + std::to_string(tableSize + 32) + ":" + std::to_string(tableSize + 32), "--"};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer({"--allow", "127.0.0.0/8", "--log-requests"}));
    expectAnswer(exchange("info").received, pausedInfo);

    std::vector<Fd> typists;
    for (std::size_t i = 0; i < tableSize; ++i) {
        typists.push_back(connectFrom(busyHost));
        ASSERT_TRUE(sendAll(typists.back(), "pa")) << errnoText("send");
    }
    for (const Fd& conn : typists) ASSERT_TRUE(acknowledged(conn, 1s)) << "the server's side never took the bytes";
    // The newcomer's word comes once a typist is cut for it: the round of
    // accepts that let it in has ended by then.
    Fd newcomer = connectFrom(otherHost);
    std::vector<pollfd> watched;
    for (const Fd& conn : typists) watched.push_back({conn.fd, POLLIN, 0});
    ASSERT_GT(poll(watched.data(), watched.size(), 3000), 0) << "no room made for the newcomer";
    ASSERT_TRUE(sendAll(newcomer, "info")) << errnoText("send");
    expectAnswer(receiveUntilClosed(newcomer, 3s), pausedInfo);
    for (Fd& conn : typists) EXPECT_TRUE(peekEnding(conn) != Ending::open || sendAll(conn, "use\n"));
    // The words finished are answered as pause is, by mpd or, beyond half
    // the table waiting for it, by the one-line refusal.
    std::size_t unknown = 0, finished = 0;
    for (const Received& received : answersOf(typists, 3s)) {
        unknown += received.bytes == unknownAnswer;
        finished += received.bytes.starts_with(pausedHead + "Artista - Titulo\n") ||
                    received.bytes == "Error de mpd: too many requests waiting for it\n";
    }
    EXPECT_LE(unknown, 1u) << "more than one client cut for the newcomer";
    EXPECT_EQ(unknown + finished, tableSize) << serverLog();
}

// Memory that runs out while the server takes a client costs that client
// alone, closed without an answer and counted in the log; the server goes
// on serving the others, and the next client once there is memory again.
TEST_F(FakeMpd, ClientThatMemoryRunsOutForIsClosedAndTheServerGoesOn) {
    if (TELVO_SANITIZED) GTEST_SKIP() << "a sanitized server's allocator cannot be made to fail";
    const std::string flag = (dir / "no-memory").string();
    serverEnvironment = {"LD_PRELOAD=" + std::string(FAIL_ALLOCATIONS), "TELVO_FAIL_ALLOCATIONS_WHILE=" + flag};
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer());
    expectAnswer(exchange("info").received, pausedInfo);
    // A client held in, and one of its host's answered after it, so that it
    // is in: a newcomer from another host needs memory of its own.
    Fd held = connectFrom(busyHost);
    expectAnswer(exchange("info", busyHost).received, pausedInfo);

    Fd(open(flag.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    Fd unlucky = connectFrom(otherHost);
    EXPECT_TRUE(sendAll(unlucky, "info")) << errnoText("send");
    // Closed with its word unread: a reset is what that costs.
    Received received = receiveUntilClosed(unlucky, 3s, Reset::allowed);
    EXPECT_EQ(received.bytes, "") << "answered without memory for it";
    EXPECT_NE(received.ending, Ending::open) << "kept without memory for it";
    ASSERT_EQ(unlink(flag.c_str()), 0) << errnoText("unlink");

    ASSERT_TRUE(serverRunning()) << lastLines(serverLog());
    expectAnswer(exchange("info", earlyHost).received, pausedInfo);
    expectAnswer(exchange("info", otherHost).received, pausedInfo);
    waitForLog({"(" + literal(otherHost) + ":[0-9]+ - cerrado por falta de memoria|" +
                "sin registrar: 1 mas cerrados por falta de memoria)"});
    EXPECT_TRUE(serverRunning());
}

// ---- Clients that cannot be served -----------------------------------------------

// acceptedAll() Whether, within the bound, the server has accepted each
// connection: a descriptor of its own holds its end.
bool acceptedAll(const std::vector<Fd>& conns, std::chrono::milliseconds bound) {
    for (auto deadline = Clock::now() + bound;; std::this_thread::sleep_for(2ms)) {
        if (std::all_of(conns.begin(), conns.end(), [](const Fd& conn) { return serverEnd(conn).held; })) return true;
        if (Clock::now() > deadline) return false;
    }
}

// stoppedWithin() Whether the process is stopped (SIGSTOP taken) within the bound.
bool stoppedWithin(pid_t pid, std::chrono::milliseconds bound) {
    for (auto deadline = Clock::now() + bound;; std::this_thread::sleep_for(2ms)) {
        if (processState(pid) == 'T') return true;
        if (Clock::now() > deadline) return false;
    }
}

struct UnservedCase {
    std::string name;
    std::vector<std::string> environment;  // the server's, besides what every child gets
    std::function<void()> before;          // sets the condition up, ahead of the client
    std::string word;                      // what the client sends once connected
    std::function<void()> letGo;           // once the client is in: the server goes on
    std::string outcome;                   // its one line in the log, after its address
    std::string received;                  // what it gets
    Ending ending;
    std::function<void()> othersServed;    // the server serves the rest as before
};

// A client the server cannot serve, for want of room, of a wait on its
// word, or of room for its whole answer, costs that client alone: it gets
// no answer or the part that went out, its line says why, and the others
// are served. A table full of clients that each had a word in hand, unread,
// is made for real: the server is stopped meanwhile, and told to stop, so
// that it takes the newcomer before it reads the word of the client it
// chose to close for it. A wait or a send that the kernel refuses or cuts
// short only under pressure is made so by a module preloaded into the
// server, for the sockets of one peer alone.
TEST_F(FakeMpd, ClientThatCannotBeServedIsClosedWithItsReasonLogged) {
    const std::string preload = "LD_PRELOAD=" + std::string(FAIL_FOR_PEER);
    const std::string peer = std::string("TELVO_FAIL_FOR_PEER=") + otherHost;
    constexpr std::size_t sentAtMost = 7;
    std::vector<Fd> table;  // the clients that fill the table
    auto servedAsBefore = [&] { expectAnswer(exchange("info", busyHost).received, pausedInfo); };
    const std::vector<UnservedCase> cases = {
        {"no room: the client chosen to make it had sent a whole word",
         {},
         [&] {
             // The one there longest, chosen to make room, then the rest of
             // the table, all past their grace.
             table.push_back(connectFrom(busyHost));
             ASSERT_TRUE(acceptedAll(table, 1500ms)) << "the first client was not taken in";
             std::vector<Fd> rest = openIdle(busyHost, smallTable - 1);
             ASSERT_EQ(rest.size(), smallTable - 1);
             for (Fd& conn : rest) table.push_back(std::move(conn));
             ASSERT_TRUE(acceptedAll(table, 1500ms)) << "the table was not filled";
             auto allIn = Clock::now();
             // Nothing shows the end of their grace but the server's own clock.
             std::this_thread::sleep_until(allIn + newcomerGrace + margin);
             ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("SIGSTOP");
             ASSERT_TRUE(stoppedWithin(serverPid, 2s)) << "the server never stopped";
             // epoll hands events over in the order they came: the stop, told
             // before the word is sent, has the server take the newcomer, and
             // choose this client for it, before it reads the word.
             ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("SIGTERM");
             ASSERT_TRUE(sendAll(table.front(), "play")) << errnoText("send");
             ASSERT_TRUE(acknowledged(table.front(), 1s)) << "the server's side never took the word";
         },
         "info",
         [&] { ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("SIGCONT"); },
         "- rechazado: no hay sitio",
         "",
         Ending::reset,  // its word unread
         [&] {
             // The client whose word kept its slot is answered, and the
             // server ends as told once the others' deadlines have passed.
             expectAnswer(receiveUntilClosed(table.front(), answerDeadline + margin), playAnswer);
             std::optional<int> status = waitFor(serverPid, answerDeadline + 2 * margin);
             ASSERT_TRUE(status) << "still running after its clients' deadlines";
             serverPid = -1;
             EXPECT_TRUE(exitedWith(*status, 0)) << describeStatus(*status);
         }},
        {"no wait: epoll refuses the client's socket",
         {preload, peer, "TELVO_FAIL_EPOLL_ADD=" + std::to_string(ENOMEM)},
         [] {},
         "",  // a word that came with the connection would be read without a wait
         [] {},
         "- error al esperar: cannot allocate memory",
         "",
         Ending::closed,
         servedAsBefore},
        {"no room for the whole answer: send takes part of it",
         {preload, peer, "TELVO_SEND_AT_MOST=" + std::to_string(sentAtMost)},
         [] {},
         "info",
         [] {},
         "info error al responder: solo salieron " + std::to_string(sentAtMost) + " bytes",
         pausedInfo.substr(0, sentAtMost),
         Ending::closed,
         servedAsBefore},
    };
    for (const UnservedCase& c : cases) {
        SCOPED_TRACE(c.name);
        table.clear();
        serverEnvironment = c.environment;
        ASSERT_NO_FATAL_FAILURE(startSmallServer());
        ASSERT_NO_FATAL_FAILURE(c.before());
        Fd conn = connectFrom(otherHost);
        std::string client = localAddress(conn);
        if (!c.word.empty()) {
            ASSERT_TRUE(sendAll(conn, c.word)) << errnoText("send");
            ASSERT_TRUE(acknowledged(conn, 1s)) << "the server's side never took the word";
        }
        ASSERT_NO_FATAL_FAILURE(c.letGo());
        // Closed at once, not at its word's deadline.
        Received received = receiveUntilClosed(conn, answerDeadline - margin, Reset::allowed);
        EXPECT_EQ(received.bytes, c.received);
        EXPECT_EQ(received.ending, c.ending) << received.error;
        waitForLog({literal(client + " " + c.outcome)});
        std::vector<LogLine> lines = logLines(serverLog());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const LogLine& line) { return line.text.starts_with(client + " "); }),
                  1)
            << "more than one line about " << client << ":\n" << lastLines(serverLog());
        ASSERT_NO_FATAL_FAILURE(c.othersServed());
        if (serverPid > 0) {
            EXPECT_TRUE(serverRunning());
            stopServer();
        }
    }
}

// [::] takes IPv4 as well, where net.ipv6.bindv6only is unset (as in the
// tests' own namespace): an IPv4 client is served, matched against --allow
// and logged as the IPv4 address it is, not as ::ffff:A.B.C.D.
TEST_F(FakeMpd, ListeningOnIPv6sAnyAddressServesIPv4ClientsAsIPv4) {
    ASSERT_NO_FATAL_FAILURE(addOutsider());
    ASSERT_EQ(fileContents("/proc/sys/net/ipv6/bindv6only"), "0\n") << "[::] would take IPv6 alone here";
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(launchServer({serverBinary, "--listen", "[::]:2810", "--mpd", mpdSocket, "--allow",
                                          "127.0.0.0/8", "--log-requests"},
                                         {}, "::", serverPort));
    struct ServedCase {
        const char* name;
        const char* source;
        std::string word;  // none for a refused client, whose unread word would have its close reset
        std::string answer, logged;
    };
    for (const ServedCase& c : std::vector<ServedCase>{
             {"inside --allow", busyHost, "info", pausedInfo, literal(busyHost) + ":[0-9]+ info respondido"},
             {"outside --allow", outsider, "", "", literal(outsider) + ":[0-9]+ - rechazado: fuera de --allow"},
         }) {
        SCOPED_TRACE(c.name);
        expectAnswer(exchange(c.word, c.source, 3s).received, c.answer);
        waitForLog({c.logged});
    }
}

// ---- The home LAN on IPv6 -------------------------------------------------------

// Every machine of the box's own LAN shares its /64: there a typist is a
// host of its own, not dropped to make room for a silent flood from a
// neighbour's address. The box's /64 is that of an address it listens on,
// of one of its interfaces, or, for a box given a /128 as DHCPv6 gives it,
// that of its route with no gateway.
TEST_F(FakeMpd, NeighboursOnTheBoxsOwnSlash64AreHostsOfTheirOwn) {
    constexpr std::size_t tableSize = 16;  // of 48 descriptors
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    struct OwnCase {
        std::string name;
        std::string box;    // put on loopback, and listened on when `listened`
        unsigned prefix;
        bool listened;
        std::string onLink;  // a /64 routed to loopback with no gateway; "" for none
        std::string typist, flood;
    };
    for (const OwnCase& c : std::vector<OwnCase>{
             {"the listening address's /64", "fd00:1::2", 128, true, "", "fd00:1::99", "fd00:1::1"},
             {"an interface's /64", "fd00:2::2", 64, false, "", "fd00:2::99", "fd00:2::1"},
             {"an on-link route's /64", "fd00:3::1", 128, false, "fd00:3::", "fd00:3::99", "fd00:3::2"}}) {
        SCOPED_TRACE(c.name);
        for (const std::string& address : {c.typist, c.flood})
            ASSERT_EQ(addLoopbackAddress6(address.c_str()), "") << address;
        ASSERT_EQ(addLoopbackAddress6(c.box.c_str(), c.prefix), "") << c.box;
        if (!c.onLink.empty()) {
            ASSERT_EQ(addRoute6(c.onLink.c_str(), 64), "") << c.onLink;
        }
        startMpd({});
        const std::string listen = c.listened ? c.box : "::1";
        ASSERT_NO_FATAL_FAILURE(launchServer({"/usr/bin/prlimit", "--nofile=48:48", "--", serverBinary, "--listen",
                                              "[" + listen + "]:2810", "--mpd", mpdSocket, "--allow", "fd00::/8"},
                                             {}, listen.c_str(), serverPort));
        // openIdleFrom6() connects to [::1]: the box's address when it listens there.
        auto connectAll = [&](const std::vector<std::string>& sources) {
            std::vector<Fd> conns;
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(serverPort);
            inet_pton(AF_INET6, listen.c_str(), &to.sin6_addr);
            for (const std::string& source : sources) {
                sockaddr_in6 from{};
                from.sin6_family = AF_INET6;
                inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
                Fd conn(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                if (bind(conn.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    (connect(conn.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
                    ADD_FAILURE() << errnoText("connection from " + source);
                conns.push_back(std::move(conn));
            }
            return conns;
        };
        std::vector<Fd> typist = connectAll({c.typist});  // the one that has waited longest
        ASSERT_EQ(awaitConnected(typist, 1500ms), 0u);
        std::vector<Fd> flood = connectAll(std::vector<std::string>(tableSize - 1, c.flood));
        EXPECT_EQ(awaitConnected(flood, 1500ms), 0u);
        std::vector<Fd> newcomer = connectAll({c.flood});
        EXPECT_EQ(awaitConnected(newcomer, 1500ms), 0u);
        for (auto deadline = Clock::now() + 1500ms; peekEnding(flood[0]) == Ending::open && Clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(peekEnding(flood[0]), Ending::closed) << "the flood's longest waiting client was kept";
        EXPECT_EQ(peekEnding(typist[0]), Ending::open) << "the typist was dropped for the flood";
        ASSERT_TRUE(sendAll(typist[0], "info")) << errnoText("send");
        expectAnswer(receiveUntilClosed(typist[0], 3s), pausedInfo);
        flood.clear();
        newcomer.clear();
        stopServer();
    }
}

// ---- Out of memory ---------------------------------------------------------------

// A run of the server in so much address space: whether it served an
// info, and how it ended, with what it logged.
struct MemoryRun {
    bool served = false;
    int status = -1;
    std::string log;
};

// Out of memory at start, however little it is short of, the server logs
// it and exits with status 1, never aborting: from just below the least
// address space it serves in down to where the program cannot even be
// loaded.
TEST_F(FakeMpd, OutOfMemoryAtStartIsLoggedAndEndsWithStatus1) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit leaves it room to start";
#endif
#if defined(__aarch64__) || defined(__arm__)
    if (std::filesystem::exists("/proc/sys/fs/binfmt_misc/qemu-aarch64") ||
        std::filesystem::exists("/proc/sys/fs/binfmt_misc/qemu-arm"))
        GTEST_SKIP() << "under qemu the limit on address space is the emulator's, not the server's";
#endif
    ASSERT_EQ(access("/usr/bin/prlimit", X_OK), 0) << "prlimit (util-linux) is not there";
    startMpd({});
    auto runIn = [&](std::size_t kib) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        Fd err(memfd_create("stderr", MFD_CLOEXEC));
        pid_t pid = spawn({"/usr/bin/prlimit", "--as=" + std::to_string(kib * 1024), "--", serverBinary, "--listen",
                           listenText, "--mpd", mpdSocket, "--allow", "127.0.0.0/8"},
                          {}, -1, -1, err.fd);
        MemoryRun run;
        for (auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(2ms)) {
            if (std::optional<int> status = waitFor(pid, 0ms)) {
                run.status = *status;
                break;
            }
            if (listening(listenHost, serverPort)) {
                // A server that listens may still be short of memory for its first client.
                Fd conn = connectFrom(nullptr);
                run.served = sendAll(conn, "info") && receiveUntilClosed(conn, 5s, Reset::allowed).bytes == pausedInfo;
                run.status = stop(pid, SIGTERM, "telvo-server");
                break;
            }
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "neither listening nor ended within 10 s";
                run.status = stop(pid, SIGKILL, "telvo-server");
                break;
            }
        }
        run.log = contents(err.fd);
        return run;
    };
    // The least address space it serves in, to 16 KiB, between a limit in
    // which no program of its size loads and one that is ample.
    std::size_t fails = 1024, serves = 256 * 1024;
    ASSERT_TRUE(runIn(serves).served) << "telvo-server does not serve in " << serves / 1024 << " MiB";
    ASSERT_FALSE(runIn(fails).served);
    while (serves - fails > 16) {
        std::size_t middle = (fails + serves) / 2;
        (runIn(middle).served ? serves : fails) = middle;
        ASSERT_FALSE(HasFailure());
    }
    std::cout << "telvo-server serves in " << serves << " KiB of address space, and not in " << fails << " KiB\n";
    // Below it, step by step, until the program cannot be loaded at all.
    std::size_t toldOutOfMemory = 0;
    for (std::size_t kib = fails; kib > 0; kib -= 16) {
        MemoryRun run = runIn(kib);
        // The loader's failure (the server's own statuses are 0, 1 and 2).
        if (exitedWith(run.status, 127)) break;
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        std::vector<LogLine> lines = logLines(run.log);
        EXPECT_FALSE(run.served);
        EXPECT_TRUE(exitedWith(run.status, 1)) << describeStatus(run.status) << "\n" << lastLines(run.log);
        EXPECT_EQ(run.log.find("terminate called"), std::string::npos) << lastLines(run.log);
        EXPECT_TRUE(!lines.empty() && lines.back().text == "sin memoria") << lastLines(run.log);
        if (HasFailure()) break;
        ++toldOutOfMemory;
    }
    EXPECT_GT(toldOutOfMemory, 0u) << "the program could not be loaded just below the least it serves in";
    std::cout << "from there down, " << toldOutOfMemory << " limits 16 KiB apart told \"sin memoria\"\n";
}

// ---- A full disk -----------------------------------------------------------------

// A log on a disk that fills up loses lines, counted, and no more: once
// there is room again, the count is logged, then every line as before, and
// no line is left cut.
TEST_F(FakeMpd, LogOnAFullDiskGoesOnOnceThereIsRoom) {
    // A small disk of the test's own, in a mount namespace of its own.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << errnoText("unshare(CLONE_NEWNS)");
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errnoText("making / private");
    const std::filesystem::path disk = dir / "disk";
    std::filesystem::create_directory(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k"), 0) << errnoText("mount tmpfs");
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    Fd log(open((disk / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_GE(log.fd, 0) << errnoText("open");
    startMpd({});
    ASSERT_NO_FATAL_FAILURE(startServer(everyRequest, log.fd));
    auto diskLog = [&] { return fileContents(disk / "server.log"); };
    waitForLogLines(diskLog, {literal("conectado con mpd en " + mpdSocket)});

    // The rest of the disk taken.
    Fd filler(open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string block(4096, 'f');
    while (write(filler.fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC) << errnoText("filling the disk");
    constexpr std::size_t whileFull = 300;  // lines of some 50 bytes: past what the last page takes
    for (std::size_t i = 0; i < whileFull; ++i) expectAnswer(exchange("info").received, pausedInfo);

    // Room again: the next lines get through, and tell what was lost.
    ASSERT_EQ(ftruncate(filler.fd, 0), 0) << errnoText("ftruncate");
    Fd after = connectFrom(nullptr);
    const std::string afterLine = localAddress(after) + " info respondido";
    ASSERT_TRUE(sendAll(after, "info")) << errnoText("send");
    expectAnswer(receiveUntilClosed(after), pausedInfo);
    waitForLogLines(diskLog, {literal(afterLine), "se perdieron [1-9][0-9]* lineas del registro"});
    int status = stopServer();
    EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);

    std::string text = diskLog();
    EXPECT_TRUE(text.ends_with("\n")) << "the log ends in the middle of a line";
    std::vector<LogLine> lines = logLines(text);  // each line whole, with its stamp
    std::regex answered(literal(listenHost) + ":[0-9]+ info respondido");
    auto logged = std::size_t(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
        return std::regex_match(line.text, answered) && line.text != afterLine;
    }));
    std::size_t lost = countedLines(lines, "se perdieron ", " lineas del registro");
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(logged + lost, whileFull) << logged << " logged, " << lost << " lost";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "terminado");
    if (HasFailure()) std::cout << lastLines(text);
}

// ---- Start-up --------------------------------------------------------------------

struct MpdHostCase {
    std::string name;
    std::string value;
    std::vector<std::string> hidden;  // parts of the value that must not show
};

// A second '@' in MPD_HOST is a typo in the password or the host, and a
// control byte one in the password: either stops the server before it
// starts, without showing any part of the value.
TEST_F(FakeMpd, BadMpdHostStopsTheServerAtOnceWithoutShowingIt) {
    const std::vector<MpdHostCase> cases = {
        {"a second @ before a host name", "clave@con@host", {"clave@con", "con@host"}},
        {"a second @ before a socket path", "Kq7clave@Zr9con@" + mpdSocket, {"Kq7", "Zr9"}},
        {"a second @ with words of its own", "Kq7clave@Zr9con@host", {"Kq7", "Zr9"}},
        {"a control byte in the password", "Kq7\x01" "clave@" + mpdSocket, {"Kq7", "\x01"}},
    };
    for (const MpdHostCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = runToEnd({serverBinary, "--listen", listenText}, {"MPD_HOST=" + c.value}, 2s);
        EXPECT_TRUE(exitedWith(outcome.status, 2)) << describeStatus(outcome.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(std::regex_match(outcome.err,
                                     std::regex("telvo-server: MPD_HOST: [^\n]+\nPruebe 'telvo-server --help'\\.\n")))
            << escaped(outcome.err);
        for (const std::string& part : c.hidden)
            EXPECT_EQ((outcome.out + outcome.err).find(part), std::string::npos)
                << "\"" << escaped(part) << "\" shows in: " << escaped(outcome.err);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Room for the thousands of connections the fairness tests hold, here
    // and in the server, which inherits the limit.
    raiseDescriptorLimit();
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork(listenHost));
    return RUN_ALL_TESTS();
}
