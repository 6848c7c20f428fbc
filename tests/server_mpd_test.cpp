// Tests of telvo-server against a real mpd. Each test gets an mpd of its own,
// on a private configuration in a fresh temporary directory with silent songs
// made for it, and a server of its own in front of that mpd. The real telvo
// client (or a raw socket, for bytes telvo never sends) asks; mpd's state,
// read straight through libmpdclient, shows whether the server did what its
// answer says.
//
// Everything runs inside a network namespace this process makes for itself,
// holding only loopback and the addresses the tests put on it.

#include "answer_checks.hpp"
#include "descriptors_and_children.hpp"
#include "fd.hpp"
#include "private_network.hpp"
#include "private_mpd.hpp"
#include "server_harness.hpp"

#include <gtest/gtest.h>
#include <mpd/client.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* telvoBinary = TELVO_BINARY;
constexpr const char* serverBinary = TELVO_SERVER_BINARY;
constexpr const char* serverHost = TELVO_SERVER_HOST;
constexpr const char* socketActivateProgram = SOCKET_ACTIVATE_PROGRAM;
constexpr std::uint16_t serverPort = 2810;
// The namespace is this process's own, so nothing else holds mpd's usual port.
constexpr std::uint16_t mpdTcpPort = 6600;

const std::string serverAddress = std::string(serverHost) + ":2810";
const std::string mpdTcpPlace = "127.0.0.1:" + std::to_string(mpdTcpPort);

// Where Debian's mpd puts its socket and libmpdclient looks first, on the
// /run this process mounts for itself (see PrivateRun), named as this
// libmpdclient names it: /var/run/mpd/socket up to Debian 12, /run/mpd/socket
// from Debian 13.
std::string libmpdclientSocket() {
    std::unique_ptr<mpd_settings, decltype(&mpd_settings_free)> settings(
        mpd_settings_new(nullptr, 0, 0, nullptr, nullptr), &mpd_settings_free);
    const char* host = settings ? mpd_settings_get_host(settings.get()) : nullptr;
    return host && host[0] == '/' ? host : "libmpdclient names no socket (is MPD_HOST set?)";
}
const std::string usualMpdSocket = libmpdclientSocket();
std::string privateRunUnavailable = "the private /run was not set up";
const std::string unknownAnswer = "Comando desconocido. Comandos: play, pause, info\n";

// ---- Songs -------------------------------------------------------------------

struct Song {
    std::string file;
    std::string artist;  // "" for none
    std::string title;   // "" for none
    int seconds = 600;
};

// A title made of two- and three-byte characters, far longer than an answer
// may be; `lead` ASCII letters in front move where a cut by bytes would land.
std::string longTitle(std::size_t lead) {
    std::string title(lead, 'a');
    for (int i = 0; i < 300; ++i) title += "ñ€";
    return title;
}

constexpr int firstLongTitle = 4;  // queue position of longTitle(0); longTitle(k) follows at +k

const std::vector<Song> songs = {
    {"01-etiquetada.flac", "Artista", "Titulo"},
    {"02-solo-titulo.flac", "", "Solo título ñandú"},
    {"03-sin-etiquetas.flac", "", ""},
    {"04-una-hora.flac", "Artista", "Larga", 4200},
    {"05-titulo-largo-0.flac", "", longTitle(0)},
    {"06-titulo-largo-1.flac", "", longTitle(1)},
    {"07-titulo-largo-2.flac", "", longTitle(2)},
    {"08-titulo-largo-3.flac", "", longTitle(3)},
    {"09-titulo-largo-4.flac", "", longTitle(4)},
    // A file name that would clear the screen and set the window's title,
    // with DEL and a C1 control (CSI) besides: shown by its URI.
    {"10-\x1b]0;titulo\x07\x1b[2J-\x7f-\xc2\x9b.flac", "", ""},
    // Longer than the 4 KiB a line from mpd may have in libmpdclient's own reader.
    {"11-titulo-de-6-kib.flac", "", std::string(6000, 'x')},
};
constexpr int controlsInName = 9, sixKibTitle = 10;

const std::string wholeQueue = std::to_string(songs.size()) + " canciones";
std::string queuePosition(int pos) { return std::to_string(pos + 1) + " de " + std::to_string(songs.size()); }

// ---- Answers -----------------------------------------------------------------

// The answer to info; time "" leaves its line out, as while stopped.
struct Info {
    std::string state = "detenido";
    std::string song = "ninguna";
    std::string time = "";
    std::string volume = "100%";
    std::string queue = wholeQueue;
    std::string repeat = "no";
    std::string random = "no";
    std::string single = "no";
    std::string consume = "no";

    std::string text() const {
        return "Estado: " + state + "\nCancion: " + song + "\n" + (time.empty() ? "" : "Tiempo: " + time + "\n") +
               "Volumen: " + volume + "\nCola: " + queue + "\nRepetir: " + repeat + "\nAleatorio: " + random +
               "\nSolo una: " + single + "\nConsumir: " + consume + "\n";
    }
};

// playingInfo() The answer to info while a 10-minute song plays (or is paused), elapsed time masked.
Info playingInfo(std::string song, int pos, std::string state = "reproduciendo") {
    return {.state = std::move(state), .song = std::move(song), .time = "* / 10:00", .queue = queuePosition(pos)};
}

// The answer to play and pause.
std::string stateAndSong(std::string_view state, std::string_view song) {
    return "Estado: " + std::string(state) + "\nCancion: " + std::string(song) + "\n";
}

struct Masked {
    std::string text;  // the answer with the elapsed time replaced by "*"
    int elapsed = -1;  // that time in seconds; -1 when there was none in the right form
};

// maskElapsed() Takes the elapsed time out of a Tiempo line, which must read
// m:ss below one hour and h:mm:ss from one hour on; any other form is left
// in place, so that the comparison shows it.
Masked maskElapsed(const std::string& answer) {
    static const std::regex elapsed(
        "(^|\n)Tiempo: (([1-9][0-9]*):([0-5][0-9]):([0-5][0-9])|([0-9]|[1-5][0-9]):([0-5][0-9]))( / |\n)");
    std::smatch found;
    if (!std::regex_search(answer, found, elapsed)) return {answer};
    int seconds = found[3].matched ? std::stoi(found[3]) * 3600 + std::stoi(found[4]) * 60 + std::stoi(found[5])
                                   : std::stoi(found[6]) * 60 + std::stoi(found[7]);
    std::string text = answer;
    text.replace(std::size_t(found.position(2)), std::size_t(found.length(2)), "*");
    return {text, seconds};
}

std::string elapsedMasked(const std::string& answer) { return maskElapsed(answer).text; }

// Whether `shown` seconds are mpd's elapsed time at a moment between two of
// its statuses, rounded as mpd and mpc round it (half up). mpd's own time
// moves a chunk of sound at a time, a quarter of a second for these songs
// (measured: 0.2515 s steps), so an answer may be a chunk from either: one
// off at a half second.
constexpr unsigned mpdStepMs = 260;
bool agreesWithMpd(int shown, unsigned beforeMs, unsigned afterMs) {
    auto rounded = [](long ms) { return int((std::max(ms, 0L) + 500) / 1000); };
    return shown >= rounded(long(beforeMs) - mpdStepMs) && shown <= rounded(long(afterMs) + mpdStepMs);
}

// telvo() Runs the real client with one word.
Outcome telvo(const std::string& word) { return runToEnd({telvoBinary, word}); }

// expectAnswered() A telvo run that succeeded: exactly this answer on standard
// output, nothing on standard error, status 0. Failures name the caller's line.
void expectAnswered(const Outcome& outcome, std::string_view answer,
                    std::source_location where = std::source_location::current()) {
    testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "telvo's run");
    EXPECT_EQ(outcome.out, answer);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(exitedWith(outcome.status, 0)) << describeStatus(outcome.status);
}

// ---- Raw connections -------------------------------------------------------------

// connectToServer() Connects to the server, from `source` when given.
Fd connectToServer(const char* source = nullptr) { return connectTo(serverHost, serverPort, source); }

// ask() Sends the bytes as one piece and returns the whole answer.
Received ask(std::string_view bytes, const char* source = nullptr) {
    Fd conn = connectToServer(source);
    EXPECT_TRUE(sendAll(conn, bytes)) << errnoText("send");
    return receiveUntilClosed(conn);
}

// ---- mpd, straight through libmpdclient ------------------------------------------------

struct MpdState {
    mpd_state state = MPD_STATE_UNKNOWN;
    int songPos = -1;
    unsigned elapsedMs = 0;
    int volume = -1;
};

const char* stateName(mpd_state state) {
    switch (state) {
        case MPD_STATE_PLAY: return "play";
        case MPD_STATE_PAUSE: return "pause";
        case MPD_STATE_STOP: return "stop";
        default: return "unknown";
    }
}

// What the tests change in the mpd configuration.
struct MpdSetup {
    bool tcp = false;      // also listen on 127.0.0.1:tcpPort
    std::uint16_t tcpPort = mpdTcpPort;
    bool socket = true;    // listen on a socket: the test's own, or
    bool usualSocket = false;  // where Debian's mpd has it (in this process's own /run)
    std::string password;  // full permissions with it, none without (or defaultPermissions)
    std::string defaultPermissions;  // "": mpd's default
    std::string mixer = "software";
    // What the output plays into: by default nothing, at the pace of real
    // time. "{dir}" stands for the test's folder.
    std::string output = "  type \"null\"\n";
    bool verbose = false;  // mpd logs every command it runs
};

// ---- The fixture ---------------------------------------------------------------

