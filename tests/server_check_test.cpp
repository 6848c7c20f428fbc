// A check of every info answer against mpd's own status, through a seeded
// random schedule of what happens to a real mpd while telvo-server is in
// front of it: quiet spells, another client seeking, playing, pausing,
// skipping, setting the volume and the options, an output that stops taking
// sound (mpd's time stands still while it says it plays), an output that
// takes sound at half the pace (mpd's time runs slow), a song whose header
// understates its length played and sought past it, a song of a fraction
// of a second, mpd's error set and cleared by another client, mpd frozen
// by a signal, and mpd restarted.
//
// Each info is asked between two statuses of mpd's own, taken just before
// and just after it, while another connection of the test's takes mpd's
// status over and over: the answer must be what one of the statuses between
// them shows, its second theirs. An answer may still show mpd's state from
// before a change only until mpd's own notice of it has had its time: the
// test idles on mpd as the server does, and a notice that reached the test
// more than noticeTime before the info was asked must show in the answer.
//
// The schedule runs for about 30 s from a fixed seed; TELVO_CHECK_SECONDS
// and TELVO_CHECK_SEED run it longer or from another seed:
//   TELVO_CHECK_SECONDS=600 TELVO_CHECK_SEED=7 build-test/tests/server_check_test
// A failure prints the seed and the schedule up to it.

#include "descriptors_and_children.hpp"
#include "fd.hpp"
#include "private_mpd.hpp"
#include "private_network.hpp"
#include "server_harness.hpp"

#include <gtest/gtest.h>
#include <mpd/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* serverBinary = TELVO_SERVER_BINARY;
constexpr const char* serverHost = TELVO_SERVER_HOST;
constexpr std::uint16_t serverPort = 2810;

// How long after mpd's notice reached the test an answer may still show
// the state from before it: the server reads the same notice from mpd at
// the same moment, then asks for the state.
constexpr auto noticeTime = 100ms;
// mpd's time moves a chunk of sound at a time and reaches the server a
// moment after mpd read it: an answer may be one second off only this close
// to a half second.
constexpr unsigned stepMs = 150;
// When mpd's time has just stood still (a stall), the server cannot know it
// before a status or two show it: for this long it may still count on.
constexpr auto stallShowsWithin = 2500ms;
// mpd catches up the time a stall or a freeze held it back well within this.
constexpr auto catchingUpFor = 2000ms;
// An output that begins to take sound slowly slows mpd's time once mpd's
// buffer is full, within this.
constexpr auto slowsWithin = 1500ms;
// How old a status an answer that shows mpd's error may come from: mpd
// tells no news when its error is cleared. The server's copy is a second
// old at most, and mpd made it a moment before.
constexpr auto errorShownFor = 1100ms;

struct CheckSong {
    std::string file;
    std::string artist;
    std::string title;
    int seconds;
};

// CD sound, so that the output's pipe and mpd's buffer fill within a
// second once its reader stops; one song short enough to end by itself.
const std::vector<CheckSong> checkSongs = {
    {"01-primera.flac", "Artista", "Primera", 300},
    {"02-corta.flac", "Otra", "Corta", 12},
    {"03-tercera.flac", "Artista", "Tercera", 300},
    {"04-cuarta.flac", "", "Solo titulo", 300},
};

// Songs the schedule queues on purpose. One holds 20 s of sound and says
// 10 s in its header, as a VBR file may: mpd plays it to its end. It is
// named for a format only ffmpeg takes, and ffmpeg, which tells a file by
// its content, decodes it and seeks it past 10 s, as mpd's own FLAC
// decoder does not. And one of 0.3 s.
const std::string longerThanItSays = "05-mas-larga.tak";
constexpr int statedSeconds = 10, heldSeconds = 20;
const std::string fraction = "06-breve.flac";
constexpr int fractionMs = 300;
// And one whose frames are numbered at half their pace, as a damaged file
// may be: ffmpeg takes each frame's time from its number, and mpd's time
// runs at half the clock's pace while it plays.
const std::string decodesSlow = "07-lenta.tak";

// The output the schedule turns on to slow mpd's time: a reader that takes
// 8,820 bytes (50 ms of CD sound) and waits a tenth of a second, until mpd
// closes the pipe. Its index among mpd's outputs.
constexpr const char* slowReader = "while [ \\\"$(head -c 8820 | wc -c)\\\" -gt 0 ]; do sleep 0.1; done";
constexpr unsigned slowOutput = 2;

// What mpd said of itself at one moment: a status and the current song.
struct Snapshot {
    Clock::time_point start, end;  // asked at start, its answer read by end
    mpd_state state = MPD_STATE_UNKNOWN;
    unsigned songId = 0;  // 0: none
    unsigned elapsedMs = 0;
    unsigned totalSeconds = 0;
    std::optional<unsigned> durationMs;  // none: mpd gives no length (a stream, or stopped)
    int volume = -1;
    int songPos = -1;
    unsigned queueLength = 0;
    bool repeat = false, random = false, consume = false;
    mpd_single_state single = MPD_SINGLE_OFF;
    std::string error;
    bool hasSong = false;
    std::string artist, title, name, uri;
};

// ---- The answer mpd's state makes, as telvo-server(8) tells it ---------------------

std::string twoDigits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string clockText(unsigned seconds) {
    unsigned hours = seconds / 3600, minutes = seconds / 60 % 60;
    return (hours > 0 ? std::to_string(hours) + ":" + twoDigits(minutes) : std::to_string(minutes)) + ":" +
           twoDigits(seconds % 60);
}

// The answer to info in that state, its elapsed second as "*".
std::string expectedInfo(const Snapshot& s) {
    std::string text = "Estado: ";
    text += s.state == MPD_STATE_PLAY ? "reproduciendo" : s.state == MPD_STATE_PAUSE ? "en pausa" : "detenido";
    text += "\n";
    if (!s.error.empty()) text += "Error: " + s.error + "\n";
    std::string song = !s.hasSong           ? "ninguna"
                       : !s.title.empty()   ? (s.artist.empty() ? s.title : s.artist + " - " + s.title)
                       : !s.name.empty()    ? s.name
                                            : s.uri;
    text += "Cancion: " + song + "\n";
    if (s.state == MPD_STATE_PLAY || s.state == MPD_STATE_PAUSE)
        text += "Tiempo: *" + (s.durationMs ? " / " + clockText(s.totalSeconds) : std::string()) + "\n";
    text += "Volumen: " + (s.volume < 0 ? std::string("sin mezclador") : std::to_string(s.volume) + "%") + "\n";
    std::string queue = s.queueLength == 0 ? "vacia"
                        : s.songPos >= 0   ? std::to_string(s.songPos + 1) + " de " + std::to_string(s.queueLength)
                                           : std::to_string(s.queueLength) + (s.queueLength == 1 ? " cancion" : " canciones");
    text += "Cola: " + queue + "\n";
    auto yesNo = [](bool on) { return std::string(on ? "si" : "no"); };
    text += "Repetir: " + yesNo(s.repeat) + "\nAleatorio: " + yesNo(s.random) + "\nSolo una: " +
            (s.single == MPD_SINGLE_ON ? "si" : s.single == MPD_SINGLE_ONESHOT ? "una vez" : "no") +
            "\nConsumir: " + yesNo(s.consume) + "\n";
    return text;
}

struct Masked {
    std::string text;  // the elapsed second as "*"
    int elapsed = -1;  // that second; -1 for none
};

