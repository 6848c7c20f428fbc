#include "log.hpp"

#include "fd.hpp"
#include "words.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool fits(const LogBuffer& buffer, std::string_view when, std::string_view text) {
    return buffer.waiting.size() + when.size() + text.size() + 1 <= logBufferLimit;
}

}  // namespace

// ---- The buffer: what is kept, what is counted lost ----

void bufferLostCount(LogBuffer& buffer, std::string_view when) {
    if (buffer.lost == 0 || buffer.inReport > 0) return;
    std::string report = "se perdieron " + std::to_string(buffer.lost) + " lineas del registro";
    if (!fits(buffer, when, report)) return;
    buffer.reportStart = buffer.waiting.size();
    buffer.waiting.append(when).append(report).push_back('\n');
    buffer.reportEnd = buffer.waiting.size();
    buffer.inReport = buffer.lost;
    buffer.lost = 0;
}

void bufferLine(LogBuffer& buffer, std::string_view when, std::string_view text) {
    std::string cut;
    if (text.size() > logLineLimit) {
        cut = cutWithMark(text, logLineLimit);
        text = cut;
    }
    // Lines lost before this one are counted in a line of their own first.
    bufferLostCount(buffer, when);
    if (!fits(buffer, when, text)) {
        ++buffer.lost;
        return;
    }
    buffer.waiting.append(when).append(text).push_back('\n');
}

void bufferWritten(LogBuffer& buffer, std::size_t count) {
    buffer.midLine = buffer.waiting[count - 1] != '\n';
    buffer.waiting.erase(0, count);
    if (buffer.inReport > 0) {
        if (buffer.reportEnd <= count) {
            buffer.inReport = 0;  // the count is out
        } else {
            buffer.reportStart -= std::min(buffer.reportStart, count);
            buffer.reportEnd -= count;
        }
    }
}

void bufferDropped(LogBuffer& buffer) {
    std::size_t keep = buffer.midLine ? buffer.waiting.find('\n') + 1 : 0;
    auto lines = static_cast<unsigned long>(std::count(buffer.waiting.begin() + static_cast<long>(keep), buffer.waiting.end(), '\n'));
    if (buffer.inReport > 0 && buffer.reportStart >= keep) {
        --lines;  // the count line itself: its count is taken back instead
        buffer.lost += buffer.inReport;
        buffer.inReport = 0;
    }
    buffer.lost += lines;
    buffer.waiting.resize(keep);
}

namespace {

// Lines are written together once a turn of the loop is done, or sooner
// when this many bytes wait.
constexpr std::size_t flushAt = 16 * 1024;

enum class Way { write, send, none };

struct Log {
    int fd = STDERR_FILENO;
    Way way = Way::write;
    bool watchable = false;  // epoll can tell when it has room
    LogBuffer buffer;
    bool failing = false;  // the last write failed for want of room or by an I/O error
    std::time_t stampSecond = -1;
    char stamp[64] = {};
};

Log log;

// localtime_r at most once a second: the stamp has no finer grain.
std::string_view stamp() {
    std::time_t now = std::time(nullptr);
    if (now != log.stampSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        std::snprintf(log.stamp, sizeof log.stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        log.stampSecond = now;
    }
    return {log.stamp, 20};
}

// One write of the bytes to standard error, as its kind takes them: what
// the call returns.
ssize_t writeOut(const char* bytes, std::size_t size) {
    return uninterrupted([&] {
        return log.way == Way::send ? send(log.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : write(log.fd, bytes, size);
    });
}

// Writes from the front of the buffer; false once standard error takes no more for now.
bool writeSome() {
    while (!log.buffer.waiting.empty()) {
        ssize_t count = writeOut(log.buffer.waiting.data(), log.buffer.waiting.size());
        if (count < 0 && wouldWait(errno)) return false;
        // Passing troubles: room may be made on the disk, the device may recover.
        if (count < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO)) {
            bufferDropped(log.buffer);
            log.failing = true;
            return false;
        }
        if (count <= 0) {  // nowhere left to report it
            abandonLog();
            return false;
        }
        log.failing = false;
        bufferWritten(log.buffer, static_cast<std::size_t>(count));
    }
    return true;
}

}  // namespace

void setUpLog() {
    struct stat info{};
    if (fstat(STDERR_FILENO, &info) != 0) {
        log.way = Way::none;
        return;
    }
    if (S_ISSOCK(info.st_mode)) {  // the journal's stream, among others
        log.way = Way::send;
        log.watchable = true;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        // A description of our own, so that non-blocking writes do not
        // change the terminal or pipe for whoever else shares it.
        int fd = open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            log.fd = fd;
        } else if (S_ISFIFO(info.st_mode)) {
            int flags = fcntl(STDERR_FILENO, F_GETFL);
            if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        }
        log.watchable = true;
    }
}

void logLine(std::string_view text) {
    bufferLine(log.buffer, stamp(), text);
    if (log.buffer.waiting.size() >= flushAt) flushLog();
}

void flushLog() {
    if (log.way == Way::none) {
        log.buffer.waiting.clear();
        return;
    }
    // Once all that waited is out, the lines lost are told at once, not with the next line.
    if (writeSome() && log.buffer.lost > 0) {
        bufferLostCount(log.buffer, stamp());
        writeSome();
    }
}

