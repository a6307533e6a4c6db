// eventecho: a single-threaded TCP receiver driven by one edge-triggered epoll instance. Every
// accepted and closed connection gets a status line, and every byte a connection sends is copied
// unchanged to standard output. It sends nothing back and runs until it is killed.
#include "native_support.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int max_events = 64;
constexpr int listen_backlog = 128; // the classic SOMAXCONN; newer headers say 4096
constexpr size_t read_size = 512;
constexpr size_t host_text_size = 1025; // NI_MAXHOST
constexpr size_t port_text_size = 32;
constexpr uint32_t watch_mask = EPOLLIN | EPOLLET;

static int sfd = -1;
static int efd = -1;
static epoll_event *events;
// A failed accept (no descriptor left, say) leaves connections waiting, and the edge-triggered
// listener is not reported again until yet another client arrives.
static bool connections_left_waiting;

static int create_and_bind(const char *port)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;

    addrinfo *result;
    int s = getaddrinfo(nullptr, port, &hints, &result);
    if (s != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(s));
        return -1;
    }

    int fd = -1;
    for (addrinfo *rp = result; rp; rp = rp->ai_next) {
        fd = socket(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
        if (fd == -1)
            continue;
        if (bind(fd, rp->ai_addr, rp->ai_addrlen) == 0)
            break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(result);
    if (fd == -1)
        fprintf(stderr, "Could not bind\n");
    return fd;
}

static int make_socket_non_blocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) {
        perror("fcntl");
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        perror("fcntl");
        return -1;
    }
    return 0;
}

// The descriptor itself is the event's data: the loop tells the listener apart by its number.
static void watch(int fd)
{
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = watch_mask;
    event.data.fd = fd;
    if (epoll_ctl(efd, EPOLL_CTL_ADD, fd, &event) == -1) {
        perror("epoll_ctl");
        abort();
    }
}

// Short writes are finished rather than dropped: a socket or a stopped process can cut a write
// short, and the copy must not lose the rest.
static void copy_out(const char *data, size_t len)
{
    if (!write_whole(data, len)) {
        perror("write");
        abort();
    }
}

// Edge-triggered: one wake-up may stand for many pending connections, so take them all.
static void accept_pending()
{
    for (;;) {
        sockaddr_storage in_addr;
        socklen_t in_len = sizeof in_addr;
        int infd = accept(sfd, reinterpret_cast<sockaddr *>(&in_addr), &in_len);
        if (infd == -1) {
            connections_left_waiting = errno != EAGAIN && errno != EWOULDBLOCK;
            if (connections_left_waiting)
                perror("accept");
            return;
        }

        char hbuf[host_text_size], sbuf[port_text_size];
        if (getnameinfo(reinterpret_cast<sockaddr *>(&in_addr), in_len, hbuf, sizeof hbuf, sbuf,
                        sizeof sbuf, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            printf("Accepted connection on descriptor %d (host=%s, port=%s)\n", infd, hbuf, sbuf);

        if (make_socket_non_blocking(infd) == -1)
            abort();
        watch(infd);
    }
}

// A closed connection frees a descriptor, so what a failed accept left waiting is taken now.
static void close_connection(int fd)
{
    close(fd); // also drops it from the epoll instance
    if (connections_left_waiting)
        accept_pending();
}

// Edge-triggered: read until the socket is empty, or the change is not reported again.
static void drain_connection(int fd)
{
    bool done = false;
    for (;;) {
        char buf[read_size];
        ssize_t count = read(fd, buf, sizeof buf);
        if (count == -1) {
            if (errno != EAGAIN) {
                perror("read");
                done = true;
            }
            break;
        }
        if (count == 0) {
            done = true;
            break;
        }
        copy_out(buf, count);
    }
    if (done) {
        printf("Closed connection on descriptor %d\n", fd);
        close_connection(fd);
    }
}

static void handle_event(const epoll_event &ev)
{
    if ((ev.events & (EPOLLERR | EPOLLHUP)) || !(ev.events & EPOLLIN)) {
        fprintf(stderr, "epoll error\n");
        if (ev.data.fd == sfd) {
            close(sfd); // nothing more is accepted
            connections_left_waiting = false;
        } else {
            close_connection(ev.data.fd);
        }
    } else if (ev.data.fd == sfd) {
        accept_pending();
    } else {
        drain_connection(ev.data.fd);
    }
}

int main(int argc, char *argv[])
{
    hold_standard_streams();
    if (argc != 2) {
        fprintf(stderr, "Usage: %s [port]\n", argv[0]);
        exit(1);
    }
    // Status lines leave at once, so they stay in order with the data copied around them and
    // are not lost in the buffer when the server is killed, its only way to end.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sfd = create_and_bind(argv[1]);
    if (sfd == -1)
        abort();
    if (make_socket_non_blocking(sfd) == -1)
        abort();
    if (listen(sfd, listen_backlog) == -1) {
        perror("listen");
        abort();
    }
    efd = epoll_create1(0);
    if (efd == -1) {
        perror("epoll_create");
        abort();
    }
    watch(sfd);

    events = static_cast<epoll_event *>(calloc(max_events, sizeof *events));
    if (!events) {
        perror("calloc");
        abort();
    }

    for (;;) {
        // A failed wait (a signal) counts as no events.
        int n = epoll_wait(efd, events, max_events, -1);
        for (int i = 0; i < n; i++)
            handle_event(events[i]);
    }
}