class ServerMpd : public PrivateMpdFixture {
  protected:
    MpdSetup mpdSetup;  // set by a fixture's constructor

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpMpd());
        if (!IsSkipped()) {
            ASSERT_NO_FATAL_FAILURE(startServer({"--mpd", mpdSocket}));
        }
    }

    // setUpMpd() Everything but the server: songs, mpd, its database and queue.
    void setUpMpd() {
        ASSERT_NO_FATAL_FAILURE(prepareMpdFolder("telvo-mpd"));
        if (IsSkipped()) return;
        if (mpdSetup.usualSocket) {
            if (!privateRunUnavailable.empty()) {
                if (std::getenv("CI") != nullptr) FAIL() << "no private /run under CI: " << privateRunUnavailable;
                GTEST_SKIP() << "no private /run for mpd's usual socket: " << privateRunUnavailable;
            }
            mpdSocket = usualMpdSocket;
        }
        if (!mpdSetup.socket) mpdSocket.clear();
        ASSERT_LT(mpdSocket.size(), sizeof(sockaddr_un::sun_path)) << mpdSocket;
        ASSERT_NO_FATAL_FAILURE(makeSongs());
        writeMpdConfig();
        ASSERT_NO_FATAL_FAILURE(startMpd());
        ASSERT_NO_FATAL_FAILURE(updateDatabase());
        ASSERT_NO_FATAL_FAILURE(resetMpd());
    }

    void TearDown() override {
        if (serverPid > 0) stopServer();
        stopMpdAndRemoveFolder();
    }

    // -- songs and mpd --

    void makeSongs() {
        std::filesystem::create_directory(dir / "playlists");
        constexpr int sampleRate = 8000;
        constexpr int hourSampleRate = 1000;  // keeps the hour-long song as quick to make as the others
        std::vector<SilentSong> silent;
        for (const Song& song : songs)
            silent.push_back({song.file, song.artist, song.title, song.seconds,
                              song.seconds > 3600 ? hourSampleRate : sampleRate, 1});
        ASSERT_NO_FATAL_FAILURE(makeMpdSongs(silent));
    }

    void writeMpdConfig() {
        std::ofstream config(dir / "mpd.conf");
        config << mpdConfigStart() << "playlist_directory \"" << (dir / "playlists").string() << "\"\n";
        if (mpdSetup.verbose) config << "log_level \"verbose\"\n";
        if (mpdSetup.tcp) config << "bind_to_address \"127.0.0.1\"\nport \"" << mpdSetup.tcpPort << "\"\n";
        if (!mpdSetup.password.empty()) config << "password \"" << mpdSetup.password << "@read,add,control,admin\"\n";
        if (!mpdSetup.defaultPermissions.empty())
            config << "default_permissions \"" << mpdSetup.defaultPermissions << "\"\n";
        std::string output = mpdSetup.output;
        for (std::size_t at; (at = output.find("{dir}")) != std::string::npos;) output.replace(at, 5, dir.string());
        config << "audio_output {\n" << output << "  name \"silencio\"\n  mixer_type \"" << mpdSetup.mixer
               << "\"\n}\n";
    }

    // mpdFrozen() Whether every thread of mpd is stopped by a signal, as /proc tells.
    bool mpdFrozen() const {
        std::error_code error;
        bool any = false;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(mpdPid) + "/task", error)) {
            std::string stat = fileContents(task.path() / "stat");
            std::size_t name = stat.rfind(')');
            if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'T') return false;
            any = true;
        }
        return any;
    }

    // mpdThreads() Each thread of mpd as /proc tells it, its name and state.
    std::string mpdThreads() const {
        std::string threads;
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(mpdPid) + "/task", error)) {
            std::string stat = fileContents(task.path() / "stat");
            std::size_t name = stat.find(" ("), end = stat.rfind(')');
            if (name != std::string::npos && end != std::string::npos && end + 2 < stat.size())
                threads += " " + stat.substr(name + 1, end - name) + " " + stat[end + 2];
        }
        return threads;
    }

    // freezeMpd() Stops mpd by a signal, and waits until all its threads have
    // stopped; the kernel then forgets any earlier report that mpd went on.
    void freezeMpd() {
        ASSERT_EQ(kill(mpdPid, SIGSTOP), 0) << errnoText("kill");
        for (auto deadline = Clock::now() + 2s; !mpdFrozen(); std::this_thread::sleep_for(1ms))
            ASSERT_LT(Clock::now(), deadline) << "mpd did not stop within 2 s of SIGSTOP";
    }

    // mpdWentOn() Whether mpd, frozen, was let go on since (by SIGCONT), as
    // the kernel reports it to mpd's parent; the report is taken.
    bool mpdWentOn() const {
        siginfo_t info{};
        return waitid(P_PID, id_t(mpdPid), &info, WCONTINUED | WNOHANG) == 0 && info.si_pid == mpdPid &&
               info.si_code == CLD_CONTINUED;
    }

    void stopMpd() {
        int status = stop(mpdPid, SIGTERM, "mpd");
        mpdPid = -1;
        EXPECT_TRUE(exitedWith(status, 0)) << "mpd: " << describeStatus(status);
    }

    // openMpd() A connection of the test's own to mpd, over TCP where mpd
    // has no socket, with the password if there is one; or nothing and why.
    // On a loaded machine mpd may take seconds to answer: the test's own
    // connection waits 10 s for it, far longer than the server's.
    MpdConnection openMpd(std::string& why) override {
        MpdConnection conn(mpdSocket.empty() ? mpd_connection_new("127.0.0.1", mpdSetup.tcpPort, 10000)
                                             : mpd_connection_new(mpdSocket.c_str(), 0, 10000),
                           mpd_connection_free);
        if (conn == nullptr) {
            why = "out of memory";
        } else if (mpd_connection_get_error(conn.get()) != MPD_ERROR_SUCCESS ||
                   (!mpdSetup.password.empty() && !mpd_run_password(conn.get(), mpdSetup.password.c_str()))) {
            why = mpd_connection_get_error_message(conn.get());
            conn.reset();
        }
        return conn;
    }

    // withMpd() Runs commands on mpd directly; they return false on mpd's error.
    void withMpd(const std::function<bool(mpd_connection*)>& commands) {
        std::string why;
        MpdConnection conn = openMpd(why);
        ASSERT_NE(conn, nullptr) << "cannot reach mpd: " << why;
        ASSERT_TRUE(commands(conn.get())) << "mpd: " << mpd_connection_get_error_message(conn.get());
    }

    MpdState mpdState() {
        MpdState state;
        withMpd([&](mpd_connection* conn) {
            mpd_status* status = mpd_run_status(conn);
            if (status == nullptr) return false;
            state = {mpd_status_get_state(status), mpd_status_get_song_pos(status), mpd_status_get_elapsed_ms(status),
                     mpd_status_get_volume(status)};
            mpd_status_free(status);
            return true;
        });
        return state;
    }

    // expectInfoAtMpdsTime() info while the first song plays, asked between
    // two of mpd's own statuses: the playing song's answer, its time mpd's
    // between them. The seconds shown go to `shown`.
    void expectInfoAtMpdsTime(int& shown) {
        unsigned before = mpdState().elapsedMs;
        Masked info = maskElapsed(ask("info").bytes);
        unsigned after = mpdState().elapsedMs;
        ASSERT_EQ(info.text, playingInfo("Artista - Titulo", 0).text());
        EXPECT_TRUE(agreesWithMpd(info.elapsed, before, after))
            << "shown " << info.elapsed << " s while mpd was at " << before << " ms, then " << after << " ms";
        shown = info.elapsed;
    }

    void updateDatabase() {
        withMpd([](mpd_connection* conn) { return mpd_run_update(conn, nullptr) != 0; });
        auto deadline = Clock::now() + 10s;
        for (;;) {
            unsigned updating = 1, found = 0;
            withMpd([&](mpd_connection* conn) {
                mpd_status* status = mpd_run_status(conn);
                mpd_stats* stats = status ? mpd_run_stats(conn) : nullptr;
                if (stats != nullptr) {
                    updating = mpd_status_get_update_id(status);
                    found = mpd_stats_get_number_of_songs(stats);
                    mpd_stats_free(stats);
                }
                if (status != nullptr) mpd_status_free(status);
                return stats != nullptr;
            });
            ASSERT_FALSE(HasFatalFailure());
            if (updating == 0 && found == songs.size()) return;
            ASSERT_LT(Clock::now(), deadline)
                << "mpd's database update did not finish within 10 s: " << found << " of " << songs.size() << " songs";
            std::this_thread::sleep_for(10ms);
        }
    }

    // resetMpd() Stopped, every song queued in order, none current, options off.
    void resetMpd() {
        withMpd([](mpd_connection* conn) {
            bool done = mpd_run_stop(conn) && mpd_run_clear(conn) && mpd_run_repeat(conn, false) &&
                        mpd_run_random(conn, false) && mpd_run_single(conn, false) && mpd_run_consume(conn, false) &&
                        mpd_run_clearerror(conn);
            for (const Song& song : songs) done = done && mpd_run_add(conn, song.file.c_str());
            return done;
        });
        if (mpdSetup.mixer != "none") withMpd([](mpd_connection* conn) { return mpd_run_set_volume(conn, 100); });
    }

    // -- the server --

    // startServer() Starts the server with the options besides --listen and
    // waits until it listens.
    void startServer(const std::vector<std::string>& options, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv{serverBinary, "--listen", serverAddress};
        argv.insert(argv.end(), options.begin(), options.end());
        launchServer(argv, environment, serverHost, serverPort);
    }

    void restartServer(const std::vector<std::string>& options, const std::vector<std::string>& environment = {}) {
        if (serverPid > 0) stopServer();
        startServer(options, environment);
    }

    // mpdAnswers() Whether an answer to info comes from mpd's state, not a failure.
    static bool mpdAnswers(const std::string& answer) { return answer.starts_with("Estado: "); }

    // waitForInfo() Changes made straight to mpd reach the server through
    // mpd's idle news, a moment after mpd has made them: asks info until its
    // answer passes the check, and fails the test if none does within the
    // bound. Returns the last answer.
    std::string waitForInfo(const std::function<bool(const std::string&)>& settled,
                            std::chrono::milliseconds bound = 1000ms) {
        auto deadline = Clock::now() + bound;
        std::string answer;
        do {
            answer = ask("info").bytes;
            if (settled(answer)) return answer;
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        ADD_FAILURE() << "info did not show the change within " << bound.count() << " ms; last answer:\n" << answer;
        return answer;
    }

    void waitForInfo(const Info& expected, std::chrono::milliseconds bound = 1000ms) {
        waitForInfo([&](const std::string& answer) { return maskElapsed(answer).text == expected.text(); }, bound);
    }

    // serverLines() The running server's whole log lines, each checked for
    // its stamp and without it.
    std::vector<std::string> serverLines() {
        std::vector<std::string> texts;
        for (LogLine& line : logLines(serverLog())) texts.push_back(std::move(line.text));
        return texts;
    }

    void waitForLogLine(const std::string& pattern) { waitForLog({pattern}); }
};

// How the server's log shows the client that telvo ran as.
const std::string telvoClient = literal(serverHost) + ":[0-9]+";

// ---- Tests ------------------------------------------------------------------------

TEST_F(ServerMpd, WordsDriveMpdAndAnswersTellItsState) {
    const std::string song = "Artista - Titulo";
    Outcome info = telvo("info");
    expectAnswered(info, Info{}.text());
    EXPECT_STREQ(stateName(mpdState().state), "stop");

    Outcome play = telvo("play");
    expectAnswered(play, stateAndSong("reproduciendo", song));
    MpdState playing = mpdState();
    EXPECT_STREQ(stateName(playing.state), "play");
    EXPECT_EQ(playing.songPos, 0) << "play from stopped starts the first song";

    Masked started = maskElapsed(telvo("info").out);
    EXPECT_EQ(started.text, playingInfo(song, 0).text());

    // Far enough in that a restart from the beginning would show.
    withMpd([](mpd_connection* conn) { return mpd_run_seek_pos(conn, 0, 90); });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "pause while playing" : "pause again: pause is no toggle");
        Outcome pause = telvo("pause");
        expectAnswered(pause, stateAndSong("en pausa", song));
        MpdState paused = mpdState();
        EXPECT_STREQ(stateName(paused.state), "pause");
        EXPECT_GE(paused.elapsedMs, 90'000u);

        Masked pausedInfo = maskElapsed(telvo("info").out);
        EXPECT_EQ(pausedInfo.text, playingInfo(song, 0, "en pausa").text());
        // Paused, the clock stands still: the answer and mpd agree to the second.
        EXPECT_GE(pausedInfo.elapsed, 90);
        EXPECT_LE(std::abs(pausedInfo.elapsed * 1000 - int(paused.elapsedMs)), 1000)
            << "mpd at " << paused.elapsedMs << " ms";
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "play while paused resumes" : "play while playing goes on");
        Outcome resume = telvo("play");
        EXPECT_EQ(resume.out, stateAndSong("reproduciendo", song));
        EXPECT_EQ(resume.err, "");
        MpdState resumed = mpdState();
        EXPECT_STREQ(stateName(resumed.state), "play");
        EXPECT_EQ(resumed.songPos, 0);
        EXPECT_GE(resumed.elapsedMs, 90'000u) << "the song started over";

        Masked resumedInfo = maskElapsed(telvo("info").out);
        EXPECT_EQ(resumedInfo.text, playingInfo(song, 0).text());
        EXPECT_GE(resumedInfo.elapsed, 90);
    }
}

TEST_F(ServerMpd, PlayFromStoppedStartsTheCurrentSong) {
    const std::string song = songs[2].file;  // untagged: shown by its URI
    withMpd([](mpd_connection* conn) { return mpd_run_play_pos(conn, 2) && mpd_run_stop(conn); });
    waitForInfo(Info{.song = song, .queue = queuePosition(2)});
    EXPECT_EQ(telvo("info").out, (Info{.song = song, .queue = queuePosition(2)}.text()));

    // Pause means nothing to a stopped player.
    EXPECT_EQ(telvo("pause").out, stateAndSong("detenido", song));
    EXPECT_STREQ(stateName(mpdState().state), "stop");

    EXPECT_EQ(telvo("play").out, stateAndSong("reproduciendo", song));
    MpdState playing = mpdState();
    EXPECT_STREQ(stateName(playing.state), "play");
    EXPECT_EQ(playing.songPos, 2);
    EXPECT_EQ(maskElapsed(telvo("info").out).text, playingInfo(song, 2).text());
}

// Each case sets mpd up directly, from the state resetMpd() leaves.
struct InfoCase {
    std::string name;
    std::function<bool(mpd_connection*)> setUp;
    Info expected;     // time with the elapsed part as "*"
    int elapsed = -1;  // the elapsed seconds shown, when the case fixes them
};

TEST_F(ServerMpd, InfoShowsSongTimeVolumeQueueAndOptions) {
    auto playing = [](int pos) {
        return [pos](mpd_connection* conn) { return mpd_run_play_pos(conn, unsigned(pos)); };
    };
    const std::vector<InfoCase> cases = {
        {"tagged song",
         playing(0),
         {.state = "reproduciendo", .song = "Artista - Titulo", .time = "* / 10:00", .queue = queuePosition(0)}},
        {"title without artist, short UTF-8 kept whole",
         playing(1),
         {.state = "reproduciendo", .song = "Solo título ñandú", .time = "* / 10:00", .queue = queuePosition(1)}},
        {"untagged song by its URI",
         playing(2),
         {.state = "reproduciendo", .song = "03-sin-etiquetas.flac", .time = "* / 10:00", .queue = queuePosition(2)}},
        {"hours once past one hour",
         [](mpd_connection* conn) {
             return mpd_run_play_pos(conn, 3) && mpd_run_seek_pos(conn, 3, 3661) && mpd_run_pause(conn, true);
         },
         {.state = "en pausa", .song = "Artista - Larga", .time = "* / 1:10:00", .queue = queuePosition(3)},
         3661},
        {"volume set",
         [](mpd_connection* conn) { return mpd_run_play_pos(conn, 0) && mpd_run_set_volume(conn, 37); },
         {.state = "reproduciendo",
          .song = "Artista - Titulo",
          .time = "* / 10:00",
          .volume = "37%",
          .queue = queuePosition(0)}},
        {"repeat on", [](mpd_connection* conn) { return mpd_run_repeat(conn, true); }, {.repeat = "si"}},
        {"random on", [](mpd_connection* conn) { return mpd_run_random(conn, true); }, {.random = "si"}},
        {"single on", [](mpd_connection* conn) { return mpd_run_single(conn, true); }, {.single = "si"}},
        {"single once",
         [](mpd_connection* conn) { return mpd_run_single_state(conn, MPD_SINGLE_ONESHOT); },
         {.single = "una vez"}},
        {"consume on", [](mpd_connection* conn) { return mpd_run_consume(conn, true); }, {.consume = "si"}},
        {"one song queued",
         [](mpd_connection* conn) { return mpd_run_clear(conn) && mpd_run_add(conn, songs[0].file.c_str()); },
         {.queue = "1 cancion"}},
        {"empty queue", [](mpd_connection* conn) { return mpd_run_clear(conn); }, {.queue = "vacia"}},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(resetMpd());
        ASSERT_NO_FATAL_FAILURE(withMpd(c.setUp));
        waitForInfo(c.expected);
        Outcome info = telvo("info");
        Masked masked = maskElapsed(info.out);
        EXPECT_EQ(masked.text, c.expected.text());
        EXPECT_EQ(info.err, "");
        EXPECT_TRUE(exitedWith(info.status, 0)) << describeStatus(info.status);
        // Paused, the time stands: it is mpd's own, as its status rounds it.
        if (c.elapsed >= 0) {
            unsigned mpds = 0;
            withMpd([&](mpd_connection* conn) {
                mpd_status* status = mpd_run_status(conn);
                if (status == nullptr) return false;
                mpds = mpd_status_get_elapsed_time(status);
                mpd_status_free(status);
                return true;
            });
            EXPECT_EQ(masked.elapsed, int(mpds)) << "mpd's own status says " << mpds << " s";
        }
    }
}

