// Dated lines on standard error, in the client's format, written without
// ever making the server wait: what standard error cannot take at once waits
// in a bounded buffer, and what does not fit is counted and reported later.
// A full disk or an I/O error drops what waits, counted the same way, and
// writing goes on once it works again; no line is left cut.
#pragma once

#include "clock.hpp"
#include "timers.hpp"
#include "words.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

// The lines waiting for standard error, apart from writing them: what is
// kept, and what is counted lost and told in a line of its own.
struct LogBuffer {
    std::string waiting;
    unsigned long lost = 0;
    // The count line waiting to go, if any: its place in `waiting` and the
    // count it carries, taken back if the line is lost.
    unsigned long inReport = 0;
    std::size_t reportStart = 0, reportEnd = 0;
    bool midLine = false;  // the front of `waiting` is the rest of a line partly written
};

// Room for a few hundred lines while the reader is slow; a reader that
// has stopped reading costs no more than this.
constexpr std::size_t logBufferLimit = 64 * 1024;

// Longer lines (an mpd error of 60,000 bytes, say) are cut to this, as
// answers are, so that one of them can never crowd the others out.
constexpr std::size_t logLineLimit = 2048;

// The line, stamped `when`, after the count of the lines lost before it;
// counted lost itself when it does not fit.
void bufferLine(LogBuffer& buffer, std::string_view when, std::string_view text);

// The count of the lines lost so far, stamped `when`, as a line of its
// own, unless one waits already or it does not fit.
void bufferLostCount(LogBuffer& buffer, std::string_view when);

// The first `count` bytes waiting were written.
void bufferWritten(LogBuffer& buffer, std::size_t count);

// A full disk or an I/O error: what waits is dropped and counted, but for
// the rest of a line partly written, which goes first once writes work
// again, so that no line is left cut.
void bufferDropped(LogBuffer& buffer);

// Reopens standard error for writes that never block. Call once, first.
void setUpLog();

// "YYYY/MM/DD HH:MM:SS text\n" in local time, written by the next flushLog().
void logLine(std::string_view text);

// Writes what is waiting, as far as standard error takes it: before the
// loop waits again, and before the program ends.
void flushLog();

// The descriptor to watch for room while lines wait; -1 when none wait,
// when waiting cannot be watched (a regular file never makes writes wait),
// or while writes fail for want of room or by an I/O error.
int logWaitDescriptor();

// Writes what waits, then the line, at once and without taking memory:
// the last line of a server out of memory. What standard error cannot take
// at once is lost.
void logLastLine(std::string_view text);

// Standard error failed for good (its reader is gone): stop writing to it.
void abandonLog();

// The system's description of an errno value in lower case, as telvo
// writes reasons: the same words in every locale.
std::string systemReason(int error);

// The text with its ASCII capitals in lower case, as reasons are written.
std::string inLowerCase(std::string text);

// ---- Lines that come in floods ----

// Lines of one kind that come in floods (refusals, drops): at most `lines`
// of them a window, a window opening with the first line after the last
// one closed; the rest are counted, and the count is told in a line of
// its own once their window is over.
struct LineQuota {
    std::string what;  // how the count line names them
    unsigned lines = 5;
    Clock::duration window = std::chrono::seconds(1);
    Clock::time_point windowEnd{};
    unsigned used = 0;
    unsigned long skipped = 0;  // left out, not told yet
};

// Whether a line of the kind may go now; counts it if not. A window over
// by now gives way to one from now: what the last one left out is still
// to be told, by whoever keeps the quota.
bool quotaAllows(LineQuota& quota, Clock::time_point now);

// When the count of the lines left out is due: once their window is over;
// max for none.
Clock::time_point countDue(const LineQuota& quota);

// The line that tells the count of the lines left out, for whoever logs
// it, and "" when none were; either way the count starts again.
std::string skippedLine(LineQuota& quota);

// Logs the count of the lines left out, if any.
void reportSkipped(LineQuota& quota);

// Whether a line of the kind may be logged now; counts it if not. The
// count of a window over is logged first, before the lines of the next.
bool allowLine(LineQuota& quota, Clock::time_point now);

// A line allowed that could not be made after all (memory ran out for
// it): counted as one left out, its count told with the others'.
void countUnlogged(LineQuota& quota);

// Failures, each kind named by the text its count line gives it: one line a
// second of each kind, the rest counted. So that a flood of distinct texts
// costs no memory, only a few kinds are followed at once, and failures of
// any other kind share one more quota while those are all busy.
struct KindQuotas {
    std::array<LineQuota, 8> kinds;  // "" for a place free
    LineQuota others{"fallos de mpd de otras clases", 1};
};

// Whether a line of the kind named `what` may be logged now; counts it if not.
bool kindAllows(KindQuotas& quotas, std::string_view what, Clock::time_point now);

// When the next count is due; max for none.
Clock::time_point nextCount(const KindQuotas& quotas);

// Logs the counts still to come, as at the stop.
void reportAll(KindQuotas& quotas);

// ---- What the log keeps of the requests and of the floods ----

// What an answer told, which decides whether the log keeps its line.
enum class Told { state, failure, unknown, doneWithoutState };

struct LogPolicy {
    bool everyRequest = false;  // --log-requests
    LineQuota refused{"rechazados fuera de --allow"};
    LineQuota dropped{"cerrados para dar sitio"};
    LineQuota unknownWords{"comandos desconocidos"};
    LineQuota silent{"conexiones sin comando"};
    LineQuota signalLines{"senales ignoradas"};
    LineQuota noRoom{"rechazados por falta de sitio"};
    // A client that resets its connection costs a line like one that sends nothing.
    LineQuota receiveErrors{"errores al recibir"};
    LineQuota answerErrors{"errores al responder"};
    LineQuota waitErrors{"errores al esperar"};
    // Out of descriptors, accept fails at every try, ten a second: one line a second.
    LineQuota acceptFailures{"fallos al aceptar una conexion", 1};
    LineQuota noMemory{"cerrados por falta de memoria"};
    KindQuotas failures;  // of words, by word and mpd's line
};

// A quota of its own, its count logged by a timer of the list once its
// window is over.
void watchQuota(LineQuota& quota, Timers& timers);

// Gives the policy's counts, the floods' and then the failures', one timer
// of the list, which logs each once it is due.
void watchFloods(LogPolicy& policy, Timers& timers);

// Whether a line about a request may be logged now: with --log-requests,
// every one is; else as allowLine.
bool allowRequestLine(LogPolicy& policy, LineQuota& flood, Clock::time_point now);

// Whether the log keeps the line of a request answered so: with
// --log-requests, every one; without it, no info answered from mpd's state
// (a status bar asks every second), of each kind of failure one line a
// second, and of unknown words a few a second, the rest counted.
bool logsAnswer(LogPolicy& policy, Word word, Told told, std::string_view failure, Clock::time_point now);

// Logs the floods' counts still to come, as at the stop (the failures'
// are reportAll's).
void reportFloods(LogPolicy& policy);
