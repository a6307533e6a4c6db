// A fault at a chosen call of libmurex's own. The murex tests link the library's objects with
// its system calls and allocations wrapped (-Wl,--wrap), so that once armed with a fault plan
// (the fault preload's grammar, at the top of fault_preload.cpp) the n-th counted call fails,
// ends the process with SIGKILL before or right after it ("kill-after", as a kill between two
// steps would), or first lets another receiver take a message from the queue ("take=Q:T").
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace murextest
{

// One step of a plan for any process: "<calls> <n> any <action>". `calls` names one call
// ("msgrcv", "pwrite", ...), "any" every system call, "writes" the calls that change a file,
// "alloc" malloc and realloc.
std::string step(const char *calls, long n, const std::string &action);

// A plan that cannot be read ends the test program, saying why.
void arm(const std::string &plan);
void disarm();
// Calls counted by the plan's first step since arm; after a run that never reached its call,
// how many there were.
long counted();
// Messages that `take` received since arm.
long taken();

// Runs `body` in a forked child that ends with status 0 after it.
pid_t start_child(const std::function<void()> &body);
// The child's wait status, or -1 when it was still running at the time limit (it is killed).
int wait_child(pid_t pid, double limit_s = 20);
int in_child(const std::function<void()> &body, double limit_s = 20);
// Whether a wait status is a kill by SIGKILL, or an end with status 0.
bool killed(int status);
bool finished(int status);

// msgpersist in a forked child with `plan` armed: its wait status, as in_child gives it.
int persist_in_child(int msqid, int cmd, const std::string &plan);

} // namespace murextest
