// The client table alone: slots and generations, the order deadlines fall
// in, making room, and how many may wait for mpd, with the time given by
// the test and no socket at all.

#include "address.hpp"
#include "clients.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

const Clock::time_point start = Clock::time_point{} + 1000h;

// A peer as the server's options write one, "A.B.C.D:PORT" or "[IPv6]:PORT".
Endpoint peer(const std::string& address, std::uint16_t port) {
    std::optional<Endpoint> endpoint = parseEndpoint(address + ":" + std::to_string(port));
    EXPECT_TRUE(endpoint) << address;
    return endpoint.value_or(Endpoint{});
}

Ref take(ClientTable& table, const char* host, Clock::time_point now) {
    static std::uint16_t port = 40000;
    return refOf(table, admit(table, Fd(), peer(host, ++port), now));
}

// A reference, as an event's data carries it, names its client and no
// other: once the slot is reused it is stale, at whatever stage the
// newcomer is.
TEST(ClientTable, AReferenceToAClientGoneNamesNoNewcomer) {
    ClientTable table = makeTable(1);
    Ref first = take(table, "10.0.0.1", start);
    std::uint64_t token = tokenOf(first);
    release(table, *find(table, first));
    Ref second = take(table, "10.0.0.1", start + 1s);
    ASSERT_EQ(second.slot, first.slot) << "the slot was not reused: nothing tested";
    EXPECT_EQ(clientFor(table, token), nullptr);
    EXPECT_EQ(clientFor(table, tokenOf(second)), &table.clients[second.slot]);
    awaitMpd(table, table.clients[second.slot], Word::info, start + 1s);
    EXPECT_EQ(clientFor(table, token), nullptr);
    ASSERT_NE(clientFor(table, tokenOf(second)), nullptr);
    EXPECT_EQ(at<Hearing>(*clientFor(table, tokenOf(second))), nullptr) << "found at a stage it left";
    ASSERT_NE(at<Asking>(*clientFor(table, tokenOf(second))), nullptr);
    EXPECT_EQ(at<Asking>(*clientFor(table, tokenOf(second)))->word, Word::info) << "the word not kept as recognised";
    EXPECT_EQ(refOf(tokenOf(second)), second);
    // The loop's other tokens count down from the top: none names a slot.
    EXPECT_TRUE(namesSlot(table, tokenOf(second)));
    EXPECT_FALSE(namesSlot(table, ~std::uint64_t{0} - 3));
}

// Room is made at the expense of the host that holds the most clients
// waiting for their word, its longest waiting first; the newcomer in the
// slot freed, a second later, gives no one else its deadline: the others
// are due at their own, in the order they came, and the newcomer last.
struct RoomCase {
    const char* name;
    std::vector<std::pair<const char*, std::chrono::milliseconds>> clients;  // host, and when it came
    std::size_t closed;  // which of them makes room
};

TEST(ClientTable, RoomIsMadeFromTheBusiestHostAndKeepsTheOthersDeadlines) {
    const std::vector<RoomCase> cases = {
        {"a quiet host's client waited longer",
         {{"10.0.0.2", 0ms}, {"10.0.0.9", 100ms}, {"10.0.0.2", 200ms}, {"10.0.0.2", 300ms}}, 0},
        {"the busiest host came after the quiet one",
         {{"10.0.0.9", 0ms}, {"10.0.0.2", 100ms}, {"10.0.0.2", 200ms}, {"10.0.0.2", 300ms}}, 1},
        {"one host fills the table", {{"10.0.0.2", 0ms}, {"10.0.0.2", 1ms}, {"10.0.0.2", 2ms}, {"10.0.0.2", 3ms}}, 0},
    };
    for (const RoomCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientTable table = makeTable(c.clients.size());
        std::vector<Ref> refs;
        for (const auto& [host, at] : c.clients) refs.push_back(take(table, host, start + at));
        ASSERT_TRUE(table.freeSlots.empty());
        const Clock::time_point later = start + c.clients.back().second + newcomerGrace;
        EXPECT_TRUE(hasRoom(table, later));
        Client& dropped = *toClose(table, later);
        EXPECT_EQ(refOf(table, dropped), refs[c.closed]) << "not the busiest host's longest waiting";
        release(table, dropped);
        Ref newcomer = take(table, "10.0.0.3", start + 1s);
        ASSERT_EQ(newcomer.slot, refs[c.closed].slot) << "the slot was not reused: nothing tested";
        for (std::size_t i = 0; i < refs.size(); ++i) {
            if (i == c.closed) continue;
            const Clock::time_point deadline = start + c.clients[i].second + wordDeadline;
            EXPECT_EQ(nextClientTime(table), deadline) << "not client " << i << "'s own deadline";
            EXPECT_EQ(due(table, deadline - 1ms), nullptr);
            EXPECT_EQ(due(table, deadline), &table.clients[refs[i].slot]);
            release(table, table.clients[refs[i].slot]);
        }
        EXPECT_EQ(nextClientTime(table), start + 1s + wordDeadline) << "not the newcomer's own deadline";
        EXPECT_EQ(due(table, start + 1s + wordDeadline), &table.clients[newcomer.slot]);
        EXPECT_EQ(checkTable(table), "");
    }
}

