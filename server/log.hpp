// Dated lines on standard error, in the client's format, written without
// ever making the server wait: what standard error cannot take at once waits
// in a bounded buffer, and what does not fit is counted and reported later.
#pragma once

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
