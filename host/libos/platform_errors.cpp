// The control-block record of a failed platform call's error number, for programs that link
// the real platform layer. libquern reports a failed time query only by its result and the
// host's errno; linked with --wrap=TnSystemTimeQuery (the libos_platform target), the number
// lands in the calling thread's control block, where the handlers read it.
#include "libos_internal.h"

#include <errno.h>

namespace
{

// The platform error number for the host error that made a platform call fail.
struct host_to_pal {
    int host;
    int32_t pal;
};
constexpr host_to_pal pal_of_host[] = {
    {ENOSYS, 1},  {EOPNOTSUPP, 3}, {EINVAL, 4},  {ENAMETOOLONG, 5}, {EPERM, 6},
    {EACCES, 6},  {EBADF, 7},      {EEXIST, 8},  {ENOENT, 9},       {EINTR, 13},
    {EFAULT, 15}, {ENOMEM, 16},    {EAGAIN, 19},
};
constexpr int32_t pal_inconsistent = 18; // for any other host error

int32_t pal_error_of(int host_errno)
{
    for (const host_to_pal &row : pal_of_host)
        if (row.host == host_errno)
            return row.pal;
    return pal_inconsistent;
}

} // namespace

extern "C" {

PAL_NUM __real_TnSystemTimeQuery(void);

PAL_NUM __wrap_TnSystemTimeQuery(void)
{
    PAL_NUM now = __real_TnSystemTimeQuery();
    if (now == PAL_NUM(-1)) {
        int host_errno = errno;
        if (tn_tcb *tcb = current_tcb())
            tcb->pal_errno = pal_error_of(host_errno);
    }
    return now;
}

} // extern "C"
