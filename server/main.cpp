// telvo-server: takes play, pause or info from telvo clients on the home
// network and has mpd do it. One thread and one epoll loop, in which
// nothing waits: not for a client, not for mpd (spoken to on a socket of
// its own in the same loop, see mpd.hpp), not for the log.

#include "address.hpp"
#include "fd.hpp"
#include "log.hpp"
#include "mpd.hpp"
#include "options.hpp"
#include "systemd.hpp"
#include "words.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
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
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough for a word typed into nc by hand; after it a silent or
// trickling client is answered with what it sent, or dropped. A word that
// needs mpd has as long again, from its arrival, for mpd's answer.
constexpr auto wordDeadline = 2s;

// An answered client is read from until it closes, for so long at most:
// closing on bytes unread would reset the connection, which can destroy
// the answer before the client reads it.
constexpr auto lingerTime = 1s;

// Clients at once; beyond it, room is made by dropping a silent one.
constexpr std::size_t clientLimit = 2048;

// When accept runs out of descriptors, try again after this long.
constexpr auto acceptPause = 100ms;

// Connections taken per wake-up, so that a flood cannot starve the rest.
constexpr int acceptsPerWake = 64;

// Refusals and drops come in floods: this many lines a second of each.
constexpr unsigned linesPerSecond = 5;

// A message systemd's queue could not take is tried again after this long.
constexpr auto notifyPause = 100ms;

// epoll's tags: a client's slot and generation (as Asker), so that an event
// for a slot reused meanwhile is known as stale, or one of these; the
// listeners count down from listenerTag, their lower half far above any slot.
constexpr std::uint64_t signalTag = ~std::uint64_t{0};
constexpr std::uint64_t mpdTag = signalTag - 1;
constexpr std::uint64_t logTag = signalTag - 2;
constexpr std::uint64_t listenerTag = signalTag - 3;

struct Client {
    enum class Stage { free, word, mpd, closing } stage = Stage::free;
    Fd fd;
    bool watched = false;  // on epoll
    std::uint32_t generation = 0;
    Endpoint peer;
    std::string host;
    std::array<char, longestWord + 1> received{};
    std::size_t size = 0;
    Clock::time_point deadline;
    std::string_view word() const { return {received.data(), size}; }
};

struct Ref {
    std::uint32_t slot, generation;
};

// The clients of one host still waiting for their word, oldest first; the
// queue may hold some that have moved on, skipped when met.
struct HostQueue {
    std::deque<Ref> waiting;
    std::size_t count = 0;
};

// Lines of one kind beyond linesPerSecond are counted, and the count logged.
struct Quota {
    std::string_view what;
    Clock::time_point windowEnd{};
    unsigned used = 0;
    unsigned long skipped = 0;
};

struct Server {
    Fd epoll, signals;
    std::vector<Fd> listeners;
    bool activated = false;  // the listeners are systemd's, kept by it across restarts
    std::vector<Client> clients;
    std::vector<std::uint32_t> freeSlots;
    std::deque<Ref> waitingForWord;  // oldest first, so deadlines come in order
    std::deque<Ref> closing;         // answered, read until they close; oldest first
    std::size_t closingCount = 0;
    std::unordered_map<std::string, HostQueue> hosts;
    std::size_t waitingForMpd = 0;
    bool accepting = true;
    bool stopping = false;
    Clock::time_point acceptAgainAt{};
    int logWatched = -1;
    Quota refused{"rechazados fuera de --allow"};
    Quota dropped{"cerrados para dar sitio"};
    const Options* options = nullptr;
    Mpd mpd;
    Notifier notifier;
    // The status sent, empty before READY, and what it describes: whether
    // mpd was up, on which connection.
    std::string statusSent;
    std::pair<bool, std::uint64_t> statusOf{};
};

