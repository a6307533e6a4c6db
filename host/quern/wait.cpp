// Waiting on a set of handles, semaphores among them, and giving each ready handle its turn.
#include "quern.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

namespace
{

constexpr size_t small_wait = 16; // sets up to this size need no allocation

// The handle this thread was last given from a set, and where in the set it stood. The next
// scan starts after that place, so that a handle that is always ready cannot keep the others
// waiting, not even when the set names it more than once.
thread_local PAL_HANDLE last_given;
thread_local PAL_NUM last_place;

bool is_semaphore(PAL_HANDLE h)
{
    return h && h->type == pal_type_semaphore;
}

// Fills the poll set; false when no handle in it can be waited on.
bool prepare(PAL_NUM count, const PAL_HANDLE *handles, pollfd *fds)
{
    bool any = false;
    for (PAL_NUM i = 0; i < count; ++i) {
        fds[i].fd = quern_wait_fd(handles[i]);
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        any = any || fds[i].fd >= 0;
    }
    return any;
}

PAL_NUM first_to_scan(PAL_NUM count, const PAL_HANDLE *handles)
{
    if (last_given && last_place < count && handles[last_place] == last_given)
        return (last_place + 1) % count;
    // A set of another shape: start after the handle itself, wherever it stands now.
    for (PAL_NUM i = 0; i < count; ++i)
        if (handles[i] && handles[i] == last_given)
            return (i + 1) % count;
    return 0;
}

// The first handle in turn from `start` that is ready; a semaphore is ready when a place can
// be taken, and is taken here.
PAL_HANDLE next_ready(PAL_NUM count, PAL_HANDLE *handles, const pollfd *fds, PAL_NUM start,
                      PAL_NUM &given_at)
{
    for (PAL_NUM k = 0; k < count; ++k) {
        PAL_NUM i = (start + k) % count;
        PAL_HANDLE h = handles[i];
        if (is_semaphore(h) ? quern_sem_try_take(quern_of(h)) : fds[i].revents != 0) {
            given_at = i;
            return h;
        }
    }
    return nullptr;
}

bool any_place(PAL_NUM count, PAL_HANDLE *handles)
{
    for (PAL_NUM i = 0; i < count; ++i)
        if (is_semaphore(handles[i]) && quern_sem_has_place(quern_of(handles[i])))
            return true;
    return false;
}

PAL_HANDLE wait_any(PAL_NUM count, PAL_HANDLE *handles, PAL_NUM deadline, pollfd *fds,
                    PAL_NUM &given_at)
{
    if (!prepare(count, handles, fds))
        return nullptr;
    for (PAL_NUM i = 0; i < count; ++i)
        if (is_semaphore(handles[i]))
            quern_sem_join_pollers(quern_of(handles[i]));
    PAL_NUM start = first_to_scan(count, handles);
    PAL_HANDLE ready = nullptr;
    for (;;) {
        // With a place free, poll only to see which streams are ready too.
        bool place = any_place(count, handles);
        timespec ts{}, none{};
        int r = ppoll(fds, nfds_t(count), place ? &none : quern_time_left(deadline, &ts), nullptr);
        if (r < 0)
            break; // a signal: the caller decides whether to wait again
        for (PAL_NUM i = 0; i < count; ++i)
            if (is_semaphore(handles[i]) && fds[i].revents)
                quern_sem_quiet_doorbell(quern_of(handles[i]));
        ready = next_ready(count, handles, fds, start, given_at);
        if (ready || (r == 0 && !place))
            break;
        // Every place seen free was taken by another waiter first.
        if (deadline != NO_TIMEOUT && quern_monotonic_us() >= deadline)
            break;
    }
    for (PAL_NUM i = 0; i < count; ++i)
        if (is_semaphore(handles[i]))
            quern_sem_leave_pollers(quern_of(handles[i]));
    return ready;
}

} // namespace

PAL_NUM quern_monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return PAL_NUM(ts.tv_sec) * 1000000 + PAL_NUM(ts.tv_nsec) / 1000;
}

PAL_NUM quern_deadline(PAL_NUM timeout)
{
    if (timeout == NO_TIMEOUT)
        return NO_TIMEOUT;
    PAL_NUM now = quern_monotonic_us();
    return timeout > NO_TIMEOUT - 1 - now ? NO_TIMEOUT : now + timeout;
}

timespec *quern_time_left(PAL_NUM deadline, timespec *ts)
{
    if (deadline == NO_TIMEOUT)
        return nullptr;
    PAL_NUM now = quern_monotonic_us();
    PAL_NUM left = deadline > now ? deadline - now : 0;
    ts->tv_sec = time_t(left / 1000000);
    ts->tv_nsec = long(left % 1000000) * 1000;
    return ts;
}

extern "C" PAL_HANDLE TnObjectsWaitAny(PAL_NUM count, PAL_HANDLE *handles, PAL_NUM timeout)
{
    if (!handles || count == 0 || count > PAL_NUM(INT_MAX))
        return nullptr;
    // A lock's wait: no poll set, and no system call while the semaphore is free.
    if (count == 1 && is_semaphore(handles[0])) {
        quern_handle *s = quern_of(handles[0]);
        if (quern_sem_try_take(s))
            return handles[0];
        return timeout != 0 && quern_sem_wait(s, quern_deadline(timeout)) ? handles[0] : nullptr;
    }
    pollfd local[small_wait];
    pollfd *fds = local;
    if (count > small_wait) {
        fds = static_cast<pollfd *>(calloc(size_t(count), sizeof(pollfd)));
        if (!fds)
            return nullptr;
    }
    PAL_NUM given_at = 0;
    PAL_HANDLE ready = wait_any(count, handles, quern_deadline(timeout), fds, given_at);
    if (fds != local)
        free(fds);
    if (ready) {
        last_given = ready;
        last_place = given_at;
    }
    return ready;
}
