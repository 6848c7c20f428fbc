#include "loop.hpp"

#include "clients.hpp"
#include "event.hpp"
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
#include <optional>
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

// A kind of line that comes in floods, and when its count is due.
struct Flood {
    LineQuota quota;
    Timer countDue;
};

// Each descriptor's event is declared after it, so that it leaves epoll
// before the descriptor closes.
struct Server {
    Timers timers;  // every deadline: words and lingers, mpd's, the accept pause, counts, systemd's retry
    Timer systemdRetry;
    Fd epoll;
    Fd signals;
    Event signalEvent;
    Listeners listeners;
    ClientTable table;
    std::vector<Event> clientEvents;  // by slot
    bool stopping = false;
    Event logEvent;
    Flood refused{{"rechazados fuera de --allow"}, {}};
    Flood dropped{{"cerrados para dar sitio"}, {}};
    Flood unknownWords{{"comandos desconocidos"}, {}};
    Flood silent{{"conexiones sin comando"}, {}};
    Flood signalLines{{"senales ignoradas"}, {}};
    Flood noRoom{{"rechazados por falta de sitio"}, {}};
    KindQuotas failures;  // of words, by word and mpd's line
    const Options* options = nullptr;
    Mpd mpd;
    std::vector<MpdReply> replies;  // being delivered; its room kept for the next
    Notifier notifier;
};

void logAbout(const Client& client, std::string_view word, std::string_view outcome) {
    logLine(endpointText(client.peer.get()) + " " + std::string(word) + " " + std::string(outcome));
}

Event& eventOf(Server& server, const Client& client) { return server.clientEvents[refOf(server.table, client).slot]; }

void close(Server& server, Client& client) {
    eventOf(server, client).closing();  // a client's descriptor is never duplicated
    release(server.table, client);
}

// Reads and drops what a closing client sends; closes it once it has
// closed its side or failed, or sent more than a linger takes.
void drain(Server& server, Client& client) {
    std::array<char, 4096> discard;
    ssize_t got = recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT);
    if (got > 0 && (client.drained += static_cast<std::size_t>(got)) <= lingerBytes) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    close(server, client);
}

// What a lingering client has sent by now is read before it is closed
// early (to make room, or at the stop), so that the close resets nothing
// it has not read yet, unless it is still sending.
void drainBeforeClose(Client& client) {
    std::array<char, 4096> discard;
    while (client.drained < lingerBytes) {
        ssize_t got = recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT);
        if (got <= 0) return;
        client.drained += static_cast<std::size_t>(got);
    }
}

// Whether the answered client may still be sending, so that closing it now
// could reset the connection before it reads its answer; `drained` counts
// what is read here to tell. One whose word came alone has nothing more to
// send, and its close sends no reset; one that sent no word may go on.
bool mayStillSend(Client& client, Word word, std::size_t& drained) {
    switch (client.rest) {
    case Client::Rest::ended: return false;
    case Client::Rest::more: return true;
    case Client::Rest::none: return word == Word::unknown;
    case Client::Rest::unseen: break;
    }
    // It waited for mpd with a word of its own: a read tells whether it
    // sent more meanwhile. Nothing, its side closed, or an error: no more comes.
    std::array<char, 4096> discard;
    ssize_t got = recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT);
    if (got <= 0) return false;
    drained = static_cast<std::size_t>(got);
    return true;
}

// Once the answer is out, the sending side is shut, and what the client
// still sends is read until it closes or lingerTime passes.
void linger(Server& server, Client& client, Clock::time_point now, std::size_t drained) {
    if (shutdown(client.fd.fd, SHUT_WR) != 0) return close(server, client);
    startClosing(server.table, client, now);
    client.drained = drained;
    if (!eventOf(server, client).schedule(client.fd.fd, EPOLLIN)) return close(server, client);
    // A client that has closed already frees its room now, not a turn later.
    drain(server, client);
}

// What an answer told, which decides whether the log keeps its line.
enum class Told { state, failure, unknown, other };

// Whether a line of the flood may be logged now; if not, it is counted,
// and the count logged when its second is over.
bool allowLine(Flood& flood, Clock::time_point now) {
    if (quotaAllows(flood.quota, now)) return true;
    flood.countDue.schedule(flood.quota.windowEnd);
    return false;
}