Asker askerOf(Ref ref) { return std::uint64_t{ref.generation} << 32 | ref.slot; }
Ref refOf(Asker asker) { return {static_cast<std::uint32_t>(asker), static_cast<std::uint32_t>(asker >> 32)}; }
Ref refOf(const Server& server, const Client& client) {
    return {static_cast<std::uint32_t>(&client - server.clients.data()), client.generation};
}

Client* find(Server& server, Ref ref, Client::Stage stage) {
    if (ref.slot >= server.clients.size()) return nullptr;
    Client& client = server.clients[ref.slot];
    return client.generation == ref.generation && client.stage == stage ? &client : nullptr;
}

void reportSkipped(Quota& quota) {
    if (quota.skipped > 0) logLine("sin registrar: " + std::to_string(quota.skipped) + " mas " + std::string(quota.what));
    quota.skipped = 0;
}

bool quotaAllows(Quota& quota, Clock::time_point now) {
    if (now >= quota.windowEnd) {
        reportSkipped(quota);
        quota.windowEnd = now + 1s;
        quota.used = 0;
    }
    if (quota.used < linesPerSecond) {
        ++quota.used;
        return true;
    }
    ++quota.skipped;
    return false;
}

void logAbout(const Client& client, std::string_view word, std::string_view outcome) {
    logLine(endpointText(client.peer.get()) + " " + std::string(word) + " " + std::string(outcome));
}

void forgetWaiting(Server& server, Client& client) {
    if (client.stage != Client::Stage::word) return;
    auto host = server.hosts.find(client.host);
    if (host != server.hosts.end() && --host->second.count == 0) server.hosts.erase(host);
}

void release(Server& server, Client& client) {
    forgetWaiting(server, client);
    if (client.stage == Client::Stage::mpd) --server.waitingForMpd;
    if (client.stage == Client::Stage::closing) --server.closingCount;
    client.fd = Fd();  // closing takes it off epoll
    client.watched = false;
    client.stage = Client::Stage::free;
    ++client.generation;
    server.freeSlots.push_back(refOf(server, client).slot);
}

// Reads and drops what a closing client sends; closes it once it has
// closed its side or failed.
void drain(Server& server, Client& client) {
    std::array<char, 4096> discard;
    ssize_t got = recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) release(server, client);
}

// What a closing client has sent by the end is read before the close, so
// that the close resets nothing it has not read yet.
void drainAtExit(const Client& client) {
    std::array<char, 4096> discard;
    for (int i = 0; i < 64 && recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0; ++i) {
    }
}

// Once the answer is out, the sending side is shut, and what the client
// still sends is read until it closes or lingerTime passes.
void linger(Server& server, Client& client, Clock::time_point now) {
    if (shutdown(client.fd.fd, SHUT_WR) != 0) return release(server, client);
    forgetWaiting(server, client);
    if (client.stage == Client::Stage::mpd) --server.waitingForMpd;
    client.stage = Client::Stage::closing;
    ++server.closingCount;
    client.deadline = now + lingerTime;
    server.closing.push_back(refOf(server, client));
    if (!client.watched) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = askerOf(refOf(server, client));
        if (epoll_ctl(server.epoll.fd, EPOLL_CTL_ADD, client.fd.fd, &event) != 0) return release(server, client);
        client.watched = true;
    }
    drain(server, client);
}

