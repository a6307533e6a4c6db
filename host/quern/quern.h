// libquern's own view of a handle and the pieces its sources share. Tests include it to reach
// the descriptor or process id behind a handle; nothing here is exported from the library.
#pragma once

#include "pal.h"

#include <stddef.h>
#include <sys/types.h>

// Bytes written to a pipe server before any client connects are kept for the next client.
constexpr size_t quern_pending_max = 4096;

struct quern_handle {
    pal_handle hdr;  // type code first: callers read it through PAL_HANDLE
    int fd;          // the descriptor behind every kind of handle, -1 for a thread
    pid_t pid;       // process: the child's id (0 for the parent channel); thread: its id
    PAL_NUM max;     // semaphore: most holders at once
    size_t pending;  // pipe server: bytes waiting for the next client
    unsigned char *pending_data;
};

inline quern_handle *quern_of(PAL_HANDLE h)
{
    return reinterpret_cast<quern_handle *>(h);
}

// Makes a handle record around a descriptor the record then owns; null when out of memory
// (the descriptor is closed then).
PAL_HANDLE quern_new_handle(PAL_IDX type, int fd);
void quern_free_handle(PAL_HANDLE h);

// A parsed stream URI. Every accepted form is exact: anything else is refused.
enum quern_uri_kind {
    uri_file,
    uri_pipe_server,
    uri_pipe,
    uri_udp_server,
    uri_udp,
    uri_tcp_server,
    uri_tcp,
    uri_invalid,
};

struct quern_uri {
    quern_uri_kind kind;
    const char *path;  // file: the path; pipe: the name
    uint32_t address;  // IPv4, network byte order
    uint16_t port;     // host byte order
};

constexpr size_t quern_pipe_name_max = 64;

quern_uri quern_parse_uri(const char *uri);
// "udp:a.b.c.d:port" for a sender, cut to fit `size` bytes with its terminating zero.
void quern_format_udp_uri(char *out, size_t size, uint32_t address, uint16_t port);

// The name of this process's pipe name space, shared with the processes it creates.
const char *quern_instance();

// Writes all of `n` bytes with `step` unless it fails; gives the bytes written. `at` is the
// file offset of the first byte, for steps that take one.
using quern_write_step = ssize_t (*)(int fd, const unsigned char *p, size_t n, off_t at);
size_t quern_write_all(int fd, const unsigned char *p, size_t n, off_t at, quern_write_step step);
ssize_t quern_write_plain(int fd, const unsigned char *p, size_t n, off_t at);

// Opens one stream URI; null when it cannot.
PAL_HANDLE quern_open_socket(const quern_uri &u);
// Per-kind operations, shared between the stream and the wait code.
int quern_wait_fd(PAL_HANDLE h);
// True when `type` is a handle kind whose descriptor can cross to another process.
bool quern_passable(PAL_IDX type);
// Checks that a received descriptor is of the kind its type code claims.
bool quern_fd_matches(PAL_IDX type, int fd);
