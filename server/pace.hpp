// A pace for what is done again and again: on average no closer than its
// gap, and a burst of a few at once after a quiet time.
#pragma once

#include "clock.hpp"

#include <algorithm>

struct PaceRule {
    Clock::duration gap;
    Clock::duration burst;  // how far ahead of now what was spent may run
};

// What was spent, as a time: each go moves it a gap on from now, or from
// where it was if that is later.
struct Pace {
    Clock::time_point spent{};
};

// When the next go may be.
inline Clock::time_point nextGo(const Pace& pace, const PaceRule& rule) { return pace.spent - rule.burst; }

inline void spend(Pace& pace, const PaceRule& rule, Clock::time_point now) {
    pace.spent = std::max(pace.spent, now) + rule.gap;
}
