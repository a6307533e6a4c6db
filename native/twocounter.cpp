// Two threads count a shared counter up to 10: function1 counts each time it is woken,
// function2 wakes it, except in the middle range, where function2 counts itself.
#include "native_support.h"

#include <atomic>
#include <pthread.h>
#include <stdio.h>

namespace
{

constexpr int middle_low = 3;
constexpr int middle_high = 6;
constexpr int end_value = 10;

pthread_mutex_t count_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t condvar = PTHREAD_COND_INITIALIZER;
// Changed only under count_mutex, but each thread's end test reads it after unlocking while
// the other may be changing it, so the reads must be atomic.
std::atomic<int> count{0};

// Every wake-up counts, whatever its cause; only this thread takes the counter past 7 and it
// stops at 10, so the final value is 10 either way.
void *function1(void *)
{
    do {
        pthread_mutex_lock(&count_mutex);
        pthread_cond_wait(&condvar, &count_mutex);
        int now = ++count;
        printf("Counter value in function1: %d\n", now);
        pthread_mutex_unlock(&count_mutex);
    } while (count < end_value);
    return nullptr;
}

// A signal given while function1 is not waiting is lost; the next pass simply signals again.
void *function2(void *)
{
    do {
        pthread_mutex_lock(&count_mutex);
        if (count < middle_low || count > middle_high) {
            pthread_cond_signal(&condvar);
        } else {
            int now = ++count;
            printf("Counter value function2: %d\n", now);
        }
        pthread_mutex_unlock(&count_mutex);
    } while (count < end_value);
    return nullptr;
}

} // namespace

int main()
{
    pthread_t thread1, thread2;
    start_thread(&thread1, function1, nullptr);
    start_thread(&thread2, function2, nullptr);
    pthread_join(thread1, nullptr);
    pthread_join(thread2, nullptr);
    printf("Final count: %d\n", count.load());
    return 0;
}
