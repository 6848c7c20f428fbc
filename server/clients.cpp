#include "clients.hpp"

#include <algorithm>

namespace {

// Takes the client off its host's count, if its stage is counted by host.
void forgetWaiting(ClientTable& table, Client& client) {
    if (client.stage != Client::Stage::word && client.stage != Client::Stage::closing) return;
    auto& hosts = client.stage == Client::Stage::word ? table.hosts : table.lingeringHosts;
    auto host = hosts.find(client.host);
    if (host != hosts.end() && --host->second.count == 0) table.spareHost = hosts.extract(host);
}

// The host's queue in `hosts`, a new one made from the spare entry if there is one.
HostQueue& queueOf(ClientTable& table, std::unordered_map<std::string, HostQueue>& hosts, const std::string& key) {
    if (auto found = hosts.find(key); found != hosts.end()) return found->second;
    if (table.spareHost.empty()) return hosts[key];
    table.spareHost.key() = key;
    table.spareHost.mapped().waiting.clear();
    table.spareHost.mapped().count = 0;
    return hosts.insert(std::move(table.spareHost)).position->second;
}

// Leaves the stage the client is in, keeping the counts.
void leaveStage(ClientTable& table, Client& client) {
    forgetWaiting(table, client);
    if (client.stage == Client::Stage::mpd) --table.waitingForMpd;
    if (client.stage == Client::Stage::closing) --table.closingCount;
}

// The oldest client of the queue still at the stage, once those that have
// moved on are taken off its front; nullptr when none is left.
Client* oldest(ClientTable& table, std::deque<Ref>& queue, Client::Stage stage) {
    while (!queue.empty()) {
        if (Client* client = find(table, queue.front(), stage)) return client;
        queue.pop_front();
    }
    return nullptr;
}

}  // namespace

ClientTable makeTable(std::size_t slots) {
    ClientTable table;
    table.clients.resize(slots);
    for (std::size_t slot = slots; slot > 0; --slot) table.freeSlots.push_back(static_cast<std::uint32_t>(slot - 1));
    return table;
}

Ref refOf(const ClientTable& table, const Client& client) {
    return {static_cast<std::uint32_t>(&client - table.clients.data()), client.generation};
}

Client* find(ClientTable& table, Ref ref, Client::Stage stage) {
    if (ref.slot >= table.clients.size()) return nullptr;
    Client& client = table.clients[ref.slot];
    return client.generation == ref.generation && client.stage == stage ? &client : nullptr;
}

Client* clientFor(ClientTable& table, std::uint64_t token, Client::Stage stage) {
    return find(table, refOf(token), stage);
}

bool namesSlot(const ClientTable& table, std::uint64_t token) { return refOf(token).slot < table.clients.size(); }

bool canTake(const ClientTable& table) {
    return !table.freeSlots.empty() || !table.lingeringHosts.empty() || !table.hosts.empty();
}

Client& admit(ClientTable& table, Fd fd, const Endpoint& peer, Clock::time_point now) {
    std::uint32_t slot = table.freeSlots.back();
    table.freeSlots.pop_back();
    Client& client = table.clients[slot];
    client.fd = std::move(fd);
    client.stage = Client::Stage::word;
    client.peer = peer;
    client.host = hostKey(peer.get(), table.ownNetworks);
    client.size = 0;
    client.deadline = now + wordDeadline;
    Ref ref{slot, client.generation};
    table.waitingForWord.push_back(ref);
    HostQueue& host = queueOf(table, table.hosts, client.host);
    oldest(table, host.waiting, Client::Stage::word);  // so that a busy host's queue holds only its last two seconds
    host.waiting.push_back(ref);
    ++host.count;
    return client;
}

Client& roomToMake(ClientTable& table) {
    // An answered client loses the least: its answer is out.
    bool lingering = !table.lingeringHosts.empty();
    auto& hosts = lingering ? table.lingeringHosts : table.hosts;
    auto most = std::max_element(hosts.begin(), hosts.end(),
                                 [](const auto& a, const auto& b) { return a.second.count < b.second.count; });
    std::deque<Ref>& waiting = most->second.waiting;
    // Left on its queue: the caller may hear it and keep it after all.
    return *oldest(table, waiting, lingering ? Client::Stage::closing : Client::Stage::word);  // a host is listed only while it has one
}

bool mpdQueueFull(const ClientTable& table) {
    return table.waitingForMpd >= std::max<std::size_t>(1, table.clients.size() / 2);
}

Clock::time_point awaitMpd(ClientTable& table, Client& client, Clock::time_point now) {
    leaveStage(table, client);
    client.stage = Client::Stage::mpd;
    ++table.waitingForMpd;
    client.deadline = now + wordDeadline;
    return client.deadline;
}

void startClosing(ClientTable& table, Client& client, Clock::time_point now) {
    leaveStage(table, client);
    client.stage = Client::Stage::closing;
    ++table.closingCount;
    client.drained = 0;
    client.deadline = now + lingerTime;
    Ref ref = refOf(table, client);
    table.closing.push_back(ref);
    HostQueue& host = queueOf(table, table.lingeringHosts, client.host);
    oldest(table, host.waiting, Client::Stage::closing);  // as for words: only its last second is kept
    host.waiting.push_back(ref);
    ++host.count;
}

void release(ClientTable& table, Client& client) {
    leaveStage(table, client);
    client.fd = Fd();
    client.stage = Client::Stage::free;
    ++client.generation;
    table.freeSlots.push_back(refOf(table, client).slot);
}

Client* expired(ClientTable& table, Clock::time_point now) {
    for (auto [queue, stage] : {std::pair{&table.waitingForWord, Client::Stage::word},
                                std::pair{&table.closing, Client::Stage::closing}}) {
        Client* client = oldest(table, *queue, stage);
        if (client && client->deadline <= now) {
            queue->pop_front();
            return client;
        }
    }
    return nullptr;
}

Clock::time_point nextClientTime(ClientTable& table) {
    auto next = Clock::time_point::max();
    // The fronts' slots may hold newcomers by now, with later deadlines.
    if (const Client* client = oldest(table, table.waitingForWord, Client::Stage::word))
        next = std::min(next, client->deadline);
    if (const Client* client = oldest(table, table.closing, Client::Stage::closing))
        next = std::min(next, client->deadline);
    return next;
}

bool settled(const ClientTable& table) {
    return table.freeSlots.size() + table.closingCount == table.clients.size();
}
