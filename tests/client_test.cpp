// Black-box tests of the telvo binary. Each test plays the control server
// itself, from a script, and checks the bytes the server received, the exact
// bytes on standard output and standard error, and the exit status.
//
// Everything runs inside a network namespace this process makes for itself,
// holding only loopback and the client's built-in server address, so nothing
// the client sends can leave the machine.

#include "descriptors_and_children.hpp"
#include "fd.hpp"
#include "private_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* telvoBinary = TELVO_BINARY;
constexpr const char* serverHost = TELVO_SERVER_HOST;
constexpr const char* holdAfterConnect = HOLD_AFTER_CONNECT;
constexpr std::uint16_t serverPort = 2810;

const std::string usage =
    "Uso del programa. telvo [COMMAND]\n"
    "play \tReproduce la cancion que se encuentre en pausa \n"
    "pause \tPausa la cancion que se encuentre en reproduccion\n"
    "info \tMuestra informacion del estado de mpd \n";

const std::string serverAddress = std::string(serverHost) + ":2810";
const std::string refusedLine =
    "Error al establecer la conexion dial tcp " + serverAddress + ": connect: connection refused";

// ---- Running the client ----------------------------------------------------

enum class Stdout { Captured, DevFull, ReaderGone, Closed };

struct Launch {
    std::vector<std::string> args;             // after the program name
    std::vector<std::string> env{"TZ=UTC0"};   // the whole environment, but for the
                                               // sanitizer settings passed through
    Stdout stdoutTo = Stdout::Captured;
    bool stdinClosed = false;
    bool stderrClosed = false;
    bool sigpipeIgnored = false;
    bool emptyNetwork = false;      // in a namespace of its own with no interface up
    bool holdAfterConnect = false;  // preload the fault injector
};

struct Child {
    pid_t pid = -1;
    int out = -1;  // memory files that receive standard output and error
    int err = -1;
    std::time_t started = 0;
};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // as waitpid reports it
    std::time_t started = 0;
    std::time_t ended = 0;
};

Child start(const Launch& launch) {
    Child child;
    child.out = memfd_create("stdout", MFD_CLOEXEC);
    child.err = memfd_create("stderr", MFD_CLOEXEC);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int stdoutFd = child.out;
    std::array<int, 2> pipeEnds{-1, -1};
    if (launch.stdoutTo == Stdout::DevFull) stdoutFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (launch.stdoutTo == Stdout::ReaderGone) {
        if (pipe2(pipeEnds.data(), O_CLOEXEC) != 0) ADD_FAILURE() << errnoText("pipe2");
        close(pipeEnds[0]);
        stdoutFd = pipeEnds[1];
    }

    std::vector<std::string> env = launch.env;
    if (launch.holdAfterConnect) env.push_back(std::string("LD_PRELOAD=") + holdAfterConnect);
    // A sanitized client insists on its runtime coming first; let it be.
    std::vector<std::string> sanitizers =
        sanitizerSettings(launch.holdAfterConnect ? "verify_asan_link_order=0" : "");
    env.insert(env.end(), sanitizers.begin(), sanitizers.end());
    std::vector<std::string> argv{telvoBinary};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());

    child.started = std::time(nullptr);
    child.pid = forkExec(argv, env,
                         {.streams = {launch.stdinClosed ? -1 : devNull,
                                      launch.stdoutTo == Stdout::Closed ? -1 : stdoutFd,
                                      launch.stderrClosed ? -1 : child.err},
                          .sigpipeIgnored = launch.sigpipeIgnored,
                          .ownNetwork = launch.emptyNetwork});
    close(devNull);
    if (stdoutFd != child.out) close(stdoutFd);
    return child;
}