TEST_F(ServerMpd, LongTitleIsCutAtACharacterBoundaryToFitTheAnswer) {
    // Titles with 0 to 4 letters in front put every byte of the two- and
    // three-byte characters at whatever place the server cuts.
    for (int lead = 0; lead < 5; ++lead) {
        SCOPED_TRACE("title with " + std::to_string(lead) + " letters in front");
        int pos = firstLongTitle + lead;
        const std::string& title = songs[std::size_t(pos)].title;
        ASSERT_EQ(title, longTitle(std::size_t(lead)));
        withMpd(
            [pos](mpd_connection* conn) { return mpd_run_play_pos(conn, unsigned(pos)) && mpd_run_pause(conn, true); });
        waitForInfo([&](const std::string& answer) {
            return answer.starts_with("Estado: en pausa\nCancion: " + title.substr(0, std::size_t(lead) + 2)) &&
                   answer.find("\nCola: " + queuePosition(pos) + "\n") != std::string::npos;
        });

        // The raw answer shows every byte the server sent, telvo's what it prints.
        Received raw = ask("info");
        EXPECT_EQ(raw.ending, Ending::closed);
        const std::string tail =
            "Tiempo: * / 10:00\nVolumen: 100%\nCola: " + queuePosition(pos) + "\nRepetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n";
        checkCutTitle(raw.bytes, "Estado: en pausa\nCancion: ", title, tail, elapsedMasked);
        Outcome info = telvo("info");
        checkCutTitle(info.out, "Estado: en pausa\nCancion: ", title, tail, elapsedMasked);
        EXPECT_EQ(info.err, "");

        Outcome play = telvo("play");
        checkCutTitle(play.out, "Estado: reproduciendo\nCancion: ", title, "");
        EXPECT_EQ(play.err, "");
        EXPECT_EQ(mpdState().songPos, pos);
    }
}

// Bytes telvo never sends, from a raw connection.
struct RawCase {
    std::string name;
    std::vector<std::string> pieces;  // sent one by one, a little apart
    bool halfClose = false;           // shut down the sending side after the pieces
    std::string answer;               // the whole answer
};

TEST_F(ServerMpd, RawBytesAreAnsweredByWhatTheyMakeUp) {
    const std::string info = Info{}.text();
    const std::vector<RawCase> cases = {
        {"unknown word", {"stop"}, false, unknownAnswer},
        {"word in capitals", {"INFO"}, false, unknownAnswer},
        {"word and more", {"info x"}, false, unknownAnswer},
        {"bytes that are no text", {std::string("\x01\x99\x00", 3)}, false, unknownAnswer},
        {"line feed after the word, as from nc", {"info\n"}, false, info},
        {"line feed and half-close, as from nc -N", {"info\n"}, true, info},
        {"carriage return and line feed", {"pause\r\n"}, false, stateAndSong("detenido", "ninguna")},
        {"word trickled byte by byte", {"i", "n", "f", "o"}, false, info},
        {"half a word, then half-close", {"pla"}, true, unknownAnswer},
        {"half a word, then silence until the deadline", {"pla"}, false, unknownAnswer},
        {"nothing, then half-close", {}, true, ""},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fd conn = connectToServer();
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(sendAll(conn, c.pieces[i])) << errnoText("send");
        }
        if (c.halfClose) shutdown(conn.fd, SHUT_WR);
        Received answer = receiveUntilClosed(conn);
        EXPECT_EQ(answer.bytes, c.answer);
        EXPECT_EQ(answer.ending, Ending::closed) << "the server did not close the connection within 5 s";
        EXPECT_STREQ(stateName(mpdState().state), "stop");
    }

    // A word that came in as raw bytes does act on mpd.
    Received play = ask("play\r\n");
    EXPECT_EQ(play.bytes, stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_STREQ(stateName(mpdState().state), "play");
}

TEST_F(ServerMpd, SilentClientHoldsUpNobodyAndIsClosedWithoutAnswer) {
    std::vector<Fd> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(connectToServer());

    Outcome info = telvo("info");
    EXPECT_EQ(info.out, Info{}.text());
    EXPECT_EQ(info.err, "");
    Outcome play = telvo("play");
    EXPECT_EQ(play.out, stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_STREQ(stateName(mpdState().state), "play");
    for (const Fd& conn : silent)
        EXPECT_FALSE(readable(conn.fd, 0ms)) << "a silent client was answered or closed before the deadline";

    auto deadline = Clock::now() + 5s;
    std::set<std::string> silentLines;
    for (const Fd& conn : silent) {
        Received nothing = receiveUntilClosed(conn, millisecondsUntil(deadline));
        EXPECT_EQ(nothing.bytes, "");
        EXPECT_EQ(nothing.ending, Ending::closed) << "a silent client was still connected 5 s on";
        silentLines.insert(localAddress(conn) + " - sin comando");
    }
    // Each has its line, or is counted with those left out of a busy second.
    const std::regex counted("sin registrar: ([0-9]+) mas conexiones sin comando");
    std::size_t accounted = 0;
    for (auto end = Clock::now() + 3s; accounted < silent.size() && Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        accounted = 0;
        for (const LogLine& line : logLines(serverLog())) {
            std::smatch found;
            if (silentLines.contains(line.text)) ++accounted;
            else if (std::regex_match(line.text, found, counted)) accounted += std::stoul(found[1]);
        }
    }
    EXPECT_EQ(accounted, silent.size()) << lastLines(serverLog());
}

TEST_F(ServerMpd, BurstOfClientsIsAnsweredInFull) {
    constexpr std::size_t clients = 300;
    // A line for each client's info is part of the test.
    ASSERT_NO_FATAL_FAILURE(restartServer({"--mpd", mpdSocket, "--log-requests"}));
    withMpd([](mpd_connection* conn) { return mpd_run_play_pos(conn, 0); });
    // Played behind the server's back: the burst is sent once its mirror has heard.
    waitForInfo([](const std::string& answer) { return answer.starts_with("Estado: reproduciendo\n"); });
    struct Client {
        Fd conn;
        bool sent = false;
        bool closed = false;
        std::string answer;
    };
    std::vector<Client> burst(clients);
    sockaddr_in server = endpoint(serverHost, serverPort);
    for (Client& client : burst) {
        client.conn = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (connect(client.conn.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
            ADD_FAILURE() << errnoText("connect");
    }
    auto deadline = Clock::now() + 20s;
    std::size_t unanswered = clients;
    auto finish = [&](Client& client) {
        client.closed = true;
        --unanswered;
    };
    while (unanswered > 0 && Clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<Client*> owners;
        for (Client& client : burst) {
            if (client.closed) continue;
            waiting.push_back({client.conn.fd, short(client.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&client);
        }
        if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Client& client = *owners[i];
            if (waiting[i].revents == 0) continue;
            if (!client.sent) {
                client.sent = true;
                if (send(client.conn.fd, "info", 4, MSG_NOSIGNAL) != 4) finish(client);
                continue;
            }
            std::array<char, 2048> chunk;
            ssize_t n = recv(client.conn.fd, chunk.data(), chunk.size(), 0);
            if (n > 0) client.answer.append(chunk.data(), std::size_t(n));
            if (n < 0 && errno != EAGAIN) ADD_FAILURE() << errnoText("a client of the burst: recv");
            if (n == 0 || (n < 0 && errno != EAGAIN)) finish(client);
        }
    }
    EXPECT_EQ(unanswered, 0u) << "clients still waiting for their answer 20 s on";
    std::map<std::string, std::size_t> answers;  // masked answer: how many got it
    for (const Client& client : burst) ++answers[maskElapsed(client.answer).text];
    const std::string expected = playingInfo("Artista - Titulo", 0).text();
    EXPECT_EQ(answers, (std::map<std::string, std::size_t>{{expected, clients}}));
    EXPECT_STREQ(stateName(mpdState().state), "play");

    // One log line for each.
    std::set<std::string> answered;
    for (const Client& client : burst) answered.insert(localAddress(client.conn) + " info respondido");
    auto countAnswered = [&] {
        std::vector<std::string> lines = serverLines();
        return std::size_t(std::count_if(lines.begin(), lines.end(),
                                         [&](const std::string& line) { return answered.contains(line); }));
    };
    auto logDeadline = Clock::now() + 5s;
    while (countAnswered() < clients && Clock::now() < logDeadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(countAnswered(), clients);
    EXPECT_TRUE(serverRunning());
}

// Clients asking for words, each as soon as its last was answered, until
// the flood is over or goes out of scope.
struct Flood {
    std::atomic<bool> on = true;
    std::mutex mutex;
    std::size_t answered = 0;
    std::vector<std::string> failures;  // the first few answers that told no state
    std::size_t failed = 0;
    std::vector<std::thread> clients;

    Flood(int count, std::string (*word)(int n)) {
        for (int i = 0; i < count; ++i)
            clients.emplace_back([this, i, word] {
                // The flood comes from other hosts: here, it gives mpd and the
                // server the CPU before itself, as it would on their own box.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
                for (int n = i; on; ++n) {
                    Received answer = ask(word(n));
                    std::lock_guard lock(mutex);
                    ++answered;
                    if (answer.bytes.starts_with("Estado: ")) continue;
                    if (++failed <= 5) failures.push_back(answer.bytes + answer.error);
                }
            });
    }
    ~Flood() { stop(); }
    void stop() {
        on = false;
        for (std::thread& client : clients)
            if (client.joinable()) client.join();
    }
};

// Where the server reaches mpd, for the tests of mpd going away.
struct GoingAwayPlace {
    const char* name;
    bool tcp;  // on 127.0.0.1:mpdTcpPort, mpd listening on its socket as well; else on the socket
};

void PrintTo(const GoingAwayPlace& place, std::ostream* out) { *out << place.name; }

class ServerMpdGoingAway : public ServerMpd, public testing::WithParamInterface<GoingAwayPlace> {
  protected:
    ServerMpdGoingAway() { mpdSetup.tcp = GetParam().tcp; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpMpd());
        if (!IsSkipped()) {
            ASSERT_NO_FATAL_FAILURE(startServer({"--mpd", where()}));
        }
    }

    // where() mpd's place as the server is told it and names it.
    std::string where() const { return GetParam().tcp ? mpdTcpPlace : mpdSocket; }

    // expectUnreachable() Every word, through telvo, gets the one-line answer
    // with the reason; the server stays up and logs each failure.
    void expectUnreachable(const std::string& reason) {
        const std::string failure = "No se pudo conectar con mpd en " + where() + ": " + reason;
        std::vector<std::string> logged;
        for (const char* word : {"info", "play", "pause"}) {
            SCOPED_TRACE(word);
            expectAnswered(telvo(word), failure + "\n");
            logged.push_back(telvoClient + " " + word + " fallo de mpd: " + literal(failure));
        }
        EXPECT_TRUE(serverRunning());
        waitForLog(logged);
    }
};

// mpd stopped: every word gets the one-line answer, the server stays up and
// logs the failure, and once mpd is back the same server reaches it again.
TEST_P(ServerMpdGoingAway, IsAnsweredAndItsReturnNeedsNoRestart) {
    const bool tcp = GetParam().tcp;
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    stopMpd();
    if (!tcp) {
        ASSERT_TRUE(std::filesystem::exists(mpdSocket)) << "mpd took its socket away; the refused case needs it";
    }
    {
        SCOPED_TRACE(tcp ? "nothing listening" : "socket left behind");
        expectUnreachable("connection refused");
    }
    if (!tcp) {
        SCOPED_TRACE("no socket");
        std::filesystem::remove(mpdSocket);
        // Requests are told the last failure until the next attempt, in its
        // turn (5 s at most), meets the missing socket.
        const std::string missing = "No se pudo conectar con mpd en " + where() + ": no such file or directory\n";
        for (auto deadline = Clock::now() + 5s + 1500ms; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
            if (telvo("info").out == missing) break;
        expectUnreachable("no such file or directory");
    }
    ASSERT_TRUE(serverRunning());

    ASSERT_NO_FATAL_FAILURE(startMpd());
    // The requests just made took their pauses' attempts: the next one, in
    // its turn (5 s at most), finds mpd back.
    std::string info;
    for (auto deadline = Clock::now() + 5s + 1500ms; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
        if (!(info = telvo("info").out).starts_with("No se pudo conectar")) break;
    // A new mpd without a state file: nothing queued.
    EXPECT_EQ(info, Info{.queue = "vacia"}.text());
    ASSERT_NO_FATAL_FAILURE(resetMpd());
    EXPECT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_STREQ(stateName(mpdState().state), "play");
}

INSTANTIATE_TEST_SUITE_P(Places, ServerMpdGoingAway,
                         testing::Values(GoingAwayPlace{"Socket", false}, GoingAwayPlace{"Tcp", true}),
                         [](const testing::TestParamInfo<GoingAwayPlace>& info) { return std::string(info.param.name); });

// An mpd that stops answering (stopped by a signal, its socket still open)
// costs only the requests that need it, and those only their own time-out:
// words that need no mpd are answered at once meanwhile, requests after the
// time-out are told at once, and once mpd answers again so does the server.
TEST_F(ServerMpd, HungMpdCostsOnlyTheRequestsThatNeedItAndNeedsNoRestart) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    ASSERT_EQ(kill(mpdPid, SIGSTOP), 0) << errnoText("kill");
    // play while playing: whenever the stopped mpd gets to it, nothing changes.
    auto start = Clock::now();
    auto hung = std::async(std::launch::async, [] { return telvo("play"); });
    std::this_thread::sleep_for(300ms);  // the word is with the server, and mpd owes the answer
    EXPECT_EQ(ask("stop").bytes, unknownAnswer);
    EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout) << "an unknown word waited for the hung mpd";
    auto asked = Clock::now();
    Outcome timedOut = hung.get();
    auto took = Clock::now() - start;
    expectAnswered(timedOut, "Error de mpd: connection timed out\n");
    EXPECT_GE(took, 1900ms) << "answered before its time ran out";
    EXPECT_LT(took, 3s) << "answered long after its time ran out";

    // mpd still hung: told at once, not after another wait, which would take
    // the time-out again (however loaded the machine, less is no second wait).
    const std::regex told("(Error de mpd|No se pudo conectar con mpd en " + literal(mpdSocket) +
                          "): connection timed out\n");
    for (const char* word : {"info", "pause", "info"}) {
        SCOPED_TRACE(word);
        asked = Clock::now();
        Outcome outcome = telvo(word);
        EXPECT_LT(Clock::now() - asked, 1900ms) << "waited for the hung mpd again";
        EXPECT_TRUE(std::regex_match(outcome.out, told)) << outcome.out;
    }
    ASSERT_EQ(kill(mpdPid, SIGCONT), 0) << errnoText("kill");

    std::string answer = waitForInfo(mpdAnswers, 10s);
    EXPECT_TRUE(answer.starts_with("Estado: reproduciendo\nCancion: Artista - Titulo\n")) << answer;
    EXPECT_STREQ(stateName(mpdState().state), "play") << "the pause told of the failure ran after all";
    EXPECT_TRUE(serverRunning());
    waitForLog({telvoClient + " play fallo de mpd: " + literal("Error de mpd: connection timed out"),
                     literal("sin conexion con mpd: Error de mpd: connection timed out"),
                     literal("conectado con mpd en " + mpdSocket)});
}

// Words for a hung mpd pile up in half the client table at most: the rest
// are told at once, and new clients are still taken and answered.
TEST_F(ServerMpd, WordsPilingUpForAHungMpdLeaveRoomForOthers) {
    ASSERT_GE(raiseDescriptorLimit(), 1300u) << "too few descriptors for the test";
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    ASSERT_EQ(kill(mpdPid, SIGSTOP), 0) << errnoText("kill");
    const std::string tooMany = "Error de mpd: too many requests waiting for it\n";
    std::size_t toldAtOnce = 0;
    {
        std::vector<Fd> waiting;
        for (int i = 0; i < 1200; ++i) {
            waiting.push_back(connectToServer());
            EXPECT_TRUE(sendAll(waiting.back(), "play")) << errnoText("send");
        }
        // Waiting behind them would take mpd's time-out, 2 s.
        auto asked = Clock::now();
        EXPECT_EQ(ask("stop").bytes, unknownAnswer);
        EXPECT_LT(Clock::now() - asked, 1900ms) << "a new client waited behind the words for mpd";
        std::vector<bool> told(waiting.size());
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (!readable(waiting[i].fd, 0ms)) continue;
            EXPECT_EQ(receiveUntilClosed(waiting[i], 100ms).bytes, tooMany);
            told[i] = true;
            ++toldAtOnce;
        }
        // The table holds 2048 clients: no more than half of them wait.
        EXPECT_GE(toldAtOnce, 1200u - 1024u);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (told[i]) continue;
            Received answer = receiveUntilClosed(waiting[i], 3s);
            EXPECT_EQ(answer.ending, Ending::closed);
            EXPECT_EQ(answer.bytes, "Error de mpd: connection timed out\n");
        }
    }
    ASSERT_EQ(kill(mpdPid, SIGCONT), 0) << errnoText("kill");
    std::string answer = waitForInfo(mpdAnswers, 10s);
    EXPECT_TRUE(answer.starts_with("Estado: reproduciendo\n")) << answer;
}

struct ChangeCase {
    std::string name;
    std::function<bool(mpd_connection*)> change;
    Info expected;
};

// Changes made through another client of mpd reach info through mpd's idle
// news, with no restart and no request of the server's own.
TEST_F(ServerMpd, InfoFollowsChangesMadeStraightToMpd) {
    const std::vector<ChangeCase> cases = {
        {"volume", [](mpd_connection* conn) { return mpd_run_set_volume(conn, 42); }, {.volume = "42%"}},
        {"random", [](mpd_connection* conn) { return mpd_run_random(conn, true); }, {.random = "si"}},
        {"repeat", [](mpd_connection* conn) { return mpd_run_repeat(conn, true); }, {.repeat = "si"}},
        {"next song",
         [](mpd_connection* conn) { return mpd_run_play_pos(conn, 0) && mpd_run_next(conn); },
         playingInfo("Solo título ñandú", 1)},
        {"a new queue",
         [](mpd_connection* conn) {
             return mpd_run_clear(conn) && mpd_run_add(conn, songs[0].file.c_str()) &&
                    mpd_run_add(conn, songs[2].file.c_str());
         },
         {.queue = "2 canciones"}},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(resetMpd());
        waitForInfo(Info{});
        ASSERT_NO_FATAL_FAILURE(withMpd(c.change));
        waitForInfo(c.expected, 100ms);
    }
}

// While playing, info counts the time on from mpd's last word: it goes on
// and agrees with mpd, read just before and just after it.
TEST_F(ServerMpd, ElapsedTimeGoesOnAndAgreesWithMpd) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    int previous = -1;
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(300ms);
        int shown = -1;
        ASSERT_NO_FATAL_FAILURE(expectInfoAtMpdsTime(shown));
        EXPECT_GE(shown, previous) << "the time went back";
        previous = shown;
    }
}

