// telvo: asks the music box on the home network to play, pause or tell what
// mpd is doing. One connection, the bare word out, the first chunk of the
// answer copied to standard output.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef TELVO_SERVER_HOST
#error "define TELVO_SERVER_HOST as the music box's dotted IPv4 address (CMake does)"
#endif

namespace {

constexpr std::string_view usageText =
    "Uso del programa. telvo [COMMAND]\n"
    "play \tReproduce la cancion que se encuentre en pausa \n"
    "pause \tPausa la cancion que se encuentre en reproduccion\n"
    "info \tMuestra informacion del estado de mpd \n";
static_assert(usageText.size() == 190);

constexpr std::string_view serverHost = TELVO_SERVER_HOST;
constexpr std::uint16_t serverPort = 2810;
constexpr std::size_t bufferSize = 1024;

// matches() Tells whether arg is exactly word: the same bytes and length.
// A plain loop, as the library's string calls would cost more page faults
// than the whole comparison.
bool matches(const char* arg, std::string_view word) {
    for (char c : word)
        if (*arg++ != c) return false;
    return *arg == '\0';
}

// parseDotted() Returns the address "a.b.c.d" in host byte order, or -1 when
// the text is not four decimal octets.
constexpr std::int64_t parseDotted(std::string_view text) {
    std::int64_t address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (text.empty() || text.front() != '.') return -1;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + unsigned(text[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) return -1;
        text.remove_prefix(digits);
        address = address << 8 | value;
    }
    return text.empty() ? address : -1;
}
static_assert(parseDotted(serverHost) >= 0, "TELVO_SERVER_HOST must be a dotted IPv4 address");

constexpr std::uint32_t serverAddress = std::uint32_t(parseDotted(serverHost));

sockaddr_in serverEndpoint() {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(serverPort);
    endpoint.sin_addr.s_addr = htonl(serverAddress);
    return endpoint;
}

// A line being put together in a fixed buffer; what does not fit is cut.
struct Text {
    std::array<char, 256> bytes;
    std::size_t size = 0;
};

std::string_view view(const Text& text) { return {text.bytes.data(), text.size}; }

void append(Text& text, std::string_view part) {
    std::size_t n = std::min(part.size(), text.bytes.size() - text.size);
    std::memcpy(text.bytes.data() + text.size, part.data(), n);
    text.size += n;
}

void appendNumber(Text& text, unsigned value, int width = 1) {
    std::array<char, 10> digits;
    int count = 0;
    do {
        digits[std::size_t(count++)] = char('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < int(digits.size()));
    for (int pad = count; pad < width; ++pad) append(text, "0");
    while (count > 0) append(text, {&digits[std::size_t(--count)], 1});
}

// appendAddress() Appends "a.b.c.d:port".
void appendAddress(Text& text, const sockaddr_in& address) {
    std::uint32_t host = ntohl(address.sin_addr.s_addr);
    for (int shift = 24; shift >= 0; shift -= 8) {
        appendNumber(text, (host >> shift) & 0xff);
        append(text, shift > 0 ? "." : ":");
    }
    appendNumber(text, ntohs(address.sin_port));
}

// appendReason() Appends the system's description of err in lower case. The
// English descriptions are used whatever the locale, so scripts can match them.
void appendReason(Text& text, int err) {
    const char* description = strerrordesc_np(err);
    if (description == nullptr) {
        append(text, "errno ");
        appendNumber(text, unsigned(err));
        return;
    }
    std::size_t start = text.size;
    append(text, description);
    for (std::size_t i = start; i < text.size; ++i)
        if (text.bytes[i] >= 'A' && text.bytes[i] <= 'Z') text.bytes[i] = char(text.bytes[i] - 'A' + 'a');
}

// connectionError() Returns the text that ends the log line of a failed
// connect ("dial"), write or read: "op tcp [LOCAL->]SERVER: call: reason".
// The local address is looked up only here, as only this text needs it.
Text connectionError(std::string_view op, int conn, std::string_view call, int err) {
    Text text;
    append(text, op);
    append(text, " tcp ");
    if (conn >= 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(conn, reinterpret_cast<sockaddr*>(&local), &length);
        appendAddress(text, local);
        append(text, "->");
    }
    appendAddress(text, serverEndpoint());
    append(text, ": ");
    append(text, call);
    append(text, ": ");
    appendReason(text, err);
    return text;
}

Text endOfStream() {
    Text text;
    append(text, "EOF");
    return text;
}

Text stdoutError(int err) {
    Text text;
    append(text, "write /dev/stdout: ");
    appendReason(text, err);
    return text;
}

// writeAll() Writes every byte, resuming partial and interrupted writes.
// Returns 0, or the errno of the write that failed. On the connection a
// broken pipe is an error like any other, never a signal.
int writeAll(int fd, std::span<const char> bytes, bool isConnection) {
    while (!bytes.empty()) {
        ssize_t n = isConnection ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes = bytes.subspan(std::size_t(n));
    }
    return 0;
}

// logLine() Writes "YYYY/MM/DD HH:MM:SS message errorText" to standard error
// in one write, in local time. A failure to write it has nowhere to be told.
void logLine(std::string_view message, const Text& errorText) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
    Text line;
    appendNumber(line, unsigned(local.tm_year + 1900), 4);
    append(line, "/");
    appendNumber(line, unsigned(local.tm_mon + 1), 2);
    append(line, "/");
    appendNumber(line, unsigned(local.tm_mday), 2);
    append(line, " ");
    appendNumber(line, unsigned(local.tm_hour), 2);
    append(line, ":");
    appendNumber(line, unsigned(local.tm_min), 2);
    append(line, ":");
    appendNumber(line, unsigned(local.tm_sec), 2);
    append(line, " ");
    append(line, message);
    append(line, " ");
    append(line, view(errorText));
    if (line.size == line.bytes.size()) --line.size;
    append(line, "\n");
    writeAll(STDERR_FILENO, view(line), false);
}

// awaitConnect() Returns the outcome of a connect that a signal interrupted;
// the kernel goes on with it, so wait for it to finish.
int awaitConnect(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    while (poll(&ready, 1, -1) < 0)
        if (errno != EINTR) return errno;
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0) return errno;
    return err;
}

// dial() Returns a descriptor connected to the server, or -1 after logging
// why not.
int dial() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine("Error al establecer la conexion", connectionError("dial", -1, "socket", errno));
        return -1;
    }
    // The lowest free descriptor below 3 means a standard stream was closed:
    // move the connection off it, so no answer or log line can land in it.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int err = errno;
        close(fd);
        if (moved < 0) {
            logLine("Error al establecer la conexion", connectionError("dial", -1, "fcntl", err));
            return -1;
        }
        fd = moved;
    }
    const sockaddr_in server = serverEndpoint();
    int err = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ? 0 : errno;
    if (err == EINTR) err = awaitConnect(fd);
    if (err != 0) {
        logLine("Error al establecer la conexion", connectionError("dial", -1, "connect", err));
        close(fd);
        return -1;
    }
    return fd;
}

