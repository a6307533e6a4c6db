#include "state_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace murex
{

namespace
{

bool default_state_dir(char *out, size_t size)
{
    if (!path_fits(snprintf(out, size, "/var/tmp/murex-%u", (unsigned)geteuid()), size))
        return false;
    if (mkdir(out, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(out, &st) != 0)
        return false;
    // /var/tmp is shared: a link, or a directory that someone else owns or may write, could
    // hand our messages and records to another user.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = EACCES;
        return false;
    }
    return true;
}

} // namespace

bool state_path(const char *env_name, const char *leaf, char *out, size_t size)
{
    const char *named = getenv(env_name);
    if (named && *named)
        return path_fits(snprintf(out, size, "%s", named), size);
    if (!default_state_dir(out, size))
        return false;
    if (!leaf)
        return true;
    size_t used = strlen(out);
    return path_fits(snprintf(out + used, size - used, "/%s", leaf), size - used);
}

bool path_fits(int n, size_t size)
{
    if (n >= 0 && (size_t)n < size)
        return true;
    errno = ENAMETOOLONG;
    return false;
}

} // namespace murex
