// Preloaded into the server by the tests: while the file that
// TELVO_FAIL_EPOLL_ADDS_WHILE names exists, every descriptor epoll is asked
// to add is refused (ENOSPC), as when the user's watches have run out.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

int epoll_ctl(int epoll, int operation, int fd, struct epoll_event* event) {
    static int (*real)(int, int, int, struct epoll_event*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "epoll_ctl");  // the POSIX way to take a function from dlsym
    const char* path = getenv("TELVO_FAIL_EPOLL_ADDS_WHILE");
    if (operation == EPOLL_CTL_ADD && path && access(path, F_OK) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return real(epoll, operation, fd, event);
}
