#include "loop.hpp"

#include "clients.hpp"
#include "event.hpp"
#include "exchange.hpp"
#include "listeners.hpp"
#include "log.hpp"
#include "mpd.hpp"
#include "timers.hpp"
#include "words.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Clients at once; beyond it, room is made by dropping a silent one.
constexpr std::size_t clientLimit = 2048;

// epoll's tags: a client's slot and generation (tokenOf), so that an event
// for a slot reused meanwhile is known as stale, or one of these; the
// listeners count down from listenerTag, their lower half far above any slot.
constexpr std::uint64_t signalTag = ~std::uint64_t{0};
constexpr std::uint64_t mpdTag = signalTag - 1;
constexpr std::uint64_t logTag = signalTag - 2;
constexpr std::uint64_t listenerTag = signalTag - 3;

// Each descriptor's event is declared after it, so that it leaves epoll
// before the descriptor closes.
struct Server {
    Timers timers;  // every deadline: words and lingers, mpd's, the accept pause, counts, systemd's retry
    Timer systemdRetry;
    Fd epoll;
    Fd signals;
    Event signalEvent;
    Listeners listeners;
    Exchange exchange;
    bool stopping = false;
    Event logEvent;
    LogPolicy log;
    const Options* options = nullptr;
    Mpd mpd;
    Notifier notifier;
};

// Whether a newcomer can be taken in: a slot is free, or one can be made.
bool roomForNewcomer(Server& server) {
    return clientToDrop(server.exchange) || !server.exchange.table.freeSlots.empty();
}

// Takes up to `most` waiting connections from the listener; false once
// accepting has to stop for a while, or for good: stopping, once the
// listener is empty or those that waited at the stop are all taken.
bool acceptFrom(Server& server, const Fd& listener, Clock::time_point now, std::size_t most) {
    for (std::size_t taken = 0; taken < most; ++taken) {
        if (!roomForNewcomer(server)) {
            setAccepting(server.listeners, false);  // a table too small to share: wait for a client to finish
            return false;
        }
        Accepted accepted = acceptOne(listener);
        switch (accepted.outcome) {
        case Accepted::Outcome::retry: continue;
        case Accepted::Outcome::none:
            if (!server.stopping) return true;
            closeListeners(server.listeners);
            return false;
        case Accepted::Outcome::failed:
            if (allowLine(server.log.acceptFailures, now))
                logLine("no se pudo aceptar una conexion: " + systemReason(accepted.error));
            pauseForDescriptors(server.listeners, now);
            return false;
        case Accepted::Outcome::taken: break;
        }
        if (!allowed(*server.options, accepted.peer)) {
            if (allowLine(server.log.refused, now))
                logLine(endpointText(accepted.peer.get()) + " - rechazado: fuera de --allow");
        } else {
            // Room is made only for a connection that is really there.
            if (Client* dropped = clientToDrop(server.exchange)) {
                if (dropped->stage == Client::Stage::closing)
                    drainBeforeClose(*dropped);  // answered already: its linger is cut short
                else if (allowLine(server.log.dropped, now))
                    logAbout(*dropped, "-", "sin comando: cerrado para dar sitio");
                closeClient(server.exchange, *dropped);
            }
            if (!server.exchange.table.freeSlots.empty()) {
                welcome(server.exchange, std::move(accepted.fd), accepted.peer, now);
            } else if (allowLine(server.log.noRoom, now)) {  // closed before a byte of it is read
                logLine(endpointText(accepted.peer.get()) + " - rechazado: no hay sitio");
            }
        }
        if (server.stopping && --server.listeners.leftAtStop == 0) {
            closeListeners(server.listeners);
            return false;
        }
    }
    return true;
}

// Takes up to `most` waiting connections from each listener in turn.
void acceptClients(Server& server, Clock::time_point now, std::size_t most) {
    for (const Fd& listener : server.listeners.sockets)
        if (!acceptFrom(server, listener, now, most)) return;
}

// The clients already in are served, and no more come. Those waiting on a
// listener of the server's own are still taken, as answers free slots,
// until it is empty or they are all in, and only then is it closed: its
// close would reset them. Those on systemd's listeners stay there for the
// next start.
void stopAccepting(Server& server, Clock::time_point now) {
    if (server.stopping) return;
    notify(server.notifier, "STOPPING=1");
    server.stopping = true;
    if (server.listeners.activated) return closeListeners(server.listeners);
    // Whatever the count, what waits is taken until the queue is empty or
    // the count is reached: an empty queue closes at once.
    countLeftAtStop(server.listeners);
    acceptClients(server, now, server.exchange.table.clients.size());
}

