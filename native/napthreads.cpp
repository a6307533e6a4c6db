// Three threads, two of which sleep five seconds, and a main thread that joins them all.
#include "native_support.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

namespace
{

constexpr unsigned nap_s = 5;
constexpr int parent_value = 12;

struct nap_texts {
    const char *before;
    const char *after;
};

// Announces, sleeps, says it woke, then prints its argument, which ends in its own newline.
void nap(const nap_texts &texts, const char *arg)
{
    puts(texts.before);
    sleep(nap_s);
    puts(texts.after);
    printf("%s", arg);
}

void *print1(void *arg)
{
    nap({"This is Function 1 - go to sleep", "Function1 out of sleep"}, (const char *)arg);
    return nullptr;
}

void *print2(void *arg)
{
    nap({"This is Function 2 - go to sleep", "Function2 out of sleep"}, (const char *)arg);
    return nullptr;
}

void *func(void *arg)
{
    printf("Parent gave %d\n", *(const int *)arg);
    return nullptr;
}

} // namespace

int main()
{
    // Lives in this frame: the thread that reads it is joined before main returns.
    int intvar = parent_value;
    pthread_t thread1, thread2, thread3;
    start_thread(&thread1, print1, (void *)"Thread1 Executing ...\n");
    start_thread(&thread2, print2, (void *)"Thread2 Executing ...\n");
    start_thread(&thread3, func, &intvar);
    puts("going to sleep");
    puts("out of sleep");
    pthread_join(thread1, nullptr);
    pthread_join(thread2, nullptr);
    pthread_join(thread3, nullptr);
    return 0;
}
