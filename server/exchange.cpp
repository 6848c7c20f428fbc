#include "exchange.hpp"

#include "words.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

void setUpExchange(Exchange& exchange, std::size_t slots, Mpd& mpd, LogPolicy& log) {
    exchange.table = makeTable(slots);
    exchange.clientEvents.resize(slots);
    exchange.mpd = &mpd;
    exchange.log = &log;
}

void logAbout(const Client& client, std::string_view word, std::string_view outcome) {
    logLine(endpointText(client.peer.get()) + " " + std::string(word) + " " + std::string(outcome));
}

namespace {

Event& eventOf(Exchange& exchange, const Client& client) { return exchange.clientEvents[refOf(exchange.table, client).slot]; }

}  // namespace

void closeClient(Exchange& exchange, Client& client) {
    eventOf(exchange, client).closing();  // a client's descriptor is never duplicated
    release(exchange.table, client);
}

void drain(Exchange& exchange, Client& client) {
    std::array<char, 4096> discard;
    ssize_t got = recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT);
    if (got > 0 && (client.drained += static_cast<std::size_t>(got)) <= lingerBytes) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    closeClient(exchange, client);
}

void drainBeforeClose(Client& client) {
    std::array<char, 4096> discard;
    while (client.drained < lingerBytes) {
        ssize_t got = recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT);
        if (got <= 0) return;
        client.drained += static_cast<std::size_t>(got);
    }
}

namespace {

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
void linger(Exchange& exchange, Client& client, Clock::time_point now, std::size_t drained) {
    if (shutdown(client.fd.fd, SHUT_WR) != 0) return closeClient(exchange, client);
    startClosing(exchange.table, client, now);
    client.drained = drained;
    if (!eventOf(exchange, client).schedule(client.fd.fd, EPOLLIN)) return closeClient(exchange, client);
    // A client that has closed already frees its room now, not a turn later.
    drain(exchange, client);
}

// Sends the answer and lets the client go. `detail` is the outcome logged
// for Told::other, mpd's line for a failure; a failed send is always logged.
void answer(Exchange& exchange, Client& client, Word word, std::string_view text, Told told, std::string_view detail) {
    ssize_t sent = send(client.fd.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    int error = errno;
    bool whole = sent >= 0 && static_cast<std::size_t>(sent) == text.size();
    Clock::time_point now = Clock::now();
    std::string logged = loggedWord(client.word(), word);
    if (!whole) {
        if (allowRequestLine(*exchange.log, exchange.log->answerErrors, now))
            logAbout(client, logged,
                     sent < 0 ? "error al responder: " + systemReason(error)
                              : "error al responder: solo salieron " + std::to_string(sent) + " bytes");
    } else if (kept(*exchange.log, word, told, detail, now))
        logAbout(client, logged,
                 told == Told::state     ? std::string("respondido")
                 : told == Told::failure ? "fallo de mpd: " + escapedForLog(detail)
                                         : std::string(detail));
    std::size_t drained = 0;
    if (whole && mayStillSend(client, word, drained))
        linger(exchange, client, now, drained);
    else
        closeClient(exchange, client);
}

// Sends mpd's answer to the client that waited for it.
void deliver(Exchange& exchange, Client& client, const MpdReply& reply) {
    Word word = recognise(client.word(), true).value_or(Word::unknown);
    if (reply.done)  // the music changed: logged like any play or pause
        answer(exchange, client, word, reply.answer, Told::other, "hecho, sin estado: " + escapedForLog(reply.failure));
    else
        answer(exchange, client, word, reply.answer, reply.failure.empty() ? Told::state : Told::failure, reply.failure);
}

}  // namespace

void deliverReplies(Exchange& exchange) {
    takeReplies(*exchange.mpd, exchange.replies);
    for (const MpdReply& reply : exchange.replies)
        if (Client* client = clientFor(exchange.table, reply.asker, Client::Stage::mpd)) deliver(exchange, *client, reply);
}

namespace {

// Answers the client once what it sent makes a word or cannot, or, when it
// has finished sending, drops it if it sent nothing.
void settle(Exchange& exchange, Client& client, bool finished) {
    auto word = recognise(client.word(), finished);
    if (!word) return;
    if (client.size == 0) {
        if (exchange.log->everyRequest || allowLine(exchange.log->silent, Clock::now())) logAbout(client, "-", "sin comando");
        closeClient(exchange, client);
        return;
    }
    if (*word == Word::unknown) {
        answer(exchange, client, *word, unknownAnswer, Told::unknown, "desconocido");
        return;
    }
    if (mpdQueueFull(exchange.table)) {
        std::string line = "Error de mpd: too many requests waiting for it";
        answer(exchange, client, *word, failureAnswer(line), Told::failure, line);
        return;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point deadline = awaitMpd(exchange.table, client, now);
    // Answered at once from mpd's state, or by a failure that stands.
    if (std::optional<MpdReply> reply = askMpd(*exchange.mpd, tokenOf(refOf(exchange.table, client)), *word, deadline, now))
        return deliver(exchange, client, *reply);
    // Until mpd's answer the client only waits: what else it sends is not
    // read, but looked for before its close.
    if (!eventOf(exchange, client).cancel()) logLine("epoll_ctl: " + systemReason(errno));
    if (client.rest == Client::Rest::none) client.rest = Client::Rest::unseen;
}

}  // namespace

void hear(Exchange& exchange, Client& client) {
    std::size_t room = client.received.size() - client.size;
    ssize_t got = recv(client.fd.fd, client.received.data() + client.size, room, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        int error = errno;
        if (allowRequestLine(*exchange.log, exchange.log->receiveErrors, Clock::now()))
            logAbout(client, loggedWord(client.word(), Word::unknown), "error al recibir: " + systemReason(error));
        closeClient(exchange, client);
        return;
    }
    // A first read that leaves room in the buffer has taken all there was:
    // nothing was queued behind it.
    if (got == 0)
        client.rest = Client::Rest::ended;
    else
        client.rest = client.size == 0 && static_cast<std::size_t>(got) < room ? Client::Rest::none : Client::Rest::more;
    client.size += static_cast<std::size_t>(got);
    settle(exchange, client, got == 0);
}

void expire(Exchange& exchange, Clock::time_point now) {
    while (Client* client = expired(exchange.table, now)) {
        if (client->stage == Client::Stage::word)
            settle(exchange, *client, true);
        else
            closeClient(exchange, *client);
    }
}

Client* clientToDrop(Exchange& exchange) {
    while (exchange.table.freeSlots.empty() && canTake(exchange.table)) {
        Client& client = roomToMake(exchange.table);
        if (client.stage == Client::Stage::closing) return &client;
        hear(exchange, client);
        if (client.stage != Client::Stage::word) continue;  // answered, or gone
        if (client.size == 0) return &client;
        settle(exchange, client, true);
    }
    return nullptr;
}

void welcome(Exchange& exchange, Fd fd, const Endpoint& peer, Clock::time_point now) {
    Client& client = admit(exchange.table, std::move(fd), peer, now);
    Ref ref = refOf(exchange.table, client);
    Event& event = eventOf(exchange, client) = Event(exchange.epoll, tokenOf(ref));
    // The word often comes with the connection: no need to wait for epoll to say so.
    hear(exchange, client);
    if (!find(exchange.table, ref, Client::Stage::word)) return;
    if (!event.schedule(client.fd.fd, EPOLLIN)) {
        int error = errno;
        if (allowRequestLine(*exchange.log, exchange.log->waitErrors, now))
            logAbout(client, "-", "error al esperar: " + systemReason(error));
        closeClient(exchange, client);
    }
}
