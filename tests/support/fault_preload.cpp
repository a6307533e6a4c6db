// Scripted faults for the programs under test, loaded with LD_PRELOAD (build/tests/libfaults.so):
// a call fails or ends its process at a chosen moment, the clock reads as scripted, and under a
// platform-layer program every handle is accounted for.
//
//   TESSARIN_FAULTS="<step>[; <step>...]"      at most 8 steps
//   <step> = <call> <n> <where> <action>
//
// <call>   the function: msgget, msgsnd, msgrcv, msgpersist, fork, pipe, write, gettimeofday,
//          TnStreamOpen, TnStreamWrite, TnStreamWaitForClient, TnProcessCreate, TnBestow,
//          TnReceiveHandle, TnVirtualMemoryAlloc; or "any" for each of them.
// <n>      "N": the N-th call, counted from 1; "N+": the N-th and every later one. Only calls
//          that match <call> and <where> count. Counts are per process, and a forked child goes
//          on from its parent's count at the fork.
// <where>  "any" process; "parent": the process the test started; "child": any process beneath
//          it, forked or executed; "child=K": the process made by the K-th fork that went ahead,
//          forks being numbered as calls are counted (per process, a child going on from its
//          parent's number), so K names one child of each process that forks K times.
// <action> "fail": the call returns its failure without being made, with errno EAGAIN for
//          fork, EMFILE for pipe, EIO for the rest, and left alone for the platform-layer
//          calls, which report failure by their result; "fail=E" sets errno E (a number);
//          "kill": the process ends by SIGKILL instead of making the call; "kill-after": it
//          makes the call, then ends by SIGKILL; "clock" (gettimeofday only): the call reads
//          1700000000 s plus N microseconds at its N-th count, and 1700000000 s exactly in a
//          forked child, so that a child's stamp and its parent's next reading are N apart;
//          "short=N" (write only): the call passes at most N bytes, as a write to a socket or
//          a pipe can be cut short.
//
// Examples: "msgrcv 500 child kill"; "fork 4+ any fail" (three forks go ahead, none after);
// "gettimeofday 1+ any clock; pipe 1+ any fail"; "write 5000 child=1 kill"; "TnBestow 3 parent
// fail". A plan that cannot be read ends the program with status 126 and says where.
//
// The murex tests arm the same plans in-process around libmurex's own calls (fault_plan.h reads
// them), where <call> may also be "alloc" (malloc, realloc) or "writes" (write, pwrite,
// ftruncate), "any" leaves out the allocations, a failed allocation sets ENOMEM, and one more
// action is there: "take=Q:T" first receives a message of type T from queue Q, as another
// receiver would, then makes the call.
//
// The started process puts its own id in front of the plan in its environment ("<pid>:"), so
// that a program executed further down knows it is beneath it, and the same process after an
// exec of its own knows it is still the started one.
//
// Under a platform-layer program it also keeps account of the handles that the program opens,
// receives, accepts and starts, and writes to standard error behind "pal_fault:" a close of a
// handle that the program does not hold (closed twice, or never had) and, when main returns, each
// handle still open. A process that ends through TnProcessExit leaves its handles to the end of
// the process and is not reported.
//
// The same library serves the programs with a C library, sanitized or not, and those without:
// it is built without the sanitizers and the C++ runtime, is loaded ahead of a sanitizer runtime
// (whose link-order check the tests turn off), and sets itself up on the first call it sees,
// since under a platform-layer program its constructor never runs (libquern enters the program
// from its own).
#include "fault_plan.h"
#include "pal.h"

#include <alloca.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <unistd.h>

using faults::act;