// finish() Waits for the client to end, killing it after a generous bound
// (a client that hangs is a failure, not a slow test).
Outcome finish(Child child) {
    Outcome outcome;
    outcome.started = child.started;
    auto deadline = Clock::now() + 20s;
    while (waitpid(child.pid, &outcome.status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "telvo did not end within 20 s; killed";
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &outcome.status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    outcome.ended = std::time(nullptr);
    outcome.out = contents(child.out);
    outcome.err = contents(child.err);
    close(child.out);
    close(child.err);
    return outcome;
}

Outcome run(const Launch& launch) { return finish(start(launch)); }

int exitStatus(const Outcome& outcome) {
    return WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : 1000 + WTERMSIG(outcome.status);
}

// ---- Log lines ---------------------------------------------------------------

// unstamped() Returns standard error's lines without their leading
// "YYYY/MM/DD HH:MM:SS ", after checking that each stamp is the time of the
// run shifted by utcOffset seconds and that every line ends in a line feed.
std::vector<std::string> unstamped(const Outcome& outcome, long utcOffset = 0) {
    std::set<std::string> stamps;
    for (std::time_t t = outcome.started; t <= outcome.ended; ++t) {
        std::time_t shifted = t + utcOffset;
        std::tm utc{};
        gmtime_r(&shifted, &utc);
        std::array<char, 32> stamp{};
        std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &utc);
        stamps.insert(stamp.data());
    }
    std::vector<std::string> lines;
    std::istringstream err(outcome.err);
    for (std::string line; std::getline(err, line);) {
        EXPECT_TRUE(stamps.count(line.substr(0, 20))) << "stamp of \"" << line << "\"";
        lines.push_back(line.size() > 20 ? line.substr(20) : "");
    }
    EXPECT_TRUE(outcome.err.empty() || outcome.err.back() == '\n') << outcome.err;
    return lines;
}

// ---- The scripted control server ---------------------------------------------

Fd listenOnServerEndpoint() {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in server = endpoint(serverHost, serverPort);
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        listen(listener.fd, 16) != 0)
        ADD_FAILURE() << errnoText("listen on " + serverAddress);
    return listener;
}

// acceptClient() Returns the client's connection and fills in its address,
// or an empty Fd when none came within the bound.
Fd acceptClient(const Fd& listener, std::string& clientAddress) {
    if (!readable(listener.fd, 10s)) return Fd();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    Fd conn(accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    clientAddress = addressText(peer);
    return conn;
}

// receive() Appends what arrives until `want` bytes are in, the client
// closes, or the bound passes.
void receive(int conn, std::string& received, std::size_t want, std::chrono::milliseconds bound) {
    auto deadline = Clock::now() + bound;
    std::array<char, 4096> chunk;
    while (received.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms || !readable(conn, left)) return;
        ssize_t n = recv(conn, chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        received.append(chunk.data(), std::size_t(n));
    }
}

// sendPiece() Sends one piece of an answer; a client already gone is no
// error here, the test judges what the client did.
void sendPiece(const Fd& conn, std::string_view piece) {
    send(conn.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
}

enum class End {
    Close,     // half-close after the answer, then read whatever else the client sends
    Reset,     // reset the connection after the answer
    KeepOpen,  // hold the connection until the client has ended
};

struct Script {
    std::vector<std::string> answer{};  // the first piece goes out after the word; the others
                                        // only once the client has ended (with End::KeepOpen)
    End end = End::Close;
    std::chrono::milliseconds answerDelay = 50ms;
    bool resetOnAccept = false;     // reset before reading anything, once the answer's
                                    // first piece (if any) is out
    bool closeBeforeReset = false;  // with resetOnAccept: half-close first, so the client's
                                    // write meets a broken pipe rather than a reset
};

struct Exchange {
    Outcome outcome;
    bool accepted = false;
    std::string received;       // every byte the server got from the client
    std::string clientAddress;  // as the server saw it
    bool halfClosedBeforeAnswer = false;
};

// exchange() Runs the client against a server that follows the script.
Exchange exchange(const Launch& launch, const Script& script) {
    Exchange result;
    Fd listener = listenOnServerEndpoint();
    Child child = start(launch);
    Fd conn = acceptClient(listener, result.clientAddress);
    result.accepted = conn.fd >= 0;
    if (result.accepted && script.resetOnAccept) {
        if (!script.answer.empty())
            sendPiece(conn, script.answer[0]);
        if (script.closeBeforeReset) shutdown(conn.fd, SHUT_WR);
        resetConnection(conn);
    }
    if (conn.fd >= 0) {
        std::size_t word = launch.args.empty() ? 0 : launch.args[0].size();
        receive(conn.fd, result.received, word, 5s);
        // The client must not shut down its side before it has read.
        result.halfClosedBeforeAnswer = readable(conn.fd, script.answerDelay, POLLRDHUP);
        if (!script.answer.empty())
            sendPiece(conn, script.answer[0]);
        if (script.end == End::Close) shutdown(conn.fd, SHUT_WR);
        if (script.end == End::Reset) resetConnection(conn);
    }
    result.outcome = finish(child);
    if (conn.fd >= 0) {
        for (std::size_t piece = 1; piece < script.answer.size(); ++piece)
            sendPiece(conn, script.answer[piece]);
        receive(conn.fd, result.received, SIZE_MAX, 2s);
    }
    return result;
}

// ---- Tests ---------------------------------------------------------------------

class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        if (networkUnavailable.empty()) return;
        if (std::getenv("CI") != nullptr) FAIL() << "no private network under CI: " << networkUnavailable;
        GTEST_SKIP() << "no private network to run the client in: " << networkUnavailable;
    }
};