// The first info after a quiet spell tells mpd's time at that moment, not
// the last it heard plus a second: mpc, asked just before and just after,
// shows the same.
TEST_F(ServerMpd, FirstInfoAfterAQuietSpellIsMpdsTime) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    for (auto quiet : {1500ms, 2500ms, 4000ms}) {
        SCOPED_TRACE("after " + std::to_string(quiet.count()) + " ms of quiet");
        std::this_thread::sleep_for(quiet);
        int shown = -1;
        ASSERT_NO_FATAL_FAILURE(expectInfoAtMpdsTime(shown));
    }
}

class ServerMpdVerbose : public ServerMpd {
  protected:
    ServerMpdVerbose() { mpdSetup.verbose = true; }
};

// Eight clients of one host alternating play and pause as fast as they are
// answered: mpd runs a few tens of their words a second, goes on answering
// another client, and every word is answered with a state. Unchecked, such
// a flood had mpd run thousands of words a second, and kept it from
// answering anyone for seconds on end once playback, carried on by each
// toggle, reached a song's end. (A toggle that meets a song's end on a
// starved machine can hold mpd up on its own, paced or not: the flood
// starts far from one.)
TEST_F(ServerMpdVerbose, PlayPauseFloodLeavesMpdAnsweringOthers) {
    withMpd([](mpd_connection* conn) { return mpd_run_play_pos(conn, 0); });
    std::string why;
    MpdConnection other = openMpd(why);
    ASSERT_NE(other, nullptr) << why;
    mpd_connection_set_timeout(other.get(), 10000);  // a frozen mpd shows for how long
    std::size_t logFrom = fileContents(dir / "mpd.log").size();
    auto floodStart = Clock::now();
    Flood flood(8, [](int n) { return std::string(n % 2 ? "play" : "pause"); });
    Clock::duration slowest{};
    int statuses = 0;
    for (auto end = Clock::now() + 3s; Clock::now() < end; ++statuses) {
        auto asked = Clock::now();
        mpd_status* status = mpd_run_status(other.get());
        slowest = std::max(slowest, Clock::now() - asked);
        if (status == nullptr) {
            ADD_FAILURE() << "another client's status: " << mpd_connection_get_error_message(other.get());
            break;
        }
        mpd_status_free(status);
        std::this_thread::sleep_for(10ms);
    }
    flood.stop();
    auto floodTime = Clock::now() - floodStart;
    std::size_t words = 0;
    std::istringstream lines(fileContents(dir / "mpd.log").substr(logFrom));
    for (std::string line; std::getline(lines, line);)
        words += line.find("process command \"play\"") != std::string::npos ||
                 line.find("process command \"pause 1\"") != std::string::npos;
    // 25 a second, and a few at once.
    EXPECT_LE(double(words), 25 * std::chrono::duration<double>(floodTime).count() + 10)
        << "words mpd ran in " << std::chrono::duration_cast<std::chrono::milliseconds>(floodTime).count() << " ms";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 1000)
        << "mpd's slowest status to another client, of " << statuses;
    EXPECT_GT(flood.answered, 0u);
    EXPECT_EQ(flood.failed, 0u) << "of " << flood.answered << " answers, the first:\n"
                                << (flood.failures.empty() ? "" : flood.failures[0]);
    EXPECT_TRUE(mpdAnswers(ask("info").bytes));
}

// info is answered from what mpd has already said: while clients ask, mpd
// is asked for its state once a second at most, and not at all while
// nobody asks; a word that needs mpd does show in its log.
TEST_F(ServerMpdVerbose, InfoCostsMpdOneStatusASecondAtMost) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    waitForInfo([](const std::string& answer) { return answer.starts_with("Estado: reproduciendo\n"); });
    auto commandsSince = [&](std::size_t from) {
        std::string log = fileContents(dir / "mpd.log").substr(from);
        std::vector<std::string> commands;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find("process command") != std::string::npos) commands.push_back(line);
        return commands;
    };
    auto statuses = [](const std::vector<std::string>& commands) {
        return std::size_t(std::count_if(commands.begin(), commands.end(), [](const std::string& line) {
            return line.find("\"status\"") != std::string::npos;
        }));
    };
    // The news of the play brings a refresh: the count starts once the
    // server is back in idle and mpd's log has stood still a while.
    std::size_t mark = 0;
    for (auto deadline = Clock::now() + 5s, quietSince = Clock::now(); Clock::now() < deadline;) {
        std::size_t size = fileContents(dir / "mpd.log").size();
        if (size != mark) {
            mark = size;
            quietSince = Clock::now();
        }
        std::vector<std::string> all = commandsSince(0);
        if (!all.empty() && all.back().find("\"idle ") != std::string::npos && Clock::now() - quietSince >= 200ms)
            break;
        std::this_thread::sleep_for(10ms);
    }
    auto started = Clock::now();
    int asked = 0;
    while (Clock::now() < started + 2500ms) {
        Received info = ask("info");
        ASSERT_TRUE(info.bytes.starts_with("Estado: reproduciendo\n")) << info.bytes;
        ++asked;
    }
    auto askedFor = Clock::now() - started;
    // mpd's log shows a command once it has run it.
    std::vector<std::string> ran = commandsSince(mark);
    for (auto deadline = Clock::now() + 2s; statuses(ran) == 0 && Clock::now() < deadline; ran = commandsSince(mark))
        std::this_thread::sleep_for(10ms);
    std::size_t seconds = std::size_t(std::chrono::ceil<std::chrono::seconds>(askedFor).count());
    EXPECT_LE(statuses(ran), seconds) << statuses(ran) << " status commands for " << asked << " info requests in "
                                      << millisecondsSince(started) << " ms";
    EXPECT_GE(statuses(ran), 1u) << "a mirror older than a second was never asked for again";
    for (const std::string& line : ran)
        EXPECT_TRUE(std::regex_search(line, std::regex("\"(status|currentsong|noidle|idle [a-z ]+)\"|process command list")))
            << "info cost mpd " << line;

    // Nobody asks: past the second that the last answer's mirror had left,
    // mpd is asked nothing.
    std::this_thread::sleep_for(1500ms);
    mark = fileContents(dir / "mpd.log").size();
    std::this_thread::sleep_for(2500ms);
    ran = commandsSince(mark);
    EXPECT_EQ(statuses(ran), 0u) << "mpd was asked for its state while no client asked";

    mark = fileContents(dir / "mpd.log").size();
    ASSERT_EQ(telvo("pause").out, stateAndSong("en pausa", "Artista - Titulo"));
    auto pauseRan = [&] {
        ran = commandsSince(mark);
        return std::any_of(ran.begin(), ran.end(),
                           [](const std::string& line) { return line.find("\"pause 1\"") != std::string::npos; });
    };
    for (auto deadline = Clock::now() + 2s; !pauseRan() && Clock::now() < deadline;) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(pauseRan()) << "mpd's log does not show the commands it runs; its lines:\n"
                            << lastLines(fileContents(dir / "mpd.log"));
}