void answer(Server& server, Client& client, std::string_view word, std::string_view text, std::string outcome) {
    ssize_t sent = send(client.fd.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    bool whole = sent >= 0 && static_cast<std::size_t>(sent) == text.size();
    if (sent < 0)
        outcome = "error al responder: " + systemReason(errno);
    else if (!whole)
        outcome = "error al responder: solo salieron " + std::to_string(sent) + " bytes";
    logAbout(client, word, outcome);
    if (whole)
        linger(server, client, Clock::now());
    else
        release(server, client);
}

// Sends mpd's answers to whoever is still there to take them.
void deliver(Server& server) {
    std::vector<MpdReply> replies;
    replies.swap(server.mpd.link.replies);
    for (const MpdReply& reply : replies) {
        Client* client = find(server, refOf(reply.asker), Client::Stage::mpd);
        if (!client) continue;
        std::string outcome = reply.failure.empty() ? "respondido" : "fallo de mpd: " + escapedForLog(reply.failure);
        auto word = recognise(client->word(), true);
        answer(server, *client, loggedWord(client->word(), word.value_or(Word::unknown)), reply.answer,
               std::move(outcome));
    }
}

// Answers the client once what it sent makes a word or cannot, or, when it
// has finished sending, drops it if it sent nothing.
void settle(Server& server, Client& client, bool finished) {
    auto word = recognise(client.word(), finished);
    if (!word) return;
    if (client.size == 0) {
        logAbout(client, "-", "sin comando");
        release(server, client);
        return;
    }
    if (*word == Word::unknown) {
        answer(server, client, loggedWord(client.word(), *word), unknownAnswer, "desconocido");
        return;
    }
    // Half the table at most waits for mpd, so that room can always be made
    // for new clients by dropping silent ones.
    if (server.waitingForMpd >= std::max<std::size_t>(1, server.clients.size() / 2)) {
        std::string line = "Error de mpd: too many requests waiting for it";
        answer(server, client, loggedWord(client.word(), *word), failureAnswer(line), "fallo de mpd: " + line);
        return;
    }
    // From here on the client only waits for mpd's answer: what else it sends is not read.
    forgetWaiting(server, client);
    client.stage = Client::Stage::mpd;
    ++server.waitingForMpd;
    if (client.watched && epoll_ctl(server.epoll.fd, EPOLL_CTL_DEL, client.fd.fd, nullptr) != 0)
        logLine("epoll_ctl: " + systemReason(errno));
    client.watched = false;
    Clock::time_point now = Clock::now();
    ask(server.mpd, askerOf(refOf(server, client)), *word, now + wordDeadline, now);
    deliver(server);
}

// Takes what the client sent.
void hear(Server& server, Client& client) {
    ssize_t got = recv(client.fd.fd, client.received.data() + client.size, client.received.size() - client.size,
                       MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        logAbout(client, loggedWord(client.word(), Word::unknown), "error al recibir: " + systemReason(errno));
        release(server, client);
        return;
    }
    client.size += static_cast<std::size_t>(got);
    settle(server, client, got == 0);
}

// The oldest client of the queue still waiting for its word, once those
// that have moved on are taken off its front; nullptr when none is left.
Client* oldestWaiting(Server& server, std::deque<Ref>& queue) {
    while (!queue.empty()) {
        if (Client* client = find(server, queue.front(), Client::Stage::word)) return client;
        queue.pop_front();
    }
    return nullptr;
}

// The oldest client still closing, once those gone are taken off the front.
Client* oldestClosing(Server& server) {
    while (!server.closing.empty()) {
        if (Client* client = find(server, server.closing.front(), Client::Stage::closing)) return client;
        server.closing.pop_front();
    }
    return nullptr;
}

// Judges, with what they sent, the clients whose time for a word is over,
// and closes those that have lingered long enough.
void expire(Server& server, Clock::time_point now) {
    while (Client* client = oldestWaiting(server, server.waitingForWord)) {
        if (client->deadline > now) break;
        server.waitingForWord.pop_front();
        settle(server, *client, true);
    }
    while (Client* client = oldestClosing(server)) {
        if (client->deadline > now) break;
        server.closing.pop_front();
        release(server, *client);
    }
}

// Makes room: drops the silent client that has waited longest, from the
// host that holds the most of them. Someone must be waiting for a word.
void dropOne(Server& server, Clock::time_point now) {
    auto most = std::max_element(server.hosts.begin(), server.hosts.end(),
                                 [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
    std::deque<Ref>& waiting = most->second.waiting;
    Client* client = oldestWaiting(server, waiting);  // a host is listed only while it has one
    waiting.pop_front();
    if (quotaAllows(server.dropped, now)) logAbout(*client, "-", "sin comando: cerrado para dar sitio");
    release(server, *client);
}

void setAccepting(Server& server, bool accepting) {
    if (server.accepting == accepting || server.listeners.empty()) return;
    for (std::size_t i = 0; i < server.listeners.size(); ++i) {
        epoll_event event{};
        event.events = accepting ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        event.data.u64 = listenerTag - i;
        if (epoll_ctl(server.epoll.fd, EPOLL_CTL_MOD, server.listeners[i].fd, &event) != 0)
            logLine("epoll_ctl: " + systemReason(errno));
    }
    server.accepting = accepting;
}

void admit(Server& server, Fd fd, const Endpoint& peer, Clock::time_point now) {
    std::uint32_t slot = server.freeSlots.back();
    server.freeSlots.pop_back();
    Client& client = server.clients[slot];
    client.fd = std::move(fd);
    client.stage = Client::Stage::word;
    client.peer = peer;
    client.host = hostKey(peer.get());
    client.size = 0;
    client.deadline = now + wordDeadline;
    Ref ref{slot, client.generation};
    server.waitingForWord.push_back(ref);
    HostQueue& host = server.hosts[client.host];
    oldestWaiting(server, host.waiting);  // so that a busy host's queue holds only its last two seconds
    host.waiting.push_back(ref);
    ++host.count;
    // The word often comes with the connection: no need to wait for epoll to say so.
    hear(server, client);
    if (!find(server, ref, Client::Stage::word)) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = askerOf(ref);
    if (epoll_ctl(server.epoll.fd, EPOLL_CTL_ADD, client.fd.fd, &event) == 0) {
        client.watched = true;
    } else {
        logAbout(client, "-", "error al esperar: " + systemReason(errno));
        release(server, client);
    }
}

// Takes up to `most` waiting connections from the listener; false once
// accepting has to stop for a while.
bool acceptFrom(Server& server, const Fd& listener, Clock::time_point now, std::size_t most) {
    for (std::size_t taken = 0; taken < most; ++taken) {
        if (server.freeSlots.empty() && server.hosts.empty()) {
            setAccepting(server, false);  // a table too small to share: wait for a client to finish
            return false;
        }
        Endpoint peer;
        peer.length = sizeof peer.storage;
        Fd fd(accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                      SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                logLine("no se pudo aceptar una conexion: " + systemReason(errno));
                setAccepting(server, false);
                server.acceptAgainAt = now + acceptPause;
                return false;
            }
            return true;
        }
        const auto& allow = server.options->allow;
        if (std::none_of(allow.begin(), allow.end(),
                         [&](const Network& network) { return contains(network, peer.get()); })) {
            if (quotaAllows(server.refused, now))
                logLine(endpointText(peer.get()) + " - rechazado: fuera de --allow");
            continue;
        }
        // Room is made only for a connection that is really there.
        if (server.freeSlots.empty()) dropOne(server, now);
        admit(server, std::move(fd), peer, now);
    }
    return true;
}

// Takes up to `most` waiting connections from each listener in turn.
void acceptClients(Server& server, Clock::time_point now, std::size_t most) {
    for (const Fd& listener : server.listeners)
        if (!acceptFrom(server, listener, now, most)) return;
}

// The clients already in are served, and no more are taken. Connections
// waiting on a listener of the server's own are taken first, as after its
// close the system would refuse them; those on systemd's listeners stay
// there for the next start.
void stopAccepting(Server& server, Clock::time_point now) {
    if (server.stopping) return;
    notify(server.notifier, "STOPPING=1");
    if (!server.activated) acceptClients(server, now, server.clients.size());
    server.listeners.clear();
    server.accepting = false;
    server.stopping = true;
}

void takeSignals(Server& server) {
    signalfd_siginfo info{};
    while (read(server.signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        auto signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGTERM || signal == SIGINT) {
            stopAccepting(server, Clock::now());
        } else {
            const char* name = sigabbrev_np(signal);
            logLine("senal SIG" + std::string(name ? name : std::to_string(signal)) + ": ignorada");
        }
    }
}

// A log that has lines waiting is watched until standard error takes them.
void watchLog(Server& server) {
    int wanted = logWaitDescriptor();
    if (wanted == server.logWatched) return;
    // Failing to take it off can only cost a wake-up: there is nothing else to do about it.
    if (server.logWatched >= 0) (void)epoll_ctl(server.epoll.fd, EPOLL_CTL_DEL, server.logWatched, nullptr);
    if (wanted >= 0) {
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = logTag;
        if (epoll_ctl(server.epoll.fd, EPOLL_CTL_ADD, wanted, &event) != 0) wanted = -1;
    }
    server.logWatched = wanted;
}

// Milliseconds until the next deadline, rounded up so it has passed on waking.
int waitTime(Server& server, Clock::time_point now) {
    auto next = nextMpdTime(server.mpd);
    // The front's slot may hold a newcomer by now, with a later deadline.
    if (const Client* oldest = oldestWaiting(server, server.waitingForWord)) next = std::min(next, oldest->deadline);
    if (const Client* oldest = oldestClosing(server)) next = std::min(next, oldest->deadline);
    if (!server.accepting && server.acceptAgainAt != Clock::time_point{}) next = std::min(next, server.acceptAgainAt);
    if (!server.notifier.waiting.empty()) next = std::min(next, now + notifyPause);
    for (const Quota* quota : {&server.refused, &server.dropped})
        if (quota->skipped > 0) next = std::min(next, quota->windowEnd);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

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

// Where systemd's sockets listen, as the start line names them.
std::string listenedText(const std::vector<Fd>& listeners) {
    std::string text;
    for (const Fd& listener : listeners) {
        Endpoint at;
        at.length = sizeof at.storage;
        std::string where = getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at.storage), &at.length) == 0
                                ? endpointText(at.get())
                                : "?";
        text += (text.empty() ? "" : " y ") + where;
    }
    return text + " (sockets de systemd)";
}

// Tells systemd, once the first attempt to reach mpd has ended, that the
// server serves, and after that each change of how mpd is.
void tellSystemd(Server& server) {
    if (!server.notifier.failure.empty()) {
        logLine(server.notifier.failure);
        server.notifier.failure.clear();
    }
    if (!server.notifier.socket) return;
    retryNotify(server.notifier);
    if (!mpdLocated(server.mpd.link)) return;
    // mpd's status changes only when it comes up or a connection ends.
    std::pair now{linkUp(server.mpd.link), server.mpd.link.connections};
    if (server.statusSent.empty() || now != server.statusOf) {
        std::string status = mpdStatus(server.mpd.link);
        if (server.statusSent.empty())
            notify(server.notifier, "READY=1\nSTATUS=" + status);
        else if (status != server.statusSent)
            notify(server.notifier, "STATUS=" + status);
        server.statusOf = now;
        server.statusSent = std::move(status);
    }
}

bool watchInput(Server& server, int fd, std::uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(server.epoll.fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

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
    server.clients.resize(slots);
    for (std::size_t slot = slots; slot > 0; --slot) server.freeSlots.push_back(static_cast<std::uint32_t>(slot - 1));

    std::string listenText = options.listenText;
    if (!activation.sockets.empty()) {
        server.listeners = std::move(activation.sockets);
        server.activated = true;
        listenText = listenedText(server.listeners);
    } else if (Fd listener = listenOn(options)) {
        server.listeners.push_back(std::move(listener));
    } else {
        logLine("no se puede escuchar en " + options.listenText + ": " + systemReason(errno));
        flushLog();
        return 1;
    }
    server.signals = Fd(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    server.epoll = Fd(epoll_create1(EPOLL_CLOEXEC));
    bool watching = server.signals && server.epoll && watchInput(server, server.signals.fd, signalTag);
    for (std::size_t i = 0; watching && i < server.listeners.size(); ++i)
        watching = watchInput(server, server.listeners[i].fd, listenerTag - i);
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
    startMpd(server.mpd, std::move(places), server.epoll.fd, mpdTag, Clock::now());

    std::array<epoll_event, 64> ready;
    for (;;) {
        tellSystemd(server);
        flushLog();
        watchLog(server);
        // Those still closing have their answers, and the server is going away.
        if (server.stopping && server.freeSlots.size() + server.closingCount == server.clients.size()) {
            for (Quota* quota : {&server.refused, &server.dropped}) reportSkipped(*quota);
            for (Client& client : server.clients)
                if (client.stage == Client::Stage::closing) drainAtExit(client);
            logLine("terminado");
            flushLog();
            return 0;
        }
        int count = epoll_wait(server.epoll.fd, ready.data(), static_cast<int>(ready.size()),
                               waitTime(server, Clock::now()));
        if (count < 0 && errno != EINTR) {
            logLine("epoll_wait: " + systemReason(errno));
            flushLog();
            return 1;
        }
        bool incoming = false;
        for (int i = 0; i < count; ++i) {
            std::uint64_t tag = ready[i].data.u64;
            if (tag == signalTag) {
                takeSignals(server);
            } else if (tag == mpdTag) {
                onMpdEvents(server.mpd, ready[i].events, Clock::now());
                deliver(server);
            } else if (tag == logTag) {
                if (ready[i].events & EPOLLERR) abandonLog();
                flushLog();
            } else if (refOf(tag).slot >= server.clients.size()) {
                incoming = true;  // a listener's, maybe closed by a signal just taken
            } else if (Client* client = find(server, refOf(tag), Client::Stage::word)) {
                hear(server, *client);
            } else if (Client* closing = find(server, refOf(tag), Client::Stage::closing)) {
                drain(server, *closing);
            }
        }
        Clock::time_point now = Clock::now();
        expire(server, now);
        if (now >= nextMpdTime(server.mpd)) {
            onMpdTime(server.mpd, now);
            deliver(server);
        }
        for (Quota* quota : {&server.refused, &server.dropped})
            if (now >= quota->windowEnd) reportSkipped(*quota);
        if (!server.accepting && !server.stopping && now >= server.acceptAgainAt &&
            (!server.freeSlots.empty() || !server.hosts.empty())) {
            server.acceptAgainAt = {};
            setAccepting(server, true);
            incoming = true;
        }
        // After the clients' events, so none of them names a slot reused meanwhile.
        if (incoming && server.accepting) acceptClients(server, now, acceptsPerWake);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "telvo-server: %s\nPruebe 'telvo-server --help'.\n", parsed.error.c_str());
        return 2;
    }
    switch (parsed.options.action) {
    case Options::Action::help:
        std::fwrite(helpText.data(), 1, helpText.size(), stdout);
        return 0;
    case Options::Action::version:
        std::puts("telvo-server " TELVO_VERSION);
        return 0;
    case Options::Action::serve:
        break;
    }
    // Taken first, so that nothing opened meanwhile can be mistaken for them.
    Activation activation = takeActivatedSockets();
    if (!activation.error.empty()) {
        std::fprintf(stderr, "telvo-server: %s\n", activation.error.c_str());
        return 2;
    }
    if (!activation.sockets.empty() && parsed.options.listenGiven) {
        std::fprintf(stderr,
                     "telvo-server: --listen no vale cuando systemd pasa los sockets: la direccion va en "
                     "ListenStream= de telvo-server.socket\nPruebe 'telvo-server --help'.\n");
        return 2;
    }
    Located mpd = locateMpd(parsed.options);
    if (mpd.why == PlaceError::settings) {
        std::fprintf(stderr, "telvo-server: %s\nPruebe 'telvo-server --help'.\n", mpd.error.c_str());
        return 2;
    }
    if (mpd.why == PlaceError::lookup) {
        logLine(mpd.error);
        flushLog();
        return 1;
    }
    return serve(parsed.options, std::move(mpd.places), std::move(activation));
}
