/*
 * Records message-queue calls and measuring-loop entries into one anonymous shared mapping, so
 * forked children and their parent append to the same log. msgget, msgsnd and msgrcv each log a
 * call, then issue the raw system call. __wrap_TRACE logs the two text pointers of each entry
 * trace. start resets the counters and turns logging on, and stop turns it off. calls and traces
 * copy out at most their capacity, although the counters keep counting past it.
 */
#include "ipc_recorder.h"

#include "fake_clock.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

constexpr int call_capacity = 8192;
constexpr int trace_capacity = 1024;

struct shared_log {
    bool on;
    uint64 op_cost;
    std::atomic<int> calls;
    std::atomic<int> traces;
    ipc_recorder::call entries[call_capacity];
    // The texts are string literals of this binary, at the same address in every fork.
    const char *texts[trace_capacity][2];
};

shared_log *shared()
{
    // The mapping is made once per process on first use; a child shares it only if it was made
    // before the fork.
    static shared_log *log = [] {
        void *p = mmap(nullptr, sizeof(shared_log), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) shared_log{};
    }();
    return log;
}

void log_call(ipc_recorder::call_kind kind, int arg)
{
    shared_log *log = shared();
    if (!log || !log->on)
        return;
    // fetch_add hands each caller in any process its own slot; counts past capacity are kept but
    // not stored.
    int i = log->calls.fetch_add(1);
    if (i < call_capacity)
        log->entries[i] = {getpid(), kind, arg};
    // Only an open by key and a receive cost time: with op_cost 30, each one moves the fake clock
    // 30 µs.
    if (kind == ipc_recorder::open || kind == ipc_recorder::receive)
        fake_clock::advance(log->op_cost);
}

} // namespace

namespace ipc_recorder
{

void start(uint64 op_cost)
{
    shared_log *log = shared();
    log->calls = 0;
    log->traces = 0;
    log->op_cost = op_cost;
    log->on = true;
}

void stop()
{
    shared()->on = false;
}

std::vector<call> calls()
{
    shared_log *log = shared();
    int n = std::min(log->calls.load(), call_capacity);
    return std::vector<call>(log->entries, log->entries + n);
}

std::vector<trace> traces()
{
    shared_log *log = shared();
    std::vector<trace> got;
    int n = std::min(log->traces.load(), trace_capacity);
    for (int i = 0; i < n; ++i)
        got.push_back({log->texts[i][0], log->texts[i][1]});
    return got;
}

} // namespace ipc_recorder

extern "C" int msgget(key_t key, int flags) noexcept
{
    log_call(flags & IPC_CREAT ? ipc_recorder::create : ipc_recorder::open, key);
    return syscall(SYS_msgget, key, flags);
}

extern "C" int msgsnd(int id, const void *msg, size_t size, int flags)
{
    log_call(ipc_recorder::send, id);
    return syscall(SYS_msgsnd, id, msg, size, flags);
}

extern "C" ssize_t msgrcv(int id, void *msg, size_t size, long type, int flags)
{
    log_call(ipc_recorder::receive, id);
    return syscall(SYS_msgrcv, id, msg, size, type, flags);
}

// Linked in place of the library's trace hook (--wrap=TRACE). Entry points pass the body and
// interval texts as their first two arguments.
extern "C" void __wrap_TRACE(const char *format, ...)
{
    shared_log *log = shared();
    // Only entry formats are known to carry body and interval first, so other formats are dropped
    // before va_arg reads anything.
    if (!log || !log->on || !strstr(format, ": enter:"))
        return;
    va_list ap;
    va_start(ap, format);
    const char *body = va_arg(ap, const char *);
    const char *interval = va_arg(ap, const char *);
    va_end(ap);
    int i = log->traces.fetch_add(1);
    if (i < trace_capacity) {
        log->texts[i][0] = body;
        log->texts[i][1] = interval;
    }
}
