// What every test of the server's answers and log asks of their bytes: that
// a terminal can show them as they are, that a long title is cut as the
// answer's limit needs, and the log's escaping to compare with and to show
// bytes in a failure.

#pragma once

#include "descriptors_and_children.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

// escaped() The bytes as the log writes them: outside 0x20..0x7e as \xNN.
inline std::string escaped(std::string_view bytes) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::string shown;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        }
    }
    return shown;
}

// checkCutTitle() The answer shows a cut form of `song`: cut at a character
// boundary where the answer would no longer fit in 1024 bytes, marked with
// "...", safe for a terminal, with `head` before it and `tail` after its
// line. `compared`, when given, turns what follows the line into the form
// `tail` is written in (such as with the elapsed time masked).
inline void checkCutTitle(const std::string& answer, const std::string& head, const std::string& song,
                          const std::string& tail,
                          const std::function<std::string(const std::string&)>& compared = {}) {
    constexpr std::size_t answerBytes = 1024;  // the most an answer may have
    EXPECT_LE(answer.size(), answerBytes);
    EXPECT_EQ(unsafeForTerminal(answer), "") << escaped(answer.substr(0, 300));
    ASSERT_EQ(answer.substr(0, head.size()), head) << escaped(answer.substr(0, 300));
    std::size_t lineEnd = answer.find('\n', head.size());
    ASSERT_NE(lineEnd, std::string::npos) << escaped(answer.substr(0, 300));
    std::string shown = answer.substr(head.size(), lineEnd - head.size());
    ASSERT_GE(shown.size(), 3u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 3), "...") << "no mark where it was cut";
    std::string kept = shown.substr(0, shown.size() - 3);
    EXPECT_FALSE(kept.empty()) << "nothing of the title kept";
    EXPECT_LT(kept.size(), song.size());
    EXPECT_TRUE(song.starts_with(kept)) << "the " << kept.size() << " bytes kept are not the song's beginning";
    EXPECT_TRUE(validUtf8(kept)) << "cut inside a character, after " << kept.size() << " bytes";
    // Cut no more than needed: the next character would not have fitted.
    std::size_t next = 1;
    while (kept.size() + next < song.size() && (static_cast<unsigned char>(song[kept.size() + next]) & 0xC0) == 0x80)
        ++next;
    EXPECT_GT(answer.size() + next, answerBytes)
        << "cut after " << kept.size() << " bytes, in an answer of " << answer.size();
    std::string after = answer.substr(lineEnd + 1);
    EXPECT_EQ(compared ? compared(after) : after, tail);
}