Endpoint peer6(const char* address, std::uint16_t port) { return peer("[" + std::string(address) + "]", port); }

// A host that takes a new address of its /64 for each connection is still
// one host, the busiest, and loses its own longest waiting first.
TEST(ClientTable, AnIPv6HostIsItsSlash64) {
    ClientTable table = makeTable(5);
    take(table, "10.0.0.9", start);
    take(table, "10.0.0.9", start);
    Ref roamingFirst = refOf(table, admit(table, Fd(), peer6("fd00:a::1", 1000), start + 1ms));
    admit(table, Fd(), peer6("fd00:a::2", 1001), start + 2ms);
    admit(table, Fd(), peer6("fd00:a::3:4", 1002), start + 3ms);
    ASSERT_TRUE(table.freeSlots.empty());
    ASSERT_NE(toClose(table, start + 1s), nullptr);
    EXPECT_EQ(refOf(table, *toClose(table, start + 1s)), roamingFirst) << "not the roaming host's longest waiting";
}

// A table whose clients all wait for mpd takes no newcomer: it has none it
// may close. At most half of it waits for mpd, so that room can be made
// from the rest, lingering clients first, then those waiting for their word.
TEST(ClientTable, OnlyClientsWaitingForMpdAreKeptAndHalfMayWaitForMpd) {
    ClientTable table = makeTable(4);
    std::vector<Ref> refs;
    for (int i = 0; i < 4; ++i) refs.push_back(take(table, "10.0.0.2", start + i * 1ms));
    EXPECT_FALSE(mpdQueueFull(table));
    awaitMpd(table, table.clients[refs[0].slot], Word::info, start);
    EXPECT_FALSE(mpdQueueFull(table));
    awaitMpd(table, table.clients[refs[1].slot], Word::info, start);
    EXPECT_TRUE(mpdQueueFull(table)) << "more than half the table may wait for mpd";
    startLingering(table, table.clients[refs[3].slot], 0, start);
    ASSERT_TRUE(hasRoom(table, start + 1s));
    EXPECT_EQ(refOf(table, *toClose(table, start + 1s)), refs[3]) << "a client waiting for its word closed before a lingering one";
    release(table, table.clients[refs[3].slot]);
    take(table, "10.0.0.2", start + 1s);
    ASSERT_TRUE(hasRoom(table, start + 1s));
    EXPECT_EQ(refOf(table, *toClose(table, start + 1s)), refs[2]) << "not the longest waiting for its word";
    release(table, table.clients[refs[2].slot]);
    EXPECT_FALSE(settled(table)) << "clients wait for mpd";
    startLingering(table, table.clients[refs[0].slot], 0, start + 1s);
    startLingering(table, table.clients[refs[1].slot], 0, start + 1s);
    EXPECT_FALSE(settled(table)) << "a client waits for its word";

    ClientTable one = makeTable(1);
    awaitMpd(one, one.clients[take(one, "10.0.0.2", start).slot], Word::info, start);
    EXPECT_TRUE(mpdQueueFull(one));
    EXPECT_FALSE(hasRoom(one, start + 1s)) << "the client waiting for mpd could be closed";
    startLingering(one, one.clients[0], 0, start);
    EXPECT_TRUE(settled(one)) << "only a client closing is left";
    EXPECT_TRUE(hasRoom(one, start + 1s));
}

// Room is made from lingering clients before any waiting for its word, and
// fairly among them: the host that holds the most lingering loses its
// oldest, not a quiet host's older one.
TEST(ClientTable, RoomIsMadeFromLingeringClientsFirstAndFromTheBusiestHost) {
    ClientTable table = makeTable(5);
    Ref waiting = take(table, "10.0.0.5", start);  // there longest, but waiting for its word
    auto linger = [&](const char* host, Clock::time_point at) {
        Ref ref = take(table, host, at);
        startLingering(table, table.clients[ref.slot], 0, at);
        return ref;
    };
    Ref quiet = linger("10.0.0.9", start + 1ms);
    Ref busy1 = linger("10.0.0.2", start + 2ms);
    Ref busy2 = linger("10.0.0.2", start + 3ms);
    Ref busy3 = linger("10.0.0.2", start + 4ms);
    ASSERT_TRUE(table.freeSlots.empty());
    std::vector<Ref> order;
    while (hasRoom(table, start + 1s) && order.size() < 5) {
        Client& closed = *toClose(table, start + 1s);
        order.push_back(refOf(table, closed));
        release(table, closed);
    }
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], busy1) << "not the busiest host's oldest lingering client";
    EXPECT_EQ(order[1], busy2) << "not the busiest host's oldest lingering client";
    // Then each host holds one: either goes first.
    EXPECT_TRUE((order[2] == quiet && order[3] == busy3) || (order[2] == busy3 && order[3] == quiet));
    EXPECT_EQ(order[4], waiting) << "a client waiting for its word closed before a lingering one";
    EXPECT_EQ(table.lingering.count, 0u);
    EXPECT_TRUE(table.hosts.empty());
    EXPECT_EQ(checkTable(table), "");
}

