// Bookkeeping of System V message queues, so that a test can see what a program left behind
// and remove it, also when the test fails.
#pragma once

#include "machine_lock.h"

#include <sys/types.h>
#include <vector>

namespace testsupport
{

struct queue_info {
    key_t key;
    int id;
    unsigned long messages;
};

std::vector<queue_info> list_queues();

// Remembers the queues that exist when made; on destruction removes every queue made since.
// Queues are machine-wide, so no other queue test may run meanwhile whose queues the guard could
// take: within one CTest run the resource lock "sysv_queues" orders them, and across runs from
// several build trees the guard holds a machine-wide lock for its lifetime.
struct queue_guard {
    machine_lock lock{"tessarin-sysv_queues"};
    std::vector<int> before;
    queue_guard();
    ~queue_guard();
    queue_guard(const queue_guard &) = delete;
    queue_guard &operator=(const queue_guard &) = delete;
    // Queues that exist now and did not when the guard was made.
    std::vector<queue_info> made_since() const;
    // Removes them now; returns how many were removed.
    int remove_made_since();
};

} // namespace testsupport
