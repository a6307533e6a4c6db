// gettimeofday, time and clock_gettime, all three answered from the platform's wall clock.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

constexpr int64_t us_per_s = 1000000;

// The wall clock split into seconds and a sub-second part in units of scale per microsecond
// (null fraction: the seconds alone). Nothing is stored when the query fails; the result is
// then the negated Linux error for the platform error the query left in the thread's block.
int read_wall_clock(int64_t *seconds, int64_t *fraction, int64_t scale)
{
    PAL_NUM reading = TnSystemTimeQuery();
    if (reading == PAL_NUM(-1)) {
        tn_tcb *tcb = current_tcb();
        int32_t pal_errno = tcb ? tcb->pal_errno : 0; // a thread without a block recorded none
        return -convert_pal_errno(int64_t(pal_errno));
    }

    // A reading before the epoch keeps its sign in both parts.
    int64_t micros = int64_t(reading);
    *seconds = micros / us_per_s;
    if (fraction)
        *fraction = micros % us_per_s * scale;
    return 0;
}

} // namespace

extern "C" int shim_do_gettimeofday(linux_timeval *tv, void *tz)
{
    (void)tz; // neither tested nor written
    if (!tv)
        return -linux_EINVAL;
    return read_wall_clock(&tv->tv_sec, &tv->tv_usec, 1);
}

// Refuses a null pointer instead of serving it, and gives 0, not the time.
extern "C" int shim_do_time(int64_t *tloc)
{
    if (!tloc)
        return -linux_EINVAL;
    return read_wall_clock(tloc, nullptr, 0);
}

extern "C" int shim_do_clock_gettime(int clock_id, linux_timespec *ts)
{
    (void)clock_id; // every clock is the wall clock here
    if (!ts)
        return -linux_EINVAL;
    return read_wall_clock(&ts->tv_sec, &ts->tv_nsec, 1000);
}
