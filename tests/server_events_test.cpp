// The loop's own parts, alone: events that own their place on epoll, and
// the one list of timers, with the time given by the test.

#include "event.hpp"
#include "fd.hpp"
#include "listeners.hpp"
#include "timers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What epoll reports at once: token and events, or nothing.
struct Ready {
    int count = 0;
    std::uint64_t token = 0;
    std::uint32_t events = 0;
};

Ready readyNow(const Fd& epoll) {
    std::array<epoll_event, 4> ready{};
    Ready got;
    got.count = epoll_wait(epoll.fd, ready.data(), int(ready.size()), 0);
    if (got.count > 0) {
        got.token = ready[0].data.u64;
        got.events = ready[0].events;
    }
    return got;
}

// Whether fd is on epoll: adding it again fails with EEXIST if it is; if
// it was not, it is taken off again.
bool onEpoll(const Fd& epoll, int fd) {
    epoll_event event{};
    if (epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &event) != 0) return errno == EEXIST;
    epoll_ctl(epoll.fd, EPOLL_CTL_DEL, fd, nullptr);
    return false;
}

// An event waits for what its mask says, no more, as the mask changes;
// it leaves epoll when cancelled, destroyed or moved over, and a move
// hands its place on.
TEST(Event, WaitsForItsMaskAndLeavesEpollByItself) {
    Fd epoll(epoll_create1(EPOLL_CLOEXEC));
    std::array<int, 2> ends{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends.data()), 0);
    Fd mine(ends[0]), peer(ends[1]);

    Event event(epoll.fd, 42);
    EXPECT_FALSE(onEpoll(epoll, mine.fd)) << "on epoll before it was scheduled";
    ASSERT_TRUE(event.schedule(mine.fd, EPOLLIN | EPOLLOUT));
    Ready ready = readyNow(epoll);
    EXPECT_EQ(ready.count, 1);
    EXPECT_EQ(ready.token, 42u);
    EXPECT_EQ(ready.events, std::uint32_t(EPOLLOUT)) << "room to write, nothing to read";
    ASSERT_TRUE(event.schedule(mine.fd, EPOLLIN));
    EXPECT_EQ(readyNow(epoll).count, 0) << "still woken for room to write";
    ASSERT_EQ(send(peer.fd, "x", 1, 0), 1);
    EXPECT_EQ(readyNow(epoll).events, std::uint32_t(EPOLLIN));
    ASSERT_TRUE(event.schedule(mine.fd, 0));
    EXPECT_EQ(readyNow(epoll).count, 0) << "woken while waiting for nothing";
    EXPECT_TRUE(onEpoll(epoll, mine.fd)) << "waiting for nothing takes it off epoll";
    ASSERT_TRUE(event.schedule(mine.fd, EPOLLIN));

    Event moved(std::move(event));
    EXPECT_TRUE(event.cancel()) << "the moved-from one holds no place: its cancel asks epoll nothing";
    EXPECT_TRUE(onEpoll(epoll, mine.fd)) << "the place stays with the moved one";
    event = Event();  // the moved-from one goes: the place stays
    EXPECT_TRUE(onEpoll(epoll, mine.fd));
    EXPECT_EQ(readyNow(epoll).token, 42u);
    moved.cancel();
    EXPECT_FALSE(onEpoll(epoll, mine.fd));
    // Scheduled again after its cancel, it is added anew, not changed.

    ASSERT_TRUE(moved.schedule(mine.fd, EPOLLIN));
    moved = Event(epoll.fd, 7);  // moved over: the old place goes
    EXPECT_FALSE(onEpoll(epoll, mine.fd));
    {
        Event scoped(epoll.fd, 9);
        ASSERT_TRUE(scoped.schedule(mine.fd, EPOLLIN));
        EXPECT_TRUE(onEpoll(epoll, mine.fd));
    }
    EXPECT_FALSE(onEpoll(epoll, mine.fd)) << "still on epoll after its event was destroyed";
}

