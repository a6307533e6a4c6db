// Messages between processes of the suite over local datagram sockets. Each process that is
// sent messages binds the abstract address named for its pid; a helper thread answers empty
// messages at once and queues the others for get_rpc_msg.
#include "libos_internal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// serve answers msg_nop with msg_nop_answer carrying the same seq and queues msg_rpc; a datagram
// of any other kind is dropped.
enum msg_kind : uint32_t { msg_nop = 1, msg_nop_answer = 2, msg_rpc = 3 };

// Sent as the first part of every datagram and copied out byte for byte by the receiver, so both
// ends rely on this exact layout.
struct msg_head {
    uint32_t kind;
    uint32_t sender; // the sending thread's id
    uint32_t seq;
    uint32_t length; // payload bytes after the head
};

// Bounds check_payload and sizes serve's buffer at head plus this, so an accepted payload is never
// cut short on receipt.
constexpr int max_payload = 65536;
constexpr int answer_wait_ms = 10000; // a peer that stops answering fails the exchange

struct received {
    uint32_t sender;
    std::vector<unsigned char> payload;
};

// Shared by the helper thread and the callers; lock guards queue, owner and receive_limit_ms, and
// arrived is signalled once for each queued rpc message.
struct ipc_state {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<received> queue;
    pid_t owner = 0; // the process that started the port; a forked child starts its own
    int serve_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread helper;
    int receive_limit_ms = -1;
};

// Never destroyed: a port still served when the process ends must not stop it on the way out.
ipc_state &ipc = *new ipc_state;

} // namespace

// A socket connected to one pid's port, tallied under libos_ref_ipc_port and closed by
// put_ipc_port with its last reference.
struct tn_ipc_port {
    libos::counted count;
    std::mutex lock; // one exchange at a time, so that answers meet their questions
    int fd;
    uint32_t pid;
};

namespace
{

// sun_path[0] stays zero from the clearing, which makes the name abstract. The length counts only
// that zero byte and the n written characters, because abstract names match on exact length rather
// than on a terminator.
socklen_t address_of(uint32_t pid, sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // Abstract names leave no file behind and vanish with the socket.
    int n = snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "tessarin-ipc.%u", pid);
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A pid with no bound port shows up as ECONNREFUSED or ENOENT, and both become -ESRCH; any other
// error is passed on negated.
int unreachable(int host_errno)
{
    return host_errno == ECONNREFUSED || host_errno == ENOENT ? -ESRCH : -host_errno;
}

// head is taken by value so that its address can go into the iovec. A zero-length payload sends
// the head alone. A null to sends to the connected peer, and EINTR is retried.
int send_message(int fd, const sockaddr_un *to, socklen_t to_len, msg_head head, const void *buf)
{
    iovec parts[2] = {{&head, sizeof head}, {const_cast<void *>(buf), head.length}};
    msghdr msg = {};
    msg.msg_name = const_cast<sockaddr_un *>(to);
    msg.msg_namelen = to ? to_len : 0;
    msg.msg_iov = parts;
    msg.msg_iovlen = head.length ? 2 : 1;
    ssize_t n;
    do
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? unreachable(errno) : 0;
}

// The order of the checks decides the result: size -1 gives -EINVAL, 65537 gives -EMSGSIZE, and 10
// with a null buf gives -EFAULT, while size 0 accepts a null buf.
int check_payload(const void *buf, int size)
{
    if (size < 0)
        return -EINVAL;
    if (size > max_payload)
        return -EMSGSIZE;
    return size > 0 && !buf ? -EFAULT : 0;
}

// Runs on the helper thread until stop_fd turns readable or poll fails with an error other than
// EINTR; a datagram shorter than a head is skipped.
void serve(int fd, int stop_fd)
{
    std::vector<unsigned char> buf(sizeof(msg_head) + max_payload);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A stop wins over waiting messages; libos_ipc_stop then clears whatever was already
        // queued.
        if (fds[1].revents)
            return;
        sockaddr_un from;
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < ssize_t(sizeof(msg_head)))
            continue;
        msg_head head;
        memcpy(&head, buf.data(), sizeof head);
        // The payload length comes from the bytes actually received, not from head.length, so the
        // copy never reaches past what arrived.
        size_t length = size_t(n) - sizeof head;
        if (head.kind == msg_nop) {
            // The answer goes to the address recvfrom reported, which is the kernel-given name
            // get_pid_port binds on the asking socket.
            msg_head answer = {msg_nop_answer, uint32_t(getpid()), head.seq, 0};
            send_message(fd, &from, from_len, answer, nullptr);
        } else if (head.kind == msg_rpc) {
            std::lock_guard<std::mutex> hold(ipc.lock);
            ipc.queue.push_back(
                {head.sender,
                 {buf.begin() + sizeof head, buf.begin() + ptrdiff_t(sizeof head + length)}});
            ipc.arrived.notify_one();
        }
    }
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

} // namespace

