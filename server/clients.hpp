// The client table: a fixed number of slots, each holding one connection
// from its accept to its close, known by slot and generation so that a
// reference to a client gone is told from its slot's newcomer. It keeps the
// order in which deadlines fall (words, and the linger after an answer),
// and the clients of each host still lingering or waiting for their word,
// so that room is made at the expense of the host that holds the most of
// them. No socket is read or written here, and nothing is logged.
#pragma once

#include "address.hpp"
#include "fd.hpp"
#include "words.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using Clock = std::chrono::steady_clock;

// Long enough for a word typed into nc by hand; after it a silent or
// trickling client is answered with what it sent, or dropped. A word that
// needs mpd has as long again, from its arrival, for mpd's answer.
constexpr auto wordDeadline = std::chrono::seconds(2);

// An answered client that may still be sending is read from until it
// closes, for so long and so many bytes at most: closing on bytes unread
// would reset the connection, which can destroy the answer before the
// client reads it. One that sent its word alone is closed at once.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 * 1024;

struct Ref {
    std::uint32_t slot = 0, generation = 0;
    bool operator==(const Ref&) const = default;
};

// A reference as one number (for epoll's data, and as mpd's Asker) and back.
constexpr std::uint64_t tokenOf(Ref ref) { return std::uint64_t{ref.generation} << 32 | ref.slot; }
constexpr Ref refOf(std::uint64_t token) {
    return {static_cast<std::uint32_t>(token), static_cast<std::uint32_t>(token >> 32)};
}

struct Client {
    // free; waiting for its word; waiting for mpd's answer; answered, and
    // read until it closes.
    enum class Stage { free, word, mpd, closing } stage = Stage::free;
    Fd fd;
    std::uint32_t generation = 0;
    Endpoint peer;
    std::string host;
    std::array<char, longestWord + 1> received{};
    std::size_t size = 0;
    // What the client may still send, which decides its close once answered:
    // more: it may be sending yet (its word came in pieces, or not alone);
    // none: its word came alone, in one read that left nothing behind, and
    //   nothing was waited for since;
    // unseen: the same, but it waited for mpd: what came since is looked at;
    // ended: it closed its side, so nothing more can come.
    enum class Rest { more, none, unseen, ended } rest = Rest::more;
    std::size_t drained = 0;     // closing: bytes read and dropped
    Clock::time_point deadline;  // word: for the word; mpd: for mpd's answer; closing: for the close
    std::string_view word() const { return {received.data(), size}; }
};

// The clients of one host at one stage (waiting for their word, or
// lingering), oldest first; the queue may hold some that have moved on,
// skipped when met.
struct HostQueue {
    std::deque<Ref> waiting;
    std::size_t count = 0;
};

struct ClientTable {
    std::vector<Client> clients;
    std::vector<std::uint32_t> freeSlots;  // the last freed is taken first
    std::deque<Ref> waitingForWord;        // oldest first, so deadlines come in order
    std::deque<Ref> closing;               // the same for the linger
    std::unordered_map<std::string, HostQueue> hosts;           // waiting for their word
    std::unordered_map<std::string, HostQueue> lingeringHosts;  // answered, lingering
    // The last host's entry let go, kept for the next to come: a host's
    // client alone costs its entry no allocation.
    std::unordered_map<std::string, HostQueue>::node_type spareHost;
    std::vector<Network> ownNetworks;  // where hosts are counted by address (hostKey)
    std::size_t waitingForMpd = 0;
    std::size_t closingCount = 0;
};

// A table of `slots` free slots.
ClientTable makeTable(std::size_t slots);

Ref refOf(const ClientTable& table, const Client& client);

// The client the reference names, if it is still there and at that stage.
Client* find(ClientTable& table, Ref ref, Client::Stage stage);

// The same for a token (an event's data, mpd's Asker): nullptr for a token
// of a client gone, whoever holds its slot now, and for one that names no slot.
Client* clientFor(ClientTable& table, std::uint64_t token, Client::Stage stage);

// Whether the token names a slot of the table (or something else the loop watches).
bool namesSlot(const ClientTable& table, std::uint64_t token);

// Whether a newcomer can be taken: a slot is free, or one can be freed by
// closing a lingering client or dropping one still waiting for its word.
bool canTake(const ClientTable& table);

// Takes the connection into a free slot, waiting for its word until
// wordDeadline from now. A slot must be free.
Client& admit(ClientTable& table, Fd fd, const Endpoint& peer, Clock::time_point now);

// The client to close to make room: a lingering one if there is any, else
// one waiting for its word; of the host with the most clients at that
// stage, the one that has been there longest. canTake() must hold with no
// slot free. It stays where it is until it moves on.
Client& roomToMake(ClientTable& table);

// Whether as many clients wait for mpd as may: half the table, so that room
// can always be made for new clients by dropping silent ones.
bool mpdQueueFull(const ClientTable& table);

// The client's word goes to mpd, which has until the returned deadline,
// wordDeadline from now, to answer it.
Clock::time_point awaitMpd(ClientTable& table, Client& client, Clock::time_point now);

// The client is answered and lingers: it is read until it closes,
// lingerTime at most, unless room is made with it first.
void startClosing(ClientTable& table, Client& client, Clock::time_point now);

// The slot is free again, its descriptor closed; references to it are stale.
void release(ClientTable& table, Client& client);

// The client whose word deadline or linger has passed by now, words first,
// taken off its queue; nullptr when none has. The caller judges or closes it.
Client* expired(ClientTable& table, Clock::time_point now);

// The next deadline of a client still there; max when there is none.
Clock::time_point nextClientTime(ClientTable& table);

// Whether no client waits for its word or for mpd (some may still be closing).
bool settled(const ClientTable& table);
