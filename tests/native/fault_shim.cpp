// Scripted faults for the native program tests, loaded with LD_PRELOAD. Each is off unless its
// environment variable is set:
//   FAKE_FORKS_ALLOWED=N  fork succeeds N times (a child inherits its parent's tally), then
//                         fails with EAGAIN
//   FAKE_PIPE_FAILS=1     every pipe fails with EMFILE
//   FAKE_CLOCK=1          gettimeofday answers fake_base_s seconds plus k microseconds on the
//                         k-th call in the process that loaded it, and fake_base_s seconds in
//                         every child it forks
//   FAKE_KILL_CHILD=K,N   the child made by the process's K-th fork (counted from 1, as the
//                         tally above) is killed by SIGKILL at its N-th write
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

constexpr long fake_base_s = 1700000000;

long forks_done;
bool forked_child;
long clock_reads;
long kill_at_write; // in the child that FAKE_KILL_CHILD names: the write that ends it
long writes_done;

long env_number(const char *name, long otherwise)
{
    const char *value = getenv(name);
    return value && *value ? strtol(value, nullptr, 10) : otherwise;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Looked up once at load: write is also called from signal handlers, where dlsym must not run.
const auto real_write = real<ssize_t (*)(int, const void *, size_t)>("write");

} // namespace

extern "C" pid_t fork() noexcept
{
    long allowed = env_number("FAKE_FORKS_ALLOWED", -1);
    if (allowed >= 0 && forks_done >= allowed) {
        errno = EAGAIN;
        return -1;
    }
    forks_done++;
    pid_t pid = real<pid_t (*)()>("fork")();
    if (pid == 0) {
        forked_child = true;
        // Read here, not in write, which may be called from a signal handler.
        long child = 0, at = 0;
        const char *plan = getenv("FAKE_KILL_CHILD");
        bool named = plan && sscanf(plan, "%ld,%ld", &child, &at) == 2 && child == forks_done;
        kill_at_write = named ? at : 0;
        writes_done = 0;
    }
    return pid;
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (kill_at_write > 0 && ++writes_done == kill_at_write)
        kill(getpid(), SIGKILL);
    return real_write(fd, buf, count);
}

extern "C" int pipe(int fds[2]) noexcept
{
    if (env_number("FAKE_PIPE_FAILS", 0)) {
        errno = EMFILE;
        return -1;
    }
    return real<int (*)(int *)>("pipe")(fds);
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
    if (!env_number("FAKE_CLOCK", 0))
        return real<int (*)(struct timeval *, void *)>("gettimeofday")(tv, tz);
    long micros = forked_child ? 0 : ++clock_reads;
    tv->tv_sec = fake_base_s + micros / 1000000;
    tv->tv_usec = micros % 1000000;
    return 0;
}