template <typename Case>
class ClientCases : public Client, public ::testing::WithParamInterface<Case> {};

// Cases show by name in test listings, rather than as bytes.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A wrong command line gets the usage text and never reaches the network.
struct CommandLine {
    std::string name;
    std::vector<std::string> args;
};

using WrongCommandLine = ClientCases<CommandLine>;

TEST_P(WrongCommandLine, PrintsUsageAndConnectsNowhere) {
    Fd listener = listenOnServerEndpoint();
    Outcome outcome = run({.args = GetParam().args});
    EXPECT_EQ(outcome.out, usage);
    EXPECT_EQ(outcome.out.size(), 190u);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(exitStatus(outcome), 1);
    EXPECT_FALSE(readable(listener.fd, 0ms)) << "the client connected";
}

INSTANTIATE_TEST_SUITE_P(
    Client, WrongCommandLine,
    ::testing::Values(CommandLine{"NoArgument", {}},
                      CommandLine{"TwoWords", {"play", "pause"}},
                      CommandLine{"WordAndExtra", {"info", "x"}},
                      CommandLine{"Capitalised", {"Play"}},
                      CommandLine{"UpperCase", {"PLAY"}},
                      CommandLine{"LeadingBlank", {" info"}},
                      CommandLine{"TrailingBlank", {"info "}},
                      CommandLine{"TrailingLineFeed", {"info\n"}},
                      CommandLine{"Empty", {""}},
                      CommandLine{"Prefix", {"paus"}},
                      CommandLine{"DigitAppended", {"pause1"}},
                      CommandLine{"Longer", {"information"}},
                      CommandLine{"Option", {"--help"}}),
    caseName<CommandLine>);

// Each word goes out bare, and the answer comes out untouched.
using Word = ClientCases<std::string>;

TEST_P(Word, IsSentBareAndItsAnswerPrinted) {
    const std::string answer = "estado: " + GetParam() + "\n";
    Exchange result = exchange({.args = {GetParam()}}, {.answer = {answer}});
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.received, GetParam());
    EXPECT_FALSE(result.halfClosedBeforeAnswer);
    EXPECT_EQ(result.outcome.out, answer);
    EXPECT_EQ(result.outcome.err, "");
    EXPECT_EQ(exitStatus(result.outcome), 0);
}

INSTANTIATE_TEST_SUITE_P(Client, Word, ::testing::Values("play", "pause", "info"),
                         [](const auto& info) { return info.param; });

// The first read of the answer is printed as it came, and nothing else.
struct Answer {
    std::string name;
    Script script;
    std::string printed;
};

using AnswerShape = ClientCases<Answer>;

TEST_P(AnswerShape, FirstReadIsPrintedVerbatim) {
    Exchange result = exchange({.args = {"info"}}, GetParam().script);
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.received, "info");
    EXPECT_EQ(result.outcome.out, GetParam().printed);
    EXPECT_EQ(result.outcome.err, "");
    EXPECT_EQ(exitStatus(result.outcome), 0);
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    return bytes;
}

const std::string binary("\0\x01\xff\xfe\r\n\0\x80 tail", 14);

