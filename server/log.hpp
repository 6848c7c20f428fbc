// Dated lines on standard error, in the client's format, written without
// ever making the server wait: what standard error cannot take at once waits
// in a bounded buffer, and what does not fit is counted and reported later.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Reopens standard error for writes that never block. Call once, first.
void setUpLog();

// "YYYY/MM/DD HH:MM:SS text\n" in local time, written by the next flushLog().
void logLine(std::string_view text);

// Writes what is waiting, as far as standard error takes it: before the
// loop waits again, and before the program ends.
void flushLog();

// The descriptor to watch for room while lines wait; -1 when none wait or
// when waiting cannot be watched (a regular file never makes writes wait).
int logWaitDescriptor();

// Standard error failed for good (its reader is gone): stop writing to it.
void abandonLog();

// The system's description of an errno value in lower case, as telvo
// writes reasons: the same words in every locale.
std::string systemReason(int error);

// The text with its ASCII capitals in lower case, as reasons are written.
std::string inLowerCase(std::string text);

// Lines of one kind that come in floods (refusals, drops): at most
// linesPerSecond of them a second, the rest counted and the count logged.
struct LineQuota {
    std::string_view what;  // how the count line names them
    std::chrono::steady_clock::time_point windowEnd{};
    unsigned used = 0;
    unsigned long skipped = 0;
};

// Whether a line of the kind may be logged now; counts it if not.
bool quotaAllows(LineQuota& quota, std::chrono::steady_clock::time_point now);

// Logs the count of lines left out, if any.
void reportSkipped(LineQuota& quota);
