// A lock held across test runs from several build trees on one machine. System V queues and
// the programs' fixed keys are machine-wide, and CTest's resource lock orders only the tests of
// one run. The lock is an abstract socket name: it leaves no file and is gone with its holder.
#pragma once

namespace testsupport
{

struct machine_lock {
    int fd = -1;
    // Waits up to `timeout_s` for the name; goes on unlocked (and says so) when it stays taken.
    explicit machine_lock(const char *name, double timeout_s = 120);
    ~machine_lock();
    machine_lock(const machine_lock &) = delete;
    machine_lock &operator=(const machine_lock &) = delete;
};

} // namespace testsupport
