// The least a client can do for one exchange, making the same system calls
// as telvo on its success path: the yardstick for telvo's own cost.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in server = {.sin_family = AF_INET,
                                 .sin_port = htons(2810),
                                 .sin_addr.s_addr = htonl(SERVER_ADDRESS)};
    if (connect(fd, (struct sockaddr*)&server, sizeof server) != 0) return 1;
    int on = 1, idle = 15, interval = 15, probes = 9;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    send(fd, "info", 4, MSG_NOSIGNAL);
    char answer[1024];
    ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n > 0) write(STDOUT_FILENO, answer, (size_t)n);
    close(fd);
    return 0;
}
