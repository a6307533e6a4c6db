// Starting a thread in the thread tests: a thread that cannot be made ends the run.
#include "native_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Nothing may wait for or join a thread that was never made, and a run without it did not
// happen, so the failure is reported and the process ends; threads already running end with it.
void start_thread(pthread_t *thread, void *(*body)(void *), void *arg)
{
    int err = pthread_create(thread, nullptr, body, arg);
    if (err == 0)
        return;
    errno = err; // the thread library returns its error instead of setting errno
    perror("pthread_create");
    exit(1);
}
