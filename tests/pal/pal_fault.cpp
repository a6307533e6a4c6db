// Preloaded under a platform-layer program by the tests: makes one chosen libquern call fail,
// and keeps account of the handles that the program opens, receives, accepts and starts.
//
//   PAL_FAULT=TnBestow:3   the third call of TnBestow fails without reaching libquern
//
// Every line it writes goes to standard error behind "pal_fault:": a close of a handle that the
// program does not hold (closed twice, or never had), and, when main returns, each handle still
// open. A process that ends through TnProcessExit leaves its handles to the end of the process
// and is not reported. The fault is for the process started by the test alone: it is taken out
// of the environment before any child can inherit it, while the accounting goes on in children.
//
// Its constructor would never run (libquern enters the program from its own), so it sets itself
// up on the first call that it sees.
#include "pal.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr size_t held_max = 64;

struct held_handle {
    PAL_HANDLE h;
    char what[48];
};

struct audit_state {
    bool ready;
    char fault_call[32];
    long fault_nth;
    long fault_calls;
    held_handle held[held_max];
    size_t held_count;
    bool parent_closed;
    bool exiting_by_call;
};

audit_state state;

void say(const char *fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    char out[200];
    int m = snprintf(out, sizeof out, "pal_fault: %s\n", line);
    ssize_t ignored = write(STDERR_FILENO, out, size_t(m) < sizeof out ? size_t(m) : sizeof out);
    (void)ignored;
}

void report_left_open()
{
    if (state.exiting_by_call)
        return;
    for (size_t i = 0; i < state.held_count; ++i)
        say("left open: %s", state.held[i].what);
}

void set_up()
{
    if (state.ready)
        return;
    state.ready = true;
    if (const char *fault = getenv("PAL_FAULT")) {
        const char *colon = strchr(fault, ':');
        size_t len = colon ? size_t(colon - fault) : 0;
        if (len > 0 && len < sizeof state.fault_call) {
            memcpy(state.fault_call, fault, len);
            state.fault_nth = strtol(colon + 1, nullptr, 10);
        } else {
            say("cannot read PAL_FAULT=%s", fault);
        }
        unsetenv("PAL_FAULT");
    }
    atexit(report_left_open);
}

// True when this call is the one chosen to fail.
bool fails(const char *call)
{
    set_up();
    return strcmp(call, state.fault_call) == 0 && ++state.fault_calls == state.fault_nth;
}

template <typename F> F real(const char *name)
{
    auto f = reinterpret_cast<F>(dlvsym(RTLD_NEXT, name, "PAL"));
    if (!f) {
        say("no %s@PAL behind the preload", name);
        _exit(126);
    }
    return f;
}

PAL_HANDLE hold(PAL_HANDLE h, const char *what)
{
    if (!h)
        return h;
    if (state.held_count == held_max) {
        say("more than %zu handles held", held_max);
        return h;
    }
    held_handle &slot = state.held[state.held_count++];
    slot.h = h;
    snprintf(slot.what, sizeof slot.what, "%s", what);
    return h;
}

void release(PAL_HANDLE h)
{
    set_up();
    for (size_t i = 0; i < state.held_count; ++i) {
        if (state.held[i].h == h) {
            state.held[i] = state.held[--state.held_count];
            return;
        }
    }
    // The channel to the parent comes with the process; closing it once is the program's right.
    if (h && h == pal_control_addr()->parent_process && !state.parent_closed) {
        state.parent_closed = true;
        return;
    }
    say("closed a handle it does not hold");
}

} // namespace

extern "C" {

PAL_HANDLE TnStreamOpen(PAL_STR uri, PAL_FLG access, PAL_FLG share, PAL_FLG create, PAL_FLG options)
{
    static auto next = real<decltype(&TnStreamOpen)>("TnStreamOpen");
    if (fails("TnStreamOpen"))
        return nullptr;
    return hold(next(uri, access, share, create, options), uri);
}

PAL_NUM TnStreamWrite(PAL_HANDLE handle, PAL_NUM offset, PAL_NUM count, PAL_PTR buffer,
                      PAL_STR destination)
{
    static auto next = real<decltype(&TnStreamWrite)>("TnStreamWrite");
    return fails("TnStreamWrite") ? 0 : next(handle, offset, count, buffer, destination);
}

PAL_HANDLE TnStreamWaitForClient(PAL_HANDLE server)
{
    static auto next = real<decltype(&TnStreamWaitForClient)>("TnStreamWaitForClient");
    return fails("TnStreamWaitForClient") ? nullptr : hold(next(server), "accepted connection");
}

void TnObjectClose(PAL_HANDLE handle)
{
    static auto next = real<decltype(&TnObjectClose)>("TnObjectClose");
    release(handle);
    next(handle);
}

PAL_HANDLE TnProcessCreate(PAL_STR uri, PAL_FLG flags, PAL_STR *args)
{
    static auto next = real<decltype(&TnProcessCreate)>("TnProcessCreate");
    return fails("TnProcessCreate") ? nullptr : hold(next(uri, flags, args), "child process");
}

void TnProcessExit(PAL_NUM code)
{
    static auto next = real<decltype(&TnProcessExit)>("TnProcessExit");
    state.exiting_by_call = true;
    next(code);
    __builtin_unreachable();
}

PAL_BOL TnBestow(PAL_HANDLE process, PAL_HANDLE handle)
{
    static auto next = real<decltype(&TnBestow)>("TnBestow");
    return fails("TnBestow") ? false : next(process, handle);
}

PAL_HANDLE TnReceiveHandle(PAL_HANDLE process)
{
    static auto next = real<decltype(&TnReceiveHandle)>("TnReceiveHandle");
    return fails("TnReceiveHandle") ? nullptr : hold(next(process), "received handle");
}

PAL_BUF TnVirtualMemoryAlloc(PAL_BUF address, PAL_NUM size, PAL_FLG type, PAL_FLG protection)
{
    static auto next = real<decltype(&TnVirtualMemoryAlloc)>("TnVirtualMemoryAlloc");
    return fails("TnVirtualMemoryAlloc") ? nullptr : next(address, size, type, protection);
}

} // extern "C"
