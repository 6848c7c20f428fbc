// The server's conversation with mpd: one non-blocking connection driven by
// the server's epoll loop and kept in idle, so that mpd tells of every
// change and a mirror of its state answers info without asking it.
#pragma once

#include "fd.hpp"
#include "options.hpp"
#include "words.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// Where mpd is, settled before the loop starts, so that nothing is looked up later.
struct MpdPlace {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string shown;     // how logs and answers name it: never with the password
    std::string password;  // empty: none
};

// Where to look for mpd, in order, or why the server cannot start: status 2
// for settings that can never work, 1 for a host name that cannot be
// resolved now.
struct Located {
    std::vector<MpdPlace> places;
    std::string error;
    int status = 0;
};

// --mpd if given, else MPD_HOST and MPD_PORT (with a password as clave@host
// in MPD_HOST); with none of them, as every mpd client does, libmpdclient's
// socket and then localhost:6600.
Located locateMpd(const Options& options);

// Whoever asked, as the loop names its clients.
using Asker = std::uint64_t;

struct MpdReply {
    Asker asker;
    std::string answer;   // what the client is sent
    std::string failure;  // empty, or the failure line, unescaped, for the log
};

struct mpd_parser;
struct mpd_status;
struct mpd_song;
struct MpdParserFree {
    void operator()(mpd_parser* parser) const;
};
struct MpdStatusFree {
    void operator()(mpd_status* status) const;
};
struct MpdSongFree {
    void operator()(mpd_song* song) const;
};

// What mpd said last, and when.
struct Mirror {
    Player player;
    unsigned elapsedMs = 0;
    Clock::time_point taken;
};

// An answer mpd owes, in the order they come.
struct Owed {
    enum class Kind { password, refresh, command, idle } kind;
    Asker asker = 0;  // command: who asked for it
    Clock::time_point due = Clock::time_point::max();  // idle: max until noidle or its first line
    bool noidleSent = false;
};

// The answer being read: status and current song as they come in.
struct Reading {
    std::unique_ptr<mpd_status, MpdStatusFree> status;
    std::unique_ptr<mpd_song, MpdSongFree> song;
    unsigned listPart = 0;  // list_OK lines seen
    std::size_t fed = 0;    // bytes given to status and song
    bool changed = false;   // idle: something the mirror shows changed
};

struct Waiter {
    Asker asker;
    Word word;
    Clock::time_point deadline;
    bool retried = false;  // already carried over to a new connection once
};

struct Mpd {
    std::vector<MpdPlace> places;
    std::size_t at = 0;  // the place in use, or being tried
    // Logged before the first news of mpd, when the place is known only then.
    std::string startLine;
    int epoll = -1;
    std::uint64_t tag = 0;

    enum class Phase { down, connecting, greeting, ready } phase = Phase::down;
    Fd link;
    std::uint64_t linkNumber = 0;  // counts connections, so that a line that ended one is known as such
    std::uint32_t watched = 0;  // the events epoll watches on link, 0 when not added
    Clock::time_point greetingDue;
    std::string out;      // sent as the socket takes it
    std::string line;     // the line being read, its first longestLine bytes
    bool lineCut = false; // the rest of a longer line is being skipped
    std::unique_ptr<mpd_parser, MpdParserFree> parser;
    std::deque<Owed> owed;
    Reading reading;

    Mirror mirror;
    bool dirty = true;  // mpd reported a change the mirror does not show yet
    bool up = false;    // a status came on this connection: it works

    std::vector<Waiter> waiters;
    std::vector<MpdReply> replies;  // for the loop to send

    std::string lastFailure;  // the line for requests while mpd is away
    bool lastTimedOut = false;
    bool reportedDown = false;
    Clock::time_point nextAttempt{};
    Clock::duration pause{};
};

// Starts the first connection; its socket is watched on epoll under tag.
void startMpd(Mpd& mpd, std::vector<MpdPlace> places, int epoll, std::uint64_t tag, Clock::time_point now);

// Whether the first attempt to reach mpd has ended, either way, and then a
// line that says how mpd is now, for systemd's status.
bool mpdLocated(const Mpd& mpd);
std::string mpdStatus(const Mpd& mpd);

// A known word for mpd, to be answered by the deadline at the latest.
// Its reply may be ready at once.
void ask(Mpd& mpd, Asker asker, Word word, Clock::time_point deadline, Clock::time_point now);

// The events epoll reported for mpd's socket.
void onMpdEvents(Mpd& mpd, std::uint32_t events, Clock::time_point now);

// Deadlines, overdue answers and reconnection: call when nextMpdTime() has come.
void onMpdTime(Mpd& mpd, Clock::time_point now);
Clock::time_point nextMpdTime(const Mpd& mpd);