void takeSignals(Server& server) {
    signalfd_siginfo info{};
    while (read(server.signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        auto signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGTERM || signal == SIGINT) {
            stopAccepting(server, Clock::now());
        } else {
            const char* name = sigabbrev_np(signal);
            if (allowLine(server.log.signalLines, Clock::now()))
                logLine("senal SIG" + std::string(name ? name : std::to_string(signal)) + ": ignorada");
        }
    }
}

// A log that has lines waiting is watched until standard error takes them;
// one that cannot be watched is tried again on the next turn.
void watchLog(Server& server) {
    int wanted = logWaitDescriptor();
    if (wanted < 0 || !server.logEvent.schedule(wanted, EPOLLOUT)) server.logEvent.cancel();
}

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Signals come through a signalfd in the loop; a client gone away is an
// error from send, not a signal.
bool blockSignals(sigset_t& handled) {
    sigemptyset(&handled);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&handled, signal);
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        logLine("no se pudieron preparar las senales: " + systemReason(errno));
        return false;
    }
    return true;
}

// systemd's listeners, or one of the server's own; the text the start line
// names them by. False, logged, when there is none to listen on.
bool openListeners(Server& server, Activation activation, std::string& listenText) {
    listenText = server.options->listenText;
    if (!activation.sockets.empty()) {
        server.listeners.sockets = std::move(activation.sockets);
        server.listeners.activated = true;
        listenText = listenedText(server.listeners.sockets);
    } else if (Fd listener = listenOn(*server.options)) {
        server.listeners.sockets.push_back(std::move(listener));
    } else {
        logLine("no se puede escuchar en " + server.options->listenText + ": " + systemReason(errno));
        return false;
    }
    // Read once, here: the loop makes no call that could wait on the system.
    std::vector<Endpoint> listening;
    for (const Fd& listener : server.listeners.sockets) {
        Endpoint local;
        local.length = sizeof local.storage;
        if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) == 0)
            listening.push_back(local);
    }
    server.exchange.table.ownNetworks = ownSlash64s(listening);
    return true;
}

// The signals and the listeners on epoll; false, logged, when they cannot be.
bool watchEvents(Server& server, const sigset_t& handled) {
    server.signals = Fd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    server.epoll = Fd(epoll_create1(EPOLL_CLOEXEC));
    server.exchange.epoll = server.epoll.fd;
    server.signalEvent = Event(server.epoll.fd, signalTag);
    server.logEvent = Event(server.epoll.fd, logTag);
    bool watching = server.signals && server.epoll && server.signalEvent.schedule(server.signals.fd, EPOLLIN) &&
                    watchListeners(server.listeners, server.epoll.fd, listenerTag, server.timers);
    if (!watching) logLine("no se pudo preparar la espera: " + systemReason(errno));
    return watching;
}

// The start line, mpd's first connection, and every part's deadlines.
void startParts(Server& server, std::vector<MpdPlace> places, const std::string& listenText) {
    // With more than one place to look, the line waits until mpd is found
    // or found nowhere, so that it names the place really used.
    std::string startLine = "escuchando en " + listenText + ", mpd en ";
    if (places.size() == 1)
        logLine(startLine + escapedForLog(places.front().shown));
    else
        holdStartLine(server.mpd.link, std::move(startLine));
    // Timers run in the order they are made: the clients' deadlines, then mpd's, its replies, then the rest.
    server.timers.follow([&server] { return nextClientTime(server.exchange.table); },
                         [&server](Clock::time_point now) { expire(server.exchange, now); });
    startMpd(server.mpd, std::move(places), Event(server.epoll.fd, mpdTag), server.timers, Clock::now());
    // Due at once while replies wait: those of mpd's events and deadlines
    // go out in the same turn, those of the turn's last steps before the next wait.
    server.timers.follow(
        [&server] { return repliesWaiting(server.mpd) ? Clock::time_point::min() : Clock::time_point::max(); },
        [&server](Clock::time_point) { deliverReplies(server.exchange); });
    watchFloods(server.log, server.timers);
    // Only for its next try: tellSystemd() runs on every turn.
    server.systemdRetry = server.timers.add([](Clock::time_point) {});
}

