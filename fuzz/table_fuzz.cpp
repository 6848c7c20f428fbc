// The client table under any interleaving: the input is a program of steps
// (connections from any of a few hosts, bytes from a client, a client's
// close, mpd's answer to one waiting, time passing), played against the
// table as the server's exchange plays it, with a model of each client's
// socket beside it: what it sent, what the server has read of it. After
// every step the table's promises are checked:
// - its queues and counts agree with its states (checkTable), and with
//   the model's clients;
// - a client is judged or dropped only once what it sent has been read:
//   no word that arrived is dropped or taken for silence;
// - a newcomer costs one other client at most, never one within its grace,
//   never one waiting for its word while another lingers, and always one of
//   the host that holds the most at that stage;
// - asking whether there is room changes nothing, and agrees with when
//   room comes (roomAt);
// - every client leaves its word or its linger by its deadline;
// - a newcomer left waiting in the listener's queue waits only while there
//   is no room.
// A broken promise aborts with a line that says which.

#include "clients.hpp"
#include "input.hpp"
#include "log.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

const Clock::time_point start = Clock::time_point{} + 1000h;

[[noreturn]] void broken(const std::string& promise, Clock::time_point now) {
    std::fprintf(stderr, "broken promise at %lld ms: %s\n",
                 static_cast<long long>(std::chrono::duration_cast<Ms>(now - start).count()), promise.c_str());
    std::abort();
}

// The hosts connections come from; the two of fd00:a:: share a /64, so one host.
constexpr std::array<const char*, 6> peers = {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1",
                                              "[fd00:a::1]:1", "[fd00:a::2]:1", "[fd00:b::1]:1"};
constexpr std::array<int, 6> hostOf = {0, 1, 2, 3, 3, 4};

// What the model knows of a client in a slot: its socket's side.
struct Socket {
    bool present = false;
    int host = 0;
    std::string unread;    // sent, not read by the server yet
    std::size_t read = 0;  // read by the server
    bool closed = false;   // it closed its side
};

struct Run {
    ClientTable table;
    std::vector<Socket> sockets;  // by slot
    std::deque<int> queue;        // newcomers waiting in the listener's queue, by peer
    Clock::time_point now = start;
};

std::string ms(Clock::time_point at) {
    return std::to_string(std::chrono::duration_cast<Ms>(at - start).count()) + " ms";
}

// ---- The exchange's moves, on the table alone --------------------------------

void closeSlot(Run& run, Client& client) {
    run.sockets[refOf(run.table, client).slot] = Socket{};
    release(run.table, client);
}

// An answer is out: a client that closed its side leaves, one that may
// still send lingers.
void answered(Run& run, Client& client) {
    if (run.sockets[refOf(run.table, client).slot].closed) return closeSlot(run, client);
    startLingering(run.table, client, 0, run.now);
}

// Does what the table's verdict on the client says, as the exchange does:
// a word for mpd waits for it, anything else is answered; nothing at all,
// once finished, is dropped, which the model allows only when nothing was
// ever sent.
void answerOrAsk(Run& run, Client& client, bool finished) {
    Verdict verdict = judge(run.table, *at<Hearing>(client), finished);
    const Socket& socket = run.sockets[refOf(run.table, client).slot];
    switch (verdict.kind) {
    case Verdict::Kind::wait:
        if (finished) broken("a finished client left waiting", run.now);
        return;
    case Verdict::Kind::silent:
        if (socket.read > 0 || !socket.unread.empty()) broken("a client that sent bytes taken for silent", run.now);
        return closeSlot(run, client);
    case Verdict::Kind::unknown:
    case Verdict::Kind::busy: return answered(run, client);
    case Verdict::Kind::ask: awaitMpd(run.table, client, verdict.word, run.now); return;
    }
}

// Reads what the client's socket holds, as far as its word's buffer takes.
void read(Run& run, Client& client) {
    Socket& socket = run.sockets[refOf(run.table, client).slot];
    Hearing& hearing = *at<Hearing>(client);
    std::size_t room = hearing.received.size() - hearing.size;
    std::size_t count = std::min(room, socket.unread.size());
    socket.unread.copy(hearing.received.data() + hearing.size, count);
    socket.unread.erase(0, count);
    hearing.size += count;
    socket.read += count;
    bool ended = socket.closed && socket.unread.empty();
    hearing.rest = ended ? Rest::ended : Rest::more;
    answerOrAsk(run, client, ended);
}