extern "C" {

// Calling it again in the same process does nothing. In a forked child, owner still holds the
// parent's pid, so the inherited descriptors are closed and the queue is emptied before a socket
// is bound under the child's own pid.
int libos_ipc_start(void)
{
    std::lock_guard<std::mutex> hold(ipc.lock);
    if (ipc.owner == getpid())
        return 0;
    if (ipc.owner) {
        // A forked copy of a process's port: the helper thread did not come along, so its
        // record is dropped unjoined.
        new (&ipc.helper) std::thread;
        close_fd(&ipc.serve_fd);
        close_fd(&ipc.stop_pipe[0]);
        close_fd(&ipc.stop_pipe[1]);
        ipc.queue.clear();
        ipc.owner = 0;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un addr;
    socklen_t len = address_of(uint32_t(getpid()), &addr);
    // Either failure leaves owner unset and the pipe as it was, so start can be tried again.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        pipe2(ipc.stop_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    ipc.serve_fd = fd;
    ipc.owner = getpid();
    ipc.helper = std::thread(serve, fd, ipc.stop_pipe[0]);
    return 0;
}

// Only the owning process stops the port. The helper is moved out and joined outside ipc.lock,
// because serve takes that lock to queue messages and the join could otherwise wait forever.
void libos_ipc_stop(void)
{
    std::thread helper;
    {
        std::lock_guard<std::mutex> hold(ipc.lock);
        if (ipc.owner != getpid())
            return;
        char stop = 0;
        if (write(ipc.stop_pipe[1], &stop, 1) != 1)
            return;
        helper = std::move(ipc.helper);
    }
    helper.join();
    // The descriptors are closed only after the join, so the helper never polls a closed
    // descriptor.
    std::lock_guard<std::mutex> hold(ipc.lock);
    close_fd(&ipc.serve_fd);
    close_fd(&ipc.stop_pipe[0]);
    close_fd(&ipc.stop_pipe[1]);
    ipc.queue.clear();
    ipc.owner = 0;
}

// Read by each get_rpc_msg call: a negative value waits without end, and zero takes only what is
// already queued.
void libos_ipc_set_receive_limit(int milliseconds)
{
    std::lock_guard<std::mutex> hold(ipc.lock);
    ipc.receive_limit_ms = milliseconds;
}

// Each call makes a fresh socket connected to pid's address and hands the caller one reference. It
// fails with -ESRCH when no process has a port for that pid.
int get_pid_port(uint32_t pid, uint32_t *dest, tn_ipc_port **port)
{
    if (!dest || !port)
        return -EINVAL;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un addr;
    socklen_t len = address_of(pid, &addr);
    sa_family_t unnamed = AF_UNIX; // a bare family asks for an abstract name of the kernel's
    if (bind(fd, reinterpret_cast<sockaddr *>(&unnamed), sizeof unnamed) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int err = errno;
        close(fd);
        return unreachable(err);
    }
    auto *rec = new tn_ipc_port;
    rec->fd = fd;
    rec->pid = pid;
    libos::ref_new(&rec->count, libos_ref_ipc_port);
    *dest = pid;
    *port = rec;
    return 0;
}

void put_ipc_port(tn_ipc_port *port)
{
    if (!libos::ref_put(port ? &port->count : nullptr, libos_ref_ipc_port))
        return;
    close(port->fd);
    delete port;
}

// Sends count nops in turn, holding the port lock. Each one waits up to answer_wait_ms for the
// answer with its seq, and every skipped datagram starts that wait over. A count of zero or less
// sends nothing.
int ipc_pid_nop_send(tn_ipc_port *port, uint32_t dest, int count, const void *buf, int size)
{
    if (!port || dest != port->pid)
        return -EINVAL;
    if (int bad = check_payload(buf, size))
        return bad;
    std::lock_guard<std::mutex> hold(port->lock);
    for (int seq = 0; seq < count; seq++) {
        msg_head head = {msg_nop, libos_host_tid(), uint32_t(seq), uint32_t(size)};
        if (int ret = send_message(port->fd, nullptr, 0, head, buf))
            return ret;
        for (;;) {
            pollfd ready = {port->fd, POLLIN, 0};
            int n = poll(&ready, 1, answer_wait_ms);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0 ? -ETIMEDOUT : -errno;
            msg_head answer;
            ssize_t got = recv(port->fd, &answer, sizeof answer, 0);
            if (got < 0)
                return unreachable(errno);
            // Only a head's worth is read; on a datagram socket, recv discards the rest.
            if (got == ssize_t(sizeof answer) && answer.kind == msg_nop_answer &&
                answer.seq == uint32_t(seq))
                break;
        }
    }
    return 0;
}

// Uses a fresh unbound socket for each message, sends seq 0 and expects no answer.
int ipc_pid_sendrpc_send(uint32_t pid, uint32_t sender, const void *buf, int size)
{
    if (int bad = check_payload(buf, size))
        return bad;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un addr;
    socklen_t len = address_of(pid, &addr);
    int ret = send_message(fd, &addr, len, {msg_rpc, sender, 0, uint32_t(size)}, buf);
    close(fd);
    return ret;
}

// A payload longer than size is cut and the rest is lost. The result is the number of bytes
// copied, so a 100-byte payload with size 40 returns 40.
int get_rpc_msg(uint32_t *sender, void *buf, int size)
{
    if (size < 0 || (size > 0 && !buf))
        return -EINVAL;
    std::unique_lock<std::mutex> hold(ipc.lock);
    if (ipc.owner != getpid())
        return -ENOTCONN; // nothing can arrive at a process without a port
    auto ready = [] { return !ipc.queue.empty(); };
    if (ipc.receive_limit_ms < 0)
        ipc.arrived.wait(hold, ready);
    else if (!ipc.arrived.wait_for(hold, std::chrono::milliseconds(ipc.receive_limit_ms), ready))
        return -EAGAIN;
    received msg = std::move(ipc.queue.front());
    ipc.queue.pop_front();
    // The lock is released before the copy so that the helper can keep queuing.
    hold.unlock();
    size_t copied = msg.payload.size() < size_t(size) ? msg.payload.size() : size_t(size);
    if (copied)
        memcpy(buf, msg.payload.data(), copied);
    if (sender)
        *sender = msg.sender;
    return int(copied);
}

} // extern "C"
