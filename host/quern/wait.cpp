// Waiting on a set of handles, and semaphores, which take part in that wait like streams.
#include "quern.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t small_wait = 16; // sets up to this size need no allocation

PAL_NUM monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return PAL_NUM(ts.tv_sec) * 1000000 + PAL_NUM(ts.tv_nsec) / 1000;
}

// A semaphore is an eventfd counting free places; reading one place is the atomic take that
// lets only one of several ready waiters win it.
bool take_semaphore(quern_handle *s)
{
    uint64_t one;
    ssize_t n;
    do
        n = read(s->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    return n == sizeof one;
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

// The time left before `deadline`, or null for no limit.
timespec *time_left(PAL_NUM deadline, timespec *ts)
{
    if (deadline == NO_TIMEOUT)
        return nullptr;
    PAL_NUM now = monotonic_us();
    PAL_NUM left = deadline > now ? deadline - now : 0;
    ts->tv_sec = time_t(left / 1000000);
    ts->tv_nsec = long(left % 1000000) * 1000;
    return ts;
}

PAL_HANDLE wait_any(PAL_NUM count, PAL_HANDLE *handles, PAL_NUM timeout, pollfd *fds)
{
    PAL_NUM now = monotonic_us();
    PAL_NUM deadline = timeout == NO_TIMEOUT || timeout > NO_TIMEOUT - 1 - now ? NO_TIMEOUT
                                                                               : now + timeout;
    if (!prepare(count, handles, fds))
        return nullptr;
    for (;;) {
        timespec ts;
        int r = ppoll(fds, nfds_t(count), time_left(deadline, &ts), nullptr);
        if (r <= 0)
            return nullptr; // time out, or a signal: the caller decides whether to wait again
        for (PAL_NUM i = 0; i < count; ++i) {
            if (!fds[i].revents)
                continue;
            if (handles[i]->type != pal_type_semaphore || take_semaphore(quern_of(handles[i])))
                return handles[i];
        }
        // Every ready handle was a semaphore that another waiter took first.
        if (deadline != NO_TIMEOUT && monotonic_us() >= deadline)
            return nullptr;
    }
}

} // namespace

extern "C" {

PAL_HANDLE TnObjectsWaitAny(PAL_NUM count, PAL_HANDLE *handles, PAL_NUM timeout)
{
    if (!handles || count == 0 || count > PAL_NUM(INT_MAX))
        return nullptr;
    pollfd local[small_wait];
    pollfd *fds = local;
    if (count > small_wait) {
        fds = static_cast<pollfd *>(calloc(size_t(count), sizeof(pollfd)));
        if (!fds)
            return nullptr;
    }
    PAL_HANDLE ready = wait_any(count, handles, timeout, fds);
    if (fds != local)
        free(fds);
    return ready;
}

PAL_HANDLE TnSemaphoreCreate(PAL_NUM initial, PAL_NUM max)
{
    // `initial` places are taken from the start: (0, 1) is a free lock for one holder.
    if (max == 0 || max > UINT_MAX || initial > max)
        return nullptr;
    int fd = eventfd(unsigned(max - initial), EFD_SEMAPHORE | EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    PAL_HANDLE h = quern_new_handle(pal_type_semaphore, fd);
    if (h)
        quern_of(h)->max = max;
    return h;
}

void TnSemaphoreRelease(PAL_HANDLE handle, PAL_NUM count)
{
    if (!handle || handle->type != pal_type_semaphore || count == 0)
        return;
    uint64_t places = count;
    ssize_t n;
    do
        n = write(quern_of(handle)->fd, &places, sizeof places);
    while (n < 0 && errno == EINTR);
}

} // extern "C"
