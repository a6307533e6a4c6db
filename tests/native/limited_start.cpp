// Starts a program under the conditions of a failure test and becomes it:
//   limited_start [--close=FD,...] [--nofile=N] [--nproc=N --uid=UID] -- program [argument...]
// --close closes standard streams, --nofile limits descriptors, --nproc limits the processes and
// threads of user UID, which the program then runs as: the limit holds for no process of root.
// The program starts with no descriptors but the standard streams, whatever the test runner
// left open, so a limit leaves it exactly the room the test means. Ends with 127 when the
// conditions cannot be set up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace
{

struct conditions {
    std::vector<int> close_fds;
    long nofile = -1;
    long nproc = -1;
    long uid = -1;
};

[[noreturn]] void give_up(const char *what)
{
    perror(what);
    exit(127);
}

bool take_value(const char *arg, const char *name, long &value)
{
    size_t len = strlen(name);
    if (strncmp(arg, name, len) != 0)
        return false;
    char *end = nullptr;
    value = strtol(arg + len, &end, 10);
    if (end == arg + len || *end || value < 0) {
        fprintf(stderr, "limited_start: cannot use %s\n", arg);
        exit(127);
    }
    return true;
}

// "--close=0,1": the descriptors to close.
bool take_fds(const char *arg, std::vector<int> &fds)
{
    const char *p = arg + strlen("--close=");
    if (strncmp(arg, "--close=", p - arg) != 0)
        return false;
    for (;;) {
        char *end = nullptr;
        long fd = strtol(p, &end, 10);
        if (end == p || fd < 0)
            return false;
        fds.push_back((int)fd);
        if (*end == '\0')
            return true;
        if (*end != ',')
            return false;
        p = end + 1;
    }
}

void set_limit(int resource, long value, const char *what)
{
    rlimit lim{(rlim_t)value, (rlim_t)value};
    if (setrlimit(resource, &lim) != 0)
        give_up(what);
}

} // namespace

int main(int argc, char **argv)
{
    conditions c;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (take_value(argv[i], "--nofile=", c.nofile) ||
            take_value(argv[i], "--nproc=", c.nproc) || take_value(argv[i], "--uid=", c.uid))
            continue;
        if (!take_fds(argv[i], c.close_fds)) {
            fprintf(stderr, "limited_start: cannot use %s\n", argv[i]);
            return 127;
        }
    }
    if (i + 1 >= argc || (c.nproc >= 0) != (c.uid >= 0)) {
        fprintf(stderr, "limited_start: [--close=FD,...] [--nofile=N] [--nproc=N --uid=UID] -- "
                        "program [argument...]\n");
        return 127;
    }

    if (c.nofile >= 0)
        set_limit(RLIMIT_NOFILE, c.nofile, "setrlimit RLIMIT_NOFILE");
    if (c.nproc >= 0) {
        set_limit(RLIMIT_NPROC, c.nproc, "setrlimit RLIMIT_NPROC");
        // Groups first: they can be dropped only while still privileged.
        if (setgroups(0, nullptr) != 0 || setgid((gid_t)c.uid) != 0 || setuid((uid_t)c.uid) != 0)
            give_up("dropping to the unprivileged user");
    }
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
        give_up("close_range");
    for (int fd : c.close_fds)
        close(fd);
    execv(argv[i + 1], argv + i + 1);
    give_up("execv"); // with standard error closed, the status alone tells
}
