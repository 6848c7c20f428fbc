// What the tests that drive telvo-server as a child process share: starting
// and stopping children, raw connections that tell a clean close from a
// reset, reading the server's dated log, and the part of a fixture that runs
// the server.

#pragma once

#include "descriptors_and_children.hpp"
#include "fd.hpp"
#include "private_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds millisecondsUntil(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

inline long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---- Child processes -----------------------------------------------------------

// The environment every child gets: the program's own settings, a fixed time
// zone for the log stamps, and the sanitizer settings this process was given.
// A sanitized child insists on its runtime coming first: a module the test
// preloads (in `own`, or given by env on the command line) is let come
// before it.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& own, bool preloads = false) {
    std::vector<std::string> env = own;
    env.push_back("TZ=UTC0");
    preloads = preloads ||
        std::any_of(own.begin(), own.end(), [](const std::string& entry) { return entry.starts_with("LD_PRELOAD="); });
    std::vector<std::string> sanitizers = sanitizerSettings(preloads ? "verify_asan_link_order=0" : "");
    env.insert(env.end(), sanitizers.begin(), sanitizers.end());
    return env;
}

// raiseDescriptorLimit() The soft limit on open descriptors raised to the
// hard one, for tests that hold many connections; returns the limit now in
// force, 0 if it cannot be read.
inline rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// spawn() Starts argv[0] with the given standard streams (-1: /dev/null).
// Call it from the main thread: the child is killed when its forking thread ends.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                   int err) {
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool preloads =
        std::any_of(argv.begin(), argv.end(), [](const std::string& arg) { return arg.starts_with("LD_PRELOAD="); });
    pid_t pid = forkExec(argv, childEnvironment(env, preloads),
                         {.streams = {in >= 0 ? in : devNull, out >= 0 ? out : devNull, err >= 0 ? err : devNull},
                          .diesWithParent = true});
    close(devNull);
    return pid;
}

// waitFor() Returns the child's status once it has ended, or nothing if it
// is still running when the bound passes.
inline std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 || Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// stop() Signals the child and returns its status; a child that does not end
// within the bound is killed, and that is a failure.
inline int stop(pid_t pid, int signal, std::string_view name,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    kill(pid, signal);
    if (std::optional<int> status = waitFor(pid, bound)) return *status;
    ADD_FAILURE() << name << " did not end within " << bound.count() << " ms of signal " << signal << "; killed";
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

inline std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A song of silence for a private mpd.
struct SilentSong {
    std::string file;
    std::string artist;  // "" for none
    std::string title;   // "" for none
    int seconds;
    int sampleRate;
    int channels;
    int milliseconds = 0;  // beyond the seconds
};

// makeSilentSongs() Encodes the songs with the flac program into music/ of
// `folder`, all at once, flac's messages going to logFd. A song flac could
// not make within its time is a test failure.
inline void makeSilentSongs(const char* flac, const std::filesystem::path& folder, const std::vector<SilentSong>& songs,
                            int logFd) {
    std::vector<std::pair<pid_t, std::string>> encoders;
    for (const SilentSong& song : songs) {
        // Silence: a sparse file of zeros, as long as the song.
        std::filesystem::path raw = folder / (song.file + ".raw");
        {
            Fd zeros(open(raw.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            off_t frames = off_t(song.seconds) * song.sampleRate + off_t(song.milliseconds) * song.sampleRate / 1000;
            ASSERT_EQ(ftruncate(zeros.fd, frames * song.channels * 2), 0)
                << errnoText("ftruncate");
        }
        // Tags as given: flac would otherwise recode them from the C locale.
        std::vector<std::string> argv{flac, "-0", "-s", "--no-utf8-convert", "--force-raw-format", "--endian=little",
                                      "--sign=signed", "--channels=" + std::to_string(song.channels), "--bps=16",
                                      "--sample-rate=" + std::to_string(song.sampleRate)};
        if (!song.artist.empty()) argv.insert(argv.end(), {"-T", "ARTIST=" + song.artist});
        if (!song.title.empty()) argv.insert(argv.end(), {"-T", "TITLE=" + song.title});
        argv.insert(argv.end(), {"-o", (folder / "music" / song.file).string(), raw.string()});
        encoders.emplace_back(spawn(argv, {}, -1, logFd, logFd), song.file);
    }
    for (const auto& [pid, file] : encoders) {
        std::optional<int> status = waitFor(pid, std::chrono::seconds(30));
        if (!status) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        EXPECT_TRUE(status && exitedWith(*status, 0)) << "flac did not make " << file;
        std::filesystem::remove(folder / (file + ".raw"));
    }
}

inline std::string fileContents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// lastLines() The end of a log, so that a runaway one cannot flood the output.
inline std::string lastLines(const std::string& text, std::size_t count = 40) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen <= count;)
        if (text[--start] == '\n') ++seen;
    return start == 0 ? text : "[...]\n" + text.substr(start + 1);
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
    bool ended = false;  // by itself, within the bound
};

// runToEnd() Runs a short-lived program and collects what it printed; one
// still running at the bound is killed, and that is a failure.
inline Outcome runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    Fd out(memfd_create("stdout", MFD_CLOEXEC));
    Fd err(memfd_create("stderr", MFD_CLOEXEC));
    pid_t pid = spawn(argv, env, -1, out.fd, err.fd);
    Outcome outcome;
    if (std::optional<int> status = waitFor(pid, bound)) {
        outcome.status = *status;
        outcome.ended = true;
    } else {
        ADD_FAILURE() << argv[0] << " did not end within " << bound.count() << " ms; killed";
        kill(pid, SIGKILL);
        waitpid(pid, &outcome.status, 0);
    }
    outcome.out = contents(out.fd);
    outcome.err = contents(err.fd);
    return outcome;
}

