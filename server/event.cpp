/*
 * Keeps one descriptor's epoll registration in step with fd and scheduled, so that a repeated
 * request costs no epoll_ctl call.
 */
#include "event.hpp"

#include <sys/epoll.h>

#include <utility>

// The source is left with fd -1, so its destructor does not take the moved registration off epoll.
Event::Event(Event&& other) noexcept
    : epoll(other.epoll), token(other.token), fd(std::exchange(other.fd, -1)), scheduled(std::exchange(other.scheduled, 0)) {}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        cancel();
        epoll = other.epoll;
        token = other.token;
        fd = std::exchange(other.fd, -1);
        scheduled = std::exchange(other.scheduled, 0);
    }
    return *this;
}

bool Event::schedule(int descriptor, std::uint32_t mask) {
    if (fd == descriptor && scheduled == mask) return true;
    if (fd >= 0 && fd != descriptor) cancel();
    epoll_event event{};
    event.events = mask;
    event.data.u64 = token;
    // A refusal returns before fd and scheduled change, so they still tell what epoll holds.
    if (epoll_ctl(epoll, fd < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, descriptor, &event) != 0) return false;
    fd = descriptor;
    scheduled = mask;
    return true;
}

bool Event::cancel() {
    bool removed = fd < 0 || epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) == 0;
    fd = -1;
    scheduled = 0;
    return removed;
}
