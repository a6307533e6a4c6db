// Streams: opening, reading, writing, and what each kind of handle does with them.
#include "quern.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using read_fn = PAL_NUM (*)(quern_handle *h, PAL_NUM offset, size_t count, void *buffer,
                            char *source, size_t size);
using write_fn = PAL_NUM (*)(quern_handle *h, PAL_NUM offset, size_t count,
                             const unsigned char *buffer);

ssize_t write_at(int fd, const unsigned char *p, size_t n, off_t at)
{
    return pwrite(fd, p, n, at);
}

// A peer that has gone away must give a failed write, never a SIGPIPE that ends the process.
ssize_t send_unsignalled(int fd, const unsigned char *p, size_t n, off_t)
{
    return send(fd, p, n, MSG_NOSIGNAL);
}

// A single pread, not looped: a short read comes back as it is, and end of file, an error or a
// zero-length read all give 0.
PAL_NUM file_read(quern_handle *h, PAL_NUM offset, size_t count, void *buffer, char *, size_t)
{
    // An offset past LLONG_MAX is refused before the cast to off_t below.
    if (offset > PAL_NUM(LLONG_MAX))
        return 0;
    ssize_t n;
    do
        n = pread(h->fd, buffer, count, off_t(offset));
    while (n < 0 && errno == EINTR);
    return n > 0 ? PAL_NUM(n) : 0;
}

PAL_NUM file_write(quern_handle *h, PAL_NUM offset, size_t count, const unsigned char *buffer)
{
    // The second test keeps offset plus count in range, so the offsets quern_write_all computes
    // never overflow: offset LLONG_MAX-10 with count 11 is refused, with count 10 it is accepted.
    if (offset > PAL_NUM(LLONG_MAX) || count > PAL_NUM(LLONG_MAX) - offset)
        return 0;
    // write_at uses pwrite, which takes the offset from each step rather than from the
    // descriptor's file position.
    return quern_write_all(h->fd, buffer, count, off_t(offset), write_at);
}

// Connections and devices: the offset means nothing to them.
PAL_NUM stream_read(quern_handle *h, PAL_NUM, size_t count, void *buffer, char *, size_t)
{
    // One read; end of stream, an error and a would-block all give 0 alike.
    ssize_t n;
    do
        n = read(h->fd, buffer, count);
    while (n < 0 && errno == EINTR);
    return n > 0 ? PAL_NUM(n) : 0;
}

PAL_NUM socket_write(quern_handle *h, PAL_NUM, size_t count, const unsigned char *buffer)
{
    return quern_write_all(h->fd, buffer, count, 0, send_unsignalled);
}

PAL_NUM device_write(quern_handle *h, PAL_NUM, size_t count, const unsigned char *buffer)
{
    return quern_write_all(h->fd, buffer, count, 0, quern_write_plain);
}

// Only a datagram server reads through this, and only it reports where each datagram came from.
PAL_NUM datagram_read(quern_handle *h, PAL_NUM, size_t count, void *buffer, char *source,
                      size_t size)
{
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do
        n = recvfrom(h->fd, buffer, count, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    // The sender is formatted into source only when the caller gave one and the sender is IPv4.
    if (source && from.sin_family == AF_INET)
        quern_format_udp_uri(source, size, from.sin_addr.s_addr, ntohs(from.sin_port));
    return PAL_NUM(n);
}

// With a null `to` the socket's connected peer is used. A datagram goes out whole or not at all,
// so there is one sendto and no write-all loop.
PAL_NUM datagram_send(quern_handle *h, size_t count, const unsigned char *buffer,
                      const sockaddr_in *to)
{
    ssize_t n;
    do
        n = sendto(h->fd, buffer, count, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to),
                   to ? sizeof *to : 0);
    while (n < 0 && errno == EINTR);
    return n > 0 ? PAL_NUM(n) : 0;
}

