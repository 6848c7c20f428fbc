#include "exchange.hpp"

#include "fd.hpp"
#include "words.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

void setUpExchange(Exchange& exchange, std::size_t slots, Mpd& mpd, LogPolicy& log) {
    exchange.table = makeTable(slots);
    exchange.mpd = &mpd;
    exchange.log = &log;
}

void logAbout(const Endpoint& peer, std::string_view word, std::string_view outcome) {
    logLine(endpointText(peer.get()) + " " + std::string(word) + " " + std::string(outcome));
}

void closeClient(Exchange& exchange, Client& client) { release(exchange.table, client); }

namespace {

// Reads and drops what the client sent, as much as one read takes: what
// recv returns.
ssize_t discardSome(const Client& client) {
    std::array<char, 4096> discard;
    return uninterrupted([&] { return recv(client.fd.fd, discard.data(), discard.size(), MSG_DONTWAIT); });
}

// Reads and drops what a lingering client sends; closes it once it has
// closed its side or failed, or sent more than a linger takes.
void drain(Exchange& exchange, Client& client) {
    Lingering& lingering = *at<Lingering>(client);
    ssize_t got = discardSome(client);
    if (got > 0 && (lingering.drained += static_cast<std::size_t>(got)) <= lingerBytes) return;
    if (got < 0 && wouldWait(errno)) return;
    closeClient(exchange, client);
}

}  // namespace

void drainBeforeClose(Client& client) {
    Lingering* lingering = at<Lingering>(client);
    if (!lingering) return;
    while (lingering->drained < lingerBytes) {
        ssize_t got = discardSome(client);
        if (got <= 0) return;
        lingering->drained += static_cast<std::size_t>(got);
    }
}

