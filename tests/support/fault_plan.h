// A fault plan: which calls fail or end their process, read from the text that the fault preload
// takes from TESSARIN_FAULTS and that the murex tests arm in-process. The grammar is documented at
// the top of fault_preload.cpp. Built into the preload, which has no C++ runtime, so it uses
// none: no allocation, no exceptions, no guarded statics.
#pragma once

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace faults
{

enum class place { any, parent, child, child_of_fork };

enum class act : unsigned {
    fail = 1,
    kill = 2,
    kill_after = 4,
    clock = 8,
    take = 16,
    shorten = 32
};

constexpr unsigned acts(act a)
{
    return unsigned(a);
}

constexpr unsigned acts(act a, auto... more)
{
    return unsigned(a) | acts(more...);
}

struct step {
    char call[32];
    long at;     // the at-th counted call
    bool onward; // and every later one
    place where;
    long fork; // child_of_fork: the fork that made the process
    act action;
    int error;  // fail: the errno; -1 takes the call's own (see error_of)
    long most;  // shorten: the most bytes the call passes
    int queue;  // take: where from
    long type;  // take: which message
    long count; // calls counted so far; a forked child goes on from its parent's
};

constexpr int most_steps = 8;

struct plan {
    step steps[most_steps];
    int count;
    pid_t started; // the process the test started
    bool marked;   // the text named it; otherwise it is this process
    long forks;    // forks made here and in the ancestors
    long born_at;  // the fork that made this process, 0 where none of ours did
};

// Reads `text` into `p`, allowing the actions in `allowed` (an acts() mask). False when it is
// malformed, with `*bad` where reading stopped.
bool read_plan(const char *text, unsigned allowed, plan &p, const char **bad);

// The step that strikes this call of `call`, after counting the call for every step that it
// matches; null when none strikes.
step *strike(plan &p, const char *call);

// What a failed `call` sets errno to under `s`; 0 leaves errno alone.
int error_of(const step &s, const char *call);

// Carries out a fail, kill or kill-after step on a call whose work is `go` and whose failure
// result is `failed`; with no step the call goes ahead. Other actions are the caller's.
template <typename R, typename F> R carry_out(const step *s, const char *call, R failed, F go)
{
    if (!s)
        return go();
    if (s->action == act::fail) {
        if (int e = error_of(*s, call))
            errno = e;
        return failed;
    }
    if (s->action == act::kill)
        kill(getpid(), SIGKILL);
    R r = go();
    if (s->action == act::kill_after)
        kill(getpid(), SIGKILL);
    return r;
}

} // namespace faults
