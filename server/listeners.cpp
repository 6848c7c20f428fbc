#include "listeners.hpp"

#include "fd.hpp"
#include "log.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

Fd listenOn(const Options& options) {
    const Endpoint& at = options.listen;
    Fd fd(socket(at.get()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    int on = 1;
    // Neither is vital: without the first a restart may wait for old
    // connections to time out, without the second bind says the address is
    // not there.
    (void)setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The box's LAN address may come up after the server at boot.
    (void)setsockopt(fd.fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    if (bind(fd.fd, at.get(), at.length) != 0 || listen(fd.fd, SOMAXCONN) != 0) return Fd();
    return fd;
}

std::optional<Endpoint> listeningAt(const Fd& listener) {
    Endpoint at;
    at.length = sizeof at.storage;
    if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at.storage), &at.length) != 0) return std::nullopt;
    return at;
}

std::string listenedText(const std::vector<Fd>& listeners) {
    std::string text;
    for (const Fd& listener : listeners) {
        std::optional<Endpoint> at = listeningAt(listener);
        text += (text.empty() ? "" : " y ") + (at ? endpointText(at->get()) : "?");
    }
    return text + " (sockets de systemd)";
}

Accepted acceptOne(const Fd& listener) {
    Accepted accepted{Accepted::Outcome::taken, Fd(), Endpoint(), 0};
    accepted.peer.length = sizeof accepted.peer.storage;
    accepted.fd = Fd(uninterrupted([&] {
        return accept4(listener.fd, reinterpret_cast<sockaddr*>(&accepted.peer.storage), &accepted.peer.length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    }));
    if (accepted.fd) return accepted;
    accepted.error = errno;
    if (errno == ECONNABORTED)
        accepted.outcome = Accepted::Outcome::retry;
    else if (wouldWait(errno))
        accepted.outcome = Accepted::Outcome::none;
    else
        accepted.outcome = Accepted::Outcome::failed;
    return accepted;
}

bool allowed(const Options& options, const Endpoint& peer) {
    // An empty allow list matches no network, so it lets nobody in.
    return std::any_of(options.allow.begin(), options.allow.end(),
                       [&](const Network& network) { return contains(network, peer.get()); });
}

bool watchListeners(Listeners& listeners, int epoll, std::uint64_t token, Timers& timers) {
    // The callback keeps a reference, so the Listeners must stay where it is while the timer can
    // fire.
    listeners.pauseOver = timers.add([&listeners](Clock::time_point) { listeners.outOfDescriptors = false; });
    for (std::size_t i = 0; i < listeners.sockets.size(); ++i) {
        // With token 10 and three sockets the tokens are 10, 9 and 8, so the caller must keep that
        // whole range free.
        listeners.events.emplace_back(epoll, token - i);
        if (!listeners.events.back().schedule(listeners.sockets[i].fd, EPOLLIN)) return false;
    }
    return true;
}

void setAccepting(Listeners& listeners, bool accepting) {
    if (listeners.accepting == accepting || listeners.sockets.empty()) return;
    for (std::size_t i = 0; i < listeners.sockets.size(); ++i)
        if (!listeners.events[i].schedule(listeners.sockets[i].fd, accepting ? EPOLLIN : 0u))
            logLine("epoll_ctl: " + systemReason(errno));
    listeners.accepting = accepting;
}

// A connection left waiting keeps its listener ready, so without the pause the loop would wake
// again and again for an accept that fails. The timer only clears the flag: accepting starts again
// when setAccepting is called.
void pauseForDescriptors(Listeners& listeners, Clock::time_point now) {
    setAccepting(listeners, false);
    listeners.outOfDescriptors = true;
    listeners.pauseOver.schedule(now + acceptPause);
}

bool waitsForRoom(const Listeners& listeners) {
    return !listeners.accepting && !listeners.sockets.empty() && !listeners.outOfDescriptors;
}

bool canResume(const Listeners& listeners, bool room) { return waitsForRoom(listeners) && room; }

void countLeftAtStop(Listeners& listeners) {
    listeners.leftAtStop = 0;
    for (const Fd& listener : listeners.sockets) {
        // For a listening socket, Linux gives the length of its accept queue here.
        tcp_info info{};
        socklen_t length = sizeof info;
        // An answer too short to hold the count (qemu's user mode gives four
        // bytes of it) counts as none given.
        constexpr socklen_t needed = offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked;
        if (getsockopt(listener.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < needed ||
            info.tcpi_state != TCP_LISTEN || info.tcpi_unacked == 0) {
            // One socket without a usable count, or with a count of zero, lifts the limit for all
            // of them. Otherwise the counts add up: 3 and 2 waiting give 5.
            listeners.leftAtStop = std::numeric_limits<std::size_t>::max();
            return;
        }
        listeners.leftAtStop += info.tcpi_unacked;
    }
}

void closeListeners(Listeners& listeners) {
    // The events go first, while the descriptors they watch are still open.
    listeners.events.clear();
    listeners.sockets.clear();
    listeners.accepting = false;
}
