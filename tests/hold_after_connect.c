// Preloaded into the client by the tests: its first setsockopt, which comes
// right after the connect, first waits (up to five seconds) until the server's
// reset has arrived, so the write that follows meets a dead connection.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    static int (*real)(int, int, int, const void*, socklen_t);
    static int waited;
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "setsockopt");  // the POSIX way to take a function from dlsym
    if (!waited) {
        waited = 1;
        struct pollfd gone = {fd, 0, 0};  // POLLERR and POLLHUP are always reported
        poll(&gone, 1, 5000);
    }
    return real(fd, level, name, value, length);
}