// A failing log is not watched: a descriptor in error is always ready, and
// the next line tries it again.
int logWaitDescriptor() {
    return log.watchable && !log.failing && !log.buffer.waiting.empty() && log.way != Way::none ? log.fd : -1;
}

void logLastLine(std::string_view text) {
    writeSome();  // not flushLog(): a count of lines lost would take memory
    if (log.way == Way::none) return;
    std::array<char, 256> line;
    std::string_view when = stamp();
    text = text.substr(0, line.size() - when.size() - 1);
    std::size_t size = when.copy(line.data(), when.size());
    size += text.copy(line.data() + size, text.size());
    line[size++] = '\n';
    writeOut(line.data(), size);
}

void abandonLog() {
    log.way = Way::none;
    log.buffer.waiting.clear();
}

std::string systemReason(int error) {
    const char* description = strerrordesc_np(error);
    return inLowerCase(description ? description : "unknown error " + std::to_string(error));
}

std::string inLowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- Lines that come in floods ----

bool quotaAllows(LineQuota& quota, Clock::time_point now) {
    if (now >= quota.windowEnd) {
        quota.windowEnd = now + quota.window;
        quota.used = 0;
    }
    if (quota.used < quota.lines) {
        ++quota.used;
        return true;
    }
    ++quota.skipped;
    return false;
}

Clock::time_point countDue(const LineQuota& quota) {
    return quota.skipped > 0 ? quota.windowEnd : Clock::time_point::max();
}

std::string skippedLine(LineQuota& quota) {
    std::string line;
    if (quota.skipped > 0) line = "sin registrar: " + std::to_string(quota.skipped) + " mas " + quota.what;
    quota.skipped = 0;
    return line;
}

void reportSkipped(LineQuota& quota) {
    if (std::string line = skippedLine(quota); !line.empty()) logLine(line);
}

bool allowLine(LineQuota& quota, Clock::time_point now) {
    if (now >= quota.windowEnd) reportSkipped(quota);
    return quotaAllows(quota, now);
}

void countUnlogged(LineQuota& quota) { ++quota.skipped; }

bool kindAllows(KindQuotas& quotas, std::string_view what, Clock::time_point now) {
    LineQuota* free = nullptr;
    for (LineQuota& kind : quotas.kinds) {
        if (kind.what == what) return allowLine(kind, now);
        if (!free && now >= kind.windowEnd) free = &kind;
    }
    if (!free) return allowLine(quotas.others, now);
    // A kind quiet for a second has nothing left to count once its count is out.
    reportSkipped(*free);
    *free = LineQuota{std::string(what), 1};
    return quotaAllows(*free, now);
}

Clock::time_point nextCount(const KindQuotas& quotas) {
    Clock::time_point next = countDue(quotas.others);
    for (const LineQuota& kind : quotas.kinds) next = std::min(next, countDue(kind));
    return next;
}

void reportAll(KindQuotas& quotas) {
    for (LineQuota& kind : quotas.kinds) reportSkipped(kind);
    reportSkipped(quotas.others);
}

namespace {

// Every flood of the policy, for its count's timer and its last count.
std::array<LineQuota*, 11> floods(LogPolicy& policy) {
    return {&policy.refused,     &policy.dropped, &policy.unknownWords,  &policy.silent,
            &policy.signalLines, &policy.noRoom,  &policy.receiveErrors, &policy.answerErrors,
            &policy.waitErrors,  &policy.acceptFailures, &policy.noMemory};
}

void reportIfDue(LineQuota& quota, Clock::time_point now) {
    if (countDue(quota) <= now) reportSkipped(quota);
}

}  // namespace

void watchQuota(LineQuota& quota, Timers& timers) {
    timers.follow([&quota] { return countDue(quota); }, [&quota](Clock::time_point now) { reportIfDue(quota, now); });
}

void watchFloods(LogPolicy& policy, Timers& timers) {
    timers.follow(
        [&policy] {
            Clock::time_point next = nextCount(policy.failures);
            for (const LineQuota* flood : floods(policy)) next = std::min(next, countDue(*flood));
            return next;
        },
        [&policy](Clock::time_point now) {
            for (LineQuota* flood : floods(policy)) reportIfDue(*flood, now);
            for (LineQuota& kind : policy.failures.kinds) reportIfDue(kind, now);
            reportIfDue(policy.failures.others, now);
        });
}

bool allowRequestLine(LogPolicy& policy, LineQuota& flood, Clock::time_point now) {
    return policy.everyRequest || allowLine(flood, now);
}

bool logsAnswer(LogPolicy& policy, Word word, Told told, std::string_view failure, Clock::time_point now) {
    if (policy.everyRequest || told == Told::doneWithoutState) return true;
    if (told == Told::unknown) return allowLine(policy.unknownWords, now);
    if (told == Told::state) return word != Word::info;
    std::string kind = "fallos de mpd en " + std::string(wordName(word)) + ": " + escapedForLog(failure);
    return kindAllows(policy.failures, kind, now);
}

void reportFloods(LogPolicy& policy) {
    for (LineQuota* flood : floods(policy)) reportSkipped(*flood);
}
