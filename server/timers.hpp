// Every deadline the loop keeps, in one list: each part either schedules
// its own timer when its deadline changes, or lets its timer follow the
// part's own next deadline, which the list reads when the loop asks for
// the next one. The loop waits until then and runs those whose time has come.
#pragma once

#include "clock.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

class Timers;

// One part's deadline in the list.
class Timer {
  public:
    Timer() = default;
    // Runs the timer's work at `when` (or on the first turn after); max: never.
    void schedule(Clock::time_point when);

  private:
    friend class Timers;
    Timer(Timers* list, std::size_t index) : list(list), index(index) {}
    Timers* list = nullptr;
    std::size_t index = 0;
};

class Timers {
  public:
    using Work = std::function<void(Clock::time_point now)>;
    using When = std::function<Clock::time_point()>;

    // A timer that runs the work, not scheduled yet. Timers run in the
    // order they were made.
    Timer add(Work work);

    // A timer that runs the work whenever `when` (the part's next deadline,
    // max for none) has come.
    void follow(When when, Work work);

    // The next deadline; max when none is scheduled.
    Clock::time_point next() const;

    // Milliseconds until the next deadline, rounded up so that it has
    // passed on waking; -1 for none.
    int waitFrom(Clock::time_point now) const;

    // Runs, once each, the timers whose time has come by now; a timer's
    // work may schedule it again.
    void runDue(Clock::time_point now);

  private:
    friend class Timer;
    struct Entry {
        Clock::time_point at = Clock::time_point::max();
        Work work;
        When when;  // if set, the time, instead of `at`
    };
    Clock::time_point timeOf(const Entry& entry) const { return entry.when ? entry.when() : entry.at; }
    std::vector<Entry> entries;
};
