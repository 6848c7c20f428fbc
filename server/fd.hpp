// A descriptor that closes itself, the one way a call on one meets a
// signal, and the one way to tell a call that would have had to wait.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

// Ownership moves with the descriptor and leaves -1 behind, so a moved-from object closes nothing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Holds the old descriptor until return, closing it after the new one is in place.
        Fd gone(std::move(*this));
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // 0 is a valid descriptor, so it counts as held.
    explicit operator bool() const { return fd >= 0; }
};

// Makes a call on a descriptor again while a signal interrupts it before it
// has done anything (EINTR), so that no caller takes an interruption for a
// full queue, a spent turn or a failure; the call's result, errno as it left.
template <class Call>
auto uninterrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// Whether a call on a non-blocking descriptor failed only because it would
// have had to wait: nothing to read, no room to write, for now.
inline bool wouldWait(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