// What the exchange does once the client's time is over, or to make room:
// reads it once more, then judges what it sent.
void readLast(Run& run, Client& client) {
    read(run, client);
    if (at<Hearing>(client)) answerOrAsk(run, client, true);
}

// ---- Checks -------------------------------------------------------------------

struct Snapshot {
    std::size_t free, hearing, lingering, asking, hosts;
    std::uint32_t firstHearing, firstLingering;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const ClientTable& table) {
    return {table.freeSlots.size(), table.hearing.count, table.lingering.count, table.asking,
            table.hosts.size(),     table.hearing.first, table.lingering.first};
}

// How many clients of the model's host `host` the table holds at the stage.
template <class Stage>
std::size_t countAt(const Run& run, int host) {
    std::size_t count = 0;
    for (std::size_t slot = 0; slot < run.sockets.size(); ++slot)
        if (run.sockets[slot].present && run.sockets[slot].host == host && at<Stage>(run.table.clients[slot])) ++count;
    return count;
}

void checkChoice(Run& run, const Client& chosen) {
    int host = run.sockets[refOf(run.table, chosen).slot].host;
    if (const Lingering* lingering = at<Lingering>(chosen)) {
        for (int other = 0; other < 5; ++other)
            if (countAt<Lingering>(run, other) > countAt<Lingering>(run, host))
                broken("a lingering client closed while a host holds more", run.now);
        for (std::size_t slot = 0; slot < run.sockets.size(); ++slot) {
            const Lingering* older = at<Lingering>(run.table.clients[slot]);
            if (run.sockets[slot].present && run.sockets[slot].host == host && older && older->deadline < lingering->deadline)
                broken("not the host's client lingering longest", run.now);
        }
        return;
    }
    if (!at<Hearing>(chosen)) broken("a client waiting for mpd closed to make room", run.now);
    if (run.table.lingering.count > 0) broken("a client waiting for its word closed while one lingers", run.now);
    if (chosen.arrived + newcomerGrace > run.now) broken("a client closed within its grace, come at " + ms(chosen.arrived), run.now);
    for (int other = 0; other < 5; ++other)
        if (countAt<Hearing>(run, other) > countAt<Hearing>(run, host))
            broken("a client waiting for its word closed while a host holds more", run.now);
    for (std::size_t slot = 0; slot < run.sockets.size(); ++slot) {
        const Client& other = run.table.clients[slot];
        if (run.sockets[slot].present && run.sockets[slot].host == host && at<Hearing>(other) &&
            other.arrived < chosen.arrived)
            broken("not the host's client there longest", run.now);
    }
}

// Whether the model sees room for a newcomer: a slot free, a client
// lingering, or the oldest client of the host that holds the most waiting
// for their word (of those tied, the one whose oldest came first) past its grace.
bool roomSeen(const Run& run) {
    std::size_t free = 0, lingering = 0;
    std::array<std::size_t, 5> hearing{};
    std::array<Clock::time_point, 5> oldest;
    oldest.fill(Clock::time_point::max());
    for (std::size_t slot = 0; slot < run.sockets.size(); ++slot) {
        const Client& client = run.table.clients[slot];
        if (!run.sockets[slot].present) ++free;
        lingering += at<Lingering>(client) != nullptr;
        if (!at<Hearing>(client)) continue;
        int host = run.sockets[slot].host;
        ++hearing[host];
        oldest[host] = std::min(oldest[host], client.arrived);
    }
    if (free > 0 || lingering > 0) return true;
    int most = -1;
    for (int host = 0; host < 5; ++host)
        if (hearing[host] > 0 && (most < 0 || hearing[host] > hearing[most] ||
                                  (hearing[host] == hearing[most] && oldest[host] < oldest[most])))
            most = host;
    return most >= 0 && oldest[most] + newcomerGrace <= run.now;
}

