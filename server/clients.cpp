#include "clients.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// The queue's links in the client, by which member the queue goes through.
using LinksOf = Links Client::*;

void pushBack(ClientTable& table, Queue& queue, LinksOf links, std::uint32_t slot) {
    Client& client = table.clients[slot];
    client.*links = {queue.last, noSlot};
    if (queue.last != noSlot)
        (table.clients[queue.last].*links).next = slot;
    else
        queue.first = slot;
    queue.last = slot;
    ++queue.count;
}

void unlink(ClientTable& table, Queue& queue, LinksOf links, std::uint32_t slot) {
    Links& own = table.clients[slot].*links;
    if (own.previous != noSlot)
        (table.clients[own.previous].*links).next = own.next;
    else
        queue.first = own.next;
    if (own.next != noSlot)
        (table.clients[own.next].*links).previous = own.previous;
    else
        queue.last = own.previous;
    own = {};
    --queue.count;
}

std::uint32_t slotOf(const ClientTable& table, const Client& client) {
    return static_cast<std::uint32_t>(&client - table.clients.data());
}

// The queue of the client's stage, the same one in the table and in its
// host; nullptr at a stage that keeps none (free, waiting for mpd).
Queue Host::*stageQueue(const Client& client) {
    if (at<Hearing>(client)) return &Host::hearing;
    if (at<Lingering>(client)) return &Host::lingering;
    return nullptr;
}

Queue& tableQueue(ClientTable& table, Queue Host::*stage) {
    return stage == &Host::hearing ? table.hearing : table.lingering;
}

// Takes the client off the queues of its stage, keeping the counts: the
// one place, with enter(), where they change.
void leave(ClientTable& table, Client& client) {
    std::uint32_t slot = slotOf(table, client);
    if (Queue Host::*stage = stageQueue(client)) {
        unlink(table, tableQueue(table, stage), &Client::inStage, slot);
        unlink(table, client.host->second.*stage, &Client::inHost, slot);
    } else if (at<Asking>(client)) {
        --table.asking;
    }
}

// Puts the client at the stage, at the back of its queues.
void enter(ClientTable& table, Client& client, ClientState state) {
    leave(table, client);
    client.state = std::move(state);
    std::uint32_t slot = slotOf(table, client);
    if (Queue Host::*stage = stageQueue(client)) {
        pushBack(table, tableQueue(table, stage), &Client::inStage, slot);
        pushBack(table, client.host->second.*stage, &Client::inHost, slot);
    } else if (at<Asking>(client)) {
        ++table.asking;
    }
}

// The host's entry, made from the spare one if there is one; throws
// std::bad_alloc, with nothing changed, when memory runs out for it.
Hosts::value_type& hostEntry(ClientTable& table, std::string key) {
    if (auto found = table.hosts.find(key); found != table.hosts.end()) return *found;
    if (table.spareHost.empty()) return *table.hosts.try_emplace(std::move(key)).first;
    table.spareHost.key() = std::move(key);
    table.spareHost.mapped() = Host{};
    return *table.hosts.insert(std::move(table.spareHost)).position;
}

const Client* front(const ClientTable& table, const Queue& queue) {
    return queue.first == noSlot ? nullptr : &table.clients[queue.first];
}

}  // namespace

ClientTable makeTable(std::size_t slots) {
    ClientTable table;
    table.clients.resize(slots);
    for (std::size_t slot = slots; slot > 0; --slot) table.freeSlots.push_back(static_cast<std::uint32_t>(slot - 1));
    return table;
}

Ref refOf(const ClientTable& table, const Client& client) { return {slotOf(table, client), client.generation}; }

Client* find(ClientTable& table, Ref ref) {
    if (ref.slot >= table.clients.size()) return nullptr;
    Client& client = table.clients[ref.slot];
    return client.generation == ref.generation && !at<Free>(client) ? &client : nullptr;
}

Client* clientFor(ClientTable& table, std::uint64_t token) { return find(table, refOf(token)); }

bool namesSlot(const ClientTable& table, std::uint64_t token) { return refOf(token).slot < table.clients.size(); }

