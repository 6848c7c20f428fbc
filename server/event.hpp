// A descriptor's place on the loop's epoll: the events it waits for and
// what it names (the token epoll hands back with them). It keeps its own
// registration, and leaves epoll when cancelled or destroyed, so nobody
// else keeps a flag of whether a descriptor is watched. Cancel it, or tell
// it of the close, before closing its descriptor.
#pragma once

#include <cstdint>

class Event {
  public:
    Event() = default;
    Event(int epoll, std::uint64_t token) : epoll(epoll), token(token) {}
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { cancel(); }

    // Waits for `mask` on fd (0: stays on epoll, waiting for nothing);
    // false, with errno, when epoll refuses.
    bool schedule(int fd, std::uint32_t mask);
    // Off epoll; false, with errno, when epoll refused (a wake-up for a
    // token then unknown is all it can cost).
    bool cancel();
    // Off epoll because its descriptor is about to be closed, the one
    // open copy of it: closing takes it off epoll, at no cost of a call.
    void closing() {
        fd = -1;
        scheduled = 0;
    }

  private:
    int epoll = -1;
    std::uint64_t token = 0;
    int fd = -1;  // on epoll, or -1
    std::uint32_t scheduled = 0;
};