namespace {

// Whether the answered client may still be sending, so that closing it now
// could reset the connection before it reads its answer; `drained` counts
// what is read here to tell. One whose word came alone has nothing more to
// send, and its close sends no reset; one that sent no word may go on.
bool mayStillSend(const Client& client, Rest rest, Word word, std::size_t& drained) {
    switch (rest) {
    case Rest::ended: return false;
    case Rest::more: return true;
    case Rest::none: return word == Word::unknown;
    case Rest::unreadWhileAsking: break;
    }
    // It waited for mpd with a word of its own: a read tells whether it
    // sent more meanwhile. Nothing, its side closed, or an error: no more comes.
    ssize_t got = discardSome(client);
    if (got <= 0) return false;
    drained = static_cast<std::size_t>(got);
    return true;
}

// Once the answer is out, the sending side is shut, and what the client
// still sends is read until it closes or lingerTime passes.
void linger(Exchange& exchange, Client& client, Clock::time_point now, std::size_t drained) {
    if (shutdown(client.fd.fd, SHUT_WR) != 0) return closeClient(exchange, client);
    startLingering(exchange.table, client, drained, now);
    if (!client.event.schedule(client.fd.fd, EPOLLIN)) return closeClient(exchange, client);
    // A client that has closed already frees its room now, not a turn later.
    drain(exchange, client);
}

// What the client sent, for its answer: the word, how the log names it,
// and what it may still send.
struct Heard {
    Word word;
    std::string logged;
    Rest rest;
};

Heard heardFrom(const Client& client, Word word) {
    if (const Asking* asking = at<Asking>(client)) return {asking->word, std::string(wordName(asking->word)), asking->rest};
    const Hearing& hearing = *at<Hearing>(client);
    return {word, loggedWord(hearing.bytes(), word), hearing.rest};
}

// Sends the answer and lets the client go. `detail` is the outcome logged
// for Told::doneWithoutState, mpd's line for a failure.
void answer(Exchange& exchange, Client& client, const Heard& heard, std::string_view text, Told told,
            std::string_view detail, Clock::time_point now) {
    ssize_t sent =
        uninterrupted([&] { return send(client.fd.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    int error = errno;
    bool whole = sent >= 0 && static_cast<std::size_t>(sent) == text.size();
    // A play or pause may have changed the music: its line is kept as its
    // answer's would be. Those of info and of unknown words come in floods.
    bool changedMusic = heard.word == Word::play || heard.word == Word::pause;
    if (!whole) {
        if (changedMusic || allowRequestLine(*exchange.log, exchange.log->answerErrors, now))
            logAbout(client.peer, heard.logged,
                     sent < 0 ? "error al responder: " + systemReason(error)
                              : "error al responder: solo salieron " + std::to_string(sent) + " bytes");
    } else if (logsAnswer(*exchange.log, heard.word, told, detail, now))
        logAbout(client.peer, heard.logged,
                 told == Told::state     ? std::string("respondido")
                 : told == Told::failure ? "fallo de mpd: " + escapedForLog(detail)
                                         : std::string(detail));
    std::size_t drained = 0;
    if (whole && mayStillSend(client, heard.rest, heard.word, drained))
        linger(exchange, client, now, drained);
    else
        closeClient(exchange, client);
}

// Sends mpd's answer to the client that waited for it, its word as it was
// recognised on arrival.
void deliver(Exchange& exchange, Client& client, const MpdReply& reply, Clock::time_point now) {
    Heard heard = heardFrom(client, Word::unknown);
    std::string text = answerFor(reply.word, reply.outcome);
    const auto* failure = std::get_if<MpdFailure>(&reply.outcome);
    if (!failure) return answer(exchange, client, heard, text, Told::state, {}, now);
    std::string line = faultLine(failure->fault);
    if (failure->done)  // the music changed: logged like any play or pause
        answer(exchange, client, heard, text, Told::doneWithoutState, "hecho, sin estado: " + escapedForLog(line), now);
    else
        answer(exchange, client, heard, text, Told::failure, line, now);
}

// Answers the client once what it sent makes a word or cannot, or, when it
// has finished sending, drops it if it sent nothing.
void answerOrAsk(Exchange& exchange, Client& client, bool finished, Clock::time_point now) {
    Verdict verdict = judge(exchange.table, *at<Hearing>(client), finished);
    switch (verdict.kind) {
    case Verdict::Kind::wait: return;
    case Verdict::Kind::silent:
        if (allowRequestLine(*exchange.log, exchange.log->silent, now)) logAbout(client.peer, "-", "sin comando");
        return closeClient(exchange, client);
    case Verdict::Kind::unknown:
        return answer(exchange, client, heardFrom(client, Word::unknown), unknownAnswer, Told::unknown, "desconocido", now);
    case Verdict::Kind::busy: {
        MpdFailure busy{{MpdFault::Kind::failed, {}, "too many requests waiting for it"}};
        return answer(exchange, client, heardFrom(client, verdict.word), answerFor(verdict.word, busy), Told::failure,
                      faultLine(busy.fault), now);
    }
    case Verdict::Kind::ask: break;
    }
    Clock::time_point deadline = awaitMpd(exchange.table, client, verdict.word, now);
    // Answered at once from mpd's state, or by a failure that stands.
    if (std::optional<MpdReply> reply =
            askMpd(*exchange.mpd, tokenOf(refOf(exchange.table, client)), verdict.word, deadline, now))
        return deliver(exchange, client, *reply, now);
    // Until mpd's answer the client only waits: what else it sends is not
    // read, but looked for before its close.
    if (!client.event.cancel()) logLine("epoll_ctl: " + systemReason(errno));
    Asking& asking = *at<Asking>(client);
    if (asking.rest == Rest::none) asking.rest = Rest::unreadWhileAsking;
}

// Reads what a client waiting for its word sent, and answers it once that
// makes a word or cannot.
void readWord(Exchange& exchange, Client& client, Clock::time_point now) {
    Hearing& hearing = *at<Hearing>(client);
    std::size_t room = hearing.received.size() - hearing.size;
    ssize_t got =
        uninterrupted([&] { return recv(client.fd.fd, hearing.received.data() + hearing.size, room, MSG_DONTWAIT); });
    if (got < 0) {
        if (wouldWait(errno)) return;
        int error = errno;
        if (allowRequestLine(*exchange.log, exchange.log->receiveErrors, now))
            logAbout(client.peer, loggedWord(hearing.bytes(), Word::unknown),
                     "error al recibir: " + systemReason(error));
        closeClient(exchange, client);
        return;
    }
    // A first read that leaves room in the buffer has taken all there was:
    // nothing was queued behind it.
    if (got == 0)
        hearing.rest = Rest::ended;
    else
        hearing.rest = hearing.size == 0 && static_cast<std::size_t>(got) < room ? Rest::none : Rest::more;
    hearing.size += static_cast<std::size_t>(got);
    answerOrAsk(exchange, client, got == 0, now);
}

// A client read once more, and judged with what it sent if it still has
// no word: at its deadline, or to make room.
void readLast(Exchange& exchange, Client& client, Clock::time_point now) {
    readWord(exchange, client, now);
    if (at<Hearing>(client)) answerOrAsk(exchange, client, true, now);
}

// Closes the one client toClose() chose for a newcomer: one lingering, read
// first; one that sent nothing, read once more to be sure; one that sent
// part of a word is answered with what it sent, and closed if that leaves
// it lingering, as its answer is out. A whole word it sent meanwhile goes
// to mpd as any word: it keeps its slot.
void makeRoom(Exchange& exchange, Client& client, Clock::time_point now) {
    if (at<Hearing>(client)) {
        readWord(exchange, client, now);
        if (Hearing* hearing = at<Hearing>(client); hearing && hearing->size == 0) {
            if (allowLine(exchange.log->dropped, now))
                logAbout(client.peer, "-", "sin comando: cerrado para dar sitio");
            return closeClient(exchange, client);
        }
        if (at<Hearing>(client)) answerOrAsk(exchange, client, true, now);
    }
    if (at<Lingering>(client)) {  // answered already: its linger is cut short
        drainBeforeClose(client);
        closeClient(exchange, client);
    }
}

}  // namespace

namespace {

// Memory ran out while the client was served: it is closed if it is still
// there, and logged a few a second, the rest counted; the server goes on.
void closeForMemory(Exchange& exchange, Ref ref, const Endpoint& peer, Clock::time_point now) {
    if (Client* client = find(exchange.table, ref)) closeClient(exchange, *client);
    LineQuota& lines = exchange.log->noMemory;
    try {
        if (allowLine(lines, now)) logAbout(peer, "-", "cerrado por falta de memoria");
    } catch (const std::bad_alloc&) {
        countUnlogged(lines);  // no memory for its line either
    }
}

// Does `step` for the client; should memory run out meanwhile, the client
// alone pays for it, closed.
template <class Step>
void guarded(Exchange& exchange, Client& client, Clock::time_point now, Step step) {
    Ref ref = refOf(exchange.table, client);
    Endpoint peer = client.peer;
    try {
        step();
    } catch (const std::bad_alloc&) {
        closeForMemory(exchange, ref, peer, now);
    }
}

}  // namespace

void onClientEvents(Exchange& exchange, std::uint64_t token, Clock::time_point now) {
    Client* client = clientFor(exchange.table, token);
    if (!client) return;
    guarded(exchange, *client, now, [&] {
        if (at<Hearing>(*client))
            readWord(exchange, *client, now);
        else if (at<Lingering>(*client))
            drain(exchange, *client);
    });
}

void deliverReplies(Exchange& exchange, Clock::time_point now) {
    takeReplies(*exchange.mpd, exchange.replies);
    for (const MpdReply& reply : exchange.replies)
        if (Client* client = clientFor(exchange.table, reply.asker); client && at<Asking>(*client))
            deliver(exchange, *client, reply, now);
}

void expire(Exchange& exchange, Clock::time_point now) {
    // Each one due leaves its queue: judged, or closed.
    while (Client* client = due(exchange.table, now)) {
        if (at<Hearing>(*client))
            readLast(exchange, *client, now);
        else
            closeClient(exchange, *client);
    }
}

void welcome(Exchange& exchange, Fd fd, const Endpoint& peer, Clock::time_point now) {
    Client* chosen = exchange.table.freeSlots.empty() ? toClose(exchange.table, now) : nullptr;
    if (chosen) guarded(exchange, *chosen, now, [&] { makeRoom(exchange, *chosen, now); });
    if (exchange.table.freeSlots.empty()) {
        if (allowLine(exchange.log->noRoom, now))  // closed before a byte of it is read
            logAbout(peer, "-", "rechazado: no hay sitio");
        return;
    }
    Client* admitted = nullptr;
    try {
        admitted = &admit(exchange.table, std::move(fd), peer, now);
    } catch (const std::bad_alloc&) {
        return closeForMemory(exchange, Ref{noSlot, 0}, peer, now);
    }
    Client& client = *admitted;
    Ref ref = refOf(exchange.table, client);
    client.event = Event(exchange.epoll, tokenOf(ref));
    guarded(exchange, client, now, [&] {
        // The word often comes with the connection: no need to wait for epoll to say so.
        readWord(exchange, client, now);
        if (!at<Hearing>(client) || client.generation != ref.generation) return;
        if (!client.event.schedule(client.fd.fd, EPOLLIN)) {
            int error = errno;
            if (allowRequestLine(*exchange.log, exchange.log->waitErrors, now))
                logAbout(client.peer, "-", "error al esperar: " + systemReason(error));
            closeClient(exchange, client);
        }
    });
}
