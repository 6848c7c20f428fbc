/* The ceiling for bench/server: the least work a control server can do per
 * connection. One epoll loop accepts each connection, reads the word, sends a
 * fixed 200-byte answer in one write and closes; it never asks anyone
 * anything, so no one-loop server that does real work can be faster here.
 * The word usually arrives with the connection, so it is read at once after
 * accept and the connection only waits in epoll when it has not.
 *
 * It stops by itself after CONNECTIONS connections, after IDLE_SECONDS
 * without any event, or after LIMIT_SECONDS in all.
 *
 * Usage: fixed_answer_server A.B.C.D PORT CONNECTIONS READY_FILE */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { IDLE_SECONDS = 30, LIMIT_SECONDS = 900, EVENTS = 256 };

/* Shaped like an info answer, so the load generator takes it for one. */
static const char answer[] =
    "Estado: reproduciendo\n"
    "Cancion: Los Silencios - Diez minutos de nada (en directo desde una sala vacia, toma larga, sin cortes)\n"
    "Tiempo: 1:07 / 10:00\n"
    "Volumen: 100%\n"
    "Cola: 1 de 3\n"
    "Repetir: no\n"
    "Aleatorio: no\n";
_Static_assert(sizeof answer - 1 == 200, "the ceiling answers 200 bytes");

static void fail(const char *what)
{
    fprintf(stderr, "fixed_answer_server: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* Answers once the word is there; returns 0 when it has yet to arrive. */
static int serve(int fd)
{
    char word[64];
    ssize_t got = recv(fd, word, sizeof word, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (got > 0)
        send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    close(fd);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s A.B.C.D PORT CONNECTIONS READY_FILE\n", argv[0]);
        return 2;
    }
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[2]))};
    long limit = atol(argv[3]);
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || address.sin_port == 0 || limit < 1) {
        fprintf(stderr, "fixed_answer_server: bad address, port or count\n");
        return 2;
    }
    alarm(LIMIT_SECONDS);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        fail("socket");
    int on = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fail("SO_REUSEADDR");
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, SOMAXCONN) != 0)
        fail("listen");
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        fail("epoll_create1");
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) != 0)
        fail("epoll_ctl");
    int ready = open(argv[4], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (ready < 0)
        fail(argv[4]);
    close(ready);

    long accepted = 0, waiting = 0;
    struct epoll_event events[EVENTS];
    while (accepted < limit || waiting > 0) {
        int count = epoll_wait(epoll, events, EVENTS, IDLE_SECONDS * 1000);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            fail("epoll_wait");
        if (count == 0)
            break;
        for (int i = 0; i < count; i++) {
            int fd = events[i].data.fd;
            if (fd != listener) {
                waiting -= serve(fd); /* epoll forgets the descriptor once it is closed */
                continue;
            }
            while (accepted < limit) {
                int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    fail("accept4");
                }
                if (++accepted == limit)
                    close(listener); /* later ones are refused rather than left waiting */
                if (serve(client))
                    continue;
                struct epoll_event wait_word = {.events = EPOLLIN, .data.fd = client};
                if (epoll_ctl(epoll, EPOLL_CTL_ADD, client, &wait_word) != 0)
                    fail("epoll_ctl");
                waiting++;
            }
        }
    }
    return 0;
}
