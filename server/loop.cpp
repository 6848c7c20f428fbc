#include "loop.hpp"

#include "clients.hpp"
#include "event.hpp"
#include "exchange.hpp"
#include "fd.hpp"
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

// epoll's tokens: a client's slot and generation (tokenOf), so that an
// event for a slot reused meanwhile is known as stale, or one of these; the
// listeners count down from listenerTag, their lower half far above any slot.
constexpr std::uint64_t signalTag = ~std::uint64_t{0};
constexpr std::uint64_t mpdTag = signalTag - 1;
constexpr std::uint64_t logTag = signalTag - 2;
constexpr std::uint64_t listenerTag = signalTag - 3;

// Events taken per call of epoll_wait; what is ready beyond them is taken
// by further calls before any deadline is looked at.
constexpr std::size_t eventBatch = 64;

// Each descriptor's event is declared after it, so that it leaves epoll
// before the descriptor closes.
struct Server {
    Timers timers;  // every deadline: words and lingers, mpd's, the accept pause, room, counts, systemd's retry
    Timer systemdRetry;
    Fd epoll;
    Fd signals;
    Event signalEvent;
    Listeners listeners;
    bool incoming = false;  // a listener had connections waiting in this turn
    Exchange exchange;
    bool stopping = false;
    Event logEvent;
    LogPolicy log;
    const Options* options = nullptr;
    Mpd mpd;
    Notifier notifier;
};

// A connection accepted: refused, or welcomed (room made for it).
void takeIn(Server& server, Accepted& accepted, Clock::time_point now) {
    if (!allowed(*server.options, accepted.peer)) {
        if (allowLine(server.log.refused, now))
            logAbout(accepted.peer, "-", "rechazado: fuera de --allow");
        return;
    }
    welcome(server.exchange, std::move(accepted.fd), accepted.peer, now);
}

// Whether no client holds a descriptor the server could take a connection with.
bool empty(const ClientTable& table) { return table.freeSlots.size() == table.clients.size(); }

