// A failed time query of the real platform layer leaves its platform error number in the
// calling thread's control block, where the time handlers read it.
#include "libos_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{

thread_local int failing_errno; // 0: the clock works

} // namespace

// Stands in for the C library's clock, for libquern too, so that the host's clock can be made
// to fail.
extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (failing_errno) {
        errno = failing_errno;
        return -1;
    }
    return int(syscall(SYS_clock_gettime, clock, ts));
}

namespace
{

TEST(PlatformErrors, FailedTimeQueryLeavesItsNumberInTheControlBlock)
{
    tn_tcb tcb{};
    libos_set_current(&tcb, nullptr);
    struct row {
        int host_errno;
        int32_t pal;
        int linux_errno; // what the handlers make of it
    } rows[] = {{EINVAL, 4, EINVAL}, {EFAULT, 15, EFAULT}, {EPERM, 6, EACCES}, {EIO, 18, EIO}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.host_errno);
        tcb.pal_errno = 0;
        failing_errno = r.host_errno;
        PAL_NUM now = TnSystemTimeQuery();
        failing_errno = 0;
        EXPECT_EQ(PAL_NUM(-1), now);
        EXPECT_EQ(r.pal, tcb.pal_errno);
        EXPECT_EQ(r.linux_errno, convert_pal_errno(tcb.pal_errno));
    }

    tcb.pal_errno = 77;
    PAL_NUM now = TnSystemTimeQuery();
    EXPECT_NE(PAL_NUM(-1), now);
    EXPECT_GT(now, PAL_NUM(1600000000) * 1000000); // a real reading, after 2020
    EXPECT_EQ(77, tcb.pal_errno);                  // untouched by a query that worked

    libos_set_current(nullptr, nullptr);
    failing_errno = EINVAL;
    EXPECT_EQ(PAL_NUM(-1), TnSystemTimeQuery()); // no block to record in, and no harm
    failing_errno = 0;
}

} // namespace
