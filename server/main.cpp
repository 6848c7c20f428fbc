// telvo-server: takes play, pause or info from telvo clients on the home
// network and has mpd do it. One thread: an epoll loop over the listening
// socket, the clients still sending their word, and the stop signals.

#include "address.hpp"
#include "log.hpp"
#include "mpd.hpp"
#include "options.hpp"
#include "words.hpp"

#include <netinet/in.h>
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
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a word typed into nc by hand; after it a silent or
// trickling client is answered with what it sent, or dropped.
constexpr auto wordDeadline = std::chrono::seconds(2);

// Clients waiting for their word at once; more wait in the listen backlog.
constexpr std::size_t clientLimit = 1024;

// When accept runs out of descriptors, try again after this long.
constexpr auto acceptPause = std::chrono::milliseconds(100);

constexpr std::uint64_t listenerTag = ~std::uint64_t{0};
constexpr std::uint64_t signalTag = listenerTag - 1;

struct Client {
    int fd = -1;
    Endpoint peer;
    std::array<char, longestWord + 1> received{};
    std::size_t size = 0;
    Clock::time_point deadline;
    std::string_view word() const { return {received.data(), size}; }
};

struct Server {
    int epoll = -1;
    int listener = -1;
    std::vector<Client> clients;
    std::vector<std::uint32_t> freeSlots;
    bool accepting = true;
    Clock::time_point acceptAgainAt{};
    const Options* options = nullptr;
    Mpd mpd;
};

void logAbout(const Client& client, std::string_view word, std::string_view outcome) {
    logLine(endpointText(client.peer.get()) + " " + std::string(word) + " " + std::string(outcome));
}

// Closing with unread bytes would reset the connection and could destroy
// the answer before the client reads it, so what is waiting is read first.
void release(Server& server, Client& client) {
    std::array<char, 512> discard;
    for (int i = 0; i < 8 && recv(client.fd, discard.data(), discard.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    close(client.fd);
    client.fd = -1;
    server.freeSlots.push_back(static_cast<std::uint32_t>(&client - server.clients.data()));
}

void answer(Server& server, Client& client, Word word) {
    std::string text, outcome;
    if (word == Word::unknown) {
        text = unknownAnswer;
        outcome = "desconocido";
    } else {
        MpdAnswer reply = ask(server.mpd, word);
        text = reply.text;
        outcome = reply.failed ? "fallo de mpd: " + text.substr(0, text.size() - 1) : "respondido";
    }
    ssize_t sent = send(client.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0)
        outcome = "error al responder: " + systemReason(errno);
    else if (static_cast<std::size_t>(sent) < text.size())
        outcome = "error al responder: solo salieron " + std::to_string(sent) + " bytes";
    logAbout(client, loggedWord(client.word(), word), outcome);
    release(server, client);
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
    answer(server, client, *word);
}

// Takes what the client sent.
void hear(Server& server, Client& client) {
    ssize_t got = recv(client.fd, client.received.data() + client.size, client.received.size() - client.size,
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

void expire(Server& server, Clock::time_point now) {
    for (Client& client : server.clients)
        if (client.fd >= 0 && client.deadline <= now) settle(server, client, true);
}

void setAccepting(Server& server, bool accepting) {
    if (server.accepting == accepting) return;
    epoll_event event{};
    event.events = accepting ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    event.data.u64 = listenerTag;
    epoll_ctl(server.epoll, EPOLL_CTL_MOD, server.listener, &event);
    server.accepting = accepting;
}

void acceptClients(Server& server) {
    while (!server.freeSlots.empty()) {
        Endpoint peer;
        peer.length = sizeof peer.storage;
        int fd = accept4(server.listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                logLine("no se pudo aceptar una conexion: " + systemReason(errno));
                setAccepting(server, false);
                server.acceptAgainAt = Clock::now() + acceptPause;
            }
            return;
        }
        const auto& allow = server.options->allow;
        if (std::none_of(allow.begin(), allow.end(),
                         [&](const Network& network) { return contains(network, peer.get()); })) {
            logLine(endpointText(peer.get()) + " - rechazado: fuera de --allow");
            close(fd);
            continue;
        }
        std::uint32_t slot = server.freeSlots.back();
        server.freeSlots.pop_back();
        Client& client = server.clients[slot];
        client.fd = fd;
        client.peer = peer;
        client.size = 0;
        client.deadline = Clock::now() + wordDeadline;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = slot;
        epoll_ctl(server.epoll, EPOLL_CTL_ADD, fd, &event);
    }
    setAccepting(server, false);
}

// Milliseconds until the next deadline, rounded up so it has passed on waking.
int waitTime(const Server& server, Clock::time_point now) {
    auto next = Clock::time_point::max();
    for (const Client& client : server.clients)
        if (client.fd >= 0) next = std::min(next, client.deadline);
    if (!server.accepting && server.acceptAgainAt != Clock::time_point{}) next = std::min(next, server.acceptAgainAt);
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

int listenOn(const Options& options) {
    const Endpoint& at = options.listen;
    int fd = socket(at.get()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, at.get(), at.length) != 0 || listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int serve(const Options& options) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    Server server;
    server.options = &options;
    std::size_t descriptors = raiseDescriptorLimit();
    std::size_t slots = std::clamp<std::size_t>(descriptors > 32 ? descriptors - 32 : 1, 1, clientLimit);
    server.clients.resize(slots);
    for (std::size_t slot = slots; slot > 0; --slot) server.freeSlots.push_back(static_cast<std::uint32_t>(slot - 1));

    server.listener = listenOn(options);
    if (server.listener < 0) {
        logLine("no se puede escuchar en " + options.listenText + ": " + systemReason(errno));
        return 1;
    }
    int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    server.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (signals < 0 || server.epoll < 0) {
        logLine("no se pudo preparar la espera: " + systemReason(errno));
        return 1;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = listenerTag;
    epoll_ctl(server.epoll, EPOLL_CTL_ADD, server.listener, &event);
    event.data.u64 = signalTag;
    epoll_ctl(server.epoll, EPOLL_CTL_ADD, signals, &event);

    server.mpd = locateMpd(options);
    logLine("escuchando en " + options.listenText + ", mpd en " + server.mpd.shown);

    std::array<epoll_event, 64> ready;
    for (;;) {
        int count = epoll_wait(server.epoll, ready.data(), static_cast<int>(ready.size()),
                               waitTime(server, Clock::now()));
        if (count < 0 && errno != EINTR) {
            logLine("epoll_wait: " + systemReason(errno));
            return 1;
        }
        bool incoming = false;
        for (int i = 0; i < count; ++i) {
            std::uint64_t tag = ready[i].data.u64;
            if (tag == signalTag) {
                logLine("terminado");
                for (Client& client : server.clients)
                    if (client.fd >= 0) close(client.fd);
                return 0;
            }
            if (tag == listenerTag) {
                incoming = true;
            } else if (server.clients[tag].fd >= 0) {
                hear(server, server.clients[tag]);
            }
        }
        Clock::time_point now = Clock::now();
        expire(server, now);
        if (!server.accepting && !server.freeSlots.empty() && now >= server.acceptAgainAt) {
            server.acceptAgainAt = {};
            setAccepting(server, true);
            incoming = true;
        }
        // After the clients' events, so none of them names a slot reused meanwhile.
        if (incoming) acceptClients(server);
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
    return serve(parsed.options);
}
