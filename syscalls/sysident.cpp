// uname: a fixed identification record.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

// The first five fields of Linux's utsname, each text padded with zero bytes; the sixth, the
// domain name, is not ours to fill.
struct uts_fields {
    char sysname[LINUX_UTS_FIELD];
    char nodename[LINUX_UTS_FIELD];
    char release[LINUX_UTS_FIELD];
    char version[LINUX_UTS_FIELD];
    char machine[LINUX_UTS_FIELD];
};
static_assert(sizeof(uts_fields) == 5 * LINUX_UTS_FIELD, "no padding between the fields");

constexpr uts_fields tessarin_uname = {"Linux", "localhost", "3.10", "1", "x86_64"};

} // namespace

extern "C" int shim_do_uname(void *buf)
{
    if (!buf)
        return -linux_EFAULT;
    memcpy(buf, &tessarin_uname, sizeof tessarin_uname);
    return 0;
}