// A thousand clients hold their connections open while the server
// connects to mpd anew: its socket gets a descriptor past 1024, which must
// not matter (a select() on it ends the process).
TEST_F(ServerMpd, MpdReachedPastAThousandOpenConnections) {
    ASSERT_GE(raiseDescriptorLimit(), 1200u) << "too few descriptors for the test";
    // Enough to take the server's descriptors past 1024, few enough that any
    // server with a table of 1024 clients still takes the request after them.
    constexpr std::size_t idleClients = 1020;
    // The idle clients are closed 2 s after they came: on a loaded machine
    // mpd may take longer to start, and the whole is tried again.
    std::size_t stillOpen = 0;
    std::string answer;
    for (int attempt = 0; attempt < 3 && stillOpen != idleClients; ++attempt) {
        stopMpd();
        // The test's own libmpdclient waits with select() too: low descriptors
        // are kept free for it.
        std::vector<Fd> lowDescriptors;
        for (int i = 0; i < 16; ++i) lowDescriptors.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<Fd> idle;
        for (std::size_t i = 0; i < idleClients; ++i) idle.push_back(connectToServer());
        lowDescriptors.clear();
        ASSERT_NO_FATAL_FAILURE(startMpd());
        answer = waitForInfo(mpdAnswers, 10s);
        stillOpen = std::size_t(
            std::count_if(idle.begin(), idle.end(), [](const Fd& conn) { return !readable(conn.fd, 0ms); }));
    }
    EXPECT_EQ(answer, Info{.queue = "vacia"}.text());
    EXPECT_TRUE(serverRunning());
    EXPECT_EQ(stillOpen, idleClients)
        << "idle clients were closed before the answer: the test did not hold the descriptors";
}

// Names and tags are the player's data, not the user's terminal's commands:
// control characters reach the answer replaced, never as they are.
TEST_F(ServerMpd, ControlCharactersFromMpdNeverReachTheAnswer) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string shown = "10-" + replacement + "]0;titulo" + replacement + replacement + "[2J-" + replacement +
                              "-" + replacement + ".flac";
    withMpd([](mpd_connection* conn) { return mpd_run_play_pos(conn, controlsInName); });
    waitForInfo(playingInfo(shown, controlsInName));
    Outcome info = telvo("info");
    EXPECT_EQ(maskElapsed(info.out).text, playingInfo(shown, controlsInName).text());
    Outcome pause = telvo("pause");
    expectAnswered(pause, stateAndSong("en pausa", shown));
    for (const std::string& answer : {info.out, pause.out})
        EXPECT_EQ(unsafeForTerminal(answer), "") << escaped(answer);
}

// A title longer than the line libmpdclient's reader takes is cut like any
// long title, and the word it came with did what it said.
TEST_F(ServerMpd, TitleLongerThanFourKibIsCutNotAFailure) {
    const std::string& title = songs[sixKibTitle].title;
    withMpd([](mpd_connection* conn) { return mpd_run_play_pos(conn, sixKibTitle); });
    Outcome pause = telvo("pause");
    checkCutTitle(pause.out, "Estado: en pausa\nCancion: ", title, "");
    EXPECT_STREQ(stateName(mpdState().state), "pause");
    Outcome info = telvo("info");
    checkCutTitle(info.out, "Estado: en pausa\nCancion: ", title,
                  "Tiempo: * / 10:00\nVolumen: 100%\nCola: " + queuePosition(sixKibTitle) + "\nRepetir: no\nAleatorio: no\nSolo una: no\nConsumir: no\n",
                  elapsedMasked);
    Outcome play = telvo("play");
    checkCutTitle(play.out, "Estado: reproduciendo\nCancion: ", title, "");
    EXPECT_STREQ(stateName(mpdState().state), "play");
}

// Which sources an --allow list lets in; "play" shows whether the word ran.
struct AllowCase {
    std::string name;
    std::vector<std::string> allow;                     // the --allow values; none: the default list
    std::vector<std::pair<const char*, bool>> sources;  // address, let in
};

TEST_F(ServerMpd, SourcesOutsideTheAllowListAreClosedWithoutAnswer) {
    const std::vector<const char*> extraAddresses = {"203.0.113.5",    "203.0.113.6", "10.1.2.3",
                                                     "172.31.255.254", "172.32.0.1",  "192.169.0.1"};
    for (std::size_t i = 0; i < extraAddresses.size(); ++i)
        ASSERT_EQ(addLoopbackAddress(extraAddresses[i], ("s" + std::to_string(i)).c_str()), "") << extraAddresses[i];
    const std::vector<AllowCase> cases = {
        {"default list",
         {},
         {{serverHost, true},
          {"127.0.0.1", true},
          {"10.1.2.3", true},
          {"172.31.255.254", true},
          {"172.32.0.1", false},
          {"192.169.0.1", false},
          {"203.0.113.5", false}}},
        {"loopback only", {"127.0.0.0/8"}, {{"127.0.0.1", true}, {serverHost, false}, {"10.1.2.3", false}}},
        {"one address and a network",
         {"203.0.113.5", "10.0.0.0/8"},
         {{"203.0.113.5", true}, {"10.1.2.3", true}, {"203.0.113.6", false}, {"127.0.0.1", false}}},
        // Written as IPv4-mapped IPv6, they name the IPv4 networks that IPv4 peers are matched against.
        {"IPv4 networks written as IPv6",
         {"::ffff:10.0.0.0/104", "::ffff:203.0.113.5"},
         {{"10.1.2.3", true}, {"203.0.113.5", true}, {"203.0.113.6", false}, {"127.0.0.1", false}}},
    };
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--mpd", mpdSocket};
        for (const std::string& allow : c.allow) options.insert(options.end(), {"--allow", allow});
        ASSERT_NO_FATAL_FAILURE(restartServer(options));
        for (const auto& [source, letIn] : c.sources) {
            SCOPED_TRACE(source);
            ASSERT_NO_FATAL_FAILURE(resetMpd());
            Fd conn = connectToServer(source);
            std::string client = localAddress(conn);
            bool sent = sendAll(conn, "play");
            EXPECT_TRUE(sent || !letIn) << errnoText("send");
            Received answer = receiveUntilClosed(conn, 5s, letIn ? Reset::fault : Reset::allowed);
            if (letIn) {
                EXPECT_EQ(answer.ending, Ending::closed);
            } else {
                EXPECT_TRUE(answer.ending == Ending::closed || answer.ending == Ending::reset)
                    << endingName(answer.ending);
            }
            if (letIn) {
                EXPECT_EQ(answer.bytes, stateAndSong("reproduciendo", "Artista - Titulo"));
                EXPECT_STREQ(stateName(mpdState().state), "play");
                waitForLogLine(literal(client) + " play respondido");
            } else {
                EXPECT_EQ(answer.bytes, "");
                EXPECT_STREQ(stateName(mpdState().state), "stop") << "a refused client's word ran";
                waitForLogLine(literal(client) + " - rechazado: fuera de --allow");
            }
        }
    }

    // telvo itself, refused: nothing printed, the failed read logged, mpd untouched.
    ASSERT_NO_FATAL_FAILURE(restartServer({"--mpd", mpdSocket, "--allow", "127.0.0.0/8"}));
    ASSERT_NO_FATAL_FAILURE(resetMpd());
    Outcome refused = telvo("play");
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Error al "), std::string::npos) << refused.err;
    EXPECT_TRUE(exitedWith(refused.status, 1)) << describeStatus(refused.status);
    EXPECT_STREQ(stateName(mpdState().state), "stop");
    waitForLogLine(telvoClient + " - rechazado: fuera de --allow");
}

// A stop signal closes the door but serves whoever is already in: a client
// whose word comes after the signal is still answered, a silent one is
// still judged at its deadline, and only then does the server end.
TEST_F(ServerMpd, SignalStopsTheServerCleanly) {
    // The late client's info has its line, which shows it was served before the end.
    const std::vector<std::string> options = {"--mpd", mpdSocket, "--log-requests"};
    ASSERT_NO_FATAL_FAILURE(restartServer(options));
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EQ(telvo("info").out, Info{}.text());
        Fd silent = connectToServer();
        Fd late = connectToServer();
        std::string silentClient = localAddress(silent), lateClient = localAddress(late);
        auto signalled = Clock::now();
        ASSERT_EQ(kill(serverPid, signal), 0) << errnoText("kill");
        for (auto deadline = Clock::now() + 2s; listening(serverHost, serverPort) && Clock::now() < deadline;)
            std::this_thread::sleep_for(2ms);
        {
            Fd refused(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to = endpoint(serverHost, serverPort);
            EXPECT_NE(connect(refused.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
                << "a connection was taken after the signal";
        }
        EXPECT_TRUE(sendAll(late, "info")) << errnoText("send");
        EXPECT_EQ(receiveUntilClosed(late).bytes, Info{}.text());
        EXPECT_EQ(receiveUntilClosed(silent).bytes, "");
        std::optional<int> status = waitFor(serverPid, 5s);
        ASSERT_TRUE(status) << "telvo-server still runs 5 s after the signal";
        serverPid = -1;
        EXPECT_TRUE(exitedWith(*status, 0)) << describeStatus(*status);
        EXPECT_LT(Clock::now() - signalled, 3s) << "the server took longer than its clients' deadline to end";
        // The server has ended: a line cut short would be the last one, which serverLines() leaves out.
        EXPECT_TRUE(serverLog().ends_with("\n")) << "the log ends in the middle of a line";
        std::vector<std::string> lines = serverLines();
        ASSERT_GE(lines.size(), 3u) << lastLines(serverLog());
        EXPECT_EQ(lines.back(), "terminado");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "terminado"), 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), lateClient + " info respondido"), lines.end())
            << lastLines(serverLog());
        EXPECT_NE(std::find(lines.begin(), lines.end(), silentClient + " - sin comando"), lines.end())
            << lastLines(serverLog());
        if (signal == SIGTERM) {
            ASSERT_NO_FATAL_FAILURE(startServer(options));
        }
    }
}

// The signal and a new connection in the same wake-up: the connection is
// taken and answered, and the server then ends as after any signal.
TEST_F(ServerMpd, SignalAndConnectionInOneWakeUpAreBothTaken) {
    ASSERT_EQ(kill(serverPid, SIGSTOP), 0) << errnoText("kill");
    ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
    Fd conn = connectToServer();
    ASSERT_TRUE(sendAll(conn, "info")) << errnoText("send");
    ASSERT_EQ(kill(serverPid, SIGCONT), 0) << errnoText("kill");
    EXPECT_EQ(receiveUntilClosed(conn).bytes, Info{}.text());
    std::optional<int> status = waitFor(serverPid, 5s);
    ASSERT_TRUE(status) << "telvo-server still runs 5 s after the signal";
    serverPid = -1;
    EXPECT_TRUE(exitedWith(*status, 0)) << describeStatus(*status);
    EXPECT_EQ(serverLines().back(), "terminado");
}

TEST_F(ServerMpd, ClientsThatResetLeaveTheServerServing) {
    // Each request's one line, whatever became of it, is part of the test.
    ASSERT_NO_FATAL_FAILURE(restartServer({"--mpd", mpdSocket, "--log-requests"}));
    std::vector<std::string> resetClients;
    for (int i = 0; i < 50; ++i) {
        Fd conn = connectToServer();
        resetClients.push_back(localAddress(conn));
        EXPECT_TRUE(sendAll(conn, "info")) << errnoText("send");
        resetConnection(conn);
    }
    // Whether the answer went out before the reset came is a race; either
    // way each request is logged once with its outcome.
    std::vector<std::string> logged;
    for (const std::string& client : resetClients)
        logged.push_back(literal(client) + " (info respondido|info error al responder: .+|- sin comando)");
    waitForLog(logged);
    EXPECT_TRUE(serverRunning());

    Outcome play = telvo("play");
    EXPECT_EQ(play.out, stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_EQ(play.err, "");
    EXPECT_STREQ(stateName(mpdState().state), "play");
}

struct LogCase {
    std::string name;
    std::vector<std::string> options;  // besides --mpd
    bool infoLogged;                   // whether an info answered from mpd's state has its line
};

// The log's dated lines: the server's and mpd's, then one per request with
// its address, word and outcome; by default every request but an info
// answered from mpd's state, which a status bar asks every second, and with
// --log-requests every one.
TEST_F(ServerMpd, LogHasADatedLinePerRequestWithAddressWordAndOutcome) {
    const std::vector<LogCase> cases = {
        {"by default", {}, false},
        {"with --log-requests", {"--log-requests"}, true},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--mpd", mpdSocket};
        options.insert(options.end(), c.options.begin(), c.options.end());
        ASSERT_NO_FATAL_FAILURE(restartServer(options));
        ASSERT_NO_FATAL_FAILURE(resetMpd());
        EXPECT_EQ(telvo("info").out, Info{}.text());
        EXPECT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
        EXPECT_EQ(telvo("pause").out, stateAndSong("en pausa", "Artista - Titulo"));
        waitForLogLine(telvoClient + " pause respondido");

        Fd unknown = connectToServer();
        std::string unknownClient = localAddress(unknown);
        EXPECT_TRUE(sendAll(unknown, std::string("st\x01\x99", 4))) << errnoText("send");
        EXPECT_EQ(receiveUntilClosed(unknown).bytes, unknownAnswer);
        waitForLogLine(literal(unknownClient) + literal(R"( "st\x01\x99" desconocido)"));

        Fd silent = connectToServer();
        std::string silentClient = localAddress(silent);
        shutdown(silent.fd, SHUT_WR);
        EXPECT_EQ(receiveUntilClosed(silent).bytes, "");
        waitForLogLine(literal(silentClient) + " - sin comando");

        int status = stopServer();
        EXPECT_TRUE(exitedWith(status, 0)) << describeStatus(status);
        std::time_t stopped = std::time(nullptr);

        EXPECT_TRUE(serverLog().ends_with("\n")) << "the log ends in the middle of a line";
        std::vector<LogLine> lines = logLines(serverLog());
        std::vector<std::string> patterns = {
            literal("escuchando en " + serverAddress + ", mpd en " + mpdSocket),
            literal("conectado con mpd en " + mpdSocket),
        };
        if (c.infoLogged) patterns.push_back(telvoClient + " info respondido");
        patterns.insert(patterns.end(), {
                                            telvoClient + " play respondido",
                                            telvoClient + " pause respondido",
                                            literal(unknownClient + R"( "st\x01\x99" desconocido)"),
                                            literal(silentClient + " - sin comando"),
                                            "terminado",
                                        });
        ASSERT_EQ(lines.size(), patterns.size()) << lastLines(serverLog());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i].text, std::regex(patterns[i])))
                << "line " << i << ": " << lines[i].text;

        // The stamps are the time of the run, in the server's time zone (UTC here);
        // logLines() has failed any line without one.
        for (const LogLine& line : lines)
            EXPECT_TRUE(line.when >= serverStarted && line.when <= stopped) << line.text;
    }
}

