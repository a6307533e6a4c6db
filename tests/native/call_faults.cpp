// A scripted fault for program tests, loaded with LD_PRELOAD: one call of a program fails or
// kills its process, so a test can reach the paths where one side of a run is gone.
//
// TESSARIN_FAULT="<call> <n> <where> <action>": the n-th call (counted from 1, per process; a
// child goes on from its parent's count at the fork) of <call>, in processes <where> is
// "any", "parent" (the process that was started) or "child" (one it forked; these count from
// 0), either fails ("fail": EIO, EAGAIN for fork) or kills its process ("kill": SIGKILL).
// Calls: msgget, msgsnd, msgrcv, fork, msgpersist.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/msg.h>
#include <unistd.h>

namespace {

struct fault_plan {
    bool armed = false;
    char call[32] = "";
    long at = 0;
    char where[16] = "";
    char action[16] = "";
    long count = 0;
    pid_t started = 0;
};

fault_plan plan;

__attribute__((constructor)) void read_plan()
{
    plan.started = getpid();
    const char *text = getenv("TESSARIN_FAULT");
    plan.armed = text && sscanf(text, "%31s %ld %15s %15s", plan.call, &plan.at, plan.where,
                                plan.action) == 4;
}

// True when this call is the one to fail; does not come back when it is the one to kill.
bool strikes(const char *call)
{
    if (!plan.armed || strcmp(call, plan.call) != 0)
        return false;
    bool child = getpid() != plan.started;
    if ((strcmp(plan.where, "child") == 0 && !child) ||
        (strcmp(plan.where, "parent") == 0 && child))
        return false;
    if (++plan.count != plan.at)
        return false;
    if (strcmp(plan.action, "kill") == 0)
        kill(getpid(), SIGKILL);
    return true;
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int msgget(key_t key, int flags)
{
    if (strikes("msgget")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(key_t, int)>("msgget")(key, flags);
}

extern "C" int msgsnd(int msqid, const void *msgp, size_t size, int flags)
{
    if (strikes("msgsnd")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const void *, size_t, int)>("msgsnd")(msqid, msgp, size, flags);
}

extern "C" ssize_t msgrcv(int msqid, void *msgp, size_t size, long type, int flags)
{
    if (strikes("msgrcv")) {
        errno = EIO;
        return -1;
    }
    return next<ssize_t (*)(int, void *, size_t, long, int)>("msgrcv")(msqid, msgp, size, type,
                                                                     flags);
}

extern "C" pid_t fork()
{
    if (strikes("fork")) {
        errno = EAGAIN;
        return -1;
    }
    return next<pid_t (*)()>("fork")();
}

extern "C" int msgpersist(int msqid, int cmd)
{
    if (strikes("msgpersist")) {
        errno = EIO;
        return -1;
    }
    auto real = next<int (*)(int, int)>("msgpersist");
    return real ? real(msqid, cmd) : -1;
}