// With --log-requests the log keeps every request's line; without it, no
// info answered from mpd's state (a status bar asks every second), of
// each kind of failure one line a second, and of unknown words a few a
// second, the rest counted.
bool kept(Server& server, Word word, Told told, std::string_view failure, Clock::time_point now) {
    if (server.options->logRequests || told == Told::other) return true;
    if (told == Told::unknown) return allowLine(server.unknownWords, now);
    if (told == Told::state) return word != Word::info;
    std::string kind = "fallos de mpd en " + std::string(wordName(word)) + ": " + escapedForLog(failure);
    return kindAllows(server.failures, kind, now);
}

// Sends the answer and lets the client go. `detail` is the outcome logged
// for Told::other, mpd's line for a failure; a failed send is always logged.
void answer(Server& server, Client& client, Word word, std::string_view text, Told told, std::string_view detail) {
    ssize_t sent = send(client.fd.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    int error = errno;
    bool whole = sent >= 0 && static_cast<std::size_t>(sent) == text.size();
    Clock::time_point now = Clock::now();
    std::string logged = loggedWord(client.word(), word);
    if (sent < 0)
        logAbout(client, logged, "error al responder: " + systemReason(error));
    else if (!whole)
        logAbout(client, logged, "error al responder: solo salieron " + std::to_string(sent) + " bytes");
    else if (kept(server, word, told, detail, now))
        logAbout(client, logged,
                 told == Told::state     ? std::string("respondido")
                 : told == Told::failure ? "fallo de mpd: " + escapedForLog(detail)
                                         : std::string(detail));
    std::size_t drained = 0;
    if (whole && mayStillSend(client, word, drained))
        linger(server, client, now, drained);
    else
        close(server, client);
}

// Sends mpd's answer to the client that waited for it.
void deliver(Server& server, Client& client, const MpdReply& reply) {
    Word word = recognise(client.word(), true).value_or(Word::unknown);
    if (reply.done)  // the music changed: logged like any play or pause
        answer(server, client, word, reply.answer, Told::other, "hecho, sin estado: " + escapedForLog(reply.failure));
    else
        answer(server, client, word, reply.answer, reply.failure.empty() ? Told::state : Told::failure, reply.failure);
}

// The replies mpd's link has made since the last turn, each to its client
// if still there to take it: at one point of the turn, after the events and
// mpd's deadlines, so that nothing the link does closes a client under
// whoever called it.
void deliverReplies(Server& server) {
    takeReplies(server.mpd, server.replies);
    for (const MpdReply& reply : server.replies)
        if (Client* client = clientFor(server.table, reply.asker, Client::Stage::mpd)) deliver(server, *client, reply);
}

// Answers the client once what it sent makes a word or cannot, or, when it
// has finished sending, drops it if it sent nothing.
void settle(Server& server, Client& client, bool finished) {
    auto word = recognise(client.word(), finished);
    if (!word) return;
    if (client.size == 0) {
        if (server.options->logRequests || allowLine(server.silent, Clock::now())) logAbout(client, "-", "sin comando");
        close(server, client);
        return;
    }
    if (*word == Word::unknown) {
        answer(server, client, *word, unknownAnswer, Told::unknown, "desconocido");
        return;
    }
    if (mpdQueueFull(server.table)) {
        std::string line = "Error de mpd: too many requests waiting for it";
        answer(server, client, *word, failureAnswer(line), Told::failure, line);
        return;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = awaitMpd(server.table, client, now);
    // Answered at once from mpd's state, or by a failure that stands.
    if (std::optional<MpdReply> reply = ask(server.mpd, tokenOf(refOf(server.table, client)), *word, deadline, now))
        return deliver(server, client, *reply);
    // Until mpd's answer the client only waits: what else it sends is not
    // read, but looked for before its close.
    if (!eventOf(server, client).cancel()) logLine("epoll_ctl: " + systemReason(errno));
    if (client.rest == Client::Rest::none) client.rest = Client::Rest::unseen;
}

// Takes what the client sent. A first read that leaves room in the buffer
// has taken all there was: nothing was queued behind it.
void hear(Server& server, Client& client) {
    std::size_t room = client.received.size() - client.size;
    ssize_t got = recv(client.fd.fd, client.received.data() + client.size, room, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        logAbout(client, loggedWord(client.word(), Word::unknown), "error al recibir: " + systemReason(errno));
        close(server, client);
        return;
    }
    if (got == 0)
        client.rest = Client::Rest::ended;
    else
        client.rest = client.size == 0 && static_cast<std::size_t>(got) < room ? Client::Rest::none : Client::Rest::more;
    client.size += static_cast<std::size_t>(got);
    settle(server, client, got == 0);
}

// Judges, with what they sent, the clients whose time for a word is over,
// and closes those that have lingered long enough.
void expire(Server& server, Clock::time_point now) {
    while (Client* client = expired(server.table, now)) {
        if (client->stage == Client::Stage::word)
            settle(server, *client, true);
        else
            close(server, *client);
    }
}

// The client to close for a newcomer when no slot is free: a lingering
// one first, its answer out; else one waiting for its word, heard once more
// first: one that has sent part of a word is answered with what it sent,
// and one whose word has come meanwhile is answered, so that only a client
// that has sent nothing is ever dropped. Nullptr once a slot is free (an
// answer may have freed one), or when every client left waits for mpd.
Client* clientToDrop(Server& server) {
    while (server.table.freeSlots.empty() && canTake(server.table)) {
        Client& client = roomToMake(server.table);
        if (client.stage == Client::Stage::closing) return &client;
        hear(server, client);
        if (client.stage != Client::Stage::word) continue;  // answered, or gone
        if (client.size == 0) return &client;
        settle(server, client, true);
    }
    return nullptr;
}

// Whether a newcomer can be taken in: a slot is free, or one can be made.
bool roomForNewcomer(Server& server) { return clientToDrop(server) || !server.table.freeSlots.empty(); }

void admit(Server& server, Fd fd, const Endpoint& peer, Clock::time_point now) {
    Client& client = admit(server.table, std::move(fd), peer, now);
    Ref ref = refOf(server.table, client);
    Event& event = eventOf(server, client) = Event(server.epoll.fd, tokenOf(ref));
    // The word often comes with the connection: no need to wait for epoll to say so.
    hear(server, client);
    if (!find(server.table, ref, Client::Stage::word)) return;
    if (!event.schedule(client.fd.fd, EPOLLIN)) {
        logAbout(client, "-", "error al esperar: " + systemReason(errno));
        close(server, client);
    }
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
            logLine("no se pudo aceptar una conexion: " + systemReason(accepted.error));
            pauseForDescriptors(server.listeners, now);
            return false;
        case Accepted::Outcome::taken: break;
        }
        if (!allowed(*server.options, accepted.peer)) {
            if (allowLine(server.refused, now))
                logLine(endpointText(accepted.peer.get()) + " - rechazado: fuera de --allow");
        } else {
            // Room is made only for a connection that is really there.
            if (Client* dropped = clientToDrop(server)) {
                if (dropped->stage == Client::Stage::closing)
                    drainBeforeClose(*dropped);  // answered already: its linger is cut short
                else if (allowLine(server.dropped, now))
                    logAbout(*dropped, "-", "sin comando: cerrado para dar sitio");
                close(server, *dropped);
            }
            if (!server.table.freeSlots.empty()) {
                admit(server, std::move(accepted.fd), accepted.peer, now);
            } else if (allowLine(server.noRoom, now)) {  // closed before a byte of it is read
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
    acceptClients(server, now, server.table.clients.size());
}

void takeSignals(Server& server) {
    signalfd_siginfo info{};
    while (read(server.signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        auto signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGTERM || signal == SIGINT) {
            stopAccepting(server, Clock::now());
        } else {
            const char* name = sigabbrev_np(signal);
            if (allowLine(server.signalLines, Clock::now()))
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


}  // namespace

int serve(const Options& options, std::vector<MpdPlace> places, Activation activation) {
    setUpLog();
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&handled, signal);
    // Signals come through a signalfd in the loop; a client gone away is an
    // error from send, not a signal.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        logLine("no se pudieron preparar las senales: " + systemReason(errno));
        flushLog();
        return 1;
    }

    Server server;
    server.options = &options;
    std::size_t descriptors = raiseDescriptorLimit();
    std::size_t slots = std::clamp<std::size_t>(descriptors > 32 ? descriptors - 32 : 1, 1, clientLimit);
    server.table = makeTable(slots);
    server.clientEvents.resize(slots);

    std::string listenText = options.listenText;
    if (!activation.sockets.empty()) {
        server.listeners.sockets = std::move(activation.sockets);
        server.listeners.activated = true;
        listenText = listenedText(server.listeners.sockets);
    } else if (Fd listener = listenOn(options)) {
        server.listeners.sockets.push_back(std::move(listener));
    } else {
        logLine("no se puede escuchar en " + options.listenText + ": " + systemReason(errno));
        flushLog();
        return 1;
    }
    // Read once, here: the loop makes no call that could wait on the system.
    std::vector<Endpoint> listening;
    for (const Fd& listener : server.listeners.sockets) {
        Endpoint local;
        local.length = sizeof local.storage;
        if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) == 0)
            listening.push_back(local);
    }
    server.table.ownNetworks = ownSlash64s(listening);
    server.signals = Fd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    server.epoll = Fd(epoll_create1(EPOLL_CLOEXEC));
    server.signalEvent = Event(server.epoll.fd, signalTag);
    server.logEvent = Event(server.epoll.fd, logTag);
    bool watching = server.signals && server.epoll && server.signalEvent.schedule(server.signals.fd, EPOLLIN) &&
                    watchListeners(server.listeners, server.epoll.fd, listenerTag, server.timers);
    if (!watching) {
        logLine("no se pudo preparar la espera: " + systemReason(errno));
        flushLog();
        return 1;
    }
    server.notifier = openNotifier();

    // With more than one place to look, the line waits until mpd is found
    // or found nowhere, so that it names the place really used.
    std::string startLine = "escuchando en " + listenText + ", mpd en ";
    if (places.size() == 1)
        logLine(startLine + escapedForLog(places.front().shown));
    else
        server.mpd.link.startLine = std::move(startLine);
    // Timers run in the order they are made: the clients' deadlines, then mpd's, its replies, then the rest.
    server.timers.follow([&server] { return nextClientTime(server.table); },
                         [&server](Clock::time_point now) { expire(server, now); });
    startMpd(server.mpd, std::move(places), Event(server.epoll.fd, mpdTag), server.timers, Clock::now());
    // Due at once while replies wait: those of mpd's events and deadlines
    // go out in the same turn, those of the turn's last steps before the next wait.
    server.timers.follow([&server] { return repliesWaiting(server.mpd) ? Clock::time_point::min() : Clock::time_point::max(); },
                         [&server](Clock::time_point) { deliverReplies(server); });
    for (Flood* flood :
         {&server.refused, &server.dropped, &server.unknownWords, &server.silent, &server.signalLines, &server.noRoom})
        flood->countDue = server.timers.add([flood](Clock::time_point now) {
            if (now >= flood->quota.windowEnd) reportSkipped(flood->quota);
        });
    server.timers.follow([&server] { return nextCount(server.failures); },
                         [&server](Clock::time_point now) { reportDue(server.failures, now); });
    // Only for its next try: tellSystemd() runs on every turn.
    server.systemdRetry = server.timers.add([](Clock::time_point) {});

    std::array<epoll_event, 64> ready;
    for (;;) {
        tellSystemd(server.notifier, server.mpd.link);
        server.systemdRetry.schedule(server.notifier.waiting.empty() ? Clock::time_point::max()
                                                                     : Clock::now() + notifyPause);
        flushLog();
        watchLog(server);
        // Those still closing have their answers, and the server is going away.
        if (server.stopping && server.listeners.sockets.empty() && settled(server.table)) {
            for (LineQuota* quota : {&server.refused.quota, &server.dropped.quota, &server.unknownWords.quota,
                                     &server.silent.quota, &server.signalLines.quota, &server.noRoom.quota,
                                     &server.mpd.link.statusLines})
                reportSkipped(*quota);
            reportAll(server.failures);
            for (Client& client : server.table.clients)
                if (client.stage == Client::Stage::closing) drainBeforeClose(client);
            logLine("terminado");
            flushLog();
            return 0;
        }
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
        bool incoming = false;
        for (int i = 0; i < count; ++i) {
            std::uint64_t tag = ready[i].data.u64;
            if (tag == signalTag) {
                takeSignals(server);
            } else if (tag == mpdTag) {
                onMpdEvents(server.mpd, ready[i].events, Clock::now());
            } else if (tag == logTag) {
                if (ready[i].events & EPOLLERR) abandonLog();
                flushLog();
            } else if (!namesSlot(server.table, tag)) {
                incoming = true;  // a listener's, maybe closed by a signal just taken
            } else if (Client* client = clientFor(server.table, tag, Client::Stage::word)) {
                hear(server, *client);
            } else if (Client* closing = clientFor(server.table, tag, Client::Stage::closing)) {
                drain(server, *closing);
            }
        }
        Clock::time_point now = Clock::now();
        server.timers.runDue(now);
        if (canResume(server.listeners, canTake(server.table))) {
            setAccepting(server.listeners, true);
            incoming = true;
        }
        // After the clients' events, so none of them names a slot reused meanwhile.
        if (incoming && server.listeners.accepting) acceptClients(server, now, acceptsPerWake);
    }
}
