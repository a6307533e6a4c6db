// The platform layer's calls that handler modules make, answered from a script instead of
// libquern: a test links this library in libquern's place. Each call is recorded with the
// calling thread's preemption word at that moment.
#pragma once

#include "pal.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace scripted
{

struct pal_event {
    std::string what; // "random", "semaphore", "wait", "release", "time", "delay"
    uint64_t arg;     // the size, count or microseconds passed; 0 where there is none
    uint64_t preempt; // the caller's preemption word, all ones without a control block
};

struct pal_script {
    // TnRandomBitsRead places these bytes, as many as were asked or as there are.
    std::vector<unsigned char> random;
    // TnSemaphoreCreate gives null instead of its one semaphore.
    bool no_semaphore = false;
    // TnObjectsWaitAny gives null this many times before it gives the first handle.
    int waits_failing = 0;
    // Run inside every TnObjectsWaitAny, after it is recorded.
    std::function<void()> on_wait;
    // TnSystemTimeQuery gives these readings in turn (0 when none is left); a reading of all
    // ones also sets the caller's last platform error number to time_error.
    std::deque<PAL_NUM> times;
    int32_t time_error = 0;
    // TnThreadDelayExecution gives these in turn; when none is left, the microseconds asked.
    std::deque<PAL_NUM> delays;

    std::vector<pal_event> events;
};

extern pal_script pal;
void reset_pal();
// The handle TnSemaphoreCreate gives.
PAL_HANDLE semaphore();
// The names of the recorded events, in order.
std::vector<std::string> event_names();

} // namespace scripted
