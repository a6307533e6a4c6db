/* The Linux x86-64 numbers and records that handlers exchange with applications, declared here
 * because the handler modules are built without the C library's headers. Names carry a linux_
 * prefix so that they never meet the C library's own in a hosted test. */
#ifndef TESSARIN_LINUX_ABI_H
#define TESSARIN_LINUX_ABI_H

#include <stdint.h>

/* Error numbers; handlers return them negated. */
enum {
    linux_EPERM = 1,
    linux_ENOENT = 2,
    linux_EINTR = 4,
    linux_EBADF = 9,
    linux_EAGAIN = 11,
    linux_ENOMEM = 12,
    linux_EACCES = 13,
    linux_EFAULT = 14,
    linux_EEXIST = 17,
    linux_ENOTDIR = 20,
    linux_EISDIR = 21,
    linux_EINVAL = 22,
    linux_EMFILE = 24,
    linux_ESPIPE = 29,
    linux_EPIPE = 32,
    linux_ENAMETOOLONG = 36,
    linux_ENOSYS = 38,
    linux_ENODATA = 61,
    linux_EOVERFLOW = 75,
    linux_EOPNOTSUPP = 95,
    linux_EADDRNOTAVAIL = 99,
    linux_ENOTCONN = 107,
    linux_ECONNREFUSED = 111,
};

/* One element of a readv or writev vector. */
struct linux_iovec {
    void *iov_base;
    uint64_t iov_len;
};

struct linux_timeval {
    int64_t tv_sec;
    int64_t tv_usec;
};

struct linux_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

struct linux_rlimit {
    uint64_t rlim_cur;
    uint64_t rlim_max; /* all ones: no limit */
};

#define LINUX_UTS_FIELD 65 /* bytes of each text field of utsname */

#endif
