// A descriptor that closes itself, and the one way a call on one meets a
// signal.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        Fd gone(std::move(*this));
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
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