Client& admit(ClientTable& table, Fd fd, const Endpoint& peer, Clock::time_point now) {
    Hosts::value_type& host = hostEntry(table, hostKey(peer.get(), table.ownNetworks));
    std::uint32_t slot = table.freeSlots.back();
    table.freeSlots.pop_back();
    Client& client = table.clients[slot];
    client.fd = std::move(fd);
    client.peer = peer;
    client.arrived = now;
    client.host = &host;
    ++host.second.clients;
    Hearing hearing;
    hearing.deadline = now + wordDeadline;
    enter(table, client, hearing);
    return client;
}

Clock::time_point awaitMpd(ClientTable& table, Client& client, Word word, Clock::time_point now) {
    Asking asking{word, at<Hearing>(client) ? at<Hearing>(client)->rest : Rest::more, now + wordDeadline};
    enter(table, client, asking);
    return asking.deadline;
}

void startLingering(ClientTable& table, Client& client, std::size_t drained, Clock::time_point now) {
    enter(table, client, Lingering{drained, now + lingerTime});
}

void release(ClientTable& table, Client& client) {
    enter(table, client, Free{});
    client.event.closing();  // its descriptor is never duplicated: the close takes it off epoll
    client.fd = Fd();
    ++client.generation;
    if (--client.host->second.clients == 0) table.spareHost = table.hosts.extract(client.host->first);
    client.host = nullptr;
    table.freeSlots.push_back(slotOf(table, client));
}

Client* due(ClientTable& table, Clock::time_point now) {
    if (table.hearing.first != noSlot) {
        Client& client = table.clients[table.hearing.first];
        if (at<Hearing>(client)->deadline <= now) return &client;
    }
    if (table.lingering.first != noSlot) {
        Client& client = table.clients[table.lingering.first];
        if (at<Lingering>(client)->deadline <= now) return &client;
    }
    return nullptr;
}

Clock::time_point nextClientTime(const ClientTable& table) {
    auto next = Clock::time_point::max();
    if (const Client* client = front(table, table.hearing)) next = std::min(next, at<Hearing>(*client)->deadline);
    if (const Client* client = front(table, table.lingering)) next = std::min(next, at<Lingering>(*client)->deadline);
    return next;
}

namespace {

// The host that gives up a client first: the one with the most at the
// stage, of those tied the one whose oldest came first; nullptr for none.
const Hosts::value_type* mostAt(const ClientTable& table, Queue Host::*stage) {
    const Hosts::value_type* most = nullptr;
    for (const auto& host : table.hosts) {
        const Queue& queue = host.second.*stage;
        if (queue.count == 0) continue;
        const Queue* best = most ? &(most->second.*stage) : nullptr;
        if (!best || queue.count > best->count ||
            (queue.count == best->count && table.clients[queue.first].arrived < table.clients[best->first].arrived))
            most = &host;
    }
    return most;
}

}  // namespace

bool hasRoom(const ClientTable& table, Clock::time_point now) { return roomAt(table) <= now; }

Clock::time_point roomAt(const ClientTable& table) {
    if (!table.freeSlots.empty() || table.lingering.count > 0) return Clock::time_point::min();
    const Hosts::value_type* most = mostAt(table, &Host::hearing);
    return most ? table.clients[most->second.hearing.first].arrived + newcomerGrace : Clock::time_point::max();
}

Client* toClose(ClientTable& table, Clock::time_point now) {
    // An answered client loses the least: its answer is out.
    if (const Hosts::value_type* most = mostAt(table, &Host::lingering)) return &table.clients[most->second.lingering.first];
    const Hosts::value_type* most = mostAt(table, &Host::hearing);
    if (!most) return nullptr;
    Client& oldest = table.clients[most->second.hearing.first];
    return oldest.arrived + newcomerGrace <= now ? &oldest : nullptr;
}

bool mpdQueueFull(const ClientTable& table) {
    return table.asking >= std::max<std::size_t>(1, table.clients.size() / 2);
}

