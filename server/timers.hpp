// Every deadline the loop keeps, in one list: each part schedules its own
// timer when its deadline changes, and the loop waits until the next one
// and runs those whose time has come.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

using Clock = std::chrono::steady_clock;

class Timers;

// One part's deadline in the list.
class Timer {
  public:
    Timer() = default;
    // Runs the timer's work at `when` (or on the first turn after); max: never.
    void schedule(Clock::time_point when);
    void cancel() { schedule(Clock::time_point::max()); }

  private:
    friend class Timers;
    Timer(Timers* list, std::size_t index) : list(list), index(index) {}
    Timers* list = nullptr;
    std::size_t index = 0;
};

class Timers {
  public:
    using Work = std::function<void(Clock::time_point now)>;

    // A timer that runs the work, not scheduled yet. Timers run in the
    // order they were made.
    Timer add(Work work);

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
    };
    std::vector<Entry> entries;
};
