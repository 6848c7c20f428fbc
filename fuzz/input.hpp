// A fuzzer's input, read from its front as the steps it describes ask:
// past its end every byte reads as 0, so that every input is a whole program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

struct Input {
    const std::uint8_t* at;
    std::size_t left;

    std::uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *at++;
    }
    bool flag() { return byte() & 1; }
    std::size_t below(std::size_t count) { return byte() % count; }
    // The next `count` bytes, or as many as are left.
    std::string bytes(std::size_t count) {
        count = std::min(count, left);
        std::string taken(reinterpret_cast<const char*>(at), count);
        at += count;
        left -= count;
        return taken;
    }
    // A text of up to `most` bytes, ended by a NUL in the input, as libmpdclient gives values.
    std::string text(std::size_t most) {
        std::string taken;
        while (left > 0 && taken.size() < most) {
            std::uint8_t next = byte();
            if (next == 0) break;
            taken += static_cast<char>(next);
        }
        return taken;
    }
};