namespace
{

constexpr char plan_variable[] = "TESSARIN_FAULTS";
constexpr unsigned preload_acts =
    faults::acts(act::fail, act::kill, act::kill_after, act::clock, act::shorten);
constexpr long clock_base_s = 1700000000;

// The calls behind ours, looked up once: write is also called from signal handlers, where dlsym
// must not run.
struct next_calls {
    int (*msgget)(key_t, int);
    int (*msgsnd)(int, const void *, size_t, int);
    ssize_t (*msgrcv)(int, void *, size_t, long, int);
    int (*msgpersist)(int, int);
    pid_t (*fork)();
    int (*pipe)(int *);
    ssize_t (*write)(int, const void *, size_t);
    int (*gettimeofday)(timeval *, void *);
    int (*execve)(const char *, char *const *, char *const *);
    decltype(&TnStreamOpen) stream_open;
    decltype(&TnStreamWrite) stream_write;
    decltype(&TnStreamWaitForClient) wait_for_client;
    decltype(&TnObjectClose) object_close;
    decltype(&TnProcessCreate) process_create;
    decltype(&TnProcessExit) process_exit;
    decltype(&TnBestow) bestow;
    decltype(&TnReceiveHandle) receive_handle;
    decltype(&TnVirtualMemoryAlloc) memory_alloc;
    decltype(&pal_control_addr) control_addr;
};

constexpr size_t held_max = 64;

struct held_handle {
    PAL_HANDLE h;
    char what[48];
};

struct preload_state {
    bool ready;
    next_calls next;
    faults::plan plan;
    char marked_entry[600]; // the plan's environment entry with the started process's mark
    held_handle held[held_max];
    size_t held_count;
    bool reporting;
    bool parent_closed;
    bool exiting_by_call;
};

preload_state state;

void say(const char *fmt, ...)
{
    char line[200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0 || !state.next.write)
        return;
    size_t len = size_t(n) < sizeof line - 1 ? size_t(n) : sizeof line - 2;
    line[len++] = '\n';
    ssize_t ignored = state.next.write(STDERR_FILENO, line, len);
    (void)ignored;
}

template <typename F> void find(F &f, const char *name)
{
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

template <typename F> void find_pal(F &f, const char *name)
{
    f = reinterpret_cast<F>(dlvsym(RTLD_NEXT, name, "PAL"));
}

void find_next(next_calls &n)
{
    find(n.msgget, "msgget");
    find(n.msgsnd, "msgsnd");
    find(n.msgrcv, "msgrcv");
    find(n.msgpersist, "msgpersist");
    find(n.fork, "fork");
    find(n.pipe, "pipe");
    find(n.write, "write");
    find(n.gettimeofday, "gettimeofday");
    find(n.execve, "execve");
    find_pal(n.stream_open, "TnStreamOpen");
    find_pal(n.stream_write, "TnStreamWrite");
    find_pal(n.wait_for_client, "TnStreamWaitForClient");
    find_pal(n.object_close, "TnObjectClose");
    find_pal(n.process_create, "TnProcessCreate");
    find_pal(n.process_exit, "TnProcessExit");
    find_pal(n.bestow, "TnBestow");
    find_pal(n.receive_handle, "TnReceiveHandle");
    find_pal(n.memory_alloc, "TnVirtualMemoryAlloc");
    n.control_addr =
        reinterpret_cast<decltype(&pal_control_addr)>(dlsym(RTLD_DEFAULT, "pal_control_addr"));
}

// Reads the plan, and marks it in the environment when this is the started process.
void take_plan(const char *text)
{
    const char *bad = nullptr;
    if (!faults::read_plan(text, preload_acts, state.plan, &bad)) {
        say("faults: cannot read %s=%s at \"%s\"", plan_variable, text, bad);
        _exit(126);
    }
    int n = state.plan.marked ? snprintf(state.marked_entry, sizeof state.marked_entry, "%s=%s",
                                         plan_variable, text)
                              : snprintf(state.marked_entry, sizeof state.marked_entry, "%s=%d:%s",
                                         plan_variable, int(getpid()), text);
    if (n < 0 || size_t(n) >= sizeof state.marked_entry) {
        say("faults: %s is too long", plan_variable);
        _exit(126);
    }
    if (!state.plan.marked)
        putenv(state.marked_entry);
}

void set_up()
{
    if (state.ready)
        return;
    state.ready = true;
    find_next(state.next);
    if (const char *text = getenv(plan_variable))
        take_plan(text);
}

__attribute__((constructor)) void set_up_at_load()
{
    set_up();
}

faults::step *strike(const char *call)
{
    set_up();
    return faults::strike(state.plan, call);
}

void report_left_open()
{
    if (state.exiting_by_call)
        return;
    for (size_t i = 0; i < state.held_count; ++i)
        say("pal_fault: left open: %s", state.held[i].what);
}

// A platform-layer call to pass on: there must be one behind the preload. The first one shows
// a platform-layer program, whose handles are reported when main returns.
template <typename F> F pal(F next_calls::*call, const char *name)
{
    set_up();
    F next = state.next.*call;
    if (!next) {
        say("pal_fault: no %s@PAL behind the preload", name);
        _exit(126);
    }
    if (!state.reporting) {
        state.reporting = true;
        atexit(report_left_open);
    }
    return next;
}

PAL_HANDLE hold(PAL_HANDLE h, const char *what)
{
    if (!h)
        return h;
    if (state.held_count == held_max) {
        say("pal_fault: more than %zu handles held", held_max);
        return h;
    }
    held_handle &slot = state.held[state.held_count++];
    slot.h = h;
    snprintf(slot.what, sizeof slot.what, "%s", what);
    return h;
}

void release(PAL_HANDLE h)
{
    for (size_t i = 0; i < state.held_count; ++i) {
        if (state.held[i].h == h) {
            state.held[i] = state.held[--state.held_count];
            return;
        }
    }
    // The channel to the parent comes with the process; closing it once is the program's right.
    PAL_CONTROL *control = state.next.control_addr ? state.next.control_addr() : nullptr;
    if (h && control && h == control->parent_process && !state.parent_closed) {
        state.parent_closed = true;
        return;
    }
    say("pal_fault: closed a handle it does not hold");
}

// A call as the plan has it: made, failed, or its process ended.
template <typename R, typename F> R planned(const char *call, R failed, F go)
{
    return faults::carry_out(strike(call), call, failed, go);
}

} // namespace

extern "C" {

int msgget(key_t key, int flags) noexcept
{
    return planned("msgget", -1, [&] { return state.next.msgget(key, flags); });
}

int msgsnd(int msqid, const void *msgp, size_t size, int flags)
{
    return planned("msgsnd", -1, [&] { return state.next.msgsnd(msqid, msgp, size, flags); });
}

ssize_t msgrcv(int msqid, void *msgp, size_t size, long type, int flags)
{
    return planned("msgrcv", ssize_t(-1),
                   [&] { return state.next.msgrcv(msqid, msgp, size, type, flags); });
}

int msgpersist(int msqid, int cmd)
{
    return planned("msgpersist", -1,
                   [&] { return state.next.msgpersist ? state.next.msgpersist(msqid, cmd) : -1; });
}

pid_t fork() noexcept
{
    return planned("fork", pid_t(-1), [] {
        faults::plan &p = state.plan;
        ++p.forks;
        pid_t pid = state.next.fork();
        if (pid == 0)
            p.born_at = p.forks;
        return pid;
    });
}

int pipe(int fds[2]) noexcept
{
    return planned("pipe", -1, [&] { return state.next.pipe(fds); });
}

ssize_t write(int fd, const void *buf, size_t count)
{
    faults::step *s = strike("write");
    if (s && s->action == act::shorten) {
        if (count > size_t(s->most))
            count = size_t(s->most);
        s = nullptr;
    }
    return faults::carry_out(s, "write", ssize_t(-1),
                             [&] { return state.next.write(fd, buf, count); });
}

int gettimeofday(struct timeval *__restrict tv, void *__restrict tz) noexcept
{
    faults::step *s = strike("gettimeofday");
    if (s && s->action == act::clock) {
        long micros = state.plan.born_at ? 0 : s->count;
        tv->tv_sec = clock_base_s + micros / 1000000;
        tv->tv_usec = micros % 1000000;
        return 0;
    }
    return faults::carry_out(s, "gettimeofday", -1,
                             [&] { return state.next.gettimeofday(tv, tz); });
}

// A program that executes another with an environment of its own making (main's envp, say)
// hands on the plan with the started process's mark all the same.
int execve(const char *path, char *const argv[], char *const envp[]) noexcept
{
    set_up();
    if (!state.marked_entry[0] || !envp)
        return state.next.execve(path, argv, envp);
    size_t n = 0;
    while (envp[n])
        ++n;
    auto **env = static_cast<char **>(alloca((n + 1) * sizeof(char *)));
    size_t name_len = sizeof plan_variable - 1;
    for (size_t i = 0; i < n; ++i) {
        bool plan_entry =
            strncmp(envp[i], plan_variable, name_len) == 0 && envp[i][name_len] == '=';
        env[i] = plan_entry ? state.marked_entry : envp[i];
    }
    env[n] = nullptr;
    return state.next.execve(path, argv, env);
}

PAL_HANDLE TnStreamOpen(PAL_STR uri, PAL_FLG access, PAL_FLG share, PAL_FLG create, PAL_FLG options)
{
    auto next = pal(&next_calls::stream_open, "TnStreamOpen");
    return hold(planned("TnStreamOpen", PAL_HANDLE(nullptr),
                        [&] { return next(uri, access, share, create, options); }),
                uri);
}

PAL_NUM TnStreamWrite(PAL_HANDLE handle, PAL_NUM offset, PAL_NUM count, PAL_PTR buffer,
                      PAL_STR destination)
{
    auto next = pal(&next_calls::stream_write, "TnStreamWrite");
    return planned("TnStreamWrite", PAL_NUM(0),
                   [&] { return next(handle, offset, count, buffer, destination); });
}

PAL_HANDLE TnStreamWaitForClient(PAL_HANDLE server)
{
    auto next = pal(&next_calls::wait_for_client, "TnStreamWaitForClient");
    return hold(planned("TnStreamWaitForClient", PAL_HANDLE(nullptr), [&] { return next(server); }),
                "accepted connection");
}

void TnObjectClose(PAL_HANDLE handle)
{
    auto next = pal(&next_calls::object_close, "TnObjectClose");
    release(handle);
    next(handle);
}

PAL_HANDLE TnProcessCreate(PAL_STR uri, PAL_FLG flags, PAL_STR *args)
{
    auto next = pal(&next_calls::process_create, "TnProcessCreate");
    return hold(
        planned("TnProcessCreate", PAL_HANDLE(nullptr), [&] { return next(uri, flags, args); }),
        "child process");
}

void TnProcessExit(PAL_NUM code)
{
    auto next = pal(&next_calls::process_exit, "TnProcessExit");
    state.exiting_by_call = true;
    next(code);
    __builtin_unreachable();
}

PAL_BOL TnBestow(PAL_HANDLE process, PAL_HANDLE handle)
{
    auto next = pal(&next_calls::bestow, "TnBestow");
    return planned("TnBestow", PAL_BOL(false), [&] { return next(process, handle); });
}

PAL_HANDLE TnReceiveHandle(PAL_HANDLE process)
{
    auto next = pal(&next_calls::receive_handle, "TnReceiveHandle");
    return hold(planned("TnReceiveHandle", PAL_HANDLE(nullptr), [&] { return next(process); }),
                "received handle");
}

PAL_BUF TnVirtualMemoryAlloc(PAL_BUF address, PAL_NUM size, PAL_FLG type, PAL_FLG protection)
{
    auto next = pal(&next_calls::memory_alloc, "TnVirtualMemoryAlloc");
    return planned("TnVirtualMemoryAlloc", PAL_BUF(nullptr),
                   [&] { return next(address, size, type, protection); });
}

} // extern "C"
