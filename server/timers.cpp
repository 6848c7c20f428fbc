/*
 * Keeps deadlines in a vector whose entries are never removed, so a Timer finds its own by list
 * pointer and index; the Timers object must stay in place while such handles are used.
 */
#include "timers.hpp"

#include <algorithm>

void Timer::schedule(Clock::time_point when) {
    if (list) list->entries[index].at = when;
}

Timer Timers::add(Work work) {
    entries.push_back({Clock::time_point::max(), std::move(work), {}});
    return Timer(this, entries.size() - 1);
}

void Timers::follow(When when, Work work) { entries.push_back({Clock::time_point::max(), std::move(work), std::move(when)}); }

Clock::time_point Timers::next() const {
    auto next = Clock::time_point::max();
    for (const Entry& entry : entries) next = std::min(next, timeOf(entry));
    return next;
}

int Timers::waitFrom(Clock::time_point now) const {
    auto next = this->next();
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // With 1.2 ms left this gives 2; rounding down would wake before the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void Timers::runDue(Clock::time_point now) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (timeOf(entries[i]) > now) continue;
        // Cleared before the work runs, so that a time the work schedules is not wiped.
        entries[i].at = Clock::time_point::max();
        entries[i].work(now);
    }
}