PAL_NUM datagram_write(quern_handle *h, PAL_NUM, size_t count, const unsigned char *buffer)
{
    return datagram_send(h, count, buffer, nullptr);
}

// Nobody is connected to a pipe server yet: what is written waits for the next client.
PAL_NUM pending_write(quern_handle *h, PAL_NUM, size_t count, const unsigned char *buffer)
{
    // The buffer is allocated at the first early write, always quern_pending_max bytes;
    // quern_free_handle frees it.
    if (!h->pending_data) {
        h->pending_data = static_cast<unsigned char *>(malloc(quern_pending_max));
        if (!h->pending_data)
            return 0;
    }
    // Only what still fits is kept: with 4000 bytes pending and 200 written, take is 96. Once the
    // buffer is full, every write gives 0.
    size_t take = quern_pending_max - h->pending;
    if (take > count)
        take = count;
    memcpy(h->pending_data + h->pending, buffer, take);
    h->pending += take;
    return take;
}

struct kind_ops {
    read_fn read;
    write_fn write;
    // TnStreamWaitForClient gives its accepted connections this type code; a server whose code is
    // none cannot accept.
    PAL_IDX accepted; // type code of a server's connections; none for other kinds
    bool pollable;    // may be waited on
    bool passable;    // its descriptor may cross to another process
    bool socket;      // the descriptor is a socket
};

// Unknown type codes and null handles get these all-null operations, so every caller tests a
// pointer before calling it.
constexpr kind_ops no_ops{nullptr, nullptr, pal_type_none, false, false, false};

constexpr kind_ops ops_for(PAL_IDX type)
{
    switch (type) {
    case pal_type_file:
        return {file_read, file_write, pal_type_none, true, true, false};
    case pal_type_pipe:
    case pal_type_pipecli:
    case pal_type_tcp:
        return {stream_read, socket_write, pal_type_none, true, true, true};
    case pal_type_pipesrv:
        // Accepted pipe connections are pal_type_pipe, while a client that connects by name is
        // pal_type_pipecli; both share the same operations.
        return {nullptr, pending_write, pal_type_pipe, true, true, true};
    case pal_type_tcpsrv:
        return {nullptr, nullptr, pal_type_tcp, true, true, true};
    case pal_type_udp:
        return {stream_read, datagram_write, pal_type_none, true, true, true};
    case pal_type_udpsrv:
        // No write operation: TnStreamWrite sends a datagram server's writes to a named
        // destination before it looks here.
        return {datagram_read, nullptr, pal_type_none, true, true, true};
    case pal_type_dev:
        return {stream_read, device_write, pal_type_none, true, true, false};
    case pal_type_semaphore:
        // Pollable because its descriptor is the doorbell eventfd, not the count.
        return {nullptr, nullptr, pal_type_none, true, true, false};
    case pal_type_process:
        return {nullptr, nullptr, pal_type_none, true, false, true};
    default:
        return no_ops;
    }
}

const kind_ops &kind(PAL_HANDLE h)
{
    // Filled at compile time by calling ops_for on each code from 0 to 17, so a lookup is one
    // bounds check and one index.
    static constexpr kind_ops table[PAL_HANDLE_TYPE_BOUND] = {
        ops_for(0),  ops_for(1),  ops_for(2),  ops_for(3),  ops_for(4),  ops_for(5),
        ops_for(6),  ops_for(7),  ops_for(8),  ops_for(9),  ops_for(10), ops_for(11),
        ops_for(12), ops_for(13), ops_for(14), ops_for(15), ops_for(16), ops_for(17),
    };
    return h && h->type < PAL_HANDLE_TYPE_BOUND ? table[h->type] : no_ops;
}

// Counts beyond what one system call takes are cut; the caller sees the shorter count.
size_t clamp_count(PAL_NUM count)
{
    // A count of 2^63 is cut to SSIZE_MAX; the read or write then reports at most that many bytes.
    return count > PAL_NUM(SSIZE_MAX) ? size_t(SSIZE_MAX) : size_t(count);
}

