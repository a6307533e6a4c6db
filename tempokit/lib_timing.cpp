// The current timing and the clock operations around it.
#include "timing_internal.h"

#include <cstdarg>

struct timeval start_tv, stop_tv;
uint64 iterations;
volatile uint64 use_result_dummy;

namespace
{

uint64 as_usecs(const struct timeval &tv)
{
    return (uint64)tv.tv_sec * 1000000 + (uint64)tv.tv_usec;
}

} // namespace

extern "C" void start(struct timeval *tv)
{
    gettimeofday(tv ? tv : &start_tv, nullptr);
}

extern "C" uint64 stop(struct timeval *begin, struct timeval *end)
{
    if (!end)
        end = &stop_tv;
    gettimeofday(end, nullptr);
    return tvdelta(begin ? begin : &start_tv, end);
}

extern "C" void settime(uint64 usecs)
{
    start_tv.tv_sec = 0;
    start_tv.tv_usec = 0;
    stop_tv.tv_sec = usecs / 1000000;
    stop_tv.tv_usec = usecs % 1000000;
}

extern "C" uint64 usecs_spent(void)
{
    return tvdelta(&start_tv, &stop_tv);
}

extern "C" void save_n(uint64 n)
{
    iterations = n;
}

extern "C" uint64 get_n(void)
{
    return iterations;
}

// Never negative: an earlier time minus a later one is zero.
extern "C" void tvsub(struct timeval *tdiff, struct timeval *t1, struct timeval *t0)
{
    tdiff->tv_sec = t1->tv_sec - t0->tv_sec;
    tdiff->tv_usec = t1->tv_usec - t0->tv_usec;
    if (tdiff->tv_usec < 0) {
        if (tdiff->tv_sec <= 0) {
            tdiff->tv_sec = 0;
            tdiff->tv_usec = 0;
            return;
        }
        tdiff->tv_sec--;
        tdiff->tv_usec += 1000000;
        // Only a non-normalised input gets here.
        TEMPOKIT_REQUIRE(tdiff->tv_usec >= 0, "lib_timing", 438);
    }
    if (t1->tv_sec < t0->tv_sec) {
        tdiff->tv_sec = 0;
        tdiff->tv_usec = 0;
    }
}

extern "C" uint64 tvdelta(struct timeval *start, struct timeval *stop)
{
    struct timeval td;
    tvsub(&td, stop, start);
    return as_usecs(td);
}

extern "C" uint64 now(void)
{
    struct timeval t;
    gettimeofday(&t, nullptr);
    return as_usecs(t);
}

extern "C" double Now(void)
{
    struct timeval t;
    gettimeofday(&t, nullptr);
    return t.tv_sec * 1000000.0 + t.tv_usec;
}

// A previous reading with exactly 0 microseconds counts as none.
extern "C" uint64 delta(void)
{
    static struct timeval last;
    struct timeval t, diff;
    gettimeofday(&t, nullptr);
    uint64 usecs = 0;
    if (last.tv_usec) {
        tvsub(&diff, &t, &last);
        usecs = as_usecs(diff);
    }
    last = t;
    return usecs;
}

extern "C" double Delta(void)
{
    struct timeval t, diff;
    gettimeofday(&t, nullptr);
    tvsub(&diff, &t, &start_tv);
    return diff.tv_sec + diff.tv_usec / 1000000.0;
}

struct timeval current_elapsed()
{
    struct timeval diff;
    tvsub(&diff, &stop_tv, &start_tv);
    return diff;
}

extern "C" double timespent(void)
{
    struct timeval diff = current_elapsed();
    return diff.tv_sec + diff.tv_usec / 1000000.0;
}

extern "C" void use_int(int result)
{
    use_result_dummy = use_result_dummy + result;
}

extern "C" void use_pointer(void *result)
{
    use_result_dummy = use_result_dummy + (int)(long)result;
}

// The trace hook of the measuring loop: accepts its arguments and does nothing, so a run
// pays a call and no more for each trace point.
extern "C" void TRACE(const char *, ...) {}
