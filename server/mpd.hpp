// The socket to mpd: dials where the link asks, carries bytes both ways,
// and is watched on the server's epoll. What is said on it is the link's
// (link.hpp).
#pragma once

#include "event.hpp"
#include "fd.hpp"
#include "link.hpp"
#include "log.hpp"
#include "timers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Mpd {
    Link link;
    Fd socket;
    Event event;  // the socket's, so left before it closes
    std::vector<LinkNotice> notices;  // the link's, being logged; their room kept for the next
    // How mpd is now, as the last news told (empty before any), and
    // whether that was a failure: the log tells only the first in a row.
    std::string status;
    bool down = false;
    // Logged before the first news of mpd, which names the place it was
    // found at, or every place looked at.
    std::string startLine;
    std::string everyPlace;
    // The conectado and sin conexion lines: a flapping mpd would fill the log.
    LineQuota noticeLines{"avisos de conexion con mpd"};
};

// The server's start line, held until the news of mpd can name the place
// used (when there is more than one to look at), and logged then.
void holdStartLine(Mpd& mpd, std::string line);

// Starts the first connection; its socket waits on the event, and the
// link's deadlines are kept in the timers. mpd stays where it is from here on.
void startMpd(Mpd& mpd, std::vector<MpdPlace> places, Event event, Timers& timers, Clock::time_point now);

// A known word for mpd, to be answered by the deadline at the latest: its
// reply when it is ready at once (from mpd's state, or a failure that
// stands), else later, among the replies waiting. Nothing is answered
// meanwhile: whoever asks may count on every client staying as it was.
std::optional<MpdReply> askMpd(Mpd& mpd, Asker asker, Word word, Clock::time_point deadline, Clock::time_point now);

// Whether replies wait to be taken, and all of them, in the order they
// came, into `replies` (cleared first; their rooms swap, so neither grows again).
bool repliesWaiting(const Mpd& mpd);
void takeReplies(Mpd& mpd, std::vector<MpdReply>& replies);

// How mpd is now, for systemd's status: empty until the first attempt to
// reach it has ended, either way.
std::string_view mpdStatus(const Mpd& mpd);

// Logs the count of connection notices left out, as at the stop.
void reportMpdSkipped(Mpd& mpd);

// The events epoll reported for mpd's socket.
void onMpdEvents(Mpd& mpd, std::uint32_t events, Clock::time_point now);
