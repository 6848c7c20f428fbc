// Preloaded into the server by the tests, for failures the kernel gives
// only under a pressure no test can make on demand. For the sockets
// connected to the IPv4 address TELVO_FAIL_FOR_PEER names, and for no
// other, so that every other client is served as always:
//   TELVO_FAIL_EPOLL_ADD=ERRNO  epoll_ctl's ADD fails with that errno, as
//     with ENOMEM when the kernel is short of memory;
//   TELVO_SEND_AT_MOST=N        send() takes at most N bytes, as a send
//     buffer all but full does.
// Without TELVO_FAIL_FOR_PEER every call is the system's own.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

static struct {
    int read, given;
    struct in_addr peer;
    int epollError;   // 0: ADD is never failed
    long sendAtMost;  // < 0: send takes what it would
} settings;

static void readSettings(void) {
    if (settings.read) return;
    settings.read = 1;
    const char* peer = getenv("TELVO_FAIL_FOR_PEER");
    const char* error = getenv("TELVO_FAIL_EPOLL_ADD");
    const char* most = getenv("TELVO_SEND_AT_MOST");
    settings.given = peer && inet_pton(AF_INET, peer, &settings.peer) == 1;
    settings.epollError = error ? atoi(error) : 0;
    settings.sendAtMost = most ? atol(most) : -1;
}

// Whether the descriptor is a socket connected to the peer; errno is kept.
static int toPeer(int fd) {
    int saved = errno;
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    int matches = getpeername(fd, (struct sockaddr*)&peer, &length) == 0 && peer.sin_family == AF_INET &&
                  peer.sin_addr.s_addr == settings.peer.s_addr;
    errno = saved;
    return matches;
}

int epoll_ctl(int epoll, int op, int fd, struct epoll_event* event) {
    static int (*real)(int, int, int, struct epoll_event*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "epoll_ctl");  // the POSIX way to take a function from dlsym
    readSettings();
    if (settings.given && settings.epollError != 0 && op == EPOLL_CTL_ADD && toPeer(fd)) {
        errno = settings.epollError;
        return -1;
    }
    return real(epoll, op, fd, event);
}

ssize_t send(int fd, const void* bytes, size_t length, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "send");
    readSettings();
    if (settings.given && settings.sendAtMost >= 0 && length > (size_t)settings.sendAtMost && toPeer(fd))
        length = (size_t)settings.sendAtMost;
    return real(fd, bytes, length, flags);
}
