// A clock the tests drive. The test binary defines gettimeofday itself, so the timing library,
// linked in statically, reads this clock instead of the real one while it is switched on.
#pragma once

#include "lib_timing.h"

#include <initializer_list>

namespace fake_clock
{

// Back to the machine's clock.
void use_real();
// The fake clock at `usecs`; every reading returns the time and then advances it by `step`.
void set(uint64 usecs, uint64 step = 0);
// Moves the fake time on, as a body that "takes" that long would.
void advance(uint64 usecs);
// Queues the start and stop readings of timed runs that last these many microseconds each.
void script_runs(std::initializer_list<uint64> durations);
void script_run(uint64 duration);
// Readings taken since set(), and scripted readings not yet taken.
uint64 reads();
size_t scripted_left();

} // namespace fake_clock