// mpd's time for a word runs from the word, not from the connection.
TEST(ClientTable, MpdHasItsTimeFromTheWord) {
    ClientTable table = makeTable(2);
    Ref ref = take(table, "10.0.0.2", start);
    EXPECT_EQ(awaitMpd(table, table.clients[ref.slot], Word::info, start + 1500ms), start + 1500ms + wordDeadline);
    EXPECT_EQ(nextClientTime(table), Clock::time_point::max()) << "mpd's deadline is the link's to keep";
}

// Deadlines fall in order: the words', then the lingers' after lingerTime.
TEST(ClientTable, WordsAndLingersExpireInTheirOrder) {
    ClientTable table = makeTable(4);
    Ref silent = take(table, "10.0.0.2", start);
    Ref answered = take(table, "10.0.0.3", start + 100ms);
    startLingering(table, table.clients[answered.slot], 0, start + 100ms);
    Ref late = take(table, "10.0.0.4", start + 500ms);
    EXPECT_EQ(nextClientTime(table), start + lingerTime + 100ms);
    EXPECT_EQ(due(table, start + 1099ms), nullptr);
    EXPECT_EQ(due(table, start + 1100ms), &table.clients[answered.slot]);
    release(table, table.clients[answered.slot]);
    EXPECT_EQ(nextClientTime(table), start + wordDeadline);
    EXPECT_EQ(due(table, start + 3s), &table.clients[silent.slot]);
    release(table, table.clients[silent.slot]);
    EXPECT_EQ(due(table, start + 3s), &table.clients[late.slot]);
    release(table, table.clients[late.slot]);
    EXPECT_EQ(due(table, start + 3s), nullptr) << "a client expired twice";
    EXPECT_EQ(checkTable(table), "");
}

// A client that has only just come is never closed for a newcomer: its
// word may be on its way. Room comes with the time, as the oldest client of
// the host that holds the most passes its grace, never at a quiet host's
// expense; or at once with a slot free or a client lingering. Asking never
// changes the table.
TEST(ClientTable, AClientJustComeIsNeverClosedForANewcomer) {
    ClientTable table = makeTable(3);
    take(table, "10.0.0.9", start);
    Ref busy = take(table, "10.0.0.2", start + 60ms);
    take(table, "10.0.0.2", start + 80ms);
    ASSERT_TRUE(table.freeSlots.empty());
    for (Clock::time_point now : {start + newcomerGrace, start + 60ms + newcomerGrace - 1ms}) {
        EXPECT_FALSE(hasRoom(table, now));
        EXPECT_EQ(toClose(table, now), nullptr) << "a client closed within its grace, or a quiet host's";
    }
    EXPECT_EQ(roomAt(table), start + 60ms + newcomerGrace);
    ASSERT_TRUE(hasRoom(table, start + 60ms + newcomerGrace));
    ASSERT_NE(toClose(table, start + 60ms + newcomerGrace), nullptr);
    EXPECT_EQ(refOf(table, *toClose(table, start + 60ms + newcomerGrace)), busy);
    EXPECT_EQ(checkTable(table), "");

    startLingering(table, table.clients[2], 0, start + 90ms);
    EXPECT_EQ(roomAt(table), Clock::time_point::min()) << "a lingering client makes room at once";
    EXPECT_EQ(toClose(table, start + 90ms), &table.clients[2]);
    release(table, table.clients[2]);
    EXPECT_TRUE(hasRoom(table, start + 90ms));
    EXPECT_EQ(checkTable(table), "");

    ClientTable asking = makeTable(1);
    awaitMpd(asking, asking.clients[take(asking, "10.0.0.2", start).slot], Word::play, start);
    EXPECT_EQ(roomAt(asking), Clock::time_point::max()) << "time alone makes room from a client waiting for mpd";
}

// The table's own checks find bookkeeping that disagrees with the states.
TEST(ClientTable, ItsCheckFindsCountsThatDisagreeWithTheStates) {
    ClientTable table = makeTable(3);
    take(table, "10.0.0.2", start);
    take(table, "10.0.0.2", start + 1ms);
    awaitMpd(table, table.clients[take(table, "10.0.0.3", start + 2ms).slot], Word::pause, start + 2ms);
    ASSERT_EQ(checkTable(table), "");
    ++table.asking;
    EXPECT_NE(checkTable(table), "");
    --table.asking;
    table.clients[1].state = Lingering{};
    EXPECT_NE(checkTable(table), "") << "a lingering client in the words' queue";
    table.clients[1].state = Hearing{{}, 0, Rest::more, start + 1ms + wordDeadline};
    ASSERT_EQ(checkTable(table), "");
    ++table.hosts.begin()->second.clients;
    EXPECT_NE(checkTable(table), "");
}

}  // namespace
