#include "systemd.hpp"

#include "fd.hpp"
#include "log.hpp"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

Activation takeActivatedSockets() {
    Activation activation;
    // The 1 removes the LISTEN_ variables from the environment, so a second call would find no
    // sockets.
    int count = sd_listen_fds(1);
    if (count < 0) {
        activation.error = "LISTEN_FDS: " + systemReason(-count);
        return activation;
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        activation.sockets.emplace_back(fd);
        // AF_UNSPEC takes IPv4 and IPv6, 1 asks for a listening socket and port 0 matches any
        // port; a negative result, a failed check, is refused as well.
        if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
            activation.error = "systemd pasa el descriptor " + std::to_string(fd) +
                               ", que no es un socket TCP a la escucha (ListenStream= con una direccion IP)";
            return activation;
        }
        // The description is shared with systemd, which only polls it.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            activation.error = "fcntl en el socket de systemd: " + systemReason(errno);
            return activation;
        }
    }
    return activation;
}

Notifier openNotifier() {
    Notifier notifier;
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return notifier;
    bool socketPath = namesLocalSocket(path);
    auto address = socketPath ? localEndpoint(path) : std::nullopt;
    if (socketPath && !address) {
        notifier.failure = "NOTIFY_SOCKET: ruta demasiado larga para un socket: no se avisa a systemd";
        return notifier;
    }
    if (!address) {
        notifier.failure = "NOTIFY_SOCKET no es la ruta de un socket: no se avisa a systemd";
        return notifier;
    }
    notifier.address = *address;
    notifier.socket = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!notifier.socket) notifier.failure = "no se puede avisar a systemd: " + systemReason(errno);
    return notifier;
}

bool retryNotify(Notifier& notifier) {
    if (!notifier.socket || notifier.waiting.empty()) return false;
    ssize_t sent = uninterrupted([&] {
        return sendto(notifier.socket.fd, notifier.waiting.data(), notifier.waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      notifier.address.get(), notifier.address.length);
    });
    if (sent >= 0) {
        notifier.waiting.clear();
        return false;
    }
    if (wouldWait(errno)) return true;  // a full queue: later
    notifier.failure = "no se puede avisar a systemd: " + systemReason(errno);
    notifier.socket = Fd();
    notifier.waiting.clear();
    return false;
}

void notify(Notifier& notifier, std::string_view assignments) {
    if (!notifier.socket) return;
    // A manager that takes nothing for long: of the statuses only the
    // newest matters, so older ones make way.
    if (notifier.waiting.size() + assignments.size() > 4096) {
        // Waiting lines READY=1, STATUS=a, STOPPING=1 become READY=1, STOPPING=1.
        std::string kept;
        for (std::size_t start = 0; start < notifier.waiting.size();) {
            // The last line has no line feed: find() gives npos, min() turns that into the size,
            // and start then passes the end.
            std::size_t end = std::min(notifier.waiting.find('\n', start), notifier.waiting.size());
            std::string_view line(notifier.waiting.data() + start, end - start);
            if (!line.starts_with("STATUS=")) kept.append(kept.empty() ? "" : "\n").append(line);
            start = end + 1;
        }
        notifier.waiting = std::move(kept);
    }
    if (!notifier.waiting.empty()) notifier.waiting += '\n';
    notifier.waiting += assignments;
    retryNotify(notifier);
}

void tellSystemd(Notifier& notifier, std::string_view status) {
    if (!notifier.failure.empty()) {
        logLine(notifier.failure);
        notifier.failure.clear();
    }
    if (!notifier.socket) return;
    retryNotify(notifier);
    if (status.empty() || status == notifier.statusSent) return;
    std::string assignments = notifier.statusSent.empty() ? "READY=1\nSTATUS=" : "STATUS=";
    notify(notifier, assignments.append(status));
    notifier.statusSent = status;
}
