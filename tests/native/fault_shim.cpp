// Scripted faults for the native program tests, loaded with LD_PRELOAD. Each is off unless its
// environment variable is set:
//   FAKE_FORKS_ALLOWED=N  fork succeeds N times (a child inherits its parent's tally), then
//                         fails with EAGAIN
//   FAKE_PIPE_FAILS=1     every pipe fails with EMFILE
//   FAKE_CLOCK=1          gettimeofday answers fake_base_s seconds plus k microseconds on the
//                         k-th call in the process that loaded it, and fake_base_s seconds in
//                         every child it forks
#include <cerrno>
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

long env_number(const char *name, long otherwise)
{
    const char *value = getenv(name);
    return value && *value ? strtol(value, nullptr, 10) : otherwise;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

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
    if (pid == 0)
        forked_child = true;
    return pid;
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