INSTANTIATE_TEST_SUITE_P(
    Client, AnswerShape,
    ::testing::Values(
        Answer{"Exactly1024Bytes", {.answer = {pattern(1024)}}, pattern(1024)},
        Answer{"LongerThanTheBuffer", {.answer = {pattern(3000)}}, pattern(1024)},
        Answer{"BinaryWithoutFinalLineFeed", {.answer = {binary}}, binary},
        Answer{"InTwoPieces", {.answer = {"primera parte\n", "segunda parte\n"}, .end = End::KeepOpen},
               "primera parte\n"},
        Answer{"KeptOpenAfterAnswering", {.answer = {"ok\n"}, .end = End::KeepOpen}, "ok\n"},
        Answer{"ResetAfterAnswering", {.answer = {"ok\n"}, .end = End::Reset}, "ok\n"},
        Answer{"AfterALongSilence", {.answer = {"tarde\n"}, .answerDelay = 1500ms}, "tarde\n"}),
    caseName<Answer>);

// A connect that fails is logged with the server address and the reason.
struct DialFailure {
    std::string name;
    Launch launch;
    std::string logged;  // after the stamp
};

using FailedConnect = ClientCases<DialFailure>;

TEST_P(FailedConnect, IsLoggedAndSendsNothing) {
    Outcome outcome = run(GetParam().launch);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(unstamped(outcome), std::vector<std::string>{GetParam().logged});
    EXPECT_EQ(exitStatus(outcome), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Client, FailedConnect,
    ::testing::Values(
        DialFailure{"Refused",
                    {.args = {"info"}},
                    refusedLine},
        DialFailure{"RefusedUnderASpanishLocale",
                    {.args = {"play"}, .env = {"TZ=UTC0", "LANG=es_ES.UTF-8", "LC_ALL=es_ES.UTF-8", "LANGUAGE=es"}},
                    refusedLine},
        DialFailure{"NetworkUnreachable",
                    {.args = {"pause"}, .emptyNetwork = true},
                    "Error al establecer la conexion dial tcp " + serverAddress +
                        ": connect: network is unreachable"}),
    caseName<DialFailure>);

// A failed write or read is logged, what was read is still printed, and the
// exit status says the exchange did not happen.
struct ExchangeFailure {
    std::string name;
    Script script;
    bool holdAfterConnect;
    std::string received;
    std::vector<std::string> logged;  // with CLIENT standing for the client's address
    std::string printed = "";
};

using FailedExchange = ClientCases<ExchangeFailure>;

TEST_P(FailedExchange, IsLoggedWithBothAddresses) {
    const ExchangeFailure& failure = GetParam();
    Exchange result = exchange({.args = {"info"}, .holdAfterConnect = failure.holdAfterConnect}, failure.script);
    ASSERT_TRUE(result.accepted);
    std::vector<std::string> expected;
    for (std::string line : failure.logged) {
        if (auto at = line.find("CLIENT"); at != std::string::npos) line.replace(at, 6, result.clientAddress);
        expected.push_back(line);
    }
    EXPECT_EQ(result.received, failure.received);
    EXPECT_EQ(result.outcome.out, failure.printed);
    EXPECT_EQ(unstamped(result.outcome), expected);
    EXPECT_EQ(exitStatus(result.outcome), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Client, FailedExchange,
    ::testing::Values(
        ExchangeFailure{"ClosedWithoutAnswer", {.end = End::Close}, false, "info", {"Error al recibir respuesta EOF"}},
        ExchangeFailure{"ResetWithoutAnswer",
                        {.end = End::Reset},
                        false,
                        "info",
                        {"Error al recibir respuesta read tcp CLIENT->" + serverAddress +
                         ": read: connection reset by peer"}},
        ExchangeFailure{"ResetBeforeTheWord",
                        {.resetOnAccept = true},
                        true,
                        "",
                        {"Error al enviar comando write tcp CLIENT->" + serverAddress +
                             ": write: connection reset by peer",
                         "Error al recibir respuesta EOF"}},
        // The answer came before the reset: it is printed, yet the word never went out.
        ExchangeFailure{"AnsweredAndResetBeforeTheWord",
                        {.answer = {"hola\n"}, .resetOnAccept = true},
                        true,
                        "",
                        {"Error al enviar comando write tcp CLIENT->" + serverAddress +
                         ": write: connection reset by peer"},
                        "hola\n"},
        // The broken pipe must come back as an error, never as a signal.
        ExchangeFailure{"ClosedAndResetBeforeTheWord",
                        {.resetOnAccept = true, .closeBeforeReset = true},
                        true,
                        "",
                        {"Error al enviar comando write tcp CLIENT->" + serverAddress + ": write: broken pipe",
                         "Error al recibir respuesta EOF"}}),
    caseName<ExchangeFailure>);

// The answer's way to standard output can fail too.
TEST_F(Client, ReportsAnAnswerStandardOutputCannotTake) {
    struct Case {
        const char* name;
        Stdout stdoutTo;
        bool sigpipeIgnored;
        std::string logged;
    };
    for (const Case& c : {Case{"full device", Stdout::DevFull, false,
                               "Error al escribir respuesta write /dev/stdout: no space left on device"},
                          Case{"reader gone, SIGPIPE ignored", Stdout::ReaderGone, true,
                               "Error al escribir respuesta write /dev/stdout: broken pipe"},
                          Case{"closed", Stdout::Closed, false,
                               "Error al escribir respuesta write /dev/stdout: bad file descriptor"}}) {
        SCOPED_TRACE(c.name);
        Exchange result = exchange({.args = {"info"}, .stdoutTo = c.stdoutTo, .sigpipeIgnored = c.sigpipeIgnored},
                                   {.answer = {"hola\n"}});
        EXPECT_EQ(result.received, "info");
        EXPECT_EQ(unstamped(result.outcome), std::vector<std::string>{c.logged});
        EXPECT_EQ(exitStatus(result.outcome), 1);
    }
}

TEST_F(Client, EndsBySigpipeWhenStandardOutputsReaderIsGone) {
    Exchange result = exchange({.args = {"info"}, .stdoutTo = Stdout::ReaderGone}, {.answer = {"hola\n"}});
    EXPECT_EQ(result.received, "info");
    EXPECT_EQ(result.outcome.err, "");
    ASSERT_TRUE(WIFSIGNALED(result.outcome.status)) << "status " << result.outcome.status;
    EXPECT_EQ(WTERMSIG(result.outcome.status), SIGPIPE);
}

// Started with standard streams closed, the client must not let its
// connection take their place: the server gets the word and nothing else.
struct ClosedStreams {
    std::string name;
    bool stdinClosed, stdoutClosed, stderrClosed;
    Script script;
    int status;
};

using StandardStreamsClosed = ClientCases<ClosedStreams>;

TEST_P(StandardStreamsClosed, NothingButTheWordReachesTheServer) {
    const ClosedStreams& c = GetParam();
    Exchange result = exchange({.args = {"info"},
                                .stdoutTo = c.stdoutClosed ? Stdout::Closed : Stdout::Captured,
                                .stdinClosed = c.stdinClosed,
                                .stderrClosed = c.stderrClosed},
                               c.script);
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.received, "info");
    EXPECT_EQ(exitStatus(result.outcome), c.status);
    if (!c.stdoutClosed) {
        EXPECT_EQ(result.outcome.out, c.script.answer.empty() ? "" : c.script.answer[0]);
    }
}

const Script answers{.answer = {"hola\n"}};
const Script closesSilently{.end = End::Close};

INSTANTIATE_TEST_SUITE_P(
    Client, StandardStreamsClosed,
    ::testing::Values(ClosedStreams{"Stdin", true, false, false, answers, 0},
                      ClosedStreams{"Stdout", false, true, false, answers, 1},
                      ClosedStreams{"StdoutAndStdin", true, true, false, answers, 1},
                      ClosedStreams{"StderrWithAnswer", false, false, true, answers, 0},
                      ClosedStreams{"StderrWithLogLine", false, false, true, closesSilently, 1},
                      ClosedStreams{"AllWithAnswer", true, true, true, answers, 1},
                      ClosedStreams{"AllWithLogLine", true, true, true, closesSilently, 1}),
    caseName<ClosedStreams>);

// Log lines carry the local date and time of the system's time zone.
struct Zone {
    std::string name;
    std::string tz;
    long utcOffset;  // seconds east of UTC, fixed all year
};

using TimeZone = ClientCases<Zone>;

TEST_P(TimeZone, StampsLogLinesInLocalTime) {
    const Zone& zone = GetParam();
    if (zone.tz.find('/') != std::string::npos && access(("/usr/share/zoneinfo/" + zone.tz).c_str(), R_OK) != 0)
        GTEST_SKIP() << "no time-zone data for " << zone.tz;
    Outcome outcome = run({.args = {"info"}, .env = {"TZ=" + zone.tz}});
    EXPECT_EQ(unstamped(outcome, zone.utcOffset), std::vector<std::string>{refusedLine});
}

INSTANTIATE_TEST_SUITE_P(Client, TimeZone,
                         ::testing::Values(Zone{"Utc", "UTC0", 0},
                                           Zone{"ThreeHoursWest", "<-03>3", -3 * 3600},
                                           Zone{"FiveFortyFiveEast", "<+0545>-5:45", 5 * 3600 + 45 * 60},
                                           Zone{"NamedZone", "Asia/Kolkata", 5 * 3600 + 30 * 60}),
                         caseName<Zone>);

// Looks at the client's own socket while it waits for the answer.
TEST_F(Client, TurnsOffNagleAndProbesAnIdleConnection) {
    // Move this namespace's defaults away from the client's values, so that
    // only options the client sets can show them. A container may mount
    // /proc/sys read-only: then they cannot be moved, and nothing shows.
    struct statvfs sysctls {};
    if (statvfs("/proc/sys/net/ipv4", &sysctls) == 0 && (sysctls.f_flag & ST_RDONLY) != 0)
        GTEST_SKIP() << "/proc/sys is read-only here, so the keep-alive defaults cannot be moved away";
    for (const char* name : {"time", "intvl", "probes"})
        ASSERT_TRUE(writeFile(("/proc/sys/net/ipv4/tcp_keepalive_" + std::string(name)).c_str(), "3"));
    Fd listener = listenOnServerEndpoint();
    Child child = start({.args = {"info"}});
    std::string clientAddress;
    Fd conn = acceptClient(listener, clientAddress);
    ASSERT_GE(conn.fd, 0);
    std::string word;
    receive(conn.fd, word, 4, 5s);  // the options are set before the word goes out

    Fd pidfd(int(syscall(SYS_pidfd_open, child.pid, 0)));
    Fd clientSocket;
    for (int fd = 3; fd < 64 && pidfd.fd >= 0 && clientSocket.fd < 0; ++fd) {
        Fd candidate(int(syscall(SYS_pidfd_getfd, pidfd.fd, fd, 0)));
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (candidate.fd >= 0 && getpeername(candidate.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            addressText(peer) == serverAddress)
            clientSocket = std::move(candidate);
    }
    std::string why = clientSocket.fd < 0 ? errnoText("cannot reach the client's socket") : "";
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(clientSocket.fd, level, name, &value, &length);
        return value;
    };
    std::array<int, 5> options{};
    if (clientSocket.fd >= 0)
        options = {option(IPPROTO_TCP, TCP_NODELAY), option(SOL_SOCKET, SO_KEEPALIVE),
                   option(IPPROTO_TCP, TCP_KEEPIDLE), option(IPPROTO_TCP, TCP_KEEPINTVL),
                   option(IPPROTO_TCP, TCP_KEEPCNT)};
    sendPiece(conn, "ok\n");
    conn = Fd();
    Outcome outcome = finish(child);
    EXPECT_EQ(word, "info");
    EXPECT_EQ(outcome.out, "ok\n");
    EXPECT_EQ(exitStatus(outcome), 0);
    if (clientSocket.fd < 0) GTEST_SKIP() << why;
    EXPECT_EQ(options, (std::array<int, 5>{1, 1, 15, 15, 9})) << "TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPIDLE, "
                                                                "TCP_KEEPINTVL, TCP_KEEPCNT";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork(serverHost));
    return RUN_ALL_TESTS();
}
