// The start and the end of a forked child.
#include "native_support.h"

#include <cstdio>
#include <unistd.h>

pid_t fork_child()
{
    pid_t pid = fork();
    if (pid < 0)
        puts("fork failed");
    return pid;
}

void end_child(int status)
{
    fflush(stdout);
    _exit(status);
}