// open_file indexes this by `access` directly, relying on TnStreamOpen having refused anything
// above PAL_ACCESS_RDWR.
constexpr unsigned access_modes[] = {O_RDONLY, O_WRONLY, O_RDWR};

PAL_HANDLE open_file(const char *path, PAL_FLG access, PAL_FLG share, PAL_FLG create)
{
    // `share` becomes the mode bits of a newly created file, so bits outside PAL_SHARE_MASK are
    // refused.
    if (share & ~PAL_FLG(PAL_SHARE_MASK))
        return nullptr;
    int flags = int(access_modes[access]) | O_CLOEXEC;
    // PAL_CREATE_ALWAYS wins when both bits are set, and then the open fails if the file already
    // exists.
    if (create & PAL_CREATE_ALWAYS)
        flags |= O_CREAT | O_EXCL;
    else if (create & PAL_CREATE_TRY)
        flags |= O_CREAT;
    int fd;
    do
        fd = open(path, flags, mode_t(share));
    while (fd < 0 && errno == EINTR);
    // quern_new_handle closes fd itself when it runs out of memory.
    return fd < 0 ? nullptr : quern_new_handle(pal_type_file, fd);
}

} // namespace

ssize_t quern_write_plain(int fd, const unsigned char *p, size_t n, off_t)
{
    return write(fd, p, n);
}

