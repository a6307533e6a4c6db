// dup, dup2 and dup3: a further descriptor comes to refer to the object behind an existing one.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

// dup2 and dup3 alike; dup3 passes its own flags and refuses equal descriptors.
int dup_onto(int oldfd, int newfd, int flags, bool is_dup3)
{
    if (is_dup3 && oldfd == newfd)
        return -linux_EINVAL;
    if (!fd_in_table(oldfd) || !fd_in_table(newfd))
        return -linux_EBADF;
    tn_fd_table *table = current_fd_table();
    tn_handle *hdl = get_fd_handle(uint16_t(oldfd), nullptr, table);
    if (!hdl)
        return -linux_EBADF; // nothing detached or closed

    int result;
    if (oldfd == newfd) {
        // Detaching and closing the descriptor before installing it again would close the very
        // object being duplicated; like Linux, an open descriptor duplicated onto itself stays
        // as it is.
        result = newfd;
    } else {
        tn_handle *former = detach_fd_handle(uint16_t(newfd), nullptr, table);
        if (former)
            close_handle(former); // uses the reference the detach handed over
        int installed = set_new_fd_handle_by_fd(uint16_t(newfd), hdl, flags, table);
        result = installed < 0 ? -linux_EMFILE : installed;
    }
    put_handle(hdl); // the table holds its own reference
    return result;
}

} // namespace

extern "C" int shim_do_dup(int oldfd)
{
    if (!fd_in_table(oldfd))
        return -linux_EBADF;
    tn_fd_table *table = current_fd_table();
    int flags = 0;
    tn_handle *hdl = get_fd_handle(uint16_t(oldfd), &flags, table);
    if (!hdl)
        return -linux_EBADF;

    int installed = set_new_fd_handle(hdl, flags, table);
    put_handle(hdl); // the table holds its own reference
    return installed < 0 ? -linux_EMFILE : installed;
}

extern "C" int shim_do_dup2(int oldfd, int newfd)
{
    return dup_onto(oldfd, newfd, 0, false);
}

extern "C" int shim_do_dup3(int oldfd, int newfd, int flags)
{
    return dup_onto(oldfd, newfd, flags, true);
}