// mpd that lets in only clients with the password, which the server takes
// from MPD_HOST as libmpdclient reads it.
class ServerMpdWithPassword : public ServerMpd {
  protected:
    ServerMpdWithPassword() { mpdSetup.password = "secreto"; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpMpd());
        if (!IsSkipped()) {
            ASSERT_NO_FATAL_FAILURE(startServer({}, {"MPD_HOST=secreto@" + mpdSocket}));
        }
    }
};

TEST_F(ServerMpdWithPassword, PasswordFromMpdHostIsUsedAndNeverShown) {
    std::string refusal;  // what mpd tells a client without the password that pauses
    {
        MpdConnection anonymous(mpd_connection_new(mpdSocket.c_str(), 0, 3000), mpd_connection_free);
        ASSERT_NE(anonymous, nullptr);
        ASSERT_FALSE(mpd_run_pause(anonymous.get(), true)) << "mpd lets clients pause without the password";
        refusal = mpd_connection_get_error_message(anonymous.get());
    }
    std::string shown;  // everything the server printed or answered
    Outcome play = telvo("play");
    shown += play.out;
    EXPECT_EQ(play.out, stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_STREQ(stateName(mpdState().state), "play");
    Outcome info = telvo("info");
    shown += info.out;
    EXPECT_EQ(maskElapsed(info.out).text, playingInfo("Artista - Titulo", 0).text());
    waitForLogLine(literal("escuchando en " + serverAddress + ", mpd en " + mpdSocket));
    waitForLogLine(telvoClient + " play respondido");

    // Without the password, mpd's refusal is passed on, and the word does not run.
    ASSERT_NO_FATAL_FAILURE(restartServer({"--mpd", mpdSocket}));
    Outcome withoutPassword = telvo("pause");
    shown += withoutPassword.out;
    EXPECT_EQ(withoutPassword.out, "Error de mpd: " + refusal + "\n");
    EXPECT_STREQ(stateName(mpdState().state), "play");
    waitForLogLine(telvoClient + " pause fallo de mpd: " + literal("Error de mpd: " + refusal));

    // A password in --mpd would show in the process list: refused.
    Outcome onCommandLine = runToEnd({serverBinary, "--listen", serverAddress, "--mpd", "secreto@" + mpdSocket});
    shown += onCommandLine.out + onCommandLine.err;
    EXPECT_TRUE(exitedWith(onCommandLine.status, 2)) << describeStatus(onCommandLine.status);
    EXPECT_EQ(onCommandLine.out, "");
    EXPECT_TRUE(onCommandLine.err.starts_with("telvo-server: ")) << onCommandLine.err;
    EXPECT_NE(onCommandLine.err.find("--help"), std::string::npos) << onCommandLine.err;

    shown += fileContents(dir / "server.log");
    EXPECT_EQ(shown.find("secreto"), std::string::npos) << "the password shows in:\n" << shown;
}

// Every word, and info, is told mpd's own refusal of the password, as mpc
// tells it, and none of them runs.
TEST_F(ServerMpdWithPassword, WrongPasswordIsAnMpdErrorAndNeverShown) {
    std::string refusal;  // what mpd tells a client of the wrong password
    {
        MpdConnection wrong(mpd_connection_new(mpdSocket.c_str(), 0, 3000), mpd_connection_free);
        ASSERT_NE(wrong, nullptr);
        ASSERT_FALSE(mpd_run_password(wrong.get(), "equivocada")) << "mpd takes the wrong password";
        refusal = mpd_connection_get_error_message(wrong.get());
    }
    ASSERT_NO_FATAL_FAILURE(restartServer({}, {"MPD_HOST=equivocada@" + mpdSocket}));
    std::string shown;
    for (const char* word : {"play", "pause", "info"}) {
        SCOPED_TRACE(word);
        Outcome refused = telvo(word);
        shown += refused.out;
        expectAnswered(refused, "Error de mpd: " + refusal + "\n");
        EXPECT_STREQ(stateName(mpdState().state), "stop") << "the word ran with a wrong password";
        waitForLogLine(telvoClient + " " + word + " fallo de mpd: " + literal("Error de mpd: " + refusal));
    }
    shown += fileContents(dir / "server.log");
    EXPECT_EQ(shown.find("equivocada"), std::string::npos) << "the password shows in:\n" << shown;
}

// The same on TCP alone, at a port of its own, which MPD_PORT gives.
class ServerMpdWithPasswordOnTcp : public ServerMpd {
  protected:
    ServerMpdWithPasswordOnTcp() {
        mpdSetup.password = "secreto";
        mpdSetup.socket = false;
        mpdSetup.tcp = true;
        mpdSetup.tcpPort = 6601;
    }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpMpd()); }
};

// A password alone in MPD_HOST names no host: with MPD_PORT, mpd is on
// localhost at that port, as with MPD_PORT alone, and not on the socket.
TEST_F(ServerMpdWithPasswordOnTcp, PasswordAloneInMpdHostAndMpdPortMeanLocalhostAtThatPort) {
    for (const char* host : {"secreto@", ""}) {
        SCOPED_TRACE(std::string("MPD_HOST=") + host);
        ASSERT_NO_FATAL_FAILURE(startServer({}, {std::string("MPD_HOST=") + host, "MPD_PORT=6601"}));
        ASSERT_NO_FATAL_FAILURE(resetMpd());
        if (host[0] != '\0') {
            expectAnswered(telvo("play"), stateAndSong("reproduciendo", "Artista - Titulo"));
            EXPECT_STREQ(stateName(mpdState().state), "play");
            waitForLogLine(telvoClient + " play respondido");
        } else {  // the right place, without the password
            Outcome refused = telvo("play");
            EXPECT_TRUE(refused.out.starts_with("Error de mpd: you don't have permission")) << refused.out;
            EXPECT_STREQ(stateName(mpdState().state), "stop");
        }
        std::vector<std::string> lines = serverLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "escuchando en " + serverAddress + ", mpd en 127.0.0.1:6601");
        EXPECT_EQ(serverLog().find("secreto"), std::string::npos) << serverLog();
        stopServer();
    }
}

class ServerMpdWithoutMixer : public ServerMpd {
  protected:
    ServerMpdWithoutMixer() { mpdSetup.mixer = "none"; }
};

TEST_F(ServerMpdWithoutMixer, InfoSaysThereIsNoMixer) {
    EXPECT_EQ(telvo("info").out, Info{.volume = "sin mezclador"}.text());
    EXPECT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_EQ(maskElapsed(telvo("info").out).text, (Info{.state = "reproduciendo",
                                                         .song = "Artista - Titulo",
                                                         .time = "* / 10:00",
                                                         .volume = "sin mezclador",
                                                         .queue = queuePosition(0)}
                                                        .text()));
    EXPECT_EQ(mpdState().volume, -1);
}

// ---- What info says is mpd's own truth ----------------------------------------------

// mpd's own reading of the elapsed time, as its status's time field rounds it.
unsigned mpdElapsedSeconds(mpd_connection* conn) {
    mpd_status* status = mpd_run_status(conn);
    if (status == nullptr) return 0;
    unsigned seconds = mpd_status_get_elapsed_time(status);
    mpd_status_free(status);
    return seconds;
}

// Paused, the elapsed time shows as mpd counts it, rounded to the nearest
// second, not cut: info and mpc agree at the same moment.
TEST_F(ServerMpd, ElapsedSecondsAreMpdsOwn) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    ASSERT_EQ(telvo("pause").out, stateAndSong("en pausa", "Artista - Titulo"));
    for (float at : {1.2f, 1.733f, 61.5f, 119.9f}) {
        SCOPED_TRACE("paused at " + std::to_string(at) + " s");
        unsigned shown = 0;
        withMpd([&](mpd_connection* conn) {
            if (!mpd_run_seek_current(conn, at, false)) return false;
            shown = mpdElapsedSeconds(conn);
            return true;
        });
        EXPECT_EQ(shown, unsigned(std::lround(at))) << "mpd itself rounds otherwise";
        waitForInfo([&](const std::string& answer) { return maskElapsed(answer).elapsed == int(shown); });
    }
}

// A word on an empty queue does nothing, and the answer says why.
TEST_F(ServerMpd, PlayOnAnEmptyQueueSaysTheQueueIsEmpty) {
    withMpd([](mpd_connection* conn) { return mpd_run_clear(conn); });
    waitForInfo(Info{.queue = "vacia"});
    for (const char* word : {"play", "pause"}) {
        SCOPED_TRACE(word);
        expectAnswered(telvo(word), "Estado: detenido\nCancion: ninguna\nCola: vacia\n");
        EXPECT_STREQ(stateName(mpdState().state), "stop");
    }
}

