// The small pieces every test program needs around descriptors and the
// children it starts: reading a file to its end, waiting for a descriptor,
// resetting a connection, the one way to fork and exec a child, the
// sanitizer settings a child inherits, and the UTF-8 check of what came out.

#pragma once

#include "fd.hpp"
#include "terminal_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- Descriptors -------------------------------------------------------------

// contents() The whole file the descriptor is open on, from its start, such
// as the memory file a child wrote its output to.
inline std::string contents(int fd) {
    std::string text;
    std::array<char, 4096> chunk;
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) > 0;) text.append(chunk.data(), std::size_t(n));
    return text;
}

// readable() Whether the descriptor has something to read, or its peer has
// shut down its side, within the time; POLLRDHUP alone asks only the latter.
// An error or a hang-up counts as readable: the read then tells which.
inline bool readable(int fd, std::chrono::milliseconds within, short events = POLLIN | POLLRDHUP) {
    pollfd ready{fd, events, 0};
    return poll(&ready, 1, int(within.count())) == 1;
}

// resetConnection() Closes the connection with a reset rather than an
// orderly end: what is unsent is dropped and the peer reads ECONNRESET.
inline void resetConnection(Fd& conn) {
    linger abort{1, 0};
    setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    conn = Fd();
}

// ---- Children ----------------------------------------------------------------

// sanitizerSettings() The sanitizer settings this process was given, as
// environment entries for a child, so that a sanitized build's children
// report as the test program was told to; `moreAsanOptions` go after
// ASAN_OPTIONS' own. Unset or empty settings are left out.
inline std::vector<std::string> sanitizerSettings(std::string_view moreAsanOptions = {}) {
    std::vector<std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* given = std::getenv(name);
        std::string value = given != nullptr ? given : "";
        if (std::string_view(name) == "ASAN_OPTIONS" && !moreAsanOptions.empty())
            value += (value.empty() ? "" : ":") + std::string(moreAsanOptions);
        if (!value.empty()) settings.push_back(std::string(name) + "=" + value);
    }
    return settings;
}

// The standard streams and signals a child starts with.
struct ChildSetup {
    std::array<int, 3> streams{-1, -1, -1};  // what becomes descriptors 0, 1 and 2; -1: closed
    bool sigpipeIgnored = false;             // else SIGPIPE has its default action
    bool diesWithParent = false;             // killed should the test program die first
    bool ownNetwork = false;                 // in a network namespace of its own, with no interface up
};

// forkExec() Starts argv[0] with exactly the environment `env`, set up as
// told; returns its pid, or -1, failing the test, when it cannot fork. With
// diesWithParent, call it from the main thread: the child is killed when the
// thread that forked it ends.
inline pid_t forkExec(std::span<const std::string> argv, std::span<const std::string> env,
                      const ChildSetup& setup) {
    // Everything the child needs is made before the fork: a child of a
    // threaded program may only make async-signal-safe calls until the exec
    // (no allocation, no lock another thread may have held at the fork).
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    struct sigaction pipeAction{};
    pipeAction.sa_handler = setup.sigpipeIgnored ? SIG_IGN : SIG_DFL;
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (setup.diesWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(126);
        if (setup.ownNetwork && unshare(CLONE_NEWNET) != 0) _exit(126);
        // Neither the test program's ignored SIGPIPE nor its blocked signals carry over.
        sigaction(SIGPIPE, &pipeAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int target = 0; target < 3; ++target) {
            int source = setup.streams[std::size_t(target)];
            if (source < 0) close(target); else dup2(source, target);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    return pid;
}