// ---- Raw connections -------------------------------------------------------------

inline std::string localAddress(const Fd& conn) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &length);
    return addressText(local);
}

// connectTo() A connection to host:port, from `source` when given; a
// failure to bind or connect is the test's.
inline Fd connectTo(const char* host, std::uint16_t port, const char* source = nullptr) {
    Fd conn(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (source != nullptr) {
        sockaddr_in from = endpoint(source, 0);
        if (bind(conn.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            ADD_FAILURE() << errnoText(std::string("bind to ") + source);
    }
    sockaddr_in to = endpoint(host, port);
    std::string what = "connect to " + addressText(to);
    if (connect(conn.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << errnoText(what);
    return conn;
}

// How a connection ended, as its reader saw it.
enum class Ending { open, closed, reset, failed };  // open: the bound passed first; closed: end of file

inline const char* endingName(Ending ending) {
    switch (ending) {
        case Ending::open: return "still open";
        case Ending::closed: return "closed";
        case Ending::reset: return "reset";
        case Ending::failed: return "failed";
    }
    return "?";
}

inline void PrintTo(Ending ending, std::ostream* out) { *out << endingName(ending); }

struct Received {
    std::string bytes;
    Ending ending = Ending::open;
    std::string error;  // for failed
};

// Whether a reset may end the connection: only where the server owes no
// answer, as to a refused client, since a reset can destroy one unread.
enum class Reset { fault, allowed };

// receiveUntilClosed() Reads until the peer closes the connection or resets
// it, or the bound passes. A reset is a failure unless the caller allows it;
// any other error of the read always is.
inline Received receiveUntilClosed(const Fd& conn, std::chrono::milliseconds bound = std::chrono::seconds(5),
                                   Reset reset = Reset::fault) {
    Received received;
    auto deadline = Clock::now() + bound;
    std::array<char, 4096> chunk;
    for (;;) {
        std::chrono::milliseconds left = millisecondsUntil(deadline);
        if (left <= std::chrono::milliseconds(0) || !readable(conn.fd, left)) return received;
        ssize_t n = recv(conn.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n == 0) {
            received.ending = Ending::closed;
            return received;
        }
        if (n < 0) {
            received.ending = errno == ECONNRESET ? Ending::reset : Ending::failed;
            received.error = errnoText("recv");
            if (received.ending == Ending::failed || reset == Reset::fault)
                ADD_FAILURE() << "the connection " << (received.ending == Ending::reset ? "was reset" : "failed")
                              << " after " << received.bytes.size() << " bytes; " << received.error;
            return received;
        }
        received.bytes.append(chunk.data(), std::size_t(n));
    }
}

// sendAll() Sends the bytes as one piece; false if the connection would not take them.
inline bool sendAll(const Fd& conn, std::string_view bytes) {
    return send(conn.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// peekEnding() How the connection stands right now, without waiting or
// taking anything from it: bytes that wait count as open.
inline Ending peekEnding(const Fd& conn) {
    char byte = 0;
    ssize_t n = recv(conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return Ending::open;
    if (n == 0) return Ending::closed;
    return errno == ECONNRESET ? Ending::reset : Ending::failed;
}

// listening() Tells whether a socket of this namespace listens on the
// address, dotted IPv4 or IPv6.
inline bool listening(const char* address, std::uint16_t port) {
    bool v6 = std::strchr(address, ':') != nullptr;
    // The table writes an address as the 32-bit words it is stored in, in hex.
    std::array<std::uint32_t, 4> words{};
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address, words.data()) != 1) return false;
    std::string wanted;
    for (std::size_t i = 0; i < (v6 ? 4u : 1u); ++i) {
        std::array<char, 9> word{};
        std::snprintf(word.data(), word.size(), "%08X", words[i]);
        wanted += word.data();
    }
    std::ifstream table(v6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::array<char, 33> local{};
        unsigned localPort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*u: %32[0-9A-F]:%X %*[0-9A-F]:%*X %X", local.data(), &localPort, &state) == 3 &&
            state == 0x0A && localPort == port && wanted == local.data())
            return true;
    }
    return false;
}

// serverListening() Waits until the server started as `pid` listens on
// host:port. Fails, with the end of its log, if it ends first (pid is then
// -1) or the bound passes.
inline testing::AssertionResult serverListening(pid_t& pid, const char* host, std::uint16_t port,
                                                const std::function<std::string()>& log,
                                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + bound;
    while (!listening(host, port)) {
        if (std::optional<int> status = waitFor(pid, std::chrono::milliseconds(0))) {
            pid = -1;
            return testing::AssertionFailure() << "telvo-server ended while starting, " << describeStatus(*status)
                                               << ":\n" << lastLines(log());
        }
        if (Clock::now() >= deadline)
            return testing::AssertionFailure() << "telvo-server did not listen on " << host << ":" << port
                                               << " within " << bound.count() << " ms";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return testing::AssertionSuccess();
}

// ---- The log -------------------------------------------------------------------

// literal() The text as a regular expression that matches only itself.
inline std::string literal(std::string_view text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string pattern;
    for (char c : text) {
        if (special.find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

struct LogLine {
    std::time_t when = 0;  // the stamp, read as UTC
    std::string text;      // what follows the stamp
};

// logLines() The whole lines of a log, each checked for the stamp
// "YYYY/MM/DD HH:MM:SS ", digit for digit and as a real date and time, and
// split from it; a line without one is a failure and kept whole. A last line
// still being written is left out.
inline std::vector<LogLine> logLines(const std::string& log) {
    static const std::regex shape("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    std::vector<LogLine> lines;
    std::istringstream in(log.substr(0, log.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        std::tm stamp{};
        const char* rest = strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &stamp);
        if (line.size() < 20 || !std::regex_match(line.begin(), line.begin() + 20, shape) ||
            rest != line.c_str() + 20) {
            ADD_FAILURE() << "log line without a stamp: \"" << line.substr(0, 200) << "\"";
            lines.push_back({0, line});
            continue;
        }
        lines.push_back({timegm(&stamp), line.substr(20)});
    }
    return lines;
}

inline bool anyLineMatches(const std::vector<LogLine>& lines, const std::regex& pattern) {
    for (const LogLine& line : lines)
        if (std::regex_match(line.text, pattern)) return true;
    return false;
}

// waitForLogLines() Waits until each pattern matches some line of the log as
// a whole; fails, naming those left and showing the log, when the bound passes.
inline void waitForLogLines(const std::function<std::string()>& log, const std::vector<std::string>& patterns,
                            std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::vector<std::pair<std::string, std::regex>> left;
    for (const std::string& pattern : patterns) left.emplace_back(pattern, std::regex(pattern));
    auto deadline = Clock::now() + bound;
    for (;;) {
        std::string text = log();
        std::vector<LogLine> lines = logLines(text);
        std::erase_if(left, [&](const auto& wanted) { return anyLineMatches(lines, wanted.second); });
        if (left.empty()) return;
        if (Clock::now() > deadline) {
            std::string missing;
            for (const auto& wanted : left) missing += "\n  " + wanted.first;
            ADD_FAILURE() << left.size() << " log lines missing after " << bound.count()
                          << " ms, such as:" << missing.substr(0, 2000) << "\nthe log:\n"
                          << lastLines(text);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- A fixture that runs the server ------------------------------------------------

// The part of a test fixture that runs telvo-server: a fresh folder of the
// test's own with the server's log in it (server.log, one file for every run
// of the server in the test, each run's lines told apart), starting it and
// waiting until it listens, stopping it with a bounded wait, and reading its
// log. What the server is told, and what else runs beside it, stay with each
// fixture.
class ServerFixture : public ::testing::Test {
  protected:
    std::filesystem::path dir;       // the test's own folder
    pid_t serverPid = -1;
    std::size_t serverLogStart = 0;  // where the running server's lines begin in server.log
    std::time_t serverStarted = 0;   // when it was started

    // requirePrivateNetwork() Skips the test, or fails it under CI, when
    // there is no private network to run the server in; the caller then
    // sees IsSkipped() or the failure.
    void requirePrivateNetwork() {
        if (networkUnavailable.empty()) return;
        if (std::getenv("CI") != nullptr) FAIL() << "no private network under CI: " << networkUnavailable;
        GTEST_SKIP() << "no private network to run the server in: " << networkUnavailable;
    }

    // makeFolder() A fresh folder for the test, named from `prefix`, as dir.
    void makeFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << errnoText("mkdtemp");
        dir = pattern;
    }

    // removeFolder() Shows the end of each of the folder's logs when the test
    // has failed, then removes the folder.
    void removeFolder(std::initializer_list<const char*> logs) {
        if (dir.empty()) return;
        if (HasFailure())
            for (const char* log : logs)
                std::cout << "---- " << log << " ----\n"
                          << lastLines(fileContents(dir / log)) << "---- end of " << log << " ----\n";
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // launchServer() Starts the server as argv says, with `environment`
    // besides what every child gets and standard error to `err` (-1:
    // server.log), and waits until it listens on host:port.
    void launchServer(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const char* host, std::uint16_t port, int err = -1) {
        Fd log(open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        ASSERT_GE(log.fd, 0) << errnoText("open server.log");
        serverLogStart = std::size_t(lseek(log.fd, 0, SEEK_END));
        serverStarted = std::time(nullptr);
        serverPid = spawn(argv, environment, -1, -1, err >= 0 ? err : log.fd);
        ASSERT_TRUE(serverListening(serverPid, host, port, [this] { return serverLog(); }));
    }

    // stopServer() Signals the server and returns its status; one still
    // running at the bound is killed, and that is a failure.
    int stopServer(int signal = SIGTERM, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        int status = stop(serverPid, signal, "telvo-server", bound);
        serverPid = -1;
        return status;
    }

    // serverRunning() False, with why, once the server has ended.
    testing::AssertionResult serverRunning() {
        if (serverPid <= 0) return testing::AssertionFailure() << "no server";
        std::optional<int> status = waitFor(serverPid, std::chrono::milliseconds(0));
        if (!status) return testing::AssertionSuccess();
        serverPid = -1;
        return testing::AssertionFailure() << "telvo-server ended, " << describeStatus(*status);
    }

    // serverLog() What the running server (or the last one) has logged.
    std::string serverLog() const { return fileContents(dir / "server.log").substr(serverLogStart); }

    void waitForLog(const std::vector<std::string>& patterns,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        waitForLogLines([this] { return serverLog(); }, patterns, bound);
    }
};