// Everything the loop needs before its first turn; false, logged, when the
// server cannot serve.
bool setUp(Server& server, const Options& options, std::vector<MpdPlace> places, Activation activation) {
    sigset_t handled;
    if (!blockSignals(handled)) return false;
    server.options = &options;
    server.log.everyRequest = options.logRequests;
    std::size_t descriptors = raiseDescriptorLimit();
    std::size_t slots = std::clamp<std::size_t>(descriptors > 32 ? descriptors - 32 : 1, 1, clientLimit);
    setUpExchange(server.exchange, slots, server.mpd, server.log);
    std::string listenText;
    if (!openListeners(server, std::move(activation), listenText) || !watchEvents(server, handled)) return false;
    server.notifier = openNotifier();
    startParts(server, std::move(places), listenText);
    // Out of memory from here on is no failure to start.
    std::set_new_handler(nullptr);
    return true;
}

// Takes one batch of epoll's events; whether a listener's was among them.
bool dispatch(Server& server, std::span<const epoll_event> events) {
    bool incoming = false;
    for (const epoll_event& event : events) {
        std::uint64_t tag = event.data.u64;
        if (tag == signalTag) {
            takeSignals(server);
        } else if (tag == mpdTag) {
            onMpdEvents(server.mpd, event.events, Clock::now());
        } else if (tag == logTag) {
            if (event.events & EPOLLERR) abandonLog();
            flushLog();
        } else if (!namesSlot(server.exchange.table, tag)) {
            incoming = true;  // a listener's, maybe closed by a signal just taken
        } else if (Client* client = clientFor(server.exchange.table, tag, Client::Stage::word)) {
            hear(server.exchange, *client);
        } else if (Client* closing = clientFor(server.exchange.table, tag, Client::Stage::closing)) {
            drain(server.exchange, *closing);
        }
    }
    return incoming;
}

// Whether the server is done: stopping, its listeners closed, and every
// client answered (those still closing have their answers, and the server
// is going away). Then its last lines are logged.
bool finished(Server& server) {
    if (!server.stopping || !server.listeners.sockets.empty() || !settled(server.exchange.table)) return false;
    reportFloods(server.log);
    reportMpdSkipped(server.mpd);
    reportAll(server.log.failures);
    for (Client& client : server.exchange.table.clients)
        if (client.stage == Client::Stage::closing) drainBeforeClose(client);
    logLine("terminado");
    flushLog();
    return true;
}

// Turns until a signal stops the server; the exit status.
int run(Server& server) {
    std::array<epoll_event, 64> ready;
    for (;;) {
        tellSystemd(server.notifier, server.mpd.link);
        server.systemdRetry.schedule(server.notifier.waiting.empty() ? Clock::time_point::max()
                                                                     : Clock::now() + notifyPause);
        flushLog();
        watchLog(server);
        if (finished(server)) return 0;
        int count = epoll_wait(server.epoll.fd, ready.data(), static_cast<int>(ready.size()),
                               server.timers.waitFrom(Clock::now()));
        if (count < 0 && errno != EINTR) {
            logLine("epoll_wait: " + systemReason(errno));
            flushLog();
            return 1;
        }
        // Interrupted, as by a stop and continue: what arrived meanwhile is
        // taken on the next turn, before any deadline that passed is judged.
        if (count < 0) continue;
        bool incoming = dispatch(server, std::span(ready.data(), static_cast<std::size_t>(count)));
        Clock::time_point now = Clock::now();
        server.timers.runDue(now);
        if (canResume(server.listeners, canTake(server.exchange.table))) {
            setAccepting(server.listeners, true);
            incoming = true;
        }
        // After the clients' events, so none of them names a slot reused meanwhile.
        if (incoming && server.listeners.accepting) acceptClients(server, now, acceptsPerWake);
    }
}

}  // namespace

int serve(const Options& options, std::vector<MpdPlace> places, Activation activation) {
    setUpLog();
    Server server;
    if (!setUp(server, options, std::move(places), std::move(activation))) {
        flushLog();
        return 1;
    }
    return run(server);
}
