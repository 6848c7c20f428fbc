// A descriptor that closes itself.
#pragma once

#include <unistd.h>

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
