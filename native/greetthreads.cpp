// One thread prints its process id, which must be the main thread's.
#include "native_support.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

namespace
{

void *print(void *arg)
{
    printf("child: pid %d\n", getpid());
    puts((const char *)arg);
    return nullptr;
}

} // namespace

int main()
{
    printf("parent: pid %d\n", getpid());
    pthread_t thread;
    start_thread(&thread, print, (void *)"Hello World!");
    pthread_join(thread, nullptr);
    return 0;
}