// An entry mpd cannot open: mpd stops and keeps the reason in its status,
// and info shows it on a line of its own, as mpc does.
TEST_F(ServerMpd, MpdsOwnErrorIsShown) {
    // Nothing listens there in the private network: mpd cannot open it.
    const std::string unreachable = "http://127.0.0.1:9/emisora.flac";
    withMpd([&](mpd_connection* conn) { return mpd_run_clear(conn) && mpd_run_add(conn, unreachable.c_str()); });
    // play may fail at once, or a moment later: the status keeps the error either way.
    withMpd([](mpd_connection* conn) { return mpd_run_play(conn) || mpd_connection_clear_error(conn); });
    std::string error;
    auto deadline = Clock::now() + 5s;
    while (error.empty() && Clock::now() < deadline) {
        withMpd([&](mpd_connection* conn) {
            mpd_status* status = mpd_run_status(conn);
            if (status == nullptr) return false;
            if (const char* text = mpd_status_get_error(status)) error = text;
            mpd_status_free(status);
            return true;
        });
        if (error.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(error.empty()) << "mpd kept no error for an entry it cannot open";
    std::string answer = waitForInfo([&](const std::string& info) {
        return info.find("\nError: " + error.substr(0, 40)) != std::string::npos;
    }, 2000ms);
    EXPECT_TRUE(answer.starts_with("Estado: detenido\nError: ")) << answer;
    EXPECT_EQ(unsafeForTerminal(answer), "");
    EXPECT_LE(answer.size(), 1024u);

    // Once mpd plays again, its error is gone from the answer too.
    ASSERT_NO_FATAL_FAILURE(resetMpd());
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    waitForInfo([](const std::string& info) { return info.find("\nError: ") == std::string::npos; });
}

// mpd frozen (stopped by a signal, its socket still open) while the server
// idles on it: from 3 s after the first info on, the answers say mpd is not
// answering, and once mpd goes on the server serves again by itself.
TEST_F(ServerMpd, FrozenMpdIsNoticedWhileIdle) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    // Any process on the machine may send a SIGCONT to a pid it once had, and
    // with pids reused within seconds under load, that pid may now be this
    // test's mpd: the kernel tells mpd's parent, and the 3 s start again.
    bool told = false;
    for (int attempt = 1; attempt <= 3 && !told; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(freezeMpd());
        // The first answer may come from the mirror, or wait for the news of
        // the play to be asked about: either way, 3 s on mpd is known frozen.
        auto first = Clock::now();
        Received answer = ask("info");
        bool wentOn = false;
        for (auto deadline = first + 20s; !wentOn && Clock::now() < deadline;) {
            auto asked = Clock::now();
            answer = ask("info");
            wentOn = mpdWentOn();
            if (!wentOn && asked >= first + 3s) {
                EXPECT_EQ(answer.bytes, "Error de mpd: connection timed out\n")
                    << "asked " << millisecondsSince(first) << " ms after the first info";
                told = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        if (wentOn)
            std::cout << "mpd was let go on by a SIGCONT from outside this test; its threads:" << mpdThreads()
                      << "; frozen again\n";
    }
    EXPECT_TRUE(told) << "no info was asked 3 s into a freeze of mpd, in three tries";
    ASSERT_EQ(kill(mpdPid, SIGCONT), 0) << errnoText("kill");
    std::string again = waitForInfo(mpdAnswers, 10s);
    EXPECT_TRUE(again.starts_with("Estado: reproduciendo\n")) << again;
}

// A stream that stops delivering (here an output that stops taking sound):
// mpd's elapsed stands still while it says it plays, and once the server
// has seen it stand still, info shows mpd's own time and never flip-flops.
class ServerMpdStalled : public ServerMpd {
  protected:
    ServerMpdStalled() {
        // Takes nothing until the test says so: the output, and with it the
        // playing time, stands still once the pipe is full.
        mpdSetup.output = "  type \"pipe\"\n  format \"44100:16:2\"\n"
                          "  command \"while [ ! -e {dir}/go ]; do sleep 0.05; done; exec cat >/dev/null\"\n";
    }
    void TearDown() override {
        go();
        ServerMpd::TearDown();
    }
    void go() {
        if (!dir.empty()) std::ofstream(dir / "go").put('\n');
    }
};

TEST_F(ServerMpdStalled, StalledTimeIsMpdsOwnAndNeverFlipFlops) {
    ASSERT_EQ(telvo("play").out, stateAndSong("reproduciendo", "Artista - Titulo"));
    // Stalled: two readings a while apart give the same time, in play.
    MpdState before = mpdState(), after;
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline; before = after) {
        std::this_thread::sleep_for(200ms);
        after = mpdState();
        if (after.elapsedMs == before.elapsedMs) break;
    }
    ASSERT_STREQ(stateName(after.state), "play");
    ASSERT_EQ(after.elapsedMs, before.elapsedMs) << "mpd's time did not stand still";
    auto stalled = Clock::now();
    EXPECT_EQ(maskElapsed(ask("info").bytes).text, playingInfo("Artista - Titulo", 0).text());
    int previous = -1, stepsBack = 0;
    while (Clock::now() < stalled + 5000ms) {
        MpdState before = mpdState();
        Masked info = maskElapsed(ask("info").bytes);
        MpdState after = mpdState();
        ASSERT_TRUE(info.text.starts_with("Estado: reproduciendo\n")) << info.text;
        ASSERT_EQ(before.elapsedMs, after.elapsedMs) << "mpd's time moved again";
        std::string when = std::to_string(millisecondsSince(stalled)) + " ms into the stall";
        // A second to find mpd's time old, and one for the refresh that shows it standing.
        if (Clock::now() >= stalled + 2000ms) {
            EXPECT_EQ(info.elapsed, int((after.elapsedMs + 500) / 1000))
                << "shown " << info.elapsed << " s while mpd is at " << after.elapsedMs << " ms, " << when;
        }
        if (info.elapsed < previous) ++stepsBack;
        EXPECT_LE(stepsBack, 1) << "the time went back again, " << when;
        previous = info.elapsed;
        std::this_thread::sleep_for(300ms);
    }
}

// A server that may run words but not read mpd's state: the word is done,
// and the answer says so instead of telling a failure.
class ServerMpdWithoutRead : public ServerMpd {
  protected:
    ServerMpdWithoutRead() {
        mpdSetup.password = "secreto";  // the test's own connection reads with it
        mpdSetup.defaultPermissions = "add,control";
    }
};

TEST_F(ServerMpdWithoutRead, WordMpdRanIsToldAsDone) {
    const std::string refusal = "Error de mpd: you don't have permission for \"status\"";
    Outcome play = telvo("play");
    expectAnswered(play, "Hecho: play\nEstado desconocido: " + refusal + "\n");
    EXPECT_STREQ(stateName(mpdState().state), "play");
    Outcome pause = telvo("pause");
    expectAnswered(pause, "Hecho: pause\nEstado desconocido: " + refusal + "\n");
    EXPECT_STREQ(stateName(mpdState().state), "pause");
    waitForLog({telvoClient + " play hecho, sin estado: " + literal(refusal),
                telvoClient + " pause hecho, sin estado: " + literal(refusal)});
}

// The link to an mpd over TCP has keep-alive, so that a link that dies in
// silence is noticed even while the server only idles on it.
class ServerMpdOverTcp : public ServerMpd {
  protected:
    ServerMpdOverTcp() { mpdSetup.tcp = true; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpMpd());
        if (!IsSkipped()) {
            ASSERT_NO_FATAL_FAILURE(startServer({"--mpd", mpdTcpPlace}));
        }
    }
};

// keepAliveTimers() For each TCP connection to the port, whether its keep-alive
// timer runs (the "tr" column of /proc/net/tcp, 2 for keep-alive).
std::vector<bool> keepAliveTimers(std::uint16_t port) {
    std::vector<bool> timers;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0, timer = 0;
        if (std::sscanf(line.c_str(), " %*u: %X:%X %X:%X %X %*X:%*X %X", &local, &localPort, &remote, &remotePort,
                        &state, &timer) == 6 &&
            state == 0x01 && remotePort == port)
            timers.push_back(timer == 2);
    }
    return timers;
}

TEST_F(ServerMpdOverTcp, LinkToMpdHasKeepAlive) {
    ASSERT_TRUE(telvo("info").out.starts_with("Estado: ")) << "the server did not reach mpd";
    std::vector<bool> timers = keepAliveTimers(mpdTcpPort);
    ASSERT_EQ(timers.size(), 1u) << "connections to mpd's port, the server's alone expected";
    EXPECT_TRUE(timers[0]) << "no keep-alive on the server's link to mpd";
}

// The socket inodes of the established TCP connections to the port.
std::vector<unsigned long> connectionInodes(std::uint16_t port) {
    std::vector<unsigned long> inodes;
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned remotePort = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %*X:%*X %*X:%X %X %*X:%*X %*X:%*X %*X %*u %*u %lu", &remotePort, &state,
                        &inode) == 3 &&
            state == 0x01 && remotePort == port)
            inodes.push_back(inode);
    }
    return inodes;
}

// socketOf() A copy of the process's descriptor of the socket, taken
// through a pidfd (the test started the process, so it may). Called by
// number: Debian 12's first <sys/pidfd.h> declares them for C alone. An
// emulator that does not carry the calls leaves `unsupported` set.
Fd socketOf(pid_t pid, unsigned long inode, bool& unsupported) {
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    unsupported = process.fd < 0 && errno == ENOSYS;
    if (process.fd < 0) {
        if (!unsupported) ADD_FAILURE() << errnoText("pidfd_open");
        return Fd();
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unread;
        if (std::filesystem::read_symlink(it->path(), unread).string() != wanted) continue;
        Fd copy(static_cast<int>(syscall(SYS_pidfd_getfd, process.fd, std::stoi(it->path().filename().string()), 0)));
        unsupported = copy.fd < 0 && errno == ENOSYS;
        if (copy.fd < 0 && !unsupported) ADD_FAILURE() << errnoText("pidfd_getfd");
        return copy;
    }
    ADD_FAILURE() << "no descriptor of the server holds " << wanted;
    return Fd();
}

// An mpd on another host that dies in silence is found out by keep-alive:
// after 5 s of silence, 3 probes 2 s apart, so a dead link goes within 11 s.
TEST_F(ServerMpdOverTcp, LinkToMpdProbesThreeTimesTwoSecondsApartAfterFiveSecondsOfSilence) {
    ASSERT_TRUE(telvo("info").out.starts_with("Estado: ")) << "the server did not reach mpd";
    std::vector<unsigned long> inodes = connectionInodes(mpdTcpPort);
    ASSERT_EQ(inodes.size(), 1u) << "connections to mpd's port, the server's alone expected";
    bool unsupported = false;
    Fd link = socketOf(serverPid, inodes[0], unsupported);
    if (unsupported) GTEST_SKIP() << "this system (an emulator, say) does not carry pidfd_open and pidfd_getfd";
    ASSERT_GE(link.fd, 0);
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(getsockopt(link.fd, level, name, &value, &size), 0) << errnoText("getsockopt");
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 5) << "seconds of silence before the first probe";
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2) << "seconds between probes";
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3) << "probes unanswered before the link is given up";
}

}  // namespace

// ---- The server's own command line ---------------------------------------------

// ---- On the box: finding mpd, systemd's sockets, readiness ------------------------

// notifySocket() A datagram socket at the path (abstract for "@name") that
// takes what the server tells systemd.
Fd notifySocket(const std::string& name) {
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd.fd, reinterpret_cast<sockaddr*>(&address), length), 0) << errnoText("bind " + name);
    return fd;
}

// nextNotice() The next message on the notification socket, or "" when
// none comes within the bound.
std::string nextNotice(const Fd& notices, std::chrono::milliseconds bound = 5000ms) {
    if (!readable(notices.fd, bound)) return "";
    std::array<char, 4096> message;
    ssize_t got = recv(notices.fd, message.data(), message.size(), 0);
    return got > 0 ? std::string(message.data(), std::size_t(got)) : "";
}

// waitForNotice() Reads messages until one is `wanted`; fails, with those
// read, if none is within the bound.
void waitForNotice(const Fd& notices, const std::string& wanted,
                   std::source_location where = std::source_location::current()) {
    testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "waiting for " + wanted);
    std::string seen;
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        std::string notice = nextNotice(notices, millisecondsUntil(deadline));
        if (notice == wanted) return;
        seen += "\n  \"" + notice + "\"";
    }
    ADD_FAILURE() << "no such message to systemd within 5 s; came:" << seen;
}

struct FindCase {
    const char* name;
    bool socket, tcp;  // where the private mpd listens
    std::vector<std::string> options, environment;  // what the server is told
    std::string place;  // where it should then reach mpd
};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

// The server told nothing, or told "localhost", against an mpd on Debian's
// socket (in this process's own /run), on localhost:6600, or on both.
class ServerFindsMpd : public ServerMpd, public testing::WithParamInterface<FindCase> {
  protected:
    ServerFindsMpd() {
        mpdSetup.usualSocket = true;
        mpdSetup.socket = GetParam().socket;
        mpdSetup.tcp = GetParam().tcp;
    }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpMpd()); }
};

TEST_P(ServerFindsMpd, MpdIsFoundAsMpcFindsItAndNamedWhereReached) {
    const FindCase& c = GetParam();
    Fd notices = notifySocket((dir / "notify").string());
    std::vector<std::string> environment = c.environment;
    environment.push_back("NOTIFY_SOCKET=" + (dir / "notify").string());
    ASSERT_NO_FATAL_FAILURE(startServer(c.options, environment));
    // Ready once mpd is found, and saying where.
    EXPECT_EQ(nextNotice(notices), "READY=1\nSTATUS=conectado con mpd en " + c.place);
    expectAnswered(telvo("info"), Info{}.text());
    expectAnswered(telvo("play"), stateAndSong("reproduciendo", "Artista - Titulo"));
    EXPECT_STREQ(stateName(mpdState().state), "play");
    waitForLogLine(telvoClient + " play respondido");
    std::vector<std::string> lines = serverLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "escuchando en " + serverAddress + ", mpd en " + c.place);
    EXPECT_EQ(lines[1], "conectado con mpd en " + c.place);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ServerFindsMpd,
    testing::Values(FindCase{"SocketOnly", true, false, {}, {}, usualMpdSocket},
                    FindCase{"TcpOnly", false, true, {}, {}, mpdTcpPlace},
                    FindCase{"SocketAndTcp", true, true, {}, {}, usualMpdSocket},
                    FindCase{"LocalhostInMpdHost", true, true, {}, {"MPD_HOST=localhost"}, mpdTcpPlace},
                    FindCase{"LocalhostOnTheCommandLine", true, true, {"--mpd", "localhost"}, {}, mpdTcpPlace}),
    [](const testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

class ServerFindsMpdLater : public ServerMpd {
  protected:
    ServerFindsMpdLater() { mpdSetup.usualSocket = true; }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(setUpMpd()); }
};

// mpd nowhere at first, then on its socket, then on TCP alone: each time the
// log, the answers and systemd's status name the place of the moment.
TEST_F(ServerFindsMpdLater, MpdMovingIsFollowedAndNamed) {
    stopMpd();
    const std::string notifyName = "@telvo-test-notify-" + std::to_string(getpid());
    Fd notices = notifySocket(notifyName);
    ASSERT_NO_FATAL_FAILURE(startServer({}, {"NOTIFY_SOCKET=" + notifyName}));
    const std::string refused = "No se pudo conectar con mpd en " + mpdTcpPlace + ": connection refused";
    EXPECT_EQ(nextNotice(notices), "READY=1\nSTATUS=sin conexion con mpd: " + refused);
    expectAnswered(telvo("info"), refused + "\n");
    std::vector<std::string> lines = serverLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "escuchando en " + serverAddress + ", mpd en " + usualMpdSocket + " o " + mpdTcpPlace);
    EXPECT_EQ(lines[1], "sin conexion con mpd: " + refused);

    ASSERT_NO_FATAL_FAILURE(startMpd());
    ASSERT_NO_FATAL_FAILURE(resetMpd());
    // The server may have reached mpd between its start and the reset: its
    // mirror then hears of the queue through mpd's news, a moment later. Or
    // it reaches mpd in the next attempt's turn (5 s at most), when the
    // requests before took their pauses' attempts.
    waitForInfo(Info{}, 6500ms);
    expectAnswered(telvo("info"), Info{}.text());
    waitForLogLine(literal("conectado con mpd en " + usualMpdSocket));
    waitForNotice(notices, "STATUS=conectado con mpd en " + usualMpdSocket);

    stopMpd();
    mpdSetup.socket = false;
    mpdSetup.tcp = true;
    mpdSocket.clear();
    writeMpdConfig();
    ASSERT_NO_FATAL_FAILURE(startMpd());
    // The connection that mpd closed took its pause's attempt: the next, in
    // its turn, finds mpd.
    waitForInfo(Info{.queue = "vacia"}, 6500ms);
    expectAnswered(telvo("info"), Info{.queue = "vacia"}.text());
    waitForLogLine(literal("conectado con mpd en " + mpdTcpPlace));
    waitForNotice(notices, "STATUS=conectado con mpd en " + mpdTcpPlace);

    ASSERT_EQ(kill(serverPid, SIGTERM), 0) << errnoText("kill");
    waitForNotice(notices, "STOPPING=1");
}

