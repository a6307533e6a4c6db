// Preloaded under a program on libquern by the host id test. Any host-name lookup through the
// resolver ends the process at once with a message, so a start-up that would ask a name server
// shows. With HOSTID_PROBE_MACHINE_ID set, opening /etc/machine-id opens that file instead
// (which may be missing), so that a test can give the machine an id of its own or none.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

[[noreturn]] void looked_up(const char *call)
{
    const char head[] = "hostid_probe: looked up the host through ";
    ssize_t ignored = write(STDERR_FILENO, head, sizeof head - 1);
    ignored = write(STDERR_FILENO, call, strlen(call));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(99);
}

const char *instead_of(const char *path)
{
    const char *given = getenv("HOSTID_PROBE_MACHINE_ID");
    return given && strcmp(path, "/etc/machine-id") == 0 ? given : path;
}

int open_at(int dir, const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(ap, int)) : 0;
    long fd = syscall(SYS_openat, dir, instead_of(path), flags, mode);
    return int(fd);
}

} // namespace

extern "C" {

long gethostid(void)
{
    looked_up("gethostid");
}

hostent *gethostbyname(const char *)
{
    looked_up("gethostbyname");
}

int gethostbyname_r(const char *, hostent *, char *, size_t, hostent **, int *)
{
    looked_up("gethostbyname_r");
}

int getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **)
{
    looked_up("getaddrinfo");
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_at(AT_FDCWD, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_at(dir, path, flags, ap);
    va_end(ap);
    return fd;
}

} // extern "C"
