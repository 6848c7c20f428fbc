// The exchange with each client, from its arrival to its close: its word
// heard and recognised once, settled (answered at once, or asked of mpd),
// its answer sent and logged, then a linger while it may still be sending,
// and its close. The loop hands it the clients' events, mpd's replies and
// the newcomers it accepts; nothing here waits.
#pragma once

#include "address.hpp"
#include "clients.hpp"
#include "fd.hpp"
#include "link.hpp"
#include "log.hpp"
#include "mpd.hpp"

#include <cstdint>
#include <vector>

struct Exchange {
    ClientTable table;
    int epoll = -1;  // where the clients' events go
    Mpd* mpd = nullptr;
    LogPolicy* log = nullptr;
    std::vector<MpdReply> replies;  // being delivered; its room kept for the next
};

// A table of `slots` clients, whose words go to mpd and lines to the log
// as its policy says; `epoll` is set before the first client comes.
void setUpExchange(Exchange& exchange, std::size_t slots, Mpd& mpd, LogPolicy& log);

// Takes a connection accepted: room is made for it, at the cost of one
// client at most (see toClose()), and it is heard at once, as the word often
// comes with the connection. One that finds no room after all (the client
// that made it had a word for mpd) is closed and logged. Should memory run
// out for a client, here or for its events, that client is closed, logged
// and counted, and the rest go on.
void welcome(Exchange& exchange, Fd fd, const Endpoint& peer, Clock::time_point now);

// The events epoll reported for a client's token: a client waiting for its
// word is read, and one lingering drained; a stale token is let be.
void onClientEvents(Exchange& exchange, std::uint64_t token, Clock::time_point now);

// Judges, with what they sent, the clients whose time for a word is over,
// each read once more first, and closes those that have lingered long enough.
void expire(Exchange& exchange, Clock::time_point now);

// Delivers the replies mpd's link has made since the last call, each to
// its client if still there to take it.
void deliverReplies(Exchange& exchange, Clock::time_point now);

// What a lingering client has sent by now is read before it is closed
// early (to make room, or at the stop), so that the close resets nothing
// it has not read yet, unless it is still sending.
void drainBeforeClose(Client& client);

// Logs a line about a client, by its peer: its address, the word as logged
// ("-" for none), the outcome.
void logAbout(const Endpoint& peer, std::string_view word, std::string_view outcome);

// The slot is free again, the client's descriptor closed and off epoll.
void closeClient(Exchange& exchange, Client& client);
