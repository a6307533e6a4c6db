// access and faccessat: a path is looked up, relative to a directory descriptor where faccessat
// is given a relative path, and the library OS's permission check decides.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

// Both handlers end here; start is null for a lookup from the current directory or of an
// absolute path. The check leaves the looked-up dentry's reference with us, so it is given
// back here, once, whatever the check says.
int check_access(tn_dentry *start, const char *path, int mode)
{
    tn_dentry *dent = nullptr;
    int looked_up = path_lookupat(start, path, TN_LOOKUP_FOLLOW, &dent);
    if (looked_up < 0)
        return looked_up; // nothing taken

    int result = permission(dent, mode, 1); // 1: the real ids decide, as access(2) has it
    put_dentry(dent);
    return result;
}

} // namespace

extern "C" int shim_do_access(const char *path, int mode)
{
    if (!path)
        return -linux_EINVAL;
    return check_access(nullptr, path, mode);
}

extern "C" int shim_do_faccessat(int dirfd, const char *path, int mode)
{
    if (!path)
        return -linux_EINVAL;
    if (path[0] == '/')
        return check_access(nullptr, path, mode); // the directory descriptor plays no part
    tn_dentry *dir = nullptr;
    int started = path_startat(dirfd, &dir);
    if (started < 0)
        return started; // nothing taken

    int result = check_access(dir, path, mode);
    put_dentry(dir);
    return result;
}
