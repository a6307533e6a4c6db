// stat, lstat, fstat and readlink: a file's status is filled in by the file system that holds
// it, found by path or by descriptor. No path is ever taken for a symbolic link.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

// stat and lstat alike. This library OS shows no symbolic links, so both follow one in the
// last component; the lookup flags are the callers' so that the two stay visibly one call.
int stat_by_path(const char *path, void *statbuf, int lookup_flags)
{
    if (!path)
        return -linux_EFAULT;
    tn_dentry *dent = nullptr;
    int looked_up = path_lookupat(nullptr, path, lookup_flags, &dent);
    if (looked_up < 0)
        return looked_up; // nothing taken

    const tn_entry_ops *ops = dent->fs->eops;
    int result = ops && ops->stat ? ops->stat(dent, statbuf) : -linux_EACCES;
    put_dentry(dent);
    return result;
}

} // namespace

extern "C" int shim_do_stat(const char *path, void *statbuf)
{
    return stat_by_path(path, statbuf, TN_LOOKUP_FOLLOW);
}

extern "C" int shim_do_lstat(const char *path, void *statbuf)
{
    return stat_by_path(path, statbuf, TN_LOOKUP_FOLLOW);
}

extern "C" int shim_do_fstat(int fd, void *statbuf)
{
    // Cut to 16 bits, a descriptor past the table would name another one's slot.
    if (!fd_in_table(fd))
        return -linux_EBADF;
    tn_handle *hdl = get_fd_handle(uint16_t(fd), nullptr, nullptr);
    if (!hdl)
        return -linux_EBADF;

    const tn_handle_ops *ops = hdl->fs ? hdl->fs->hops : nullptr;
    int result = ops && ops->hstat ? ops->hstat(hdl, statbuf) : -linux_EACCES;
    put_handle(hdl);
    return result;
}

extern "C" int shim_do_readlink(const char *path, char *buf, int bufsize)
{
    (void)buf;
    (void)bufsize;
    if (!path)
        return -linux_EFAULT;
    // A size of 0 or less is as invalid as any path: no path is a symbolic link here, so
    // nothing is looked up and the buffer is left as it is.
    return -linux_EINVAL;
}