size_t quern_write_all(int fd, const unsigned char *p, size_t n, off_t at, quern_write_step step)
{
    size_t done = 0;
    while (done < n) {
        // The offset advances with the bytes already written; steps that ignore `at` are still
        // handed a value.
        ssize_t r = step(fd, p + done, n - done, at + off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        // A zero or failed step ends the loop, so the caller gets the partial count: 10 bytes with
        // a step that writes 4 and then fails gives 4.
        if (r <= 0)
            break;
        done += size_t(r);
    }
    return done;
}

PAL_HANDLE quern_new_handle(PAL_IDX type, int fd)
{
    // calloc zeroes pid, max, pending, pending_data and sem. state_fd is set to -1 by hand because
    // 0 is a valid descriptor and quern_sem_unmap closes any state_fd at or above 0.
    auto *q = static_cast<quern_handle *>(calloc(1, sizeof(quern_handle)));
    if (!q) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    q->hdr.type = type;
    q->fd = fd;
    q->state_fd = -1;
    return &q->hdr;
}

void quern_free_handle(PAL_HANDLE h)
{
    quern_handle *q = quern_of(h);
    // Works for every kind: for a handle that is not a semaphore, sem is null and state_fd is -1,
    // so nothing is unmapped or closed.
    quern_sem_unmap(q);
    free(q->pending_data);
    free(q);
}

int quern_wait_fd(PAL_HANDLE h)
{
    return kind(h).pollable ? quern_of(h)->fd : -1;
}

bool quern_passable(PAL_IDX type)
{
    // A header holding only the type code lets the kind table answer for a type that has no handle
    // yet.
    pal_handle probe{type};
    return kind(&probe).passable;
}

bool quern_fd_matches(PAL_IDX type, int fd)
{
    pal_handle probe{type};
    struct stat st;
    // Both descriptor and type code must agree on being a socket: a file claim over a socket, or a
    // TCP claim over a regular file, is refused.
    return kind(&probe).passable && fstat(fd, &st) == 0 &&
           S_ISSOCK(st.st_mode) == kind(&probe).socket;
}

extern "C" {

PAL_HANDLE TnStreamOpen(PAL_STR uri, PAL_FLG access, PAL_FLG share, PAL_FLG create, PAL_FLG options)
{
    constexpr PAL_FLG create_bits = PAL_CREATE_TRY | PAL_CREATE_ALWAYS;
    // No option bits are accepted, and only the two creation bits are.
    if (access > PAL_ACCESS_RDWR || (create & ~create_bits) || options != 0)
        return nullptr;
    quern_uri u = quern_parse_uri(uri);
    if (u.kind == uri_invalid)
        return nullptr;
    if (u.kind == uri_file)
        return open_file(u.path, access, share, create);
    // Sockets take no share bits, since those bits are a file's mode.
    return share == 0 ? quern_open_socket(u) : nullptr;
}

PAL_NUM TnStreamRead(PAL_HANDLE handle, PAL_NUM offset, PAL_NUM count, PAL_BUF buffer,
                     PAL_BUF source, PAL_NUM size)
{
    read_fn read_op = kind(handle).read;
    if (!read_op || !buffer || count == 0)
        return 0;
    // A null source gets size 0, so the read operation never formats into it.
    return read_op(quern_of(handle), offset, clamp_count(count), buffer,
                   static_cast<char *>(source), source ? size_t(size) : 0);
}

PAL_NUM TnStreamWrite(PAL_HANDLE handle, PAL_NUM offset, PAL_NUM count, PAL_PTR buffer,
                      PAL_STR destination)
{
    if (!handle || !buffer || count == 0)
        return 0;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    // Only a datagram server has no peer of its own and is told where each write goes.
    if (handle->type == pal_type_udpsrv) {
        quern_uri to = quern_parse_uri(destination);
        if (to.kind != uri_udp)
            return 0;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = to.address;
        sin.sin_port = htons(to.port);
        return datagram_send(quern_of(handle), clamp_count(count), bytes, &sin);
    }
    write_fn write_op = kind(handle).write;
    // Every stream other than a datagram server has its own peer or offset, so a destination given
    // here is refused.
    if (!write_op || destination)
        return 0;
    return write_op(quern_of(handle), offset, clamp_count(count), bytes);
}

PAL_NUM TnStreamSetLength(PAL_HANDLE handle, PAL_NUM length)
{
    if (!handle || handle->type != pal_type_file || length > PAL_NUM(LLONG_MAX))
        return PAL_NUM(-1);
    int r;
    do
        r = ftruncate(quern_of(handle)->fd, off_t(length));
    while (r < 0 && errno == EINTR);
    // Success returns the new length; failure returns all ones.
    return r == 0 ? length : PAL_NUM(-1);
}

PAL_BOL TnStreamFlush(PAL_HANDLE handle)
{
    if (!handle)
        return false;
    // Only files hold data on the way to storage; sockets send as they are written.
    if (handle->type == pal_type_file)
        return fsync(quern_of(handle)->fd) == 0;
    // For the other kinds, success only means the handle can be read or written at all: TCP
    // servers, semaphores, processes and unknown codes give false.
    return kind(handle).read != nullptr || kind(handle).write != nullptr;
}

PAL_HANDLE TnStreamWaitForClient(PAL_HANDLE server)
{
    PAL_IDX accepted = kind(server).accepted;
    if (accepted == pal_type_none)
        return nullptr;
    quern_handle *s = quern_of(server);
    int fd;
    do
        fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (fd < 0)
        return nullptr;
    PAL_HANDLE conn = quern_new_handle(accepted, fd);
    // Bytes kept before any client connected go to the first accepted connection only. Whatever
    // socket_write fails to send is dropped, and the buffer stays allocated for later early
    // writes.
    if (conn && s->pending) {
        socket_write(quern_of(conn), 0, s->pending, s->pending_data);
        s->pending = 0;
    }
    return conn;
}

void TnObjectClose(PAL_HANDLE handle)
{
    if (!handle)
        return;
    quern_handle *q = quern_of(handle);
    // Closing a process handle closes only the channel: the child's exit status stays for
    // whoever waits for it, and a library must not reap children its host may be waiting for.
    if (q->fd >= 0)
        close(q->fd);
    quern_free_handle(handle);
}

} // extern "C"
