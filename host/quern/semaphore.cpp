// Semaphores: a count of free places in shared memory, taken and given back with atomic
// operations; a futex on the count for waiters on the semaphore alone, and a doorbell (an
// eventfd) for waiters that poll it together with streams.
#include "quern.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Lives in a memory file, so that the count goes along when the handle is passed to another
// process; futexes on it are therefore the shared kind.
struct quern_sem_state {
    std::atomic<uint32_t> free;     // places free now, never above the handle's max
    std::atomic<uint32_t> sleepers; // waiters that are, or are about to be, asleep on free
    std::atomic<uint32_t> pollers;  // waiters that poll the doorbell with other handles
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the count is shared between processes");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

namespace
{

constexpr size_t state_size = 4096; // one page, the least that can be mapped

uint32_t *futex_word(quern_sem_state *st)
{
    return reinterpret_cast<uint32_t *>(&st->free);
}

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void ring(int doorbell)
{
    uint64_t one = 1;
    ssize_t n;
    do
        n = write(doorbell, &one, sizeof one);
    while (n < 0 && errno == EINTR);
}

quern_sem_state *map_state(int fd)
{
    void *p = mmap(nullptr, state_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<quern_sem_state *>(p);
}

// A handle around a doorbell and a mapped count; null, and all of it given back, when out of
// memory.
PAL_HANDLE make_handle(int doorbell, int state_fd, quern_sem_state *st, PAL_NUM max)
{
    PAL_HANDLE h = quern_new_handle(pal_type_semaphore, doorbell);
    if (!h) {
        munmap(st, state_size);
        close(state_fd);
        return nullptr;
    }
    quern_handle *q = quern_of(h);
    q->state_fd = state_fd;
    q->sem = st;
    q->max = max;
    return h;
}

} // namespace

bool quern_sem_try_take(quern_handle *s)
{
    quern_sem_state *st = s->sem;
    uint32_t v = st->free.load(std::memory_order_relaxed);
    while (v > 0)
        if (st->free.compare_exchange_weak(v, v - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return true;
    return false;
}

bool quern_sem_wait(quern_handle *s, PAL_NUM deadline)
{
    quern_sem_state *st = s->sem;
    for (;;) {
        if (quern_sem_try_take(s))
            return true;
        timespec ts;
        const timespec *left = quern_time_left(deadline, &ts);
        if (left && left->tv_sec == 0 && left->tv_nsec == 0)
            return false;
        // Counted before the kernel compares the word with 0, so that a release that makes a
        // place after that comparison sees a sleeper to wake.
        st->sleepers.fetch_add(1);
        long r = futex(futex_word(st), FUTEX_WAIT, 0, left);
        int err = errno;
        st->sleepers.fetch_sub(1);
        if (r != 0 && err == EINTR)
            return quern_sem_try_take(s); // the caller decides whether to wait again
    }
}

void quern_sem_join_pollers(quern_handle *s)
{
    s->sem->pollers.fetch_add(1);
}

void quern_sem_leave_pollers(quern_handle *s)
{
    quern_sem_state *st = s->sem;
    st->pollers.fetch_sub(1);
    // This waiter may have emptied a doorbell rung for a place it then did not take.
    if (st->free.load() > 0 && st->pollers.load() > 0)
        ring(s->fd);
}

bool quern_sem_has_place(quern_handle *s)
{
    return s->sem->free.load() > 0;
}

void quern_sem_quiet_doorbell(quern_handle *s)
{
    uint64_t rings;
    ssize_t n;
    do
        n = read(s->fd, &rings, sizeof rings);
    while (n < 0 && errno == EINTR);
}

PAL_HANDLE quern_sem_adopt(int doorbell, int state_fd, PAL_NUM max)
{
    // Only a memory file will do: a file on disk would be written to as if it were a count.
    struct stat st;
    quern_sem_state *state = nullptr;
    if (max > 0 && max <= UINT32_MAX && fcntl(state_fd, F_GET_SEALS) >= 0 &&
        fstat(state_fd, &st) == 0 && size_t(st.st_size) >= state_size)
        state = map_state(state_fd);
    if (!state) {
        close(doorbell);
        close(state_fd);
        return nullptr;
    }
    return make_handle(doorbell, state_fd, state, max);
}

void quern_sem_unmap(quern_handle *s)
{
    if (s->sem)
        munmap(s->sem, state_size);
    if (s->state_fd >= 0)
        close(s->state_fd);
}

extern "C" {

PAL_HANDLE TnSemaphoreCreate(PAL_NUM initial, PAL_NUM max)
{
    // `initial` places are taken from the start: (0, 1) is a free lock for one holder.
    if (max == 0 || max > UINT32_MAX || initial > max)
        return nullptr;
    int state_fd = memfd_create("quern-semaphore", MFD_CLOEXEC);
    if (state_fd < 0)
        return nullptr;
    quern_sem_state *st = nullptr;
    if (ftruncate(state_fd, off_t(state_size)) == 0)
        st = map_state(state_fd);
    int doorbell = st ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (doorbell < 0) {
        if (st)
            munmap(st, state_size);
        close(state_fd);
        return nullptr;
    }
    st->free.store(uint32_t(max - initial));
    return make_handle(doorbell, state_fd, st, max);
}

void TnSemaphoreRelease(PAL_HANDLE handle, PAL_NUM count)
{
    if (!handle || handle->type != pal_type_semaphore || count == 0)
        return;
    quern_handle *s = quern_of(handle);
    quern_sem_state *st = s->sem;
    // Never more places than holders allowed: a release beyond them gives nothing back.
    uint32_t v = st->free.load(std::memory_order_relaxed);
    uint32_t added;
    do {
        if (v >= s->max)
            return;
        added = uint32_t(count < s->max - v ? count : s->max - v);
    } while (!st->free.compare_exchange_weak(v, v + added));
    // Read after the places were added, so that a waiter counted too late to be seen here
    // finds them itself before it sleeps.
    if (st->sleepers.load() > 0)
        futex(futex_word(st), FUTEX_WAKE, added < INT_MAX ? added : INT_MAX, nullptr);
    if (st->pollers.load() > 0)
        ring(s->fd);
}

} // extern "C"
