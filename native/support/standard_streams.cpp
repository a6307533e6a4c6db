// Descriptors 0, 1 and 2 held before a program opens anything of its own.
#include "native_support.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// A stand-in opened for neither reading nor writing fails every read and write as the closed
// descriptor would, so the program's own path for a failing stream runs. It is gone again
// across exec, so a program started from here sees the stream as closed, as it was.
void hold_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so the stand-in gets exactly this one. An open
        // that fails here has almost always met the descriptor limit: this descriptor lies
        // beyond it, out of reach of any later open too.
        open("/", O_PATH | O_CLOEXEC);
    }
}
