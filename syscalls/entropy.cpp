// The library OS's pseudo-random byte source: a 64-bit state seeded from the platform, handed
// out and advanced under a lock held with the caller's preemption disabled.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

// The library OS moves this section's contents to a process it checkpoints, so the state stays
// alone in it.
__attribute__((section(".migratable"), aligned(8))) static uint64_t randval __asm__("randval") = 0;

namespace
{

tn_lock randgen_lock; // no semaphore until init_randgen: the lock is off

// A call hands out at most this many bytes, so that the count stays a positive int.
constexpr uint64_t max_request = 0x7fffffff;

void __disable_preempt(tn_tcb *tcb)
{
    tcb->preempt++;
}

void disable_preempt(tn_tcb *tcb)
{
    if (!tcb)
        tcb = current_tcb();
    if (!tcb)
        return;
    __disable_preempt(tcb);
}

void __enable_preempt(tn_tcb *tcb)
{
    tcb->preempt--;
}

void enable_preempt(tn_tcb *tcb)
{
    if (!tcb)
        tcb = current_tcb();
    if (!tcb)
        return;
    uint64_t count = tcb->preempt & ~TN_PREEMPT_FLAG;
    if (count == 0)
        return; // the count never goes below zero
    if (count == 1)
        __handle_signal(tcb, 0, nullptr); // still disabled, so nothing new is held back meanwhile
    __enable_preempt(tcb);
}

void __lock(tn_lock *lock)
{
    if (!lock_enabled || !lock->sem)
        return;
    tn_tcb *tcb = current_tcb();
    disable_preempt(tcb);
    while (!TnObjectsWaitAny(1, &lock->sem, NO_TIMEOUT)) {
    }
    lock->owner = tcb ? tcb->tid : 0; // a thread without a control block has no id to record
}

void __unlock(tn_lock *lock)
{
    if (!lock_enabled || !lock->sem)
        return;
    tn_tcb *tcb = current_tcb();
    lock->owner = 0;
    TnSemaphoreRelease(lock->sem, 1);
    enable_preempt(tcb); // held-back signals run only once the lock is free
}

uint64_t hash64(uint64_t key)
{
    key = ~key + (key << 21);
    key ^= key >> 24;
    key = key + (key << 3) + (key << 8);
    key ^= key >> 14;
    key = key + (key << 2) + (key << 4);
    key ^= key >> 28;
    key = key + (key << 31);
    return key;
}

// Least significant byte first, at any alignment.
void put_low_bytes(unsigned char *out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

} // namespace

extern "C" int init_randgen(void)
{
    if (TnRandomBitsRead(&randval, sizeof randval) < sizeof randval)
        return -linux_EACCES; // the lock stays off
    randgen_lock.sem = TnSemaphoreCreate(0, 1);
    return 0;
}

extern "C" int getrand(void *buffer, uint64_t size)
{
    auto *out = static_cast<unsigned char *>(buffer);
    int count = 0;
    int want = int(size < max_request ? size : max_request);

    __lock(&randgen_lock);
    // Held in a register while the bytes go out: a store through `out` could otherwise be
    // the state's own, and each word would reload and store it again.
    uint64_t state = randval;
    while (want - count >= 8) {
        // x86-64 stores the least significant byte first: one store writes the word in order.
        __builtin_memcpy(out + count, &state, 8);
        count += 8;
        state = hash64(state);
    }
    if (count < want) {
        // Every byte asked for is written: a caller must never take memory we left alone for
        // random bytes.
        int rest = want - count;
        put_low_bytes(out + count, state, rest);
        count += rest;
        state = hash64(state);
    }
    randval = state;
    __unlock(&randgen_lock);
    return count;
}

extern "C" int shim_getrand(void *buffer, uint64_t size) __attribute__((alias("getrand")));
