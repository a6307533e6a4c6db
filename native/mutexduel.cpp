// Two threads add to and subtract from one shared double under a mutex; the value must come
// back to where it started.
#include <pthread.h>
#include <stdio.h>

namespace
{

constexpr int rounds = 100000;
// Every intermediate value is a whole number far below 2^53, so the sums are exact.
constexpr double start_value = 5.0;

pthread_mutex_t mutex;
double target;

void *opponent(void *)
{
    for (int i = 0; i < rounds; ++i) {
        pthread_mutex_lock(&mutex);
        target = target - i;
        pthread_mutex_unlock(&mutex);
    }
    return nullptr;
}

} // namespace

int main()
{
    target = start_value;
    if (pthread_mutex_init(&mutex, nullptr) != 0) {
        puts("Unable to initialize a mutex");
        return -1;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, opponent, nullptr) != 0) {
        puts("Unable to spawn thread");
        return -1;
    }
    for (int i = 0; i < rounds; ++i) {
        pthread_mutex_lock(&mutex);
        target = target + i;
        pthread_mutex_unlock(&mutex);
    }
    int err = pthread_join(thread, nullptr);
    if (err != 0) {
        printf("Could not join thread - %d\n", err);
        return -1;
    }
    pthread_mutex_destroy(&mutex);
    printf("Result: %f\n", target);
    return 0;
}
