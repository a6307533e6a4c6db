// Preloaded into eventecho by its tests: every write to standard output passes at most 100
// bytes, as a write to a socket or by a stopped process can be cut short. The C library's own
// buffered output does not come through here.
#include <cstddef>
#include <sys/syscall.h>
#include <unistd.h>

constexpr size_t most_per_write = 100;

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (fd == 1 && count > most_per_write)
        count = most_per_write;
    return syscall(SYS_write, fd, buf, count);
}
