// Watches queuelag's operations from inside the test binary, which links them as the program
// does. The binary defines msgget, msgsnd and msgrcv itself, so the operations' calls come here
// first; each is logged and then made as the real system call. The trace hook is wrapped at link
// time, so the body and interval texts of every measuring loop are logged too. The log lives in
// memory shared across fork, so a fork mode's child and parent both show in it, in the order
// their calls were made.
#pragma once

#include "lib_timing.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace ipc_recorder
{

enum call_kind { create, open, send, receive };

struct call {
    pid_t pid;
    call_kind kind;
    int arg; // the key of a msgget, the queue identifier of a msgsnd or msgrcv
};

struct trace {
    std::string body;
    std::string interval;
};

// Drops what was logged and logs from now on. Each open by key and each receive moves the fake
// clock on by `op_cost` microseconds, as if that operation took so long.
void start(uint64 op_cost = 0);
void stop();
std::vector<call> calls();
// One per entry into a measuring loop.
std::vector<trace> traces();

} // namespace ipc_recorder
