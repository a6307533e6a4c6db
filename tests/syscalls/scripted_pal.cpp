/*
 * Answers the platform calls from the pal script. Each call first records an event carrying the
 * caller's preemption word, then gives its scripted answer. Answers come from queues that fall
 * back to a default once empty.
 */
#include "scripted_pal.h"

#include "shim.h"

#include <cstring>

namespace scripted
{

pal_script pal;

namespace
{

pal_handle the_semaphore{pal_type_semaphore};

void record(const char *what, uint64_t arg)
{
    tn_tcb *tcb = current_tcb();
    // The preemption word is all ones when the thread has no control block, so such calls still
    // leave an event.
    pal.events.push_back({what, arg, tcb ? tcb->preempt : ~uint64_t(0)});
}

template <typename T> T next_of(std::deque<T> &queue, T otherwise)
{
    if (queue.empty())
        return otherwise;
    T value = queue.front();
    queue.pop_front();
    return value;
}

} // namespace

void reset_pal()
{
    pal = pal_script{};
}

PAL_HANDLE semaphore()
{
    return &the_semaphore;
}

std::vector<std::string> event_names()
{
    std::vector<std::string> names;
    for (const pal_event &e : pal.events)
        names.push_back(e.what);
    return names;
}

} // namespace scripted

using scripted::pal;

extern "C" {

PAL_NUM TnRandomBitsRead(PAL_BUF buffer, PAL_NUM size)
{
    scripted::record("random", size);
    // Copies the lesser of the bytes asked and the bytes scripted. For example, asking for 16 with
    // 4 scripted copies 4 and returns 4.
    PAL_NUM placed = size < pal.random.size() ? size : pal.random.size();
    memcpy(buffer, pal.random.data(), placed);
    return placed;
}

PAL_HANDLE TnSemaphoreCreate(PAL_NUM initial, PAL_NUM max)
{
    // Packs initial into the high half and max into the low half. For example, initial 1 and max 5
    // give 0x100000005.
    scripted::record("semaphore", initial << 32 | max);
    return pal.no_semaphore ? nullptr : scripted::semaphore();
}

void TnSemaphoreRelease(PAL_HANDLE handle, PAL_NUM count)
{
    scripted::record(handle == scripted::semaphore() ? "release" : "release?", count);
}

PAL_HANDLE TnObjectsWaitAny(PAL_NUM count, PAL_HANDLE *handles, PAL_NUM timeout)
{
    // Anything but a single wait on the one semaphore without a timeout is recorded as "wait?".
    bool usual = count == 1 && handles[0] == scripted::semaphore() && timeout == NO_TIMEOUT;
    scripted::record(usual ? "wait" : "wait?", count);
    // on_wait runs before the failure count is checked, so it runs on failing waits too.
    if (pal.on_wait)
        pal.on_wait();
    if (pal.waits_failing > 0) {
        pal.waits_failing--;
        return nullptr;
    }
    return count ? handles[0] : nullptr;
}

PAL_NUM TnSystemTimeQuery(void)
{
    scripted::record("time", 0);
    PAL_NUM now = scripted::next_of<PAL_NUM>(pal.times, 0);
    tn_tcb *tcb = current_tcb();
    // The error is set only for an all-ones reading, and only when a control block exists.
    if (now == PAL_NUM(-1) && tcb)
        tcb->pal_errno = pal.time_error;
    return now;
}

PAL_NUM TnThreadDelayExecution(PAL_NUM microseconds)
{
    scripted::record("delay", microseconds);
    return scripted::next_of<PAL_NUM>(pal.delays, microseconds);
}

} // extern "C"
