// The log's buffer under any run of lines, partial writes and failed
// writes: the input is a program of steps (a line of some length, the
// reader taking some bytes, a write failing, the count told at once),
// played against the buffer as the log plays it, with its promises checked
// after every step:
// - what waits stays within its limit, and a line that fits is kept;
// - a failed write drops all that waits, but for the rest of a line partly taken;
// - the stream its reader gets, followed by what waits, is whole lines
//   only, each stamped, in the order they were logged, cut to the longest
//   line with its mark;
// - every line logged is in that stream or counted lost, in a count line
//   of the stream or in the count still to come, never both nor twice;
// - once the reader takes all and the count is told, nothing is left uncounted.
// A broken promise aborts with a line that says which.

#include "input.hpp"
#include "log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string when = "2027/01/03 12:00:00 ";
const std::string countLead = "se perdieron ", countTrail = " lineas del registro";

[[noreturn]] void broken(const std::string& promise, std::size_t step) {
    std::fprintf(stderr, "broken promise at step %zu: %s\n", step, promise.c_str());
    std::abort();
}

// The n-th line logged: its number first, so that each is known again.
std::string lineText(std::size_t n, std::size_t length) {
    std::string text = "linea " + std::to_string(n) + ":";
    return text + std::string(length, n % 2 ? 'x' : 'y');
}

struct Run {
    LogBuffer buffer;
    std::size_t step = 0;
    std::vector<std::string> logged;  // every line logged, as it was given
    std::string out;                  // what the reader took
    std::size_t outChecked = 0;       // of `out`, the whole lines already checked
    std::size_t shownOut = 0;         // logged lines whole in `out`
    unsigned long countedOut = 0;     // what the count lines whole in `out` add up to
    std::size_t lastShown = 0;        // the number of the last line seen, plus one

    // One whole line of the stream, without its end: a logged line or a count.
    // Returns the count it carries, or 0 for a logged line.
    unsigned long checkLine(std::string_view line, std::size_t& last) const {
        if (!line.starts_with(when)) broken("a line without its stamp: " + std::string(line.substr(0, 80)), step);
        line.remove_prefix(when.size());
        if (line.starts_with(countLead) && line.ends_with(countTrail)) {
            std::string number(line.substr(countLead.size(), line.size() - countLead.size() - countTrail.size()));
            unsigned long count = std::strtoul(number.c_str(), nullptr, 10);
            if (count == 0 || std::to_string(count) != number) broken("a count line of no count: " + std::string(line), step);
            return count;
        }
        std::size_t colon = line.find(':');
        if (!line.starts_with("linea ") || colon == std::string_view::npos) broken("a line never logged", step);
        std::size_t n = std::strtoul(std::string(line.substr(6, colon - 6)).c_str(), nullptr, 10);
        if (n >= logged.size() || n < last) broken("line " + std::to_string(n) + " out of order or twice", step);
        last = n + 1;
        const std::string& given = logged[n];
        std::string shown = given.size() <= logLineLimit ? given : given.substr(0, logLineLimit - 3) + "...";
        if (line != shown) broken("line " + std::to_string(n) + " changed or cut wrong", step);
        return 0;
    }

    void check() {
        if (buffer.waiting.size() > logBufferLimit) broken(std::to_string(buffer.waiting.size()) + " bytes waiting", step);
        if (!buffer.waiting.empty() && buffer.waiting.back() != '\n') broken("a line waits without its end", step);
        // The reader's whole lines, checked once each.
        for (std::size_t end; (end = out.find('\n', outChecked)) != std::string::npos; outChecked = end + 1) {
            unsigned long count = checkLine(std::string_view(out).substr(outChecked, end - outChecked), lastShown);
            countedOut += count;
            shownOut += count == 0;
        }
        // What waits, after a line partly taken: the stream goes on whole.
        std::string rest = out.substr(outChecked) + buffer.waiting;
        std::size_t last = lastShown, shown = shownOut;
        unsigned long counted = countedOut;
        for (std::size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
            unsigned long count = checkLine(std::string_view(rest).substr(at, end - at), last);
            counted += count;
            shown += count == 0;
        }
        if (shown + counted + buffer.lost != logged.size())
            broken(std::to_string(logged.size()) + " lines logged, " + std::to_string(shown) + " in the stream, " +
                       std::to_string(counted) + " counted in it and " + std::to_string(buffer.lost) + " to be counted",
                   step);
    }

    void log(std::size_t length) {
        std::string text = lineText(logged.size(), length);
        logged.push_back(text);
        std::size_t before = buffer.waiting.size();
        unsigned long lostBefore = buffer.lost;
        bufferLine(buffer, when, text);
        // Kept if it fits, after the count line it may bring first.
        std::size_t shown = std::min(text.size(), logLineLimit) + when.size() + 1;
        std::size_t room = logBufferLimit - before;
        bool countFirst = buffer.waiting.size() > before &&
                          std::string_view(buffer.waiting).substr(before + when.size()).starts_with(countLead);
        if (countFirst) room -= buffer.waiting.find('\n', before) + 1 - before;
        bool keptIt = buffer.lost == (countFirst ? 0 : lostBefore);
        if (keptIt != (shown <= room)) broken(keptIt ? "a line kept past the limit" : "a line that fits was lost", step);
    }

    void read(std::size_t count) {
        count = std::min(count, buffer.waiting.size());
        if (count == 0) return;
        out += buffer.waiting.substr(0, count);
        bufferWritten(buffer, count);
    }

    void play(Input& data) {
        switch (data.below(4)) {
        case 0: {  // a line, of up to some 4 KiB; past 2 KiB it is cut
            std::size_t length = std::size_t(data.byte()) << 4;
            log(length | (data.byte() & 15));
            break;
        }
        case 1: {  // the reader takes some bytes, up to 64 KiB
            std::size_t count = std::size_t(data.byte()) << 8;
            read(count | data.byte());
            break;
        }
        case 2:  // a write fails: a full disk drops all that waits but the rest of a line partly taken
        {
            bufferDropped(buffer);
            bool lineBegun = !out.empty() && out.back() != '\n';
            std::size_t kept = buffer.waiting.size();
            if (lineBegun ? kept == 0 || buffer.waiting.find('\n') + 1 != kept : kept != 0)
                broken("a failed write kept " + std::to_string(buffer.waiting.size()) + " bytes", step);
            break;
        }
        case 3:  // all that waited is out: the count is told at once
            if (buffer.waiting.empty()) bufferLostCount(buffer, when);
            break;
        }
        ++step;
        check();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input data{bytes, size};
    Run run;
    while (data.left > 0 && run.step < 1000) run.play(data);
    // The reader takes everything, and the count follows.
    run.read(logBufferLimit);
    bufferLostCount(run.buffer, when);
    run.read(logBufferLimit);
    run.check();
    if (!run.buffer.waiting.empty() || run.buffer.lost != 0) broken("lines left uncounted once all was read", run.step);
    return 0;
}
