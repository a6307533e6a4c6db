// Keeps descriptors 0, 1 and 2 taken before a program opens anything of its own.
//
// A standard stream that was closed at start would otherwise be handed to the program's first
// pipe, socket or file, and its output would go there. The stand-in is opened for neither
// reading nor writing, so every read and write on it fails as on the closed descriptor, and the
// program's own path for a failing stream runs. It is gone again across exec, so a program
// started from here sees the stream as closed, as it was.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

inline void hold_standard_streams()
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