Masked maskElapsed(const std::string& answer) {
    static const std::regex elapsed("(^|\n)Tiempo: (([0-9]+):([0-5][0-9]):([0-5][0-9])|([0-9]+):([0-5][0-9]))( / |\n)");
    std::smatch found;
    if (!std::regex_search(answer, found, elapsed)) return {answer};
    int seconds = found[3].matched ? std::stoi(found[3]) * 3600 + std::stoi(found[4]) * 60 + std::stoi(found[5])
                                   : std::stoi(found[6]) * 60 + std::stoi(found[7]);
    std::string text = answer;
    text.replace(std::size_t(found.position(2)), std::size_t(found.length(2)), "*");
    return {text, seconds};
}

// Seconds as mpd rounds them; below zero counts as zero.
int roundedSeconds(long long ms) { return ms <= 0 ? 0 : int((ms + 500) / 1000); }

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string describe(const Snapshot& s, Clock::time_point origin) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << "[" << secondsBetween(origin, s.start) << ".."
        << secondsBetween(origin, s.end) << " s] state " << s.state << " song " << s.songId << " pos " << s.songPos
        << " elapsed " << s.elapsedMs << " ms of " << (s.durationMs ? std::to_string(*s.durationMs) + " ms" : "none")
        << ", volume " << s.volume << ", queue "
        << s.queueLength << ", repeat " << s.repeat << " random " << s.random << " single " << s.single
        << " consume " << s.consume << (s.error.empty() ? "" : ", error " + s.error);
    return out.str();
}

// readSnapshot() mpd's status and current song through `conn`; nothing if
// mpd did not answer.
std::optional<Snapshot> readSnapshot(mpd_connection* conn) {
    Snapshot s;
    s.start = Clock::now();
    if (!conn) return std::nullopt;
    if (!mpd_command_list_begin(conn, true) || !mpd_send_status(conn) || !mpd_send_current_song(conn) ||
        !mpd_command_list_end(conn))
        return std::nullopt;
    // As mpd_recv_status reads it, and the times as mpd wrote them:
    // libmpdclient reads no duration (the song's length to the
    // millisecond, there or not) and misreads elapsed's third decimal.
    mpd_status* status = mpd_status_begin();
    if (status == nullptr) return std::nullopt;
    std::optional<unsigned> elapsedMs;
    while (mpd_pair* pair = mpd_recv_pair(conn)) {
        mpd_status_feed(status, pair);
        if (std::string_view(pair->name) == "duration")
            s.durationMs = unsigned(std::llround(std::strtod(pair->value, nullptr) * 1000));
        if (std::string_view(pair->name) == "elapsed")
            elapsedMs = unsigned(std::llround(std::strtod(pair->value, nullptr) * 1000));
        mpd_return_pair(conn, pair);
    }
    if (mpd_connection_get_error(conn) != MPD_ERROR_SUCCESS) {
        mpd_status_free(status);
        return std::nullopt;
    }
    s.state = mpd_status_get_state(status);
    s.songId = mpd_status_get_song_id(status) < 0 ? 0 : unsigned(mpd_status_get_song_id(status));
    s.elapsedMs = elapsedMs ? *elapsedMs : mpd_status_get_elapsed_ms(status);
    s.totalSeconds = mpd_status_get_total_time(status);
    s.volume = mpd_status_get_volume(status);
    s.songPos = mpd_status_get_song_pos(status);
    s.queueLength = mpd_status_get_queue_length(status);
    s.repeat = mpd_status_get_repeat(status);
    s.random = mpd_status_get_random(status);
    s.consume = mpd_status_get_consume(status);
    s.single = mpd_status_get_single_state(status);
    if (const char* error = mpd_status_get_error(status)) s.error = error;
    mpd_status_free(status);
    if (!mpd_response_next(conn)) return std::nullopt;
    if (mpd_song* song = mpd_recv_song(conn)) {
        auto tag = [song](mpd_tag_type type) {
            const char* value = mpd_song_get_tag(song, type, 0);
            return std::string(value ? value : "");
        };
        s.hasSong = true;
        s.artist = tag(MPD_TAG_ARTIST);
        s.title = tag(MPD_TAG_TITLE);
        s.name = tag(MPD_TAG_NAME);
        s.uri = mpd_song_get_uri(song);
        mpd_song_free(song);
    }
    if (!mpd_response_finish(conn)) return std::nullopt;
    s.end = Clock::now();
    return s;
}

// A connection of the test's own that takes mpd's status over and over, so
// that what mpd passes through between the statuses around an answer (a
// song's end, a stop that empties the queue, time racing as it catches up)
// is seen too: the server may have read any of it.
class StatusSampler {
  public:
    explicit StatusSampler(std::string socket) : socket(std::move(socket)), thread([this] { run(); }) {}
    ~StatusSampler() {
        stopping = true;
        thread.join();
    }
    // Off while mpd is stalled, frozen or away: its player is then stuck
    // or catching up, and a status a moment would only add to its load.
    std::atomic<bool> active{true};

    // The statuses taken since the last call, oldest first.
    std::vector<Snapshot> take() {
        std::lock_guard lock(mutex);
        std::vector<Snapshot> taken;
        taken.swap(samples);
        return taken;
    }

  private:
    void run() {
        while (!stopping) {
            // A frozen or hung mpd is waited for on the same connection:
            // new ones would fill its queue of connections not yet taken,
            // and the server's would be refused.
            MpdConnection conn(mpd_connection_new(socket.c_str(), 0, 30000), mpd_connection_free);
            while (!stopping && conn && mpd_connection_get_error(conn.get()) == MPD_ERROR_SUCCESS) {
                if (!active) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                std::optional<Snapshot> s = readSnapshot(conn.get());
                if (!s) break;
                {
                    std::lock_guard lock(mutex);
                    samples.push_back(std::move(*s));
                }
                // Often enough to catch what passes in a moment, seldom
                // enough to leave mpd's player to its own work.
                std::this_thread::sleep_for(20ms);
            }
            if (!stopping) std::this_thread::sleep_for(10ms);
        }
    }

    std::string socket;
    std::mutex mutex;
    std::vector<Snapshot> samples;
    std::atomic<bool> stopping{false};
    std::thread thread;  // last: it starts once the rest is there
};

// ---- mpd's notices, heard as the server hears them -----------------------------------------

// A connection of the test's own that idles on what the server idles on and
// notes when each notice came; after mpd went away, the moment it came back
// counts as one.
class NoticeListener {
  public:
    explicit NoticeListener(std::string socket) : socket(std::move(socket)), thread([this] { run(); }) {}
    ~NoticeListener() {
        stopping = true;
        thread.join();
    }
    // The first notice that came after `from`, if one has.
    std::optional<Clock::time_point> firstAfter(Clock::time_point from) {
        std::lock_guard lock(mutex);
        auto found = std::upper_bound(notices.begin(), notices.end(), from);
        if (found == notices.end()) return std::nullopt;
        return *found;
    }
    // The notices that came after `from`.
    std::vector<Clock::time_point> allAfter(Clock::time_point from) {
        std::lock_guard lock(mutex);
        return {std::upper_bound(notices.begin(), notices.end(), from), notices.end()};
    }
    bool listening() const { return connected; }
    // How many connections to mpd it has idled on, and when the last began.
    unsigned sessions() const { return idled; }
    Clock::time_point idledSince() {
        std::lock_guard lock(mutex);
        return sessionStart;
    }

