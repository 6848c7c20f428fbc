// The exchange with each client, from its arrival to its close: its word
// heard, settled (answered at once, or asked of mpd), its answer sent and
// logged, then a linger while it may still be sending, and its close. The
// loop hands it the clients' events and mpd's replies; nothing here waits.
#pragma once

#include "address.hpp"
#include "clients.hpp"
#include "event.hpp"
#include "fd.hpp"
#include "link.hpp"
#include "log.hpp"
#include "mpd.hpp"

#include <vector>

struct Exchange {
    ClientTable table;
    std::vector<Event> clientEvents;  // by slot, declared after the table: they leave epoll before it closes
    int epoll = -1;                   // where the clients' events go
    Mpd* mpd = nullptr;
    LogPolicy* log = nullptr;
    std::vector<MpdReply> replies;  // being delivered; its room kept for the next
};

// A table of `slots` clients, whose words go to mpd and lines to the log
// as its policy says; `epoll` is set before the first client comes.
void setUpExchange(Exchange& exchange, std::size_t slots, Mpd& mpd, LogPolicy& log);

// Takes the new connection into a free slot and hears it at once: the word
// often comes with the connection. A slot must be free.
void welcome(Exchange& exchange, Fd fd, const Endpoint& peer, Clock::time_point now);

// Reads what a client waiting for its word sent, and answers it once that
// makes a word or cannot.
void hear(Exchange& exchange, Client& client);

// Reads and drops what a lingering client sends; closes it once it has
// closed its side or failed, or sent more than a linger takes.
void drain(Exchange& exchange, Client& client);

// Judges, with what they sent, the clients whose time for a word is over,
// and closes those that have lingered long enough.
void expire(Exchange& exchange, Clock::time_point now);

// Delivers the replies mpd's link has made since the last call, each to
// its client if still there to take it.
void deliverReplies(Exchange& exchange);

// The client to close for a newcomer when no slot is free: a lingering
// one first; else one waiting for its word, heard once more first, so that
// only a client that has sent nothing is ever dropped. Nullptr once a slot
// is free (an answer may have freed one), or when every client left waits for mpd.
Client* clientToDrop(Exchange& exchange);

// What a lingering client has sent by now is read before it is closed
// early (to make room, or at the stop), so that the close resets nothing
// it has not read yet, unless it is still sending.
void drainBeforeClose(Client& client);

// Logs a line about the client: its address, the word as logged, the outcome.
void logAbout(const Client& client, std::string_view word, std::string_view outcome);

// The slot is free again, the client's descriptor closed and off epoll.
void closeClient(Exchange& exchange, Client& client);
