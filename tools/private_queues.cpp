// Runs a program where the System V message queues it makes are its own, so that it never opens
// or removes another program's queue under a fixed key and two runs at once never meet:
//
//   private_queues PROGRAM [ARG...]   runs PROGRAM (looked up in PATH) the first way below that
//                                     this machine allows
//   private_queues --which            says which way that is, and ends
//
// The ways, in order: a new IPC namespace (needs CAP_SYS_ADMIN, so root); a new user namespace
// with its own IPC namespace (unprivileged, where the kernel allows it); else the machine-wide
// queue lock that the suite's queue tests take. A namespace and every queue in it end with the
// run's last process. The lock is a socket bound to an abstract name that PROGRAM and every
// process it starts inherit, so it is held until the last of them ends.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// The name that the suite's queue tests lock too.
constexpr char lock_name[] = "tessarin-sysv_queues";
// Longer than any queue test or main-job run holds the lock.
constexpr int lock_wait_s = 600;
constexpr long lock_poll_ns = 100 * 1000 * 1000;

enum way { ipc_namespace, user_namespace, queue_lock };

const char *const way_text[] = {
    "each run in a private IPC namespace",
    "each run in a private IPC namespace, inside an unprivileged user namespace",
    "machine-wide queues, one run at a time under the suite's queue lock (no IPC namespace "
    "allowed here)",
};

bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return close(fd) == 0 && ok;
}

// The new user namespace maps the caller's own ids, so the program runs as the same user.
way enter_user_namespace()
{
    std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
        return queue_lock;
    // The group map may be written only once the namespace may no longer drop groups.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
        !write_text("/proc/self/gid_map", gid + " " + gid + " 1\n")) {
        perror("private_queues: user namespace id map");
        _exit(1);
    }
    return user_namespace;
}

way isolate()
{
    if (unshare(CLONE_NEWIPC) == 0)
        return ipc_namespace;
    return enter_user_namespace();
}

// Binds the lock's name on a descriptor that stays open across exec; says once that it waits.
bool take_queue_lock()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, lock_name, sizeof lock_name - 1); // a leading NUL: abstract
    socklen_t size = (socklen_t)(offsetof(sockaddr_un, sun_path) + sizeof lock_name);
    const timespec pause{0, lock_poll_ns};
    for (long waited_ns = 0;; waited_ns += lock_poll_ns) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0) {
            perror("private_queues: socket");
            return false;
        }
        // Above the standard descriptors, which a caller may have left closed: the program
        // must not find the lock where it writes its output.
        if (bind(s, reinterpret_cast<sockaddr *>(&addr), size) == 0) {
            if (s > STDERR_FILENO)
                return true;
            int high = fcntl(s, F_DUPFD, STDERR_FILENO + 1);
            close(s);
            if (high < 0)
                perror("private_queues: fcntl");
            return high >= 0;
        }
        int error = errno;
        close(s);
        if (error != EADDRINUSE) {
            errno = error;
            perror("private_queues: bind");
            return false;
        }
        if (waited_ns >= lock_wait_s * 1000000000L) {
            fprintf(stderr, "private_queues: the queue lock stayed taken for %d s\n", lock_wait_s);
            return false;
        }
        if (waited_ns == 0) {
            printf("waiting for the machine-wide queue lock (a queue test or another run "
                   "holds it)\n");
            fflush(stdout);
        }
        nanosleep(&pause, nullptr);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: private_queues PROGRAM [ARG...] | --which\n");
        return 2;
    }
    bool which = strcmp(argv[1], "--which") == 0;
    way w = isolate();
    if (which) {
        puts(way_text[w]);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (w == queue_lock && !take_queue_lock())
        return 1;
    execvp(argv[1], argv + 1);
    fprintf(stderr, "private_queues: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