  private:
    void note() {
        std::lock_guard lock(mutex);
        notices.push_back(Clock::now());
    }
    void run() {
        constexpr unsigned mask = MPD_IDLE_PLAYER | MPD_IDLE_MIXER | MPD_IDLE_OPTIONS | MPD_IDLE_QUEUE;
        bool wasAway = false;
        while (!stopping) {
            MpdConnection conn(mpd_connection_new(socket.c_str(), 0, 30000), mpd_connection_free);
            if (!conn || mpd_connection_get_error(conn.get()) != MPD_ERROR_SUCCESS) {
                wasAway = true;
                std::this_thread::sleep_for(10ms);  // mpd is away: the next try
                continue;
            }
            if (wasAway) note();
            wasAway = true;
            bool idling = false;
            while (!stopping) {
                if (!idling) {
                    if (!mpd_send_idle_mask(conn.get(), mpd_idle(mask))) break;
                    idling = true;
                    if (!connected.exchange(true)) {
                        std::lock_guard lock(mutex);
                        sessionStart = Clock::now();
                        ++idled;
                    }
                }
                pollfd ready{mpd_connection_get_fd(conn.get()), POLLIN, 0};
                if (poll(&ready, 1, 50) <= 0) continue;
                if (mpd_recv_idle(conn.get(), false) == 0) break;
                note();
                idling = false;
            }
            connected = false;
        }
    }

    std::string socket;
    std::mutex mutex;
    std::vector<Clock::time_point> notices;
    Clock::time_point sessionStart{};
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    std::atomic<unsigned> idled{0};
    std::thread thread;  // last: it starts once the rest is there
};

// ---- The fixture -----------------------------------------------------------------

unsigned long long seedFromEnvironment() {
    const char* given = std::getenv("TELVO_CHECK_SEED");
    return given ? std::strtoull(given, nullptr, 10) : 20261226;
}

std::chrono::milliseconds lengthFromEnvironment() {
    const char* given = std::getenv("TELVO_CHECK_SECONDS");
    double seconds = given ? std::strtod(given, nullptr) : 30;
    return std::chrono::milliseconds(static_cast<long long>(std::max(seconds, 1.0) * 1000));
}

class ServerCheck : public PrivateMpdFixture {
  protected:
    MpdConnection watcher{nullptr, mpd_connection_free};  // the statuses
    MpdConnection changer{nullptr, mpd_connection_free};  // another client's changes
    std::unique_ptr<NoticeListener> listener;
    std::unique_ptr<StatusSampler> sampler;
    Fd stalledReader;  // a pidfd: the stopped reader, and no process that took its pid after it

