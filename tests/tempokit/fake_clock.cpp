/*
 * Stands in for gettimeofday with a clock the tests drive. While set() has switched it on, each
 * reading returns the next scripted timestamp if any are queued, and otherwise returns the fake
 * time and then moves it on by the step. use_real() hands readings back to the system call.
 * script_run() queues a run's start and stop readings and moves the fake time past them.
 */
#include "fake_clock.h"

#include <deque>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

bool fake_on = false;
uint64 fake_now = 0;
uint64 fake_step = 0;
uint64 read_count = 0;
std::deque<uint64> scripted;

} // namespace

namespace fake_clock
{

void use_real()
{
    fake_on = false;
    scripted.clear();
}

void set(uint64 usecs, uint64 step)
{
    fake_on = true;
    fake_now = usecs;
    fake_step = step;
    read_count = 0;
    scripted.clear();
}

void advance(uint64 usecs)
{
    fake_now += usecs;
}

void script_run(uint64 duration)
{
    scripted.push_back(fake_now);
    scripted.push_back(fake_now + duration);
    // The extra 1000 µs keeps runs apart: script_run(5) at time 0 queues 0 and 5 and leaves the
    // clock at 1005.
    fake_now += duration + 1000;
}

void script_runs(std::initializer_list<uint64> durations)
{
    for (uint64 d : durations)
        script_run(d);
}

uint64 reads()
{
    return read_count;
}

size_t scripted_left()
{
    return scripted.size();
}

} // namespace fake_clock

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) noexcept
{
    if (!fake_on)
        return syscall(SYS_gettimeofday, tv, nullptr);
    uint64 t = fake_now;
    if (!scripted.empty()) {
        t = scripted.front();
        scripted.pop_front();
    } else {
        fake_now += fake_step;
    }
    read_count++;
    tv->tv_sec = t / 1000000;
    tv->tv_usec = t % 1000000;
    return 0;
}