void checkAll(Run& run) {
    if (std::string wrong = checkTable(run.table); !wrong.empty()) broken(wrong, run.now);
    std::size_t present = 0;
    for (std::size_t slot = 0; slot < run.sockets.size(); ++slot) {
        const Client& client = run.table.clients[slot];
        if (run.sockets[slot].present == static_cast<bool>(at<Free>(client))) broken("a client the model does not know", run.now);
        if (!run.sockets[slot].present) continue;
        ++present;
        if (const Hearing* hearing = at<Hearing>(client)) {
            if (hearing->deadline < run.now) broken("a client still waiting for its word past its deadline", run.now);
            if (hearing->size != run.sockets[slot].read) broken("what was read is not what the client holds", run.now);
        }
        if (const Lingering* lingering = at<Lingering>(client); lingering && lingering->deadline < run.now)
            broken("a client still lingering past its deadline", run.now);
    }
    if (present + run.table.freeSlots.size() != run.table.clients.size()) broken("slots lost", run.now);
    Snapshot before = snapshot(run.table);
    bool room = hasRoom(run.table, run.now);
    if (room != (roomAt(run.table) <= run.now)) broken("hasRoom and roomAt disagree", run.now);
    if (room != roomSeen(run)) broken(room ? "room where there is none" : "no room where there is", run.now);
    if (snapshot(run.table) != before) broken("asking for room changed the table", run.now);
    if (!run.queue.empty() && room) broken("a newcomer left waiting with room for it", run.now);
}

// ---- Steps -------------------------------------------------------------------

// Newcomers are taken while there is room, each costing one client at most.
void acceptWaiting(Run& run) {
    while (!run.queue.empty() && hasRoom(run.table, run.now)) {
        int peer = run.queue.front();
        run.queue.pop_front();
        if (run.table.freeSlots.empty()) {
            Client* chosen = toClose(run.table, run.now);
            if (!chosen) broken("room, but no client to close for it", run.now);
            checkChoice(run, *chosen);
            Ref ref = refOf(run.table, *chosen);
            std::size_t freeBefore = run.table.freeSlots.size();
            if (at<Hearing>(*chosen)) readLast(run, *chosen);
            if (find(run.table, ref) && at<Lingering>(*chosen)) closeSlot(run, *chosen);
            if (run.table.freeSlots.size() > freeBefore + 1) broken("a newcomer cost more than one client", run.now);
            if (run.table.freeSlots.empty()) continue;  // its word went to mpd: the newcomer is closed
        }
        Endpoint endpoint = *parseEndpoint(peers[static_cast<std::size_t>(peer)]);
        Client& client = admit(run.table, Fd(), endpoint, run.now);
        run.sockets[refOf(run.table, client).slot] = Socket{true, hostOf[static_cast<std::size_t>(peer)], {}, 0, false};
    }
}

// The clients whose time is over, each read once more first.
void expireDue(Run& run) {
    while (Client* client = due(run.table, run.now)) {
        if (at<Hearing>(*client))
            readLast(run, *client);
        else
            closeSlot(run, *client);
        if (client == due(run.table, run.now) && at<Hearing>(*client)) broken("a client due stayed due", run.now);
    }
}

// A present client chosen by the input, or nullptr for none.
Client* pick(Run& run, Input& input) {
    std::size_t slot = input.below(run.sockets.size());
    return run.sockets[slot].present ? &run.table.clients[slot] : nullptr;
}

void step(Run& run, Input& input) {
    switch (input.below(6)) {
    case 0:
    case 1: run.queue.push_back(static_cast<int>(input.below(peers.size()))); break;
    case 2:  // bytes, read as epoll tells of them
        if (Client* client = pick(run, input)) {
            Socket& socket = run.sockets[refOf(run.table, *client).slot];
            constexpr std::array<std::string_view, 8> pieces = {"pa", "use", "\n", "info", "play\r\n", "x", "in", "pause\n"};
            if (!socket.closed) socket.unread += pieces[input.below(pieces.size())];
            if (input.flag() && at<Hearing>(*client)) read(run, *client);
        }
        break;
    case 3:  // the client closes its side
        if (Client* client = pick(run, input)) {
            run.sockets[refOf(run.table, *client).slot].closed = true;
            if (input.flag()) {
                if (at<Hearing>(*client))
                    read(run, *client);
                else if (at<Lingering>(*client))
                    closeSlot(run, *client);
            }
        }
        break;
    case 4:  // mpd answers one waiting
        if (Client* client = pick(run, input); client && at<Asking>(*client)) answered(run, *client);
        break;
    case 5: {  // time passes, up to 2.5 s
        std::uint8_t amount = input.byte();
        run.now += amount < 200 ? Ms(amount) : Ms((amount - 199) * 50);
        expireDue(run);
        break;
    }
    }
    acceptWaiting(run);
    checkAll(run);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    abandonLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input input{bytes, size};
    Run run;
    run.table = makeTable(1 + input.below(8));
    run.sockets.resize(run.table.clients.size());
    for (int steps = 0; input.left > 0 && steps < 4096; ++steps) step(run, input);
    return 0;
}