// tuneConnection() Sends small writes at once and has the kernel notice a
// box that has gone away. None of this is needed to talk, so failures only
// cost what they set: a failed keep-alive option leaves the ones after it.
void tuneConnection(int conn) {
    const int on = 1, idleSeconds = 15, probeSeconds = 15, probes = 9;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)(setsockopt(conn, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(conn, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           setsockopt(conn, IPPROTO_TCP, TCP_KEEPINTVL, &probeSeconds, sizeof probeSeconds) == 0 &&
           setsockopt(conn, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0);
}

struct CloseOnExit {
    int fd;
    ~CloseOnExit() { close(fd); }
};

// handleConn() Sends comando, copies what one read brings back to standard
// output and closes conn. Returns the exit status: 0 when the word went out
// and an answer came back and was printed, 1 after any logged failure.
int handleConn(int conn, std::string_view comando) {
    CloseOnExit closer{conn};
    int status = 0;
    if (int err = writeAll(conn, comando, true); err != 0) {
        logLine("Error al enviar comando", connectionError("write", conn, "write", err));
        status = 1;
    }

    std::array<char, bufferSize> respuestaRaw{};
    ssize_t n;
    do n = recv(conn, respuestaRaw.data(), respuestaRaw.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        int err = n < 0 ? errno : 0;
        logLine("Error al recibir respuesta", err != 0 ? connectionError("read", conn, "read", err) : endOfStream());
        return 1;
    }

    if (int err = writeAll(STDOUT_FILENO, std::span(respuestaRaw).first(std::size_t(n)), false); err != 0) {
        logLine("Error al escribir respuesta", stdoutError(err));
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::array<std::string_view, 3> comandosPermitidos{"play", "pause", "info"};
    const auto comando = argc == 2 ? std::find_if(comandosPermitidos.begin(), comandosPermitidos.end(),
                                                  [&](std::string_view word) { return matches(argv[1], word); })
                                   : comandosPermitidos.end();
    if (comando == comandosPermitidos.end()) {
        writeAll(STDOUT_FILENO, usageText, false);
        return 1;
    }

    int conn = dial();
    if (conn < 0) return 1;
    tuneConnection(conn);
    return handleConn(conn, *comando);
}