Verdict judge(const ClientTable& table, const Hearing& hearing, bool finished) {
    std::optional<Word> word = recognise(hearing.bytes(), finished);
    if (!word) return {Verdict::Kind::wait};
    if (hearing.size == 0) return {Verdict::Kind::silent};
    if (*word == Word::unknown) return {Verdict::Kind::unknown};
    return {mpdQueueFull(table) ? Verdict::Kind::busy : Verdict::Kind::ask, *word};
}

bool settled(const ClientTable& table) { return table.hearing.count == 0 && table.asking == 0; }

namespace {

// What is wrong with the queue: its links, its order (by `key`), or its
// count; "" when nothing is.
template <class Stage, class Key>
std::string checkQueue(const ClientTable& table, const Queue& queue, LinksOf links, const Hosts::value_type* host,
                       Key key, std::vector<int>& seen) {
    std::size_t count = 0;
    std::uint32_t previous = noSlot;
    for (std::uint32_t slot = queue.first; slot != noSlot; slot = (table.clients[slot].*links).next) {
        if (slot >= table.clients.size() || ++count > table.clients.size()) return "a queue runs out of the table";
        const Client& client = table.clients[slot];
        if (!at<Stage>(client)) return "a queue holds a client at another stage";
        if ((client.*links).previous != previous) return "a queue's links disagree";
        if (host && client.host != host) return "a host's queue holds another host's client";
        if (previous != noSlot && key(client) < key(table.clients[previous])) return "a queue out of order";
        ++seen[slot];
        previous = slot;
    }
    if (previous != queue.last) return "a queue's last is not its end";
    if (count != queue.count) return "a queue's count is not its length";
    return "";
}

}  // namespace

std::string checkTable(const ClientTable& table) {
    std::size_t slots = table.clients.size();
    std::vector<int> inStage(slots), inHost(slots);
    auto lingeringDeadline = [](const Client& client) { return at<Lingering>(client)->deadline; };
    auto arrival = [](const Client& client) { return client.arrived; };
    // A word's deadline follows from the arrival: in the order they came is in the order of deadlines.
    std::string wrong = checkQueue<Hearing>(table, table.hearing, &Client::inStage, nullptr, arrival, inStage);
    if (wrong.empty())
        wrong = checkQueue<Lingering>(table, table.lingering, &Client::inStage, nullptr, lingeringDeadline, inStage);
    if (!wrong.empty()) return wrong;
    std::size_t asking = 0, free = 0;
    std::unordered_map<const Hosts::value_type*, std::size_t> clientsOf;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const Client& client = table.clients[slot];
        if (at<Free>(client)) {
            ++free;
            if (client.host || client.fd) return "a free slot holds a host or a descriptor";
            continue;
        }
        if (!client.host || table.hosts.find(client.host->first) == table.hosts.end() ||
            &*table.hosts.find(client.host->first) != client.host)
            return "a client's host is not in the table";
        ++clientsOf[client.host];
        if (at<Asking>(client)) ++asking;
        if (at<Hearing>(client) && at<Hearing>(client)->deadline != client.arrived + wordDeadline)
            return "a word's deadline is not its arrival's";
        if (inStage[slot] != (stageQueue(client) ? 1 : 0)) return "a client is not once in its stage's queue";
    }
    if (asking != table.asking) return "the count of clients waiting for mpd is not theirs";
    if (free != table.freeSlots.size()) return "the free slots are not those free";
    for (std::uint32_t slot : table.freeSlots)
        if (slot >= slots || !at<Free>(table.clients[slot])) return "a slot listed free holds a client";
    for (const auto& host : table.hosts) {
        if (host.second.clients == 0 || clientsOf[&host] != host.second.clients) return "a host's count is not its clients'";
        wrong = checkQueue<Hearing>(table, host.second.hearing, &Client::inHost, &host, arrival, inHost);
        if (wrong.empty()) wrong = checkQueue<Lingering>(table, host.second.lingering, &Client::inHost, &host, lingeringDeadline, inHost);
        if (!wrong.empty()) return wrong;
    }
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const Client& client = table.clients[slot];
        if (inHost[slot] != (stageQueue(client) ? 1 : 0)) return "a client is not once in its host's queue";
    }
    return "";
}
