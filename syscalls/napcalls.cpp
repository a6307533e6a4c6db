// pause and nanosleep on the platform's thread delay.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

constexpr uint64_t us_per_s = 1000000;
constexpr int64_t ns_per_us = 1000;
constexpr int64_t ns_per_s = 1000000000;
// The most whole seconds whose microseconds, with any sub-second part, fit the delay count.
constexpr uint64_t max_whole_seconds = (~uint64_t(0) - (us_per_s - 1)) / us_per_s;
constexpr PAL_NUM pause_step_us = 1000;

// The microseconds a valid request asks for; a request past the platform's count is held at
// the longest delay there is rather than wrapped round to a short one.
PAL_NUM request_micros(const linux_timespec *req)
{
    uint64_t seconds = uint64_t(req->tv_sec);
    uint64_t sub = uint64_t(req->tv_nsec / ns_per_us); // nanoseconds under 1000 are dropped
    return seconds > max_whole_seconds ? ~PAL_NUM(0) : seconds * us_per_s + sub;
}

} // namespace

// Returns once a delay of the platform gives 0; a delay that passes in full gives its length,
// so the loop goes on.
extern "C" int shim_do_pause(void)
{
    while (TnThreadDelayExecution(pause_step_us) != 0) {
    }
    return 0;
}

extern "C" int shim_do_nanosleep(const linux_timespec *req, linux_timespec *rem)
{
    if (!req)
        return -linux_EFAULT;
    // Fields out of range would turn into a delay of some other, wrapped-round length.
    if (req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= ns_per_s)
        return -linux_EINVAL;

    PAL_NUM asked = request_micros(req);
    PAL_NUM delayed = TnThreadDelayExecution(asked);
    if (delayed >= asked)
        return 0; // the time-left record stays as it was

    if (rem) {
        PAL_NUM left = asked - delayed;
        rem->tv_sec = int64_t(left / us_per_s);
        rem->tv_nsec = int64_t(left % us_per_s) * ns_per_us;
    }
    return -linux_EINTR;
}
