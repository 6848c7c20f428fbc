// Answers each connection the way the control server answers "info": it
// takes the word, sends a status text in one write and closes. It stops by
// itself after the given number of connections or 30 s without one.
// Usage: answer_server ADDRESS PORT CONNECTIONS READY_FILE
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char status[] =
    "Artista - Cancion de prueba\n"
    "[reproduciendo] #3/12   1:07/3:45 (29%)\n"
    "volumen: 80%   repetir: no   aleatorio: no   uno: no   consumir: no\n";

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s ADDRESS PORT CONNECTIONS READY_FILE\n", argv[0]);
        return 2;
    }
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[2]))};
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
        perror("answer_server: listen");
        return 1;
    }
    close(open(argv[4], O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct timeval patience = {.tv_sec = 1};
    for (long served = 0, limit = atol(argv[3]); served < limit; ++served) {
        struct pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1) break;
        int conn = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (conn < 0) continue;
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char word[16];
        if (recv(conn, word, sizeof word, 0) > 0) send(conn, status, sizeof status - 1, MSG_NOSIGNAL);
        close(conn);
    }
    return 0;
}
