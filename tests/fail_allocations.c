// Preloaded into the server by the tests: while the file that
// TELVO_FAIL_ALLOCATIONS_WHILE names exists, every allocation fails, as
// when the system's memory or the process's address space has run out.
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);

static int failing(void) {
    static const char* path;
    static int read;
    if (!read) {
        read = 1;
        path = getenv("TELVO_FAIL_ALLOCATIONS_WHILE");
    }
    if (!path || access(path, F_OK) != 0) return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size) { return failing() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return failing() ? NULL : __libc_calloc(count, size); }
void* realloc(void* old, size_t size) { return failing() ? NULL : __libc_realloc(old, size); }
