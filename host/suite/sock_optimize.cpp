// The benchmark suite's socket tuning: larger buffers in the directions a benchmark moves data
// in, so a burst of datagrams is not dropped while the reader catches up.
#include "sock_optimize.h"

#include <sys/socket.h>

namespace
{

// The kernel caps the request at its own maximum; asking high gets the most it allows.
constexpr int wanted_buffer = 1 << 20;

// Tuning only: a socket the kernel will not enlarge still works with its default buffer.
void enlarge(int sock, int option)
{
    int size = wanted_buffer;
    setsockopt(sock, SOL_SOCKET, option, &size, sizeof size);
}

} // namespace

extern "C" void sock_optimize(int sock, int rdwr)
{
    if (rdwr & SOCK_OPT_READ)
        enlarge(sock, SO_RCVBUF);
    if (rdwr & SOCK_OPT_WRITE)
        enlarge(sock, SO_SNDBUF);
}
