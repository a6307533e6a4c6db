// A fault at a chosen call of libmurex's own. The murex tests link the library's objects with
// its system calls and allocations wrapped (-Wl,--wrap), so that once armed the n-th counted
// call fails, ends the process with SIGKILL right after it returns (as a kill between two steps
// would), or first lets another receiver take a message from the queue.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace murextest
{

enum class fault { fail, kill, take };

struct call_plan {
    // What counts: one call by name ("msgrcv", "pwrite", ...), "any" for every system call,
    // "write" for the calls that change a file, "alloc" for malloc and realloc.
    std::string calls = "any";
    long at = 1;
    fault action = fault::kill;
    int error = 0;      // errno of a failed call
    int queue = -1;     // where `take` receives from
    long take_type = 0; // which message it takes (the oldest of this type)
};

void arm(const call_plan &plan);
void disarm();
// Calls counted since arm; after a run that never reached `at`, how many there were.
long counted();
// Messages that `take` received since arm.
long taken();

// Runs `body` in a forked child that ends with status 0 after it.
pid_t start_child(const std::function<void()> &body);
// The child's wait status, or -1 when it was still running at the time limit (it is killed).
int wait_child(pid_t pid, double limit_s = 20);
int in_child(const std::function<void()> &body, double limit_s = 20);

// msgpersist in a forked child with `plan` armed: its wait status, as in_child gives it.
int persist_in_child(int msqid, int cmd, const call_plan &plan);

} // namespace murextest
