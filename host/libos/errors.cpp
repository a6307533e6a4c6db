// Platform error numbers and their Linux equivalents.
#include "libos_internal.h"

#include <errno.h>

namespace
{

// Indexed by platform error number; the comments are the platform's texts.
constexpr int linux_of_pal[] = {
    EINVAL,       // Success: a failure that recorded no number still fails
    ENOSYS,       // Function not implemented
    ENOSYS,       // Symbol not defined
    EOPNOTSUPP,   // Function not supported
    EINVAL,       // Invalid argument
    ENAMETOOLONG, // Name/Path is too long
    EACCES,       // Operation Denied
    EBADF,        // Handle Corrupted
    EEXIST,       // Stream already exists
    ENOENT,       // Stream does not exists
    ENOTDIR,      // Stream is File
    EISDIR,       // Stream is Directory
    ESPIPE,       // Stream is Device
    EINTR,        // Operation interrupted
    EOVERFLOW,    // Buffer overflowed
    EFAULT,       // Invalid address
    ENOMEM,       // Not enough memory
    EPERM,        // Thread state unkillable
    EIO,          // Inconsistent system state
    EAGAIN,       // Try again
    ENODATA,      // End of stream
    EINVAL,       // Not a server
    ENOTCONN,     // Not a connection
    EINVAL,       // Zero size
    ECONNREFUSED, // Connection failed
    EADDRNOTAVAIL // Resource address not exist
};
constexpr uint64_t pal_error_bound = sizeof linux_of_pal / sizeof linux_of_pal[0];

} // namespace

extern "C" {

int convert_pal_errno(int64_t pal_errno)
{
    // Either sign names the same error.
    uint64_t number = pal_errno < 0 ? 0 - uint64_t(pal_errno) : uint64_t(pal_errno);
    return number > 0 && number < pal_error_bound ? linux_of_pal[number] : EINVAL;
}

} // extern "C"
