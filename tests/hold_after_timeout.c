// Preloaded into the server by the tests: an epoll_wait that waited and
// timed out, while the file that TELVO_HOLD_AFTER_TIMEOUT names exists,
// removes it, leaves NAME.held beside it, and returns only 300 ms later, so
// that what comes meanwhile arrives after the loop's last read of the turn
// and before it judges the deadlines that woke it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

int epoll_wait(int epoll, struct epoll_event* events, int most, int timeout) {
    static int (*real)(int, struct epoll_event*, int, int);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "epoll_wait");  // the POSIX way to take a function from dlsym
    int count = real(epoll, events, most, timeout);
    const char* path = getenv("TELVO_HOLD_AFTER_TIMEOUT");
    if (count != 0 || timeout == 0 || !path || unlink(path) != 0) return count;
    char held[4096];
    if (snprintf(held, sizeof held, "%s.held", path) < (int)sizeof held) {
        int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    struct timespec hold = {0, 300 * 1000 * 1000};
    while (nanosleep(&hold, &hold) != 0) {
    }
    return count;
}
