#include "log.hpp"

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

// Room for a few hundred lines while the reader is slow; a reader that
// has stopped reading costs no more than this.
constexpr std::size_t bufferLimit = 64 * 1024;

// Lines are written together once a turn of the loop is done, or sooner
// when this many bytes wait.
constexpr std::size_t flushAt = 16 * 1024;

enum class Way { write, send, none };

struct Log {
    int fd = STDERR_FILENO;
    Way way = Way::write;
    bool watchable = false;  // epoll can tell when it has room
    std::string waiting;
    unsigned long lost = 0;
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

void append(std::string_view text) {
    std::string_view when = stamp();
    if (log.waiting.size() + when.size() + text.size() + 1 > bufferLimit) {
        ++log.lost;
        return;
    }
    log.waiting.append(when).append(text).push_back('\n');
}

// Writes from the front of the buffer; false once standard error takes no more for now.
bool writeSome() {
    while (!log.waiting.empty()) {
        ssize_t written = log.way == Way::send
                              ? send(log.fd, log.waiting.data(), log.waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(log.fd, log.waiting.data(), log.waiting.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (written <= 0) {  // nowhere left to report it
            abandonLog();
            return false;
        }
        log.waiting.erase(0, static_cast<std::size_t>(written));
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
    append(text);
    if (log.waiting.size() >= flushAt) flushLog();
}

void flushLog() {
    if (log.way == Way::none) {
        log.waiting.clear();
        return;
    }
    if (!writeSome() || log.lost == 0) return;
    std::string report = "se perdieron " + std::to_string(log.lost) + " lineas del registro";
    log.lost = 0;
    append(report);
    writeSome();
}

int logWaitDescriptor() { return log.watchable && !log.waiting.empty() && log.way != Way::none ? log.fd : -1; }

void abandonLog() {
    log.way = Way::none;
    log.waiting.clear();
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

void reportSkipped(LineQuota& quota) {
    if (quota.skipped > 0) logLine("sin registrar: " + std::to_string(quota.skipped) + " mas " + quota.what);
    quota.skipped = 0;
}

bool quotaAllows(LineQuota& quota, std::chrono::steady_clock::time_point now) {
    if (now >= quota.windowEnd) {
        reportSkipped(quota);
        quota.windowEnd = now + std::chrono::seconds(1);
        quota.used = 0;
    }
    if (quota.used < quota.perSecond) {
        ++quota.used;
        return true;
    }
    ++quota.skipped;
    return false;
}

bool kindAllows(KindQuotas& quotas, std::string_view what, std::chrono::steady_clock::time_point now) {
    LineQuota* free = nullptr;
    for (LineQuota& kind : quotas.kinds) {
        if (kind.what == what) return quotaAllows(kind, now);
        if (!free && now >= kind.windowEnd) free = &kind;
    }
    if (!free) return quotaAllows(quotas.others, now);
    // A kind quiet for a second has nothing left to count once its count is out.
    reportSkipped(*free);
    *free = LineQuota{std::string(what), {}, 0, 0, 1};
    return quotaAllows(*free, now);
}

std::chrono::steady_clock::time_point nextCount(const KindQuotas& quotas) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const LineQuota& kind : quotas.kinds)
        if (kind.skipped > 0) next = std::min(next, kind.windowEnd);
    if (quotas.others.skipped > 0) next = std::min(next, quotas.others.windowEnd);
    return next;
}

void reportDue(KindQuotas& quotas, std::chrono::steady_clock::time_point now) {
    for (LineQuota& kind : quotas.kinds)
        if (now >= kind.windowEnd) reportSkipped(kind);
    if (now >= quotas.others.windowEnd) reportSkipped(quotas.others);
}

void reportAll(KindQuotas& quotas) {
    for (LineQuota& kind : quotas.kinds) reportSkipped(kind);
    reportSkipped(quotas.others);
}
