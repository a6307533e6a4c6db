// Processes: starting a program with a channel to its parent, ending, and passing open handles
// over that channel.
#include "quern.h"
#include "quern_env.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// One passed handle is one message on the channel: this header, a pipe server's pending bytes,
// and the descriptor itself alongside.
struct handoff {
    uint32_t magic;
    PAL_IDX type;
    PAL_NUM max;
    uint32_t pending;
};

constexpr uint32_t handoff_magic = 0x51524e31; // "QRN1"

bool has_prefix(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The parent's environment less our own variables, then the child's channel and instance.
char **child_environment(char *parent_entry, char *instance_entry)
{
    size_t n = 0;
    while (environ && environ[n])
        ++n;
    auto **env = static_cast<char **>(malloc((n + 3) * sizeof(char *)));
    if (!env)
        return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (!has_prefix(environ[i], QUERN_PARENT_VAR "=") &&
            !has_prefix(environ[i], QUERN_INSTANCE_VAR "="))
            env[k++] = environ[i];
    env[k++] = parent_entry;
    env[k++] = instance_entry;
    env[k] = nullptr;
    return env;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char *path, char **argv, char **env, int channel, int report)
{
    fcntl(channel, F_SETFD, 0); // the one descriptor the program inherits from us
    execve(path, argv, env);
    int err = errno;
    ssize_t ignored = write(report, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Forks and execs; the report pipe stays silent when exec succeeds and closes on its own.
pid_t start_child(const char *path, char **argv, char **env, int channel)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        exec_child(path, argv, env, channel, report[1]);
    close(report[1]);
    if (pid > 0) {
        int err;
        ssize_t n;
        do
            n = read(report[0], &err, sizeof err);
        while (n < 0 && errno == EINTR);
        if (n != 0) {
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    close(report[0]);
    return pid;
}

bool is_process(PAL_HANDLE h)
{
    return h && h->type == pal_type_process && quern_of(h)->fd >= 0;
}

void close_received(msghdr *msg)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            close(fd);
        }
    }
}

// A semaphore travels as its doorbell and its shared count; every other kind as one descriptor.
size_t descriptors_of(PAL_IDX type)
{
    return type == pal_type_semaphore ? 2 : 1;
}

// The descriptors of a well-formed message, at most `most`: how many there are, 0 when the
// message is malformed.
size_t received_fds(msghdr *msg, int *fds, size_t most)
{
    cmsghdr *c = CMSG_FIRSTHDR(msg);
    if (!c || CMSG_NXTHDR(msg, c) || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len < CMSG_LEN(sizeof(int)))
        return 0;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    if (n > most || c->cmsg_len != CMSG_LEN(n * sizeof(int)))
        return 0;
    memcpy(fds, CMSG_DATA(c), n * sizeof(int));
    return n;
}

// Checks a received message and makes the handle it carries; null for anything malformed.
PAL_HANDLE accept_handoff(const handoff &h, size_t got, const unsigned char *pending,
                          const int *fds, size_t count)
{
    if (got < sizeof h || h.magic != handoff_magic || got - sizeof h != h.pending ||
        (h.pending && h.type != pal_type_pipesrv) || count != descriptors_of(h.type) ||
        !quern_fd_matches(h.type, fds[0])) {
        for (size_t i = 0; i < count; ++i)
            close(fds[i]);
        return nullptr;
    }
    if (h.type == pal_type_semaphore)
        return quern_sem_adopt(fds[0], fds[1], h.max);
    PAL_HANDLE out = quern_new_handle(h.type, fds[0]);
    if (!out)
        return nullptr;
    quern_handle *q = quern_of(out);
    q->max = h.max;
    if (h.pending) {
        q->pending_data = static_cast<unsigned char *>(malloc(quern_pending_max));
        if (!q->pending_data) {
            TnObjectClose(out);
            return nullptr;
        }
        memcpy(q->pending_data, pending, h.pending);
        q->pending = h.pending;
    }
    return out;
}

} // namespace

extern "C" {

PAL_HANDLE TnProcessCreate(PAL_STR uri, PAL_FLG flags, PAL_STR *args)
{
    quern_uri u = quern_parse_uri(uri);
    if (u.kind != uri_file || flags != 0)
        return nullptr;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;

    char parent_entry[32], instance_entry[80];
    snprintf(parent_entry, sizeof parent_entry, QUERN_PARENT_VAR "=%d", sv[1]);
    snprintf(instance_entry, sizeof instance_entry, QUERN_INSTANCE_VAR "=%s", quern_instance());
    char **env = child_environment(parent_entry, instance_entry);
    const char *default_argv[] = {u.path, nullptr};
    char **argv = const_cast<char **>(args ? args : default_argv);

    pid_t pid = env ? start_child(u.path, argv, env, sv[1]) : -1;
    free(env);
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return nullptr;
    }
    PAL_HANDLE child = quern_new_handle(pal_type_process, sv[0]);
    if (child)
        quern_of(child)->pid = pid;
    return child;
}

void TnProcessExit(PAL_NUM code)
{
    exit(int(code));
}

PAL_BOL TnBestow(PAL_HANDLE process, PAL_HANDLE handle)
{
    if (!is_process(process) || !handle || !quern_passable(handle->type))
        return false;
    quern_handle *q = quern_of(handle);
    handoff h{handoff_magic, handle->type, q->max, uint32_t(q->pending)};
    iovec iov[2] = {{&h, sizeof h}, {q->pending_data, q->pending}};

    const int fds[2] = {q->fd, q->state_fd};
    size_t fd_bytes = descriptors_of(handle->type) * sizeof(int);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = q->pending ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fd_bytes);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fd_bytes);
    memcpy(CMSG_DATA(c), fds, fd_bytes);

    ssize_t n;
    do
        n = sendmsg(quern_of(process)->fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof h + q->pending);
}

PAL_HANDLE TnReceiveHandle(PAL_HANDLE process)
{
    if (!is_process(process))
        return nullptr;
    handoff h{};
    static_assert(quern_pending_max <= 65536, "a handoff must fit one channel message");
    unsigned char pending[quern_pending_max];
    iovec iov[2] = {{&h, sizeof h}, {pending, sizeof pending}};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    ssize_t n;
    do
        n = recvmsg(quern_of(process)->fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return nullptr; // the sender has gone and nothing more is queued
    int fds[2];
    size_t count = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ? 0 : received_fds(&msg, fds, 2);
    if (count == 0) {
        close_received(&msg);
        return nullptr;
    }
    return accept_handoff(h, size_t(n), pending, fds, count);
}

} // extern "C"