// Takes up to `most` waiting connections from the listener; false once
// accepting has to stop for a while, or for good: stopping, once the
// listener is empty or those that waited at the stop are all taken.
bool acceptFrom(Server& server, const Fd& listener, Clock::time_point now, std::size_t most) {
    for (std::size_t taken = 0; taken < most; ++taken) {
        // Room is asked for, not made: it is made for a connection accept
        // has returned, and while there is none newcomers wait in the queue.
        if (!hasRoom(server.exchange.table, now)) {
            setAccepting(server.listeners, false);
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
            // Stopping with no client left, nothing frees a descriptor: what
            // waits would keep the server forever.
            if (server.stopping && empty(server.exchange.table)) {
                closeListeners(server.listeners);
                return false;
            }
            pauseForDescriptors(server.listeners, now);
            return false;
        case Accepted::Outcome::taken: break;
        }
        takeIn(server, accepted, now);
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

// Accepting paused goes on once there is room again and the pause for
// descriptors is over, and takes what waits.
void resumeAccepting(Server& server, Clock::time_point now) {
    if (!canResume(server.listeners, hasRoom(server.exchange.table, now))) return;
    setAccepting(server.listeners, true);
    acceptClients(server, now, acceptsPerWake);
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

void takeSignals(Server& server, Clock::time_point now) {
    signalfd_siginfo info{};
    auto take = [&] { return uninterrupted([&] { return read(server.signals.fd, &info, sizeof info); }); };
    while (take() == static_cast<ssize_t>(sizeof info)) {
        auto signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGTERM || signal == SIGINT) {
            stopAccepting(server, now);
        } else {
            const char* name = sigabbrev_np(signal);
            if (allowLine(server.log.signalLines, now))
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
    for (const Fd& listener : server.listeners.sockets)
        if (std::optional<Endpoint> local = listeningAt(listener)) listening.push_back(*local);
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
        holdStartLine(server.mpd, std::move(startLine));
    // Timers run in the order they are made: the clients' deadlines, then
    // mpd's, then the rest; replies go out after them, as deferred work.
    server.timers.follow([&server] { return nextClientTime(server.exchange.table); },
                         [&server](Clock::time_point now) { expire(server.exchange, now); });
    startMpd(server.mpd, std::move(places), Event(server.epoll.fd, mpdTag), server.timers, Clock::now());
    watchFloods(server.log, server.timers);
    // Newcomers waiting for room, while a client's grace runs out.
    server.timers.follow(
        [&server] {
            return waitsForRoom(server.listeners) ? roomAt(server.exchange.table) : Clock::time_point::max();
        },
        [&server](Clock::time_point now) { resumeAccepting(server, now); });
    server.systemdRetry = server.timers.add([&server](Clock::time_point) { tellSystemd(server.notifier, mpdStatus(server.mpd)); });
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

// ---- The handlers of epoll's events, one for each kind of source ----

void onSignals(Server& server, std::uint32_t, Clock::time_point now) { takeSignals(server, now); }

void onMpd(Server& server, std::uint32_t events, Clock::time_point now) { onMpdEvents(server.mpd, events, now); }

void onLog(Server&, std::uint32_t events, Clock::time_point) {
    if (events & EPOLLERR) abandonLog();
    flushLog();
}

// Connections are taken after the turn's events, so that none of those
// events names a slot reused meanwhile.
void onListener(Server& server, std::uint32_t, Clock::time_point) { server.incoming = true; }

using Handler = void (*)(Server&, std::uint32_t events, Clock::time_point now);

// The handler of a token that names no client; a listener's may name one
// closed by a signal just taken.
Handler handlerOf(std::uint64_t token) {
    static constexpr std::array<Handler, 3> fixed = {onSignals, onMpd, onLog};
    std::uint64_t below = signalTag - token;
    return below < fixed.size() ? fixed[below] : onListener;
}

// Takes one batch of epoll's events, each to its handler.
void dispatch(Server& server, std::span<const epoll_event> events, Clock::time_point now) {
    for (const epoll_event& event : events) {
        std::uint64_t token = event.data.u64;
        if (namesSlot(server.exchange.table, token))
            onClientEvents(server.exchange, token, now);
        else
            handlerOf(token)(server, event.events, now);
    }
}

// What runs after the turn's events and deadlines: mpd's replies go out,
// newcomers are taken, and systemd is told what changed.
void runDeferred(Server& server, Clock::time_point now) {
    if (repliesWaiting(server.mpd)) deliverReplies(server.exchange, now);
    if (canResume(server.listeners, hasRoom(server.exchange.table, now))) {
        setAccepting(server.listeners, true);
        server.incoming = true;
    }
    if (std::exchange(server.incoming, false) && server.listeners.accepting) acceptClients(server, now, acceptsPerWake);
    // Replies made meanwhile (a word answered at once) are out before the wait.
    if (repliesWaiting(server.mpd)) deliverReplies(server.exchange, now);
    tellSystemd(server.notifier, mpdStatus(server.mpd));
    if (!server.notifier.waiting.empty()) server.systemdRetry.schedule(now + notifyPause);
}

// Whether the server is done: stopping, its listeners closed, and every
// client answered (those still closing have their answers, and the server
// is going away). Then its last lines are logged.
bool finished(Server& server) {
    if (!server.stopping || !server.listeners.sockets.empty() || !settled(server.exchange.table)) return false;
    reportFloods(server.log);
    reportMpdSkipped(server.mpd);
    reportAll(server.log.failures);
    for (Client& client : server.exchange.table.clients) drainBeforeClose(client);
    logLine("terminado");
    flushLog();
    return true;
}

// Turns until a signal stops the server; the exit status.
int run(Server& server) {
    std::array<epoll_event, eventBatch> ready;
    // Enough calls for every descriptor to be ready at once, and one more.
    std::size_t mostCalls = (server.exchange.table.clients.size() + eventBatch - 1) / eventBatch + 2;
    for (;;) {
        flushLog();
        watchLog(server);
        if (finished(server)) return 0;
        Clock::time_point now = Clock::now();
        int timeout = server.timers.waitFrom(now);
        for (std::size_t calls = 0; calls < mostCalls; ++calls) {
            int count = epoll_wait(server.epoll.fd, ready.data(), static_cast<int>(ready.size()), calls == 0 ? timeout : 0);
            if (count < 0 && errno != EINTR) {
                logLine("epoll_wait: " + systemReason(errno));
                flushLog();
                return 1;
            }
            // The time the batch came, for all it sets in motion.
            now = Clock::now();
            // Interrupted, as by a stop and continue: what arrived meanwhile
            // is taken by the next call.
            if (count < 0) continue;
            dispatch(server, std::span(ready.data(), static_cast<std::size_t>(count)), now);
            // A batch not full is all that was ready: whatever came before a
            // deadline is read before the deadline is judged.
            if (static_cast<std::size_t>(count) < ready.size()) break;
        }
        // Deadlines are judged at the last batch's time: whatever it read is
        // taken for having come before them.
        server.timers.runDue(now);
        runDeferred(server, now);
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
