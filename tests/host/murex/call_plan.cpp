/*
 * Sends each wrapped system call and allocation the library makes through `around`, which consults
 * one process-wide fault plan. `arm` reads a plan and starts striking; `disarm` stops it. Until
 * `arm`, `armed` is false, so every wrapped call goes straight to `carry_out` with no step. A
 * `take` step lets this process receive one message from a chosen queue before the library's call
 * runs, and counts it in `took`. The child helpers fork a body, then poll its status up to a time
 * limit and kill it at that limit.
 */
#include "call_plan.h"

#include "fault_plan.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <shim_unistd.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace murextest
{

namespace
{

// The only actions `read_plan` accepts in a plan armed here.
constexpr unsigned murex_acts =
    faults::acts(faults::act::fail, faults::act::kill, faults::act::kill_after, faults::act::take);

// Shared by every wrapper and by `arm`, `counted` and `taken`.
faults::plan plan;
bool armed;
long took;

template <typename R, typename F> R around(const char *name, R failed, F call)
{
    // Only an armed plan is struck; otherwise `s` stays null.
    faults::step *s = armed ? faults::strike(plan, name) : nullptr;
    if (s && s->action == faults::act::take) {
        struct {
            long type;
            char body[65536];
        } taken;
        // Stops the `msgrcv` below from being counted or struck by the plan itself.
        armed = false; // the receiver's own call is not the library's
        // Adds 1 only when a message was received; with `IPC_NOWAIT` an empty queue, or no message
        // of that type, adds 0.
        took += msgrcv(s->queue, &taken, sizeof taken.body, s->type, IPC_NOWAIT) >= 0;
        armed = true;
        // The library's own call then runs unchanged.
        return call();
    }
    return faults::carry_out(s, name, failed, call);
}

} // namespace

std::string step(const char *calls, long n, const std::string &action)
{
    // For example, step("writes", 3, "kill") gives "writes 3 any kill".
    return std::string(calls) + " " + std::to_string(n) + " any " + action;
}

void arm(const std::string &text)
{
    const char *bad = nullptr;
    // On a parse failure `bad` points into the text where reading stopped.
    if (!faults::read_plan(text.c_str(), murex_acts, plan, &bad)) {
        fprintf(stderr, "call_plan: cannot read \"%s\" at \"%s\"\n", text.c_str(), bad);
        abort();
    }
    // Each `arm` counts takes afresh.
    took = 0;
    armed = true;
}

void disarm()
{
    armed = false;
}

long counted()
{
    // An empty plan has no first step, so the count is 0.
    return plan.count ? plan.steps[0].count : 0;
}

long taken()
{
    return took;
}

pid_t start_child(const std::function<void()> &body)
{
    // A failed fork returns -1, which `wait_child` turns into -1.
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // `_exit` ends the child without running exit handlers.
        _exit(0);
    }
    return pid;
}

int wait_child(pid_t pid, double limit_s)
{
    if (pid < 0)
        return -1;
    // Polls once per millisecond of sleep, so 20 seconds is 20000 polls; time spent outside the
    // sleep makes the real wait longer.
    timespec pause{0, 1000000};
    for (long waited = 0; waited < (long)(limit_s * 1000); ++waited) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        nanosleep(&pause, nullptr);
    }
    // Kills the child, then reaps it with a blocking wait so that it does not linger.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

int in_child(const std::function<void()> &body, double limit_s)
{
    return wait_child(start_child(body), limit_s);
}

bool killed(int status)
{
    // The -1 from `wait_child` is not a wait status, so it must not be decoded as one.
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool finished(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int persist_in_child(int msqid, int cmd, const std::string &p)
{
    return in_child([&] {
        arm(p);
        msgpersist(msqid, cmd);
        disarm();
    });
}

} // namespace murextest

// The library's calls, as the wrapped link sends them here.
extern "C" {

using murextest::around;

// Declares `__real_name`, which the `--wrap` link binds to the real function. It also defines
// `__wrap_name`, which hands `around` the call's name, the value it returns on error, and a lambda
// making the real call.
#define WRAP(ret, name, failed, params, args)                                                      \
    ret __real_##name params;                                                                      \
    ret __wrap_##name params                                                                       \
    {                                                                                              \
        return around<ret>(#name, failed, [&] { return __real_##name args; });                     \
    }

WRAP(int, msgctl, -1, (int q, int cmd, msqid_ds *ds), (q, cmd, ds))
WRAP(ssize_t, msgrcv, -1, (int q, void *m, size_t n, long t, int f), (q, m, n, t, f))
WRAP(int, msgsnd, -1, (int q, const void *m, size_t n, int f), (q, m, n, f))
WRAP(int, close, -1, (int fd), (fd))
WRAP(int, flock, -1, (int fd, int op), (fd, op))
WRAP(int, fstat, -1, (int fd, struct stat *st), (fd, st))
WRAP(int, lstat, -1, (const char *path, struct stat *st), (path, st))
WRAP(ssize_t, read, -1, (int fd, void *p, size_t n), (fd, p, n))
WRAP(ssize_t, pread, -1, (int fd, void *p, size_t n, off_t at), (fd, p, n, at))
WRAP(ssize_t, pwrite, -1, (int fd, const void *p, size_t n, off_t at), (fd, p, n, at))
WRAP(int, ftruncate, -1, (int fd, off_t n), (fd, n))
WRAP(int, unlink, -1, (const char *path), (path))
WRAP(int, mkdir, -1, (const char *path, mode_t mode), (path, mode))

int __real_open(const char *path, int flags, ...);
// The mode argument is present only with `O_CREAT`; otherwise it stays 0 and is passed on unused.
int __wrap_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return around<int>("open", -1, [&] { return __real_open(path, flags, mode); });
}

int __real_ioctl(int fd, unsigned long request, ...);
// The third argument is read as a single pointer and passed on as it is.
int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return around<int>("ioctl", -1, [&] { return __real_ioctl(fd, request, arg); });
}

void *__real_malloc(size_t n);
void *__wrap_malloc(size_t n)
{
    // malloc and realloc are what an "alloc" step counts.
    return around<void *>("malloc", nullptr, [&] { return __real_malloc(n); });
}

void *__real_realloc(void *p, size_t n);
void *__wrap_realloc(void *p, size_t n)
{
    return around<void *>("realloc", nullptr, [&] { return __real_realloc(p, n); });
}

} // extern "C"
