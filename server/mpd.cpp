#include "mpd.hpp"

#include "fd.hpp"
#include "log.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

namespace {

// Reads per wake-up, so that an mpd that never stops talking shares the loop.
constexpr int readsPerWake = 4;

// An idle link to an mpd on another host that dies in silence (its host
// gone, a cable pulled) is found out by keep-alive: after 5 s of silence,
// 3 probes 2 s apart.
constexpr int keepAliveIdle = 5, keepAliveInterval = 2, keepAliveProbes = 3;

// The link's news goes to the log as soon as it has it, so that its lines
// keep their place among the server's others: the start line first, then
// how mpd is now, once it came up and on its first failure since, as the
// quota allows.
void passNotices(Mpd& mpd, Clock::time_point now) {
    if (!linkHasNotices(mpd.link)) return;
    takeLinkNotices(mpd.link, mpd.notices);
    for (const LinkNotice& notice : mpd.notices) {
        const auto* up = std::get_if<MpdUp>(&notice);
        if (!mpd.startLine.empty()) {
            logLine(mpd.startLine + escapedForLog(up ? up->place : mpd.everyPlace));
            mpd.startLine.clear();
        }
        mpd.status = up ? "conectado con mpd en " + escapedForLog(up->place)
                        : "sin conexion con mpd: " + escapedForLog(faultLine(std::get<MpdDown>(notice).fault));
        bool stillDown = !up && mpd.down;
        mpd.down = !up;
        if (!stillDown && allowLine(mpd.noticeLines, now)) logLine(mpd.status);
    }
}

// A line of the socket's own, after the link's lines that came before it.
void logSocketLine(Mpd& mpd, const std::string& line, Clock::time_point now) {
    passNotices(mpd, now);
    logLine(line);
}

// Keep-alive on a TCP link; a Unix socket cannot lose its peer in silence.
void keepAlive(Mpd& mpd, const Fd& socket, int family, Clock::time_point now) {
    if (family != AF_INET && family != AF_INET6) return;
    int on = 1;
    if (setsockopt(socket.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(socket.fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdle, sizeof keepAliveIdle) != 0 ||
        setsockopt(socket.fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveInterval, sizeof keepAliveInterval) != 0 ||
        setsockopt(socket.fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes) != 0)
        logSocketLine(mpd, "sin keep-alive con mpd: " + systemReason(errno), now);
}

// Waits for what the socket can give: mpd's lines, and room for what is
// still to be sent (or the end of a connect).
void watch(Mpd& mpd, Clock::time_point now) {
    if (!mpd.socket) return;
    bool sending = linkSocket(mpd.link) == LinkSocket::connecting || !linkOutgoing(mpd.link).empty();
    if (!mpd.event.schedule(mpd.socket.fd, EPOLLIN | (sending ? EPOLLOUT : 0u)))
        logSocketLine(mpd, "epoll_ctl para mpd: " + systemReason(errno), now);
}

void closeSocket(Mpd& mpd) {
    mpd.event.cancel();
    mpd.socket = Fd();
}

// Dials the place of a new connection; the link hears at once of a failure,
// and of a connection made at once.
void connectSocket(Mpd& mpd, Clock::time_point now) {
    const MpdPlace& place = linkPlace(mpd.link);
    const sockaddr* address = reinterpret_cast<const sockaddr*>(&place.address);
    Fd socket(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return linkUnreachable(mpd.link, errno, now);
    keepAlive(mpd, socket, address->sa_family, now);
    bool connected = connect(socket.fd, address, place.length) == 0;
    if (!connected && errno != EINPROGRESS) return linkUnreachable(mpd.link, errno, now);
    mpd.socket = std::move(socket);
    if (connected) linkConnected(mpd.link);
}

// Brings the socket in line with the link: the old one closed, a new one
// dialed, what mpd is owed sent as far as the socket takes it, and the
// events watched that the socket now waits for; then the link's lines go to
// the log.
void sync(Mpd& mpd, Clock::time_point now) {
    // A dial that fails at once turns the link again: to the next place, or away.
    for (LinkTurn turn; (turn = takeLinkTurn(mpd.link)) != LinkTurn::same;) {
        if (mpd.socket) closeSocket(mpd);
        if (turn == LinkTurn::dialled) connectSocket(mpd, now);
    }
    while (mpd.socket && !linkOutgoing(mpd.link).empty()) {
        std::string_view out = linkOutgoing(mpd.link);
        ssize_t sent =
            uninterrupted([&] { return send(mpd.socket.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (sent < 0) break;  // full for now; a broken connection shows on the read side
        linkSent(mpd.link, static_cast<std::size_t>(sent));
    }
    watch(mpd, now);
    passNotices(mpd, now);
}

void readIn(Mpd& mpd, Clock::time_point now) {
    std::array<char, 16 * 1024> chunk;
    for (int i = 0; i < readsPerWake && !linkTurned(mpd.link); ++i) {
        ssize_t got = uninterrupted([&] { return recv(mpd.socket.fd, chunk.data(), chunk.size(), MSG_DONTWAIT); });
        if (got < 0 && wouldWait(errno)) return;
        if (got <= 0) return linkClosed(mpd.link, got == 0 ? "connection closed" : systemReason(errno), now);
        linkReceived(mpd.link, {chunk.data(), static_cast<std::size_t>(got)}, now);
        if (static_cast<std::size_t>(got) < chunk.size()) return;  // all there was: epoll tells of more
    }
}

}  // namespace

void holdStartLine(Mpd& mpd, std::string line) { mpd.startLine = std::move(line); }

void startMpd(Mpd& mpd, std::vector<MpdPlace> places, Event event, Timers& timers, Clock::time_point now) {
    mpd.event = std::move(event);
    for (const MpdPlace& place : places) mpd.everyPlace += (mpd.everyPlace.empty() ? "" : " o ") + place.shown;
    // Deadlines, overdue answers and reconnection. What mpd has sent counts
    // before its deadlines do, as the loop reads all that came before it
    // judges any: a server held up past them (stopped, or short of the
    // processor) finds mpd's answer read.
    timers.follow([&mpd] { return nextLinkTime(mpd.link); },
                  [&mpd](Clock::time_point now) {
                      onLinkTime(mpd.link, now);
                      sync(mpd, now);
                  });
    watchQuota(mpd.noticeLines, timers);
    startLink(mpd.link, std::move(places), now);
    sync(mpd, now);
}

std::optional<MpdReply> askMpd(Mpd& mpd, Asker asker, Word word, Clock::time_point deadline, Clock::time_point now) {
    std::optional<MpdReply> reply = linkAsk(mpd.link, asker, word, deadline, now);
    sync(mpd, now);
    if (reply) return reply;
    // A dial that failed at once has answered it: the ask found mpd away,
    // so it was the only one waiting, and its reply the last made.
    std::vector<MpdReply>& made = mpd.link.replies;
    if (made.empty() || made.back().asker != asker) return std::nullopt;
    reply = std::move(made.back());
    made.pop_back();
    return reply;
}

bool repliesWaiting(const Mpd& mpd) { return linkRepliesWaiting(mpd.link); }

void takeReplies(Mpd& mpd, std::vector<MpdReply>& replies) { takeLinkReplies(mpd.link, replies); }

void onMpdEvents(Mpd& mpd, std::uint32_t events, Clock::time_point now) {
    if (!mpd.socket) return;
    if (linkSocket(mpd.link) == LinkSocket::connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(mpd.socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0)
            linkUnreachable(mpd.link, error, now);
        else
            linkConnected(mpd.link);
    }
    if (mpd.socket && !linkTurned(mpd.link) && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        readIn(mpd, now);
    sync(mpd, now);
}

std::string_view mpdStatus(const Mpd& mpd) { return mpd.status; }

void reportMpdSkipped(Mpd& mpd) {
    reportSkipped(mpd.noticeLines);
}
