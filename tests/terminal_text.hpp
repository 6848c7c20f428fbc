// Whether text from the server can be shown on a terminal as it is: valid
// UTF-8 with no control character but the line feed. Free of GoogleTest, so
// that the fuzzers hold answers to the same rules as the tests.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// validUtf8() Whether the bytes are UTF-8 as RFC 3629 has it: each
// character in its shortest form, no surrogate (U+D800..U+DFFF), nothing past
// U+10FFFF, and no sequence cut short or continuation byte on its own. The
// second byte of a sequence carries the bounds that the lead alone cannot.
inline bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char secondLow = 0x80, secondHigh = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {  // C0 and C1 could only be overlong
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) secondLow = 0xA0;   // below: overlong
            if (lead == 0xED) secondHigh = 0x9F;  // above: a surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {  // F5 and on could only be past U+10FFFF
            length = 4;
            if (lead == 0xF0) secondLow = 0x90;   // below: overlong
            if (lead == 0xF4) secondHigh = 0x8F;  // above: past U+10FFFF
        } else {
            return false;
        }
        if (length > text.size() - i) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto byte = static_cast<unsigned char>(text[i + k]);
            if (byte < (k == 1 ? secondLow : 0x80) || byte > (k == 1 ? secondHigh : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// unsafeForTerminal() Why the answer could do something to a terminal, or "":
// it must be UTF-8 with no control character but the line feed (C0, DEL, C1).
inline std::string unsafeForTerminal(std::string_view answer) {
    if (!validUtf8(answer)) return "not valid UTF-8";
    for (std::size_t i = 0; i < answer.size(); ++i) {
        auto byte = static_cast<unsigned char>(answer[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            return "control byte " + std::to_string(byte) + " at byte " + std::to_string(i);
        if (byte == 0xc2 && i + 1 < answer.size() && static_cast<unsigned char>(answer[i + 1]) < 0xa0)
            return "C1 control character at byte " + std::to_string(i);
    }
    return "";
}
