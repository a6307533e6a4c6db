// birthkeep: creates 1000 keyed System V message queues and makes each persistent through the
// library OS, then brings each back, timing both halves, and removes the queues.
#include "standard_streams.h"

#include <shim_unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>

namespace {

constexpr int kQueues = 1000;
constexpr int kCreateFlags = IPC_CREAT | 0600;
constexpr int kFailure = 255; // exit(-1)

int keys[kQueues];
int ids[kQueues];
int created; // how many of `ids` hold a queue

uint64_t now_us()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

void remove_queues()
{
    // Two equal keys give one queue twice; its second removal fails and is of no concern.
    for (int i = 0; i < created; i++)
        msgctl(ids[i], IPC_RMID, nullptr);
}

int create_q(int key)
{
    int id = msgget(key, kCreateFlags);
    if (id < 0) {
        perror("msgget\n");
        remove_queues(); // nobody else would: the removing half never runs
        exit(kFailure);
    }
    return id;
}

void server()
{
    uint64_t start = now_us();
    for (; created < kQueues; created++)
        ids[created] = create_q(keys[created]);
    for (int id : ids)
        msgpersist(id, MSGPERSIST_STORE); // the library OS's business; results are not ours
    uint64_t end = now_us();

    printf("time spent on %d creation: %llu microsecond\n", kQueues,
           (unsigned long long)(end - start));
}

void client()
{
    uint64_t start = now_us();
    for (int id : ids)
        msgpersist(id, MSGPERSIST_LOAD);
    uint64_t end = now_us();

    printf("time spent on %d connection: %llu microsecond\n", kQueues,
           (unsigned long long)(end - start));
    remove_queues();
}

} // namespace

int main()
{
    hold_standard_streams();
    for (int &key : keys)
        key = rand(); // never seeded: every run uses the same keys
    server();
    client();
    return 0;
}
