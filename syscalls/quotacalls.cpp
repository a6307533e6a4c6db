// getrlimit and setrlimit: fixed limits, the stack's from the library OS's stack size, and no
// limit ever changed.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

constexpr uint64_t no_limit = ~uint64_t(0);

struct fixed_limit {
    int resource; // Linux resource number
    uint64_t value;
    bool stack_size; // value is sys_stack_size at the time of the call
};

constexpr fixed_limit fixed_limits[] = {
    {3, 0, true},         // stack
    {5, no_limit, false}, // resident set size
    {7, 1024, false},     // open files
    {9, no_limit, false}, // address space
};

const fixed_limit *limit_of(int resource)
{
    for (const fixed_limit &limit : fixed_limits)
        if (limit.resource == resource)
            return &limit;
    return nullptr;
}

} // namespace

extern "C" int shim_do_getrlimit(int resource, linux_rlimit *rlim)
{
    const fixed_limit *limit = limit_of(resource);
    if (!limit)
        return -linux_ENOSYS;
    if (!rlim)
        return -linux_EFAULT;

    // The stack size may change between calls, so it is read now, not kept in the table.
    rlim->rlim_cur = limit->stack_size ? sys_stack_size : limit->value;
    rlim->rlim_max = limit->stack_size ? sys_stack_size : limit->value;
    return 0;
}

extern "C" int shim_do_setrlimit(int resource, const linux_rlimit *rlim)
{
    (void)resource;
    (void)rlim; // not even read: no limit can be changed
    return -linux_EPERM;
}