// The arguments that make systemd-socket-activate listen on the addresses
// and, on the first connection, start the server on those sockets with
// these options, its log going where the fixture reads it.
std::vector<std::string> activated(const std::vector<std::string>& addresses, const std::filesystem::path& log,
                                   const std::vector<std::string>& options) {
    std::vector<std::string> argv{socketActivateProgram};
    for (const std::string& address : addresses) argv.insert(argv.end(), {"-l", address});
    for (const std::string& setting : childEnvironment({})) argv.insert(argv.end(), {"-E", setting});
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + log.string(), serverBinary});
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

TEST_F(ServerMpd, SocketsPassedBySystemdAreServedWithClientsThatCameBefore) {
    if (access(socketActivateProgram, X_OK) != 0) FAIL() << socketActivateProgram << " is not there; install systemd";
    stopServer();
    Fd activatorLog(open((dir / "activator.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    serverLogStart = 0;
    std::filesystem::remove(dir / "server.log");
    serverPid = spawn(activated({serverAddress, "127.0.0.1:2812"}, dir / "server.log", {"--mpd", mpdSocket}), {}, -1,
                      -1, activatorLog.fd);
    ASSERT_TRUE(serverListening(serverPid, serverHost, serverPort, [this] { return fileContents(dir / "activator.log"); }));
    // The first connection starts the server: these three were there before it.
    std::vector<Fd> early;
    for (int i = 0; i < 3; ++i) {
        early.push_back(connectToServer());
        ASSERT_TRUE(sendAll(early.back(), "info")) << errnoText("send");
    }
    for (Fd& conn : early) EXPECT_EQ(receiveUntilClosed(conn).bytes, Info{}.text());
    Fd second = connectTo("127.0.0.1", 2812);
    ASSERT_TRUE(sendAll(second, "play")) << errnoText("send");
    EXPECT_EQ(receiveUntilClosed(second).bytes, stateAndSong("reproduciendo", "Artista - Titulo"));
    waitForLog({literal("escuchando en " + serverAddress + " y 127.0.0.1:2812 (sockets de systemd), mpd en " +
                        mpdSocket),
                "127\\.0\\.0\\.1:[0-9]+ play respondido"});
}

struct ActivationCase {
    const char* name;
    std::vector<std::string> activatorOptions;  // before the address
    std::vector<std::string> serverOptions;
    std::string error;  // the end of standard error
};

TEST(ServerActivation, SocketsThatCannotBeServedEndItWithStatusTwo) {
    if (!networkUnavailable.empty()) GTEST_SKIP() << networkUnavailable;
    if (access(socketActivateProgram, X_OK) != 0) FAIL() << socketActivateProgram << " is not there; install systemd";
    for (const ActivationCase& c : std::vector<ActivationCase>{
             {"--listen beside them", {}, {"--listen", "127.0.0.1:2814"},
              "telvo-server: --listen no vale cuando systemd pasa los sockets: la direccion va en ListenStream= de "
              "telvo-server.socket\nPruebe 'telvo-server --help'.\n"},
             {"a datagram socket", {"--datagram"}, {},
              "telvo-server: systemd pasa el descriptor 3, que no es un socket TCP a la escucha (ListenStream= con "
              "una direccion IP)\n"},
         }) {
        SCOPED_TRACE(c.name);
        std::string pattern = (std::filesystem::temp_directory_path() / "telvo-activation-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << errnoText("mkdtemp");
        std::filesystem::path dir = pattern;
        std::vector<std::string> argv = activated({"127.0.0.1:2813"}, dir / "server.log", c.serverOptions);
        argv.insert(argv.begin() + 1, c.activatorOptions.begin(), c.activatorOptions.end());
        pid_t pid = spawn(argv, {}, -1, -1, -1);
        bool datagram = !c.activatorOptions.empty();
        auto deadline = Clock::now() + 5s;
        sockaddr_in to = endpoint("127.0.0.1", 2813);
        // Started by the first connection, or the first datagram, once the activator listens.
        std::vector<Fd> sent;
        std::optional<int> status;
        while (!(status = waitFor(pid, 20ms)) && Clock::now() < deadline) {
            Fd conn(socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
            if (connect(conn.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                (!datagram || send(conn.fd, "info", 4, 0) == 4))
                sent.push_back(std::move(conn));
        }
        if (!status) stop(pid, SIGKILL, "telvo-server");
        ASSERT_TRUE(status) << "telvo-server still runs on sockets it cannot serve";
        EXPECT_TRUE(exitedWith(*status, 2)) << describeStatus(*status);
        EXPECT_EQ(fileContents(dir / "server.log"), c.error);
        std::filesystem::remove_all(dir);
    }
}

// At boot the box's LAN address may come up after the server starts.
TEST_F(ServerMpd, ListenAddressNotUpYetIsServedOnceItIs) {
    stopServer();
    const char* later = "192.168.1.77";
    ASSERT_NO_FATAL_FAILURE(
        launchServer({serverBinary, "--listen", std::string(later) + ":2810", "--mpd", mpdSocket}, {}, later, 2810));
    ASSERT_EQ(addLoopbackAddress(later, "later"), "");
    Fd conn = connectTo(later, 2810);
    ASSERT_TRUE(sendAll(conn, "info")) << errnoText("send");
    EXPECT_EQ(receiveUntilClosed(conn).bytes, Info{}.text());
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // a start of standard output
    std::string err;
};

TEST(ServerCommandLine, HelpVersionAndBadOptionsEndAtOnce) {
    const std::string hint = "Pruebe 'telvo-server --help'.\n";
    for (const CommandLineCase& c : std::vector<CommandLineCase>{
             {"help", {"--help"}, 0, "Uso: telvo-server [OPCION]...\n", ""},
             {"version", {"--version"}, 0, std::string("telvo-server ") + TELVO_VERSION + "\n", ""},
             {"unknown option", {"--port", "2810"}, 2, "", "telvo-server: opcion desconocida: --port\n" + hint},
             {"missing value", {"--allow"}, 2, "", "telvo-server: --allow necesita un valor\n" + hint},
             {"host name to listen on", {"--listen", "box:2810"}, 2, "",
              "telvo-server: --listen: direccion no valida: \"box:2810\" (se espera A.B.C.D:PUERTO o [IPv6]:PUERTO)\n" +
                  hint},
             {"bad network", {"--allow", "192.168.1.0/40"}, 2, "",
              "telvo-server: --allow: red no valida: \"192.168.1.0/40\" (se espera A.B.C.D/N o IPv6/N)\n" + hint},
             // Of help and version the last counts; a wrong argument anywhere
             // beside them still ends with status 2.
             {"help, then version", {"--help", "--version"}, 0, std::string("telvo-server ") + TELVO_VERSION + "\n", ""},
             {"version, then -h", {"--version", "-h"}, 0, "Uso: telvo-server [OPCION]...\n", ""},
             {"an unknown option after help", {"--help", "--port", "2810"}, 2, "",
              "telvo-server: opcion desconocida: --port\n" + hint},
             {"a bad network before help", {"--allow", "lan", "--help"}, 2, "",
              "telvo-server: --allow: red no valida: \"lan\" (se espera A.B.C.D/N o IPv6/N)\n" + hint},
             {"an argument too many beside version", {"--version", "info"}, 2, "",
              "telvo-server: argumento de mas: \"info\"\n" + hint},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {serverBinary};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Outcome outcome = runToEnd(argv);
        EXPECT_TRUE(exitedWith(outcome.status, c.status)) << describeStatus(outcome.status);
        EXPECT_TRUE(outcome.out.starts_with(c.out)) << outcome.out;
        if (c.out.empty()) {
            EXPECT_EQ(outcome.out, "");
        }
        EXPECT_EQ(outcome.err, c.err);
    }
}

// An MPD_PORT that is no port ends the server at once, as a bad --mpd does,
// whether or not a host comes with it.
TEST(ServerCommandLine, MpdPortThatIsNoPortEndsWithStatusTwo) {
    struct PortCase {
        std::string port;
        std::vector<std::string> options;
    };
    for (const PortCase& c : std::vector<PortCase>{{"abc", {}},
                                                   {"0", {}},
                                                   {"65536", {}},
                                                   {"66x", {}},
                                                   {"-1", {}},
                                                   {"abc", {"--mpd", "127.0.0.1"}},
                                                   {"abc", {"--mpd", "127.0.0.1:6600"}}}) {
        SCOPED_TRACE("MPD_PORT=" + c.port + (c.options.empty() ? "" : " " + c.options.back()));
        std::vector<std::string> argv = {serverBinary, "--listen", "127.0.0.1:2812"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Outcome outcome = runToEnd(argv, {"MPD_PORT=" + c.port}, 2s);
        EXPECT_TRUE(exitedWith(outcome.status, 2)) << describeStatus(outcome.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "telvo-server: MPD_PORT: puerto no valido: \"" + c.port +
                                   "\"\nPruebe 'telvo-server --help'.\n");
    }
}

// Hosts that no look-up could ever find end the server as settings do, with
// status 2, so that its unit does not restart on them; valid ones, in the
// forms mpc takes in MPD_HOST, still start it.
TEST(ServerCommandLine, HostThatCanBeNoHostEndsWithStatusTwoWithoutALookUp) {
    struct HostCase {
        std::vector<std::string> options;
        std::string mpdHost;  // "": not set
        std::string error;
    };
    const std::string forms =
        " (se espera una ruta de socket, @nombre, un nombre o una direccion IP; el puerto va en MPD_PORT)";
    for (const HostCase& c : std::vector<HostCase>{
             {{"--mpd", "127.0.0.1:6600:7"}, "", "--mpd: direccion no valida: \"127.0.0.1:6600:7\""},
             {{"--mpd", "a b"}, "", "--mpd: direccion no valida: \"a b\""},
             {{}, "127.0.0.1:16601", "MPD_HOST: host no valido: \"127.0.0.1:16601\"" + forms},
             {{}, "[::1]", "MPD_HOST: host no valido: \"[::1]\"" + forms},
             {{}, "clave@[::1]:6600", "MPD_HOST: host no valido: \"[::1]:6600\"" + forms},
             {{"--mpd", "/run/mpd/socket", "--mpd", "127.0.0.1"}, "",
              "--mpd dado mas de una vez: se habla con un solo mpd"},
             {{"--listen", "127.0.0.1:2813"}, "", "--listen dado mas de una vez: se escucha en una sola direccion"},
         }) {
        SCOPED_TRACE(c.mpdHost.empty() ? c.options.back() : "MPD_HOST=" + c.mpdHost);
        std::vector<std::string> argv = {serverBinary, "--listen", "127.0.0.1:2812"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        std::vector<std::string> environment;
        if (!c.mpdHost.empty()) environment.push_back("MPD_HOST=" + c.mpdHost);
        Outcome outcome = runToEnd(argv, environment, 2s);
        EXPECT_TRUE(exitedWith(outcome.status, 2)) << describeStatus(outcome.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "telvo-server: " + c.error + "\nPruebe 'telvo-server --help'.\n");
        if (HasFailure()) return;
    }
}

// Help or a version that did not reach its reader is a failure, said on
// standard error and in the status.
TEST(ServerCommandLine, HelpOrVersionThatCannotBeWrittenEndsWithStatusOne) {
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_GE(full.fd, 0) << errnoText("open /dev/full");
        Fd err(memfd_create("stderr", MFD_CLOEXEC));
        pid_t pid = spawn({serverBinary, option}, {}, -1, full.fd, err.fd);
        std::optional<int> status = waitFor(pid, 5s);
        ASSERT_TRUE(status) << "still running 5 s on";
        EXPECT_TRUE(exitedWith(*status, 1)) << describeStatus(*status);
        EXPECT_EQ(contents(err.fd), "telvo-server: no se pudo escribir en la salida: no space left on device\n");
    }
}

TEST(ServerCommandLine, APortInUseIsLoggedAndEndsWithStatusOne) {
    if (!networkUnavailable.empty()) GTEST_SKIP() << networkUnavailable;
    Fd taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = endpoint("127.0.0.1", 2811);
    ASSERT_EQ(bind(taken.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errnoText("bind");
    ASSERT_EQ(listen(taken.fd, 1), 0) << errnoText("listen");
    Outcome outcome = runToEnd({serverBinary, "--listen", "127.0.0.1:2811"});
    EXPECT_TRUE(exitedWith(outcome.status, 1)) << describeStatus(outcome.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                         "no se puede escuchar en 127\\.0\\.0\\.1:2811: "
                                                         "address already in use\n")))
        << outcome.err;
}

// A /run of this process's own, in a mount namespace of its own, so that mpd
// can take its usual socket there and no mpd of the machine's is reached.
class PrivateRun : public ::testing::Environment {
  public:
    void SetUp() override {
        privateRunUnavailable = networkUnavailable;
        if (!privateRunUnavailable.empty()) return;
        std::error_code error;
        std::filesystem::path run = std::filesystem::canonical("/var/run", error);
        if (error) privateRunUnavailable = "/var/run: " + error.message();
        else if (unshare(CLONE_NEWNS) != 0) privateRunUnavailable = errnoText("unshare(CLONE_NEWNS)");
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            privateRunUnavailable = errnoText("making / private");
        else if (mount("tmpfs", run.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            privateRunUnavailable = errnoText("mount tmpfs " + run.string());
        else if (mkdir((run / "mpd").c_str(), 0755) != 0)
            privateRunUnavailable = errnoText("mkdir " + (run / "mpd").string());
    }
};

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork(serverHost));
    ::testing::AddGlobalTestEnvironment(new PrivateRun);
    return RUN_ALL_TESTS();
}