// cancel() says whether epoll let the event go: the loop logs a refusal,
// and only a refusal.
TEST(Event, TellsWhetherItLeftEpoll) {
    Fd epoll(epoll_create1(EPOLL_CLOEXEC));
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    Fd mine(ends[0]), writer(ends[1]);
    Event event(epoll.fd, 42);
    EXPECT_TRUE(event.cancel()) << "an event off epoll leaves it without a call";
    ASSERT_TRUE(event.schedule(mine.fd, EPOLLIN));
    EXPECT_TRUE(event.cancel()) << "epoll let it go";
    EXPECT_FALSE(onEpoll(epoll, mine.fd));
    ASSERT_TRUE(event.schedule(mine.fd, EPOLLIN));
    ASSERT_EQ(epoll_ctl(epoll.fd, EPOLL_CTL_DEL, mine.fd, nullptr), 0);  // gone behind its back
    errno = 0;
    EXPECT_FALSE(event.cancel()) << "epoll refused it";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(event.cancel()) << "refused, it is off epoll all the same: no call is made again";
}

// Closed, the listeners leave epoll before their sockets close: systemd
// keeps a copy of each of its sockets, and one closed while still on epoll
// would go on waking the loop for connections nobody takes.
TEST(Listeners, LeaveEpollAsTheyClose) {
    Fd epoll(epoll_create1(EPOLL_CLOEXEC));
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = "telvo-listeners-test-" + std::to_string(getpid());  // abstract: no file left behind
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    Fd systemdsCopy(dup(listener.fd));
    ASSERT_TRUE(systemdsCopy);

    Timers timers;
    Listeners listeners;
    listeners.sockets.push_back(std::move(listener));
    ASSERT_TRUE(watchListeners(listeners, epoll.fd, 100, timers));
    Fd first(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(first.fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(readyNow(epoll).token, 100u) << "a connection waiting, and the listener not woken";
    closeListeners(listeners);
    EXPECT_EQ(readyNow(epoll).count, 0) << "a closed listener still wakes the loop";
}

const Clock::time_point start = Clock::time_point{} + 1000h;

// The list yields the earliest deadline, scheduled or followed, and runs
// each timer whose time has come, once, in the order they were made.
TEST(Timers, YieldTheNextDeadlineAndRunWhatIsDue) {
    Timers timers;
    std::vector<std::string> ran;
    Clock::time_point followed = Clock::time_point::max();
    Timer first = timers.add([&](Clock::time_point) { ran.push_back("first"); });
    timers.follow([&] { return followed; }, [&](Clock::time_point) {
        ran.push_back("followed");
        followed = Clock::time_point::max();
    });
    Timer again = timers.add([&](Clock::time_point now) {
        ran.push_back("again");
        if (ran.size() < 10) again.schedule(now);  // due at once, but not in the same run
    });
    EXPECT_EQ(timers.next(), Clock::time_point::max());
    EXPECT_EQ(timers.waitFrom(start), -1);

    first.schedule(start + 300ms);
    followed = start + 200ms;
    again.schedule(start + 1200us);
    EXPECT_EQ(timers.next(), start + 1200us);
    EXPECT_EQ(timers.waitFrom(start), 2) << "rounded up, so that it has passed on waking";
    EXPECT_EQ(timers.waitFrom(start + 5ms), 0);

    timers.runDue(start + 1ms);
    EXPECT_TRUE(ran.empty());
    timers.runDue(start + 200ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"followed", "again"}));
    EXPECT_EQ(timers.next(), start + 200ms) << "the one that scheduled itself again";
    ran.clear();
    timers.runDue(start + 300ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "again"}));
    again.schedule(Clock::time_point::max());
    ran.clear();
    timers.runDue(start + 400ms);
    EXPECT_TRUE(ran.empty()) << "ran again without being scheduled: " << ran.front();
    EXPECT_EQ(timers.next(), Clock::time_point::max());
}

}  // namespace