    Clock::time_point origin = Clock::now();
    std::vector<std::string> schedule;  // what was done, and when
    std::deque<Snapshot> history;       // every status taken, oldest first
    std::mt19937_64 random;
    unsigned long long seed = seedFromEnvironment();

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepareMpdFolder("telvo-check"));
        if (IsSkipped()) return;
        ASSERT_LT(mpdSocket.size(), sizeof(sockaddr_un::sun_path)) << mpdSocket;
        ASSERT_NO_FATAL_FAILURE(makeSongs());
        writeMpdConfig();
        ASSERT_NO_FATAL_FAILURE(startMpdAndConnect());
        ASSERT_NO_FATAL_FAILURE(fillQueue(true));
        listener = std::make_unique<NoticeListener>(mpdSocket);
        sampler = std::make_unique<StatusSampler>(mpdSocket);
        launchServer({serverBinary, "--listen", std::string(serverHost) + ":" + std::to_string(serverPort), "--mpd",
                      mpdSocket},
                     {}, serverHost, serverPort);
    }

    void TearDown() override {
        goOn(stalledReader);
        if (mpdPid > 0) kill(mpdPid, SIGCONT);
        if (serverPid > 0) stopServer();
        listener.reset();
        sampler.reset();
        watcher.reset();
        changer.reset();
        stopMpdAndRemoveFolder();
    }

    void makeSongs() {
        std::vector<SilentSong> silent;
        for (const CheckSong& song : checkSongs) silent.push_back({song.file, song.artist, song.title, song.seconds, 44100, 2});
        silent.push_back({longerThanItSays, "Artista", "Mas larga", heldSeconds, 44100, 2});
        silent.push_back({fraction, "Artista", "Breve", 0, 44100, 2, fractionMs});
        silent.push_back({decodesSlow, "Artista", "Lenta", 20, 44100, 2});
        ASSERT_NO_FATAL_FAILURE(makeMpdSongs(silent));
        ASSERT_NO_FATAL_FAILURE(understate(dir / "music" / longerThanItSays, statedSeconds * 44100));
        ASSERT_NO_FATAL_FAILURE(renumberAtHalfPace(dir / "music" / decodesSlow));
    }

    // The CRCs of a FLAC frame: CRC-8 (x^8 + x^2 + x + 1) of its header,
    // CRC-16 (x^16 + x^15 + x^2 + 1) of the whole frame.
    template <unsigned Bits, unsigned Polynomial>
    static unsigned flacCrc(std::string_view bytes) {
        constexpr unsigned top = 1u << (Bits - 1), mask = (1u << Bits) - 1;
        unsigned crc = 0;
        for (char c : bytes) {
            crc ^= unsigned(static_cast<unsigned char>(c)) << (Bits - 8);
            for (int i = 0; i < 8; ++i) crc = ((crc & top) ? (crc << 1) ^ Polynomial : crc << 1) & mask;
        }
        return crc;
    }

    // renumberAtHalfPace() Each frame of the FLAC file (of fixed block
    // size, as flac makes them) numbered n / 2 instead of n, its CRCs made
    // anew. A frame begins with its sync code, its number in UTF-8's way
    // after 4 bytes, and the block size and sample rate that do not fit the
    // header's codes in 1 or 2 bytes more; its header's CRC-8 follows.
    static void renumberAtHalfPace(const std::filesystem::path& file) {
        std::string bytes = fileContents(file);
        std::size_t at = 4;
        for (bool last = false; !last && at + 4 <= bytes.size();) {
            last = bytes[at] & 0x80;
            at += 4 + ((std::size_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
                       (std::size_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                       std::size_t(static_cast<unsigned char>(bytes[at + 3])));
        }
        auto byte = [&](std::size_t i) { return i < bytes.size() ? unsigned(static_cast<unsigned char>(bytes[i])) : 0u; };
        // The length of the frame header at i, up to its CRC-8, and its number; 0 where none begins.
        auto header = [&](std::size_t i, unsigned& number) -> std::size_t {
            if (byte(i) != 0xff || byte(i + 1) != 0xf8) return 0;
            unsigned lead = byte(i + 4), more = lead < 0x80 ? 0 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 9;
            if (more == 9) return 0;
            number = lead & (more == 0 ? 0x7f : more == 1 ? 0x1f : 0x0f);
            for (unsigned k = 1; k <= more; ++k) number = (number << 6) | (byte(i + 4 + k) & 0x3f);
            unsigned sizeCode = byte(i + 2) >> 4, rateCode = byte(i + 2) & 0x0f;
            std::size_t length = 5 + more + (sizeCode == 6 ? 1 : sizeCode == 7 ? 2 : 0) +
                                 (rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0);
            if (i + length >= bytes.size() || flacCrc<8, 0x07>(std::string_view(bytes).substr(i, length)) != byte(i + length))
                return 0;
            return length;
        };
        std::vector<std::size_t> starts;
        for (std::size_t i = at; i + 1 < bytes.size(); ++i)
            if (unsigned number = 0; header(i, number) > 0) starts.push_back(i);
        ASSERT_GT(starts.size(), 100u) << "frames found in " << file;
        std::string renumbered = bytes.substr(0, at);
        for (std::size_t k = 0; k < starts.size(); ++k) {
            std::size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
            unsigned number = 0;
            std::size_t length = header(begin, number);
            unsigned half = number / 2;
            std::string frame = bytes.substr(begin, 4);
            if (half < 0x80) {
                frame += char(half);
            } else if (half < 0x800) {
                frame += char(0xc0 | (half >> 6));
                frame += char(0x80 | (half & 0x3f));
            } else {
                frame += char(0xe0 | (half >> 12));
                frame += char(0x80 | ((half >> 6) & 0x3f));
                frame += char(0x80 | (half & 0x3f));
            }
            std::size_t numberEnd = begin + 4 + (byte(begin + 4) < 0x80 ? 1 : byte(begin + 4) >= 0xe0 ? 3 : 2);
            frame += bytes.substr(numberEnd, begin + length - numberEnd);  // block size and rate beyond the codes
            frame += char(flacCrc<8, 0x07>(frame));
            frame += bytes.substr(begin + length + 1, end - 2 - (begin + length + 1));
            unsigned crc = flacCrc<16, 0x8005>(frame);
            frame += char(crc >> 8);
            frame += char(crc & 0xff);
            renumbered += frame;
        }
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << renumbered;
        ASSERT_TRUE(out.flush()) << file;
    }

    // understate() The FLAC file's header made to say it holds `frames`
    // frames: its total, the last 36 bits of the STREAMINFO block's first
    // 18 bytes, after the marker and the block's own header.
    static void understate(const std::filesystem::path& file, std::uint64_t frames) {
        std::string bytes = fileContents(file);
        constexpr std::size_t at = 4 + 4 + 13;  // the byte whose low half starts the total
        ASSERT_TRUE(bytes.size() > at + 5 && bytes.starts_with("fLaC") && (bytes[4] & 0x7f) == 0) << file;
        bytes[at] = char((bytes[at] & 0xf0) | ((frames >> 32) & 0x0f));
        for (int i = 0; i < 4; ++i) bytes[at + 1 + std::size_t(i)] = char((frames >> (24 - 8 * i)) & 0xff);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.flush()) << file;
    }

    // Three outputs: one that plays at the pace of real time, a pipe to a
    // reader the test can stop, which stalls the other once mpd's buffer is
    // full, and one off until the test turns it on, whose reader takes
    // sound at half that pace. The state file brings the queue back after
    // a restart.
    void writeMpdConfig() {
        std::ofstream config(dir / "mpd.conf");
        config << mpdConfigStart() << "state_file \"" << (dir / "state").string() << "\"\n"
               << "audio_buffer_size \"128\"\n"
               << "audio_output {\n  type \"null\"\n  name \"pulso\"\n  mixer_type \"software\"\n}\n"
               << "audio_output {\n  type \"pipe\"\n  name \"lector\"\n  mixer_type \"none\"\n"
               << "  command \"exec cat >/dev/null\"\n}\n"
               << "audio_output {\n  type \"pipe\"\n  name \"lento\"\n  mixer_type \"none\"\n  enabled \"no\"\n"
               << "  command \"" << slowReader << "\"\n}\n";
    }

    // startMpdAndConnect() mpd started, with the test's connections for
    // its statuses and for another client's changes.
    void startMpdAndConnect() {
        ASSERT_NO_FATAL_FAILURE(startMpd(&watcher));
        std::string why;
        changer = openMpd(why);
        ASSERT_TRUE(changer) << why;
    }

    // fillQueue() Every song queued again; the first time, after mpd has
    // read them.
    void fillQueue(bool first = false) {
        mpd_connection* conn = changer.get();
        if (first) {
            ASSERT_TRUE(mpd_run_update(conn, nullptr)) << mpd_connection_get_error_message(conn);
            for (auto deadline = Clock::now() + 10s;;) {
                mpd_status* status = mpd_run_status(conn);
                ASSERT_NE(status, nullptr) << mpd_connection_get_error_message(conn);
                bool updating = mpd_status_get_update_id(status) != 0;
                mpd_status_free(status);
                if (!updating) break;
                ASSERT_LT(Clock::now(), deadline) << "mpd's database update did not end within 10 s";
                std::this_thread::sleep_for(10ms);
            }
        }
        for (const CheckSong& song : checkSongs)
            ASSERT_TRUE(mpd_run_add(conn, song.file.c_str())) << mpd_connection_get_error_message(conn);
    }

    // snapshot() mpd's status and current song, through the test's own connection.
    std::string snapshotFailure;  // why the last status did not come

    std::optional<Snapshot> snapshot() {
        std::optional<Snapshot> taken = takeSnapshot();
        snapshotFailure = taken    ? ""
                          : watcher ? mpd_connection_get_error_message(watcher.get())
                                    : "no connection to mpd";
        return taken;
    }

    std::optional<Snapshot> takeSnapshot() {
        std::optional<Snapshot> s = readSnapshot(watcher.get());
        absorbSamples();
        if (s) record(*s);
        return s;
    }

    // record() A status into the history, in the order of when each was asked.
    void record(const Snapshot& s) {
        auto at = std::upper_bound(history.begin(), history.end(), s.start,
                                   [](Clock::time_point start, const Snapshot& other) { return start < other.start; });
        history.insert(at, s);
        // Older ones matter no more once a notice has long passed them.
        while (history.size() > 3000) history.pop_front();
    }

    // absorbSamples() The sampler's statuses into the history.
    void absorbSamples() {
        if (sampler)
            for (const Snapshot& s : sampler->take()) record(s);
    }

    // The test's own statuses must come: mpd is neither frozen nor away.
    Snapshot mustSnapshot() {
        std::optional<Snapshot> s = snapshot();
        if (!s) {
            ADD_FAILURE() << "mpd's status to the test: "
                          << (watcher ? mpd_connection_get_error_message(watcher.get()) : "no connection")
                          << report();
            return Snapshot{};
        }
        return *s;
    }

    void note(const std::string& what) {
        std::ostringstream line;
        line << std::fixed << std::setprecision(3) << secondsBetween(origin, Clock::now()) << " s  " << what;
        schedule.push_back(line.str());
    }

    std::string report() const {
        std::string text = "\nseed " + std::to_string(seed) + " (TELVO_CHECK_SEED=" + std::to_string(seed) +
                           "), the schedule:\n";
        for (const std::string& line : schedule) text += "  " + line + "\n";
        return text;
    }

    // ---- The check of one answer ----

    // Whether mpd is there: frozen, or stopped (gone), mpd's statuses do not
    // come; once it answers again (back), the server may not have found it
    // yet. Until the server answers with a state again, it may say mpd is away.
    enum class Away { no, frozen, gone, back };
    Away away = Away::no;
    Clock::time_point catchUpUntil{};  // how long mpd may still be catching up after a stall or a freeze
    // Until when mpd's time may have just begun to run slow, before a
    // status or two show it: the server's clock may count on meanwhile.
    Clock::time_point slowingUntil{};
    std::optional<Snapshot> beforeAway;  // mpd's last status before it went away

    // Whether mpd's time stands still in `after` and was still moving less
    // than stallShowsWithin before: the start of a stall. The last status
    // of the same song that shows another time tells: since it, mpd's time
    // has fallen behind the clock.
    // A stall may also begin with a song: then the last status of the song
    // before, played to its end at the latest, tells the same.
    bool stallJustBegan(const Snapshot& after) const {
        if (after.state != MPD_STATE_PLAY) return false;
        for (auto s = history.rbegin(); s != history.rend(); ++s) {
            if (s->state != MPD_STATE_PLAY) return false;
            long long from = s->elapsedMs;
            if (s->songId != after.songId) {
                if (s->totalSeconds == 0) return false;
                from -= s->totalSeconds * 1000LL;  // the song after it began by its end
            } else if (s->elapsedMs == after.elapsedMs) {
                continue;
            }
            auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(after.start - s->end).count();
            return static_cast<long long>(after.elapsedMs) - from + 100 < wall && after.start - s->start < stallShowsWithin;
        }
        return false;
    }

    // The seconds an answer may show for a state: from lo to hi, in
    // milliseconds, and no later than the song's length, unless mpd's own
    // time is past it.
    static bool shows(const Masked& answer, const Snapshot& s, long long lo, long long hi) {
        if (answer.text != expectedInfo(s)) return false;
        if (s.state != MPD_STATE_PLAY && s.state != MPD_STATE_PAUSE) return true;
        long long cap = s.durationMs ? std::max<long long>(*s.durationMs, s.elapsedMs) : hi;
        int low = roundedSeconds(std::min(lo, cap) - stepMs), high = roundedSeconds(std::min(hi, cap) + stepMs);
        return answer.elapsed >= low && answer.elapsed <= high;
    }

    // A status from before mpd's change that the server may still show:
    // mpd has told of a change since, but its notice reached the test less
    // than noticeTime before the ask.
    bool mayStillShow(const Snapshot& s, Clock::time_point asked) {
        std::optional<Clock::time_point> notice = listener->firstAfter(s.end);
        if (notice) return *notice + noticeTime > asked;
        // On an mpd just started, the test's own idle may not be in place
        // yet when the change comes: its notice is then never heard.
        Clock::time_point since = listener->idledSince();
        return s.start >= since && asked < since + 1s;
    }

    // replyLag() How long mpd took to answer a status, at most, in the time
    // the server's copy may have been taken (a second before the ask, and
    // its own refresh before that). mpd makes a status when it reads the
    // request, and hands it over up to that much later: the server counts
    // on from when it has it, so its time may be behind mpd's by as much.
    long long replyLag(Clock::time_point asked) const {
        Clock::duration most{};
        for (const Snapshot& s : history)
            if (s.end + 2s >= asked && s.start <= asked) most = std::max(most, s.end - s.start);
        return std::chrono::duration_cast<std::chrono::milliseconds>(most).count();
    }

    // checkAnswer() Whether the answer is one that mpd's statuses around it
    // allow; why not, otherwise.
    std::optional<std::string> checkAnswer(const std::string& answer, Clock::time_point asked,
                                           Clock::time_point answered, const std::optional<Snapshot>& before,
                                           const std::optional<Snapshot>& after) {
        static const std::regex unreachable(
            "(Error de mpd|No se pudo conectar con mpd en " + literal(mpdSocket) +
            "): (connection timed out|connection closed|connection refused|no such file or directory|"
            "connection reset by peer)\n");
        absorbSamples();
        Masked masked = maskElapsed(answer);
        bool error = std::regex_match(answer, unreachable);
        if (away != Away::no && error) return std::nullopt;
        // Back from a stall or a freeze, mpd's time runs far ahead of the
        // clock, through songs, until it has caught up: any moment between
        // the two statuses may be shown.
        bool catchingUp = asked < catchUpUntil;
        // mpd that stopped answering the test during the ask did not answer
        // the server either, or answered it as its status before (caught up
        // further, maybe) still showed.
        if (before && !after) {
            bool playing = before->state == MPD_STATE_PLAY;
            long long span = std::chrono::duration_cast<std::chrono::milliseconds>(answered - before->start).count();
            long long most = catchingUp ? before->totalSeconds * 1000LL : before->elapsedMs + span;
            if (error || shows(masked, *before, before->elapsedMs, playing ? most : before->elapsedMs))
                return std::nullopt;
        }
        if (before && after) {
            bool sameRun = before->songId == after->songId && before->state == after->state &&
                           after->elapsedMs >= before->elapsedMs;
            bool playing = after->state == MPD_STATE_PLAY;
            long long span = std::chrono::duration_cast<std::chrono::milliseconds>(after->end - before->start).count();
            long long lag = before->state == MPD_STATE_PLAY ? replyLag(asked) : 0;
            if (sameRun) {
                long long ahead = stallJustBegan(*after) || asked < slowingUntil ? 1000 : 0;
                if (shows(masked, *after, catchingUp ? 0 : before->elapsedMs - lag, after->elapsedMs + ahead))
                    return std::nullopt;
            } else {
                long long beforeMost = catchingUp ? before->totalSeconds * 1000LL : before->elapsedMs + span;
                if (shows(masked, *before, before->elapsedMs - lag,
                          before->state == MPD_STATE_PLAY ? beforeMost : before->elapsedMs))
                    return std::nullopt;
                long long afterLeast = catchingUp ? 0 : after->elapsedMs - span;
                if (shows(masked, *after, playing ? afterLeast : after->elapsedMs, after->elapsedMs))
                    return std::nullopt;
                // While mpd's player moves on to the next song, mpd's own
                // status may still name the song before, with the next one's
                // length and time.
                Snapshot moving = *before;
                moving.totalSeconds = after->totalSeconds;
                if (before->songId != after->songId && playing && shows(masked, moving, 0, after->elapsedMs))
                    return std::nullopt;
            }
        }
        auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        // States mpd passed through between the two statuses around the
        // answer, and earlier ones whose change mpd has told of only just
        // now, as mpd's time went on from them.
        for (const Snapshot& s : history) {
            bool between = before && after && s.start >= before->start && s.end <= after->end;
            // mpd tells no news when its error is cleared (by another
            // client, or by mpd itself once the next song plays).
            bool errorGoneQuietly = !s.error.empty() && s.end + errorShownFor >= asked && !listener->firstAfter(s.end);
            if (!between && (s.end > asked || !(mayStillShow(s, asked) || errorGoneQuietly))) continue;
            bool playing = s.state == MPD_STATE_PLAY;
            if (shows(masked, s, s.elapsedMs + (playing ? ms(asked - s.end) : 0),
                      s.elapsedMs + (playing ? ms(answered - s.start) : 0))) {
                if (!between) ++staleAnswers;
                return std::nullopt;
            }
        }
        // While mpd is frozen or stopped the server knows only what it said
        // last; its time stood still meanwhile, as far as anyone can tell.
        if ((away == Away::frozen || away == Away::gone) && beforeAway) {
            const Snapshot& s = *beforeAway;
            long long least = catchingUp && s.state == MPD_STATE_PLAY ? 0 : s.elapsedMs;
            if (shows(masked, s, least, s.elapsedMs + (s.state == MPD_STATE_PLAY ? ms(answered - s.start) : 0)))
                return std::nullopt;
            // mpd's notice of a change just before it went away may not have reached the server.
            for (const Snapshot& earlier : history) {
                bool playing = earlier.state == MPD_STATE_PLAY;
                if (earlier.end <= s.start && earlier.end + noticeTime > s.start &&
                    shows(masked, earlier, earlier.elapsedMs, earlier.elapsedMs + (playing ? ms(answered - earlier.start) : 0)))
                    return std::nullopt;
            }
        }
        std::string why = error ? "an answer of mpd away while mpd answers" : "no status of mpd's allows this answer";
        std::ostringstream out;
        out << why << ": asked at " << std::fixed << std::setprecision(3) << secondsBetween(origin, asked)
            << " s, answered at " << secondsBetween(origin, answered) << " s:\n"
            << answer << "mpd before:  " << (before ? describe(*before, origin) : "(no status: " + beforeFailure + ")") << "\n"
            << (before ? expectedInfo(*before) : "") << "mpd after:   " << (after ? describe(*after, origin) : "(no status: " + snapshotFailure + ")")
            << "\n" << (after ? expectedInfo(*after) : "") << "mpd's statuses from 0.5 s before the ask:\n";
        for (const Snapshot& s : history)
            if (s.end + 500ms >= asked) out << "  " << describe(s, origin) << "\n";
        out << "mpd's notices from 1 s before the ask:";
        for (Clock::time_point notice : listener->allAfter(asked - 1s)) out << " " << secondsBetween(origin, notice) << " s";
        out << "\n";
        return out.str();
    }

    // ---- What the schedule does ----

    std::size_t infos = 0, staleAnswers = 0;
    std::string beforeFailure;
    std::vector<double> noticeDelays;  // ms from a change's return to mpd's notice at the test

    // askInfo() The server's answer to info, between two statuses of mpd
    // when mpd answers; checked. False once a check has failed.
    bool askInfo() {
        sampler->active = away == Away::no && !stalledReader;
        bool mpdAnswers = away == Away::no || away == Away::back;
        std::optional<Snapshot> before = mpdAnswers ? snapshot() : std::nullopt;
        beforeFailure = snapshotFailure;
        auto asked = Clock::now();
        Fd conn = connectTo(serverHost, serverPort);
        std::string answer;
        if (sendAll(conn, "info")) answer = receiveUntilClosed(conn, 5s).bytes;
        auto answered = Clock::now();
        std::optional<Snapshot> after = mpdAnswers ? snapshot() : std::nullopt;
        bool hung = mpdAnswers && !after;
        if (hung) {
            note("  mpd hangs by itself: " + snapshotFailure);
            away = Away::frozen;
            if (before) beforeAway = before;
        }
        ++infos;
        std::optional<std::string> wrong = checkAnswer(answer, asked, answered, before, after);
        // mpd's notice of a change the statuses show may still be on its way
        // to the test: once it has come, the answer is looked at again.
        if (wrong && mpdAnswers) {
            // Not just any notice of the moment before: one that came after
            // mpd's status before the ask, as one of a change just made does.
            Clock::time_point noticeAfter = before ? std::max(before->start, asked - noticeTime) : asked - noticeTime;
            for (auto deadline = Clock::now() + 1s; !listener->firstAfter(noticeAfter) && Clock::now() < deadline;)
                std::this_thread::sleep_for(5ms);
            wrong = checkAnswer(answer, asked, answered, before, after);
        }
        if (wrong) {
            ADD_FAILURE() << *wrong << report();
            return false;
        }
        if (away == Away::back && answer.starts_with("Estado: ")) away = Away::no;
        std::ostringstream line;
        line << "  info: " << answer.substr(0, answer.find('\n'));
        if (Masked masked = maskElapsed(answer); masked.elapsed >= 0) line << ", " << masked.elapsed << " s";
        if (before && after) line << "; mpd " << before->elapsedMs << ".." << after->elapsedMs << " ms";
        note(line.str());
        if (hung) return waitOutMpdsOwnHang();
        return !HasFailure();
    }

    // mpd's own player may hang for seconds by itself (its threads wait on
    // each other, with or without this server): the schedule waits for it
    // as for a frozen mpd, and goes on once mpd and the server answer again.
    bool waitOutMpdsOwnHang() {
        sampler->active = false;
        if (away == Away::no) {
            away = Away::frozen;
            if (!history.empty()) beforeAway = history.back();
        }
        if (stalledReader) {
            // What mpd waits for may be the output the test holds up.
            note("  the output's reader goes on");
            goOn(stalledReader);
        }
        std::string why;
        for (auto deadline = Clock::now() + 30s; !((watcher = openMpd(why)) && (changer = openMpd(why)) && snapshot());) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "mpd hung by itself and did not answer again within 30 s: " << why << report();
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        note("  mpd answers again");
        catchUpUntil = Clock::now() + catchingUpFor;
        away = Away::back;
        return backAgain();
    }

    // A quiet spell: nobody asks the server, which is what is being tried.
    void stayQuiet(std::chrono::milliseconds length) {
        note("quiet " + std::to_string(length.count()) + " ms");
        std::this_thread::sleep_for(length);
    }

    std::chrono::milliseconds between(int least, int most) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(least, most)(random));
    }

    // A change by another client, with info asked at once after it (mpd's
    // notice is then often still on its way) and a few times more.
    bool change(const std::string& what, const std::function<bool(mpd_connection*)>& run) {
        snapshot();
        note(what);
        auto sent = Clock::now();
        if (!run(changer.get())) {
            std::string message = mpd_connection_get_error_message(changer.get());
            if (!mpd_connection_clear_error(changer.get())) {
                ADD_FAILURE() << "another client's " << what << ": " << message << report();
                return false;
            }
            note("  mpd: " + message);
        }
        auto returned = Clock::now();
        int more = std::uniform_int_distribution<int>(0, 3)(random);
        for (int i = 0; i <= more; ++i) {
            if (i > 0) std::this_thread::sleep_for(between(0, 60));
            if (!askInfo()) return false;
        }
        if (std::optional<Clock::time_point> notice = listener->firstAfter(sent))
            noticeDelays.push_back(std::chrono::duration<double, std::milli>(*notice - returned).count());
        return true;
    }

    bool askInfos(int count, int gapMost) {
        for (int i = 0; i < count; ++i) {
            if (i > 0) std::this_thread::sleep_for(between(0, gapMost));
            if (!askInfo()) return false;
        }
        return true;
    }

    // The pipe's reader: mpd's child, there while the output is open; none
    // while there is none, or a closed output's may still be ending. Held
    // by a pidfd, looked at again once held: a reader that ended leaves its
    // pid to any process, another test's mpd among them, and a signal by
    // pid could stop that one.
    Fd findReader() {
        std::vector<pid_t> readers;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(mpdPid) + "/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t child; children >> child;)
                if (fileContents("/proc/" + std::to_string(child) + "/comm") == "cat\n") readers.push_back(child);
        }
        if (readers.size() != 1) return Fd();
        Fd reader(int(syscall(SYS_pidfd_open, readers[0], 0)));
        std::string status = fileContents("/proc/" + std::to_string(readers[0]) + "/status");
        if (!reader || !status.starts_with("Name:\tcat\n") ||
            status.find("\nPPid:\t" + std::to_string(mpdPid) + "\n") == std::string::npos)
            return Fd();
        return reader;
    }

    // By the system call: glibc 2.36's wrapper is not declared for C++.
    static int signalReader(const Fd& reader, int number) {
        return int(syscall(SYS_pidfd_send_signal, reader.fd, number, nullptr, 0));
    }

    // Lets the reader held go on, if any, and lets go of it.
    static void goOn(Fd& reader) {
        if (reader) signalReader(reader, SIGCONT);
        reader = Fd();
    }

    // A stalled output: its reader stopped until mpd's time has stood still
    // a while, infos asked all along. Other clients change nothing
    // meanwhile: mpd's player, its volume and even its options (repeat, say)
    // would wait for the output, and the whole of mpd with them.
    bool stall() {
        Fd reader;
        for (auto deadline = Clock::now() + 3s; !(reader = findReader());) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "mpd's pipe output has no reader while playing" << report();
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        note("stall: the output's reader stops");
        sampler->active = false;
        if (signalReader(reader, SIGSTOP) != 0) {
            ADD_FAILURE() << errnoText("pidfd_send_signal") << report();
            return false;
        }
        stalledReader = std::move(reader);
        std::optional<Clock::time_point> stoodStill;
        auto length = between(3000, 5000);
        for (auto deadline = Clock::now() + 6s; !stoodStill || Clock::now() < *stoodStill + length;) {
            if (!askInfo()) return false;
            // Stalled: the same time in play as a quarter of a second ago.
            const Snapshot& last = history.back();
            auto earlier = std::find_if(history.rbegin(), history.rend(),
                                        [&](const Snapshot& s) { return s.end + 250ms <= last.start; });
            if (!stoodStill && earlier != history.rend() && last.state == MPD_STATE_PLAY &&
                earlier->songId == last.songId && earlier->elapsedMs == last.elapsedMs) {
                stoodStill = earlier->end;
                note("  mpd's time stands still at " + std::to_string(last.elapsedMs) + " ms");
            }
            if (!stoodStill && Clock::now() > deadline) {
                // The reader stopped was not the one mpd writes to (an output
                // closed meanwhile, say): this stall is left out.
                note("  mpd's time went on for 6 s: no stall");
                goOn(stalledReader);
                return true;
            }
            if (std::uniform_int_distribution<int>(0, 9)(random) < 2)
                stayQuiet(between(0, 1500));
            else
                std::this_thread::sleep_for(between(0, 250));
        }
        note("stall ends: the reader goes on");
        goOn(stalledReader);
        catchUpUntil = Clock::now() + catchingUpFor;
        return askInfos(4, 200);
    }

    bool changeVolume() {
        int volume = std::uniform_int_distribution<int>(0, 100)(random);
        return change("volume " + std::to_string(volume),
                      [volume](mpd_connection* conn) { return mpd_run_set_volume(conn, unsigned(volume)); });
    }

    bool changeOption() {
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: {
            bool on = random() % 2;
            return change(std::string("repeat ") + (on ? "on" : "off"),
                          [on](mpd_connection* conn) { return mpd_run_repeat(conn, on); });
        }
        case 1: {
            bool on = random() % 2;
            return change(std::string("random ") + (on ? "on" : "off"),
                          [on](mpd_connection* conn) { return mpd_run_random(conn, on); });
        }
        case 2: {
            auto single = std::array{MPD_SINGLE_OFF, MPD_SINGLE_ON, MPD_SINGLE_ONESHOT}[random() % 3];
            return change("single " + std::to_string(single),
                          [single](mpd_connection* conn) { return mpd_run_single_state(conn, single); });
        }
        default: {
            bool on = random() % 3 == 0;  // songs consumed leave the queue: mostly off
            return change(std::string("consume ") + (on ? "on" : "off"),
                          [on](mpd_connection* conn) { return mpd_run_consume(conn, on); });
        }
        }
    }

    // A song whose header says 10 s of its 20: played from 9 s on past its
    // stated end, then paused and sought past it, as mpd lets ffmpeg do.
    bool beyondLength() {
        int id = mpd_run_add_id(changer.get(), longerThanItSays.c_str());
        if (id < 0) {
            ADD_FAILURE() << "another client's add: " << mpd_connection_get_error_message(changer.get()) << report();
            return false;
        }
        if (!change("play the song longer than its header says", [id](mpd_connection* conn) {
                return mpd_run_play_id(conn, unsigned(id));
            }) ||
            !change("seek 9", [](mpd_connection* conn) { return mpd_run_seek_current(conn, 9, false); }))
            return false;
        for (auto until = Clock::now() + between(2000, 4000); Clock::now() < until;) {
            if (!askInfo()) return false;
            std::this_thread::sleep_for(between(0, 300));
        }
        float to = float(statedSeconds) + float(between(100, 5000).count()) / 1000;
        std::ostringstream what;
        what << "seek " << to << " paused";
        return change("pause", [](mpd_connection* conn) { return mpd_run_pause(conn, true); }) &&
               change(what.str(), [to](mpd_connection* conn) { return mpd_run_seek_current(conn, to, false); }) &&
               askInfos(3, 300);
    }

    // The song of 0.3 s, paused at its start, then played to its end.
    bool fractionOfASecond() {
        int id = mpd_run_add_id(changer.get(), fraction.c_str());
        if (id < 0) {
            ADD_FAILURE() << "another client's add: " << mpd_connection_get_error_message(changer.get()) << report();
            return false;
        }
        return change("pause", [](mpd_connection* conn) { return mpd_run_pause(conn, true); }) &&
               change("seek to the song of 0.3 s, paused",
                      [id](mpd_connection* conn) { return mpd_run_seek_id(conn, unsigned(id), 0); }) &&
               askInfos(2, 300) && change("play", [](mpd_connection* conn) { return mpd_run_play(conn); });
    }

    // mpd's error, from a seek past the end of a song mpd's FLAC decoder
    // cannot seek to, paused, then cleared by another client: mpd tells no
    // news of that, and the error must not stay.
    bool errorCleared(const Snapshot& now) {
        float to = float(*now.durationMs) / 1000 + 5;
        std::ostringstream what;
        what << "seek " << to << ", past the song's end";
        // Paused, the copy of mpd's state is not asked for again for the time it shows.
        if (!change(what.str(), [to](mpd_connection* conn) { return mpd_run_seek_current(conn, to, false); }) ||
            !change("pause", [](mpd_connection* conn) { return mpd_run_pause(conn, true); }) || !askInfos(2, 300))
            return false;
        if (mustSnapshot().error.empty()) note("  mpd shows no error");
        // A quiet spell, so that the copy asked for again while clients
        // asked holds the error, and another after the clear: the first
        // info after it is the one a copy kept for lack of news would answer.
        stayQuiet(between(1100, 2000));
        note("another client clears mpd's error");
        if (!mpd_run_clearerror(changer.get())) {
            ADD_FAILURE() << "another client's clearerror: " << mpd_connection_get_error_message(changer.get())
                          << report();
            return false;
        }
        stayQuiet(between(1200, 3000));
        return askInfos(3, 300);
    }

    // mpd's time at half the clock's pace, infos asked all along: a file
    // that decodes slow, or an output that takes sound at half the pace
    // (off again, mpd catches up).
    bool slowed() {
        if (random() % 2 == 0) {
            int id = mpd_run_add_id(changer.get(), decodesSlow.c_str());
            if (id < 0) {
                ADD_FAILURE() << "another client's add: " << mpd_connection_get_error_message(changer.get()) << report();
                return false;
            }
            if (!change("play the song that decodes slow",
                        [id](mpd_connection* conn) { return mpd_run_play_id(conn, unsigned(id)); }))
                return false;
            slowingUntil = Clock::now() + stallShowsWithin;
            for (auto until = Clock::now() + between(5000, 8000); Clock::now() < until;) {
                if (!askInfo()) return false;
                std::this_thread::sleep_for(between(0, 300));
            }
            return change("next", [](mpd_connection* conn) { return mpd_run_next(conn); });
        }
        if (!change("the slow output goes on", [](mpd_connection* conn) { return mpd_run_enable_output(conn, slowOutput); }))
            return false;
        slowingUntil = Clock::now() + slowsWithin + stallShowsWithin;
        for (auto until = Clock::now() + between(6000, 9000); Clock::now() < until;) {
            if (!askInfo()) return false;
            std::this_thread::sleep_for(between(0, 300));
        }
        // The output that stayed on has played ahead meanwhile: mpd's time
        // jumps to it as the slow one closes.
        note("the slow output goes off");
        catchUpUntil = Clock::time_point::max();
        if (!mpd_run_disable_output(changer.get(), slowOutput)) {
            ADD_FAILURE() << "another client's disableoutput: " << mpd_connection_get_error_message(changer.get())
                          << report();
            return false;
        }
        catchUpUntil = Clock::now() + catchingUpFor;
        return askInfos(4, 200);
    }

    // mpd stopped by a signal, its socket open, for a while; infos asked
    // meanwhile may be told mpd does not answer, until the server has found
    // it again.
    bool freeze() {
        beforeAway = mustSnapshot();
        note("mpd frozen");
        sampler->active = false;
        kill(mpdPid, SIGSTOP);
        away = Away::frozen;
        auto until = Clock::now() + between(500, 3500);
        while (Clock::now() < until) {
            if (!askInfo()) return false;
            std::this_thread::sleep_for(between(0, 700));
        }
        note("mpd goes on");
        kill(mpdPid, SIGCONT);
        catchUpUntil = Clock::now() + catchingUpFor;
        away = Away::back;
        return backAgain();
    }

    // Until the server answers with mpd's state again, its answers may say
    // mpd is away; within 10 s it must have found mpd.
    bool backAgain() {
        for (auto deadline = Clock::now() + 10s; away != Away::no;) {
            if (!askInfo()) return false;
            if (away != Away::no && Clock::now() > deadline) {
                ADD_FAILURE() << "the server did not answer with mpd's state within 10 s of mpd's return" << report();
                return false;
            }
            if (away != Away::no) std::this_thread::sleep_for(20ms);
        }
        note("  the server answers again");
        return true;
    }

    // mpd stopped and started again: its state file brings back the queue,
    // the song and where it was.
    bool restart() {
        beforeAway = mustSnapshot();
        note("mpd restarts");
        sampler->active = false;
        unsigned listened = listener->sessions();
        watcher.reset();
        changer.reset();
        away = Away::gone;
        int status = stop(mpdPid, SIGTERM, "mpd", 10s);
        mpdPid = -1;
        if (!exitedWith(status, 0)) {
            ADD_FAILURE() << "mpd: " << describeStatus(status) << report();
            return false;
        }
        away = Away::gone;
        if (!askInfos(1, 0)) return false;
        startMpdAndConnect();
        if (HasFailure()) return false;
        // The test's own idle, which tells when mpd's notices come, is on the new mpd too.
        for (auto deadline = Clock::now() + 5s; listener->sessions() == listened;) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the test's own idle on mpd did not start again within 5 s" << report();
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        away = Away::back;
        return backAgain();
    }
};

