// The client table: a fixed number of slots, each holding one connection
// from its accept to its close, known by slot and generation so that a
// reference to a client gone is told from its slot's newcomer. A client is
// one state value, what lives in its stage; the table keeps, by its own
// functions alone, the order in which deadlines fall and the clients of
// each host at each stage, so that room is made at the expense of the host
// that holds the most. checkTable() says whether all that agrees with the
// states. No socket is read or written here, and nothing is logged: it is
// driven the same by the server's loop, the tests and the fuzzer.
#pragma once

#include "address.hpp"
#include "clock.hpp"
#include "event.hpp"
#include "fd.hpp"
#include "words.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

// Long enough for a word typed into nc by hand; after it a silent or
// trickling client is answered with what it sent, or dropped. A word that
// needs mpd has as long again, from its arrival, for mpd's answer.
constexpr auto wordDeadline = std::chrono::seconds(2);

// A client is never closed to make room before it has been in this long:
// its word may still be on its way, a round trip behind its connection on
// a busy LAN. Meanwhile a newcomer waits in the listener's queue.
constexpr auto newcomerGrace = std::chrono::milliseconds(100);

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

// What the client may still send, which decides its close once answered:
// more: it may be sending yet (its word came in pieces, or not alone);
// none: its word came alone, in one read that left nothing behind, and
//   nothing was waited for since;
// unreadWhileAsking: the same, but it waited for mpd: what came since is looked at;
// ended: it closed its side, so nothing more can come.
enum class Rest { more, none, unreadWhileAsking, ended };

// ---- A client's stages -----------------------------------------------------------

// A slot with no client.
struct Free {};
// Waiting for its word: what it sent so far, until its deadline.
struct Hearing {
    std::array<char, longestWord + 1> received{};
    std::size_t size = 0;
    Rest rest = Rest::more;
    Clock::time_point deadline;
    std::string_view bytes() const { return {received.data(), size}; }
};
// Its word recognised, waiting for mpd's answer, by the deadline the link keeps.
struct Asking {
    Word word = Word::info;
    Rest rest = Rest::more;
    Clock::time_point deadline;
};
// Answered, and read until it closes, until its deadline or lingerBytes.
struct Lingering {
    std::size_t drained = 0;
    Clock::time_point deadline;
};
using ClientState = std::variant<Free, Hearing, Asking, Lingering>;

// ---- The table -------------------------------------------------------------------

constexpr std::uint32_t noSlot = std::numeric_limits<std::uint32_t>::max();

// Clients in a queue, oldest first, linked through their slots.
struct Queue {
    std::uint32_t first = noSlot, last = noSlot;
    std::size_t count = 0;
};
struct Links {
    std::uint32_t previous = noSlot, next = noSlot;
};

// A host's clients waiting for their word, and those lingering.
struct Host {
    Queue hearing, lingering;
    std::size_t clients = 0;  // at any stage
};
using Hosts = std::unordered_map<std::string, Host>;

// One slot. Its event is declared after its descriptor, so that a client
// destroyed leaves epoll before its descriptor closes; release() closes
// both, so a client gone is off epoll by construction.
struct Client {
    Fd fd;
    Event event;
    std::uint32_t generation = 0;
    Endpoint peer;
    Clock::time_point arrived;
    ClientState state;
    Hosts::value_type* host = nullptr;  // its entry; a map's nodes stay put
    Links inStage, inHost;              // its places in the queues of its stage
};

struct ClientTable {
    std::vector<Client> clients;
    std::vector<std::uint32_t> freeSlots;  // the last freed is taken first
    Queue hearing, lingering;              // oldest first, so deadlines come in order
    std::size_t asking = 0;
    Hosts hosts;
    // The last host's entry let go, kept for the next to come: a host's
    // client alone costs its entry no allocation.
    Hosts::node_type spareHost;
    std::vector<Network> ownNetworks;  // where hosts are counted by address (hostKey)
};

// A table of `slots` free slots.
ClientTable makeTable(std::size_t slots);

Ref refOf(const ClientTable& table, const Client& client);

// The client the reference names if it is still there, at any stage; the
// same for a token (an event's data, mpd's Asker): nullptr for a client
// gone, whoever holds its slot now, and for one that names no slot.
Client* find(ClientTable& table, Ref ref);
Client* clientFor(ClientTable& table, std::uint64_t token);

// Whether the token names a slot of the table (or something else the loop watches).
bool namesSlot(const ClientTable& table, std::uint64_t token);

// The client's stage, or nullptr when it is at another.
template <class Stage>
Stage* at(Client& client) {
    return std::get_if<Stage>(&client.state);
}
template <class Stage>
const Stage* at(const Client& client) {
    return std::get_if<Stage>(&client.state);
}

// Takes the connection into a free slot, waiting for its word until
// wordDeadline from now. A slot must be free. Should memory run out for
// its host's entry, nothing is changed but the connection, closed.
Client& admit(ClientTable& table, Fd fd, const Endpoint& peer, Clock::time_point now);

// The client's word, recognised, goes to mpd, which has until the
// returned deadline, wordDeadline from now, to answer it.
Clock::time_point awaitMpd(ClientTable& table, Client& client, Word word, Clock::time_point now);

// The client is answered and lingers, `drained` bytes read already: it is
// read until it closes, lingerTime at most, unless room is made with it first.
void startLingering(ClientTable& table, Client& client, std::size_t drained, Clock::time_point now);

// The slot is free again, the client's descriptor closed and so off epoll;
// references to it are stale.
void release(ClientTable& table, Client& client);

// The client whose word deadline or linger has passed by now, words first;
// nullptr when none has. The caller moves it on (judges or closes it).
Client* due(ClientTable& table, Clock::time_point now);

// The next deadline of a client waiting for its word or lingering; max when
// there is none. mpd's deadlines are the link's.
Clock::time_point nextClientTime(const ClientTable& table);

// ---- Room for a newcomer ------------------------------------------------------

// Whether a newcomer could be taken now: a slot is free, or one can be
// made from a lingering client, or from the host that holds the most
// clients waiting for their word, once the one of them there longest came
// newcomerGrace ago or more. It changes nothing.
bool hasRoom(const ClientTable& table, Clock::time_point now);

// When hasRoom() comes true with the time alone, as that host's client
// there longest passes its grace: min when it holds whatever the time,
// max when time alone never makes room.
Clock::time_point roomAt(const ClientTable& table);

// The one client to close, answered, for a newcomer already accepted when
// no slot is free: a lingering client if there is any, of the host that
// holds the most of them, the one there longest; else, of the host that
// holds the most clients waiting for their word, the one there longest,
// if it is past its grace; nullptr when there is none. It changes
// nothing: the caller settles it.
Client* toClose(ClientTable& table, Clock::time_point now);

// Whether as many clients wait for mpd as may: half the table, so that room
// can always be made for new clients by dropping silent ones.
bool mpdQueueFull(const ClientTable& table);

// What a client waiting for its word has sent calls for (`finished`: it
// has sent all it will): nothing yet, while it may still grow into a word;
// a drop, as it sent nothing; the answer to an unknown word; mpd's
// refusal, as half the table waits for it already; or its word asked of mpd.
struct Verdict {
    enum class Kind { wait, silent, unknown, busy, ask } kind;
    Word word = Word::unknown;
};
Verdict judge(const ClientTable& table, const Hearing& hearing, bool finished);

// Whether no client waits for its word or for mpd (some may still linger).
bool settled(const ClientTable& table);

// Whether the queues, the hosts' counts and the free slots agree with the
// clients' states: "" when they do, else what does not.
std::string checkTable(const ClientTable& table);
