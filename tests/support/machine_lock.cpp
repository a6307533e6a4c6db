/*
 * Holds a machine-wide lock by binding a Unix socket to an abstract name, which only one socket at
 * a time can hold; the name is freed when the destructor closes the descriptor or the process
 * ends.
 */
#include "machine_lock.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport
{

machine_lock::machine_lock(const char *name, double timeout_s)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strnlen(name, sizeof addr.sun_path - 2);
    memcpy(addr.sun_path + 1, name, len); // a leading NUL makes the name abstract
    socklen_t size = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + len);
    const timespec pause{0, 20 * 1000 * 1000};
    // Each failed try counts as 0.02 s, so the default 120 s allows about 6000 tries; any error
    // other than the name being taken ends the waiting.
    for (double waited = 0; waited < timeout_s; waited += 0.02) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            break;
        if (bind(s, reinterpret_cast<sockaddr *>(&addr), size) == 0) {
            fd = s;
            return;
        }
        int error = errno;
        close(s);
        if (error != EADDRINUSE)
            break;
        nanosleep(&pause, nullptr);
    }
    fprintf(stderr, "machine lock %s not taken; going on without it\n", name);
}

machine_lock::~machine_lock()
{
    if (fd >= 0)
        close(fd);
}

} // namespace testsupport