// ---- The test -----------------------------------------------------------------------

TEST_F(ServerCheck, EveryInfoAgreesWithMpdsOwnStatusThroughASeededSchedule) {
    random.seed(seed);
    const auto length = lengthFromEnvironment();
    std::cout << "seed " << seed << ", " << length.count() / 1000.0 << " s of schedule\n";
    for (auto deadline = Clock::now() + 5s; !listener->listening();) {
        ASSERT_LT(Clock::now(), deadline) << "the test's own idle on mpd did not start";
        std::this_thread::sleep_for(10ms);
    }
    // mpd's state before the play, which the server may still show until mpd's notice of it comes.
    origin = Clock::now();
    ASSERT_TRUE(snapshot()) << "mpd's status to the test failed";
    ASSERT_TRUE(mpd_run_play_pos(changer.get(), 0)) << mpd_connection_get_error_message(changer.get());
    note("play from the first song");
    // Each kind of event at least once in every run: those not drawn by
    // half-time come next.
    enum Kind {
        quiet, infoBurst, seek, play, pause, next, volume, option, stalled, frozen, restarted,
        pastItsEnd, briefSong, errorSetAndCleared, slowTime, kinds
    };
    const std::array<int, kinds> weights = {16, 18, 12, 7, 7, 7, 6, 10, 6, 3, 2, 3, 3, 3, 3};
    std::array<bool, kinds> seen{};
    std::discrete_distribution<int> draw(weights.begin(), weights.end());
    auto end = origin + length;
    bool going = true;
    while (going && Clock::now() < end) {
        Kind kind = Kind(draw(random));
        if (Clock::now() > origin + length / 2)
            for (int k = 0; k < kinds; ++k)
                if (!seen[std::size_t(k)]) {
                    kind = Kind(k);
                    break;
                }
        std::optional<Snapshot> now = snapshot();
        if (!now) {
            note("mpd hangs by itself: " + snapshotFailure);
            going = waitOutMpdsOwnHang();
            continue;
        }
        bool playing = now->state == MPD_STATE_PLAY;
        if (now->queueLength < 2) {
            note("another client queues every song again");
            ASSERT_NO_FATAL_FAILURE(fillQueue());
        }
        // A stall and a slow output need mpd playing, a seek a song played
        // or paused, and an error a song mpd's FLAC decoder cannot seek past
        // its end (one of a moment may end before the seek).
        bool seekable = now->durationMs && *now->durationMs >= 5000 && now->uri.ends_with(".flac");
        if (((kind == stalled || kind == slowTime) && !playing) || (kind == seek && now->totalSeconds == 0) ||
            (kind == errorSetAndCleared && !seekable)) {
            going = change("play", [](mpd_connection* conn) { return mpd_run_play(conn); });
            continue;
        }
        seen[std::size_t(kind)] = true;
        switch (kind) {
        case quiet: stayQuiet(between(0, 5000)); going = askInfos(1 + int(random() % 3), 300); break;
        case infoBurst: going = askInfos(1 + int(random() % 5), 300); break;
        case seek: {
            unsigned halves = unsigned(random() % (now->totalSeconds * 2));
            float to = float(halves) / 2;
            std::ostringstream what;
            what << "seek " << to;
            going = change(what.str(), [to](mpd_connection* conn) { return mpd_run_seek_current(conn, to, false); });
            break;
        }
        case play: going = change("play", [](mpd_connection* conn) { return mpd_run_play(conn); }); break;
        case pause: going = change("pause", [](mpd_connection* conn) { return mpd_run_pause(conn, true); }); break;
        case next: going = change("next", [](mpd_connection* conn) { return mpd_run_next(conn); }); break;
        case volume: going = changeVolume(); break;
        case option: going = changeOption(); break;
        case stalled: going = stall(); break;
        case frozen: going = freeze(); break;
        case restarted: going = restart(); break;
        case pastItsEnd: going = beyondLength(); break;
        case briefSong: going = fractionOfASecond(); break;
        case errorSetAndCleared: going = errorCleared(*now); break;
        case slowTime: going = slowed(); break;
        case kinds: break;
        }
    }
    EXPECT_TRUE(serverRunning());
    std::sort(noticeDelays.begin(), noticeDelays.end());
    auto at = [&](double share) {
        return noticeDelays.empty() ? 0.0 : noticeDelays[std::size_t(share * double(noticeDelays.size() - 1))];
    };
    std::cout << std::fixed << std::setprecision(1) << infos << " infos checked, " << staleAnswers
              << " of them still showing mpd's state before its notice; mpd's notice reached the test "
              << at(0.5) << " ms after the change returned (median), " << at(0.99) << " ms (99th percentile), "
              << (noticeDelays.empty() ? 0.0 : noticeDelays.back()) << " ms at most, of " << noticeDelays.size()
              << " notices\n";
}

}  // namespace

int main(int argc, char** argv) {
    // The test's own connections to mpd outlive a restart of mpd: a write to one is then an error, not the end.
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork(serverHost));
    return RUN_ALL_TESTS();
}
