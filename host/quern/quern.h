// libquern's own view of a handle and the pieces its sources share. Tests include it to reach
// the descriptor or process id behind a handle; nothing here is exported from the library.
#pragma once

#include "pal.h"

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

// Bytes written to a pipe server before any client connects are kept for the next client.
constexpr size_t quern_pending_max = 4096;

struct quern_sem_state;

struct quern_handle {
    pal_handle hdr; // type code first: callers read it through PAL_HANDLE
    int fd;         // the descriptor behind every kind of handle (a semaphore's doorbell), -1
                    // for a thread
    pid_t pid;      // process: the child's id (0 for the parent channel); thread: its id
    PAL_NUM max;    // semaphore: most holders at once
    size_t pending; // pipe server: bytes waiting for the next client
    unsigned char *pending_data;
    int state_fd;         // semaphore: the shared memory that holds its count; -1 otherwise
    quern_sem_state *sem; // semaphore: that memory, mapped
};

inline quern_handle *quern_of(PAL_HANDLE h)
{
    return reinterpret_cast<quern_handle *>(h);
}

// Makes a handle record around a descriptor the record then owns; null when out of memory
// (the descriptor is closed then).
PAL_HANDLE quern_new_handle(PAL_IDX type, int fd);
// Frees the record and what it holds besides its descriptor, which the caller closes.
void quern_free_handle(PAL_HANDLE h);

// Microseconds of the monotonic clock.
PAL_NUM quern_monotonic_us();
// The monotonic time `timeout` microseconds from now, NO_TIMEOUT for none.
PAL_NUM quern_deadline(PAL_NUM timeout);
// The time left before `deadline` (zero once it has passed), or null for no limit.
struct timespec *quern_time_left(PAL_NUM deadline, struct timespec *ts);

// Semaphores. Their count lives in memory shared with every process the handle went to, so
// that a free place is taken or given back with one atomic operation; the kernel is entered
// only to sleep or to wake a sleeper.
bool quern_sem_try_take(quern_handle *s);
// Waits for a place until `deadline`; false on time-out or when a signal cuts the wait short.
bool quern_sem_wait(quern_handle *s, PAL_NUM deadline);
// A waiter that also waits on other handles sleeps in poll on the semaphore's doorbell, which
// a release rings while such waiters are there. It joins before it first looks for a place,
// empties the doorbell after each wake-up, and leaves when it is done.
void quern_sem_join_pollers(quern_handle *s);
void quern_sem_leave_pollers(quern_handle *s);
bool quern_sem_has_place(quern_handle *s);
void quern_sem_quiet_doorbell(quern_handle *s);
// A semaphore passed from another process: its doorbell and shared count; null (and both
// descriptors closed) when they are not what a semaphore is made of.
PAL_HANDLE quern_sem_adopt(int doorbell, int state_fd, PAL_NUM max);
// Gives back the shared count of a semaphore's handle record.
void quern_sem_unmap(quern_handle *s);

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
    const char *path; // file: the path; pipe: the name
    uint32_t address; // IPv4, network byte order
    uint16_t port;    // host byte order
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
