// birthkeep: creates 1000 keyed System V message queues and makes each persistent through the
// library OS, then brings each back, timing both halves, and removes the queues.
#include "native_support.h"

#include <shim_unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace
{

constexpr int queues = 1000;
constexpr int create_flags = IPC_CREAT | 0600;
constexpr int failure_status = 255; // exit(-1)

int keys[queues];
int ids[queues];
int created; // how many of `ids` hold a queue

void remove_queues()
{
    // Two equal keys give one queue twice; its second removal fails and is of no concern.
    for (int i = 0; i < created; i++)
        msgctl(ids[i], IPC_RMID, nullptr);
}

int create_q(int key)
{
    int id = msgget(key, create_flags);
    if (id < 0) {
        perror("msgget\n"); // the system's own text, newline and all: not a slip to mend
        remove_queues();    // nobody else would: the removing half never runs
        exit(failure_status);
    }
    return id;
}

void server()
{
    uint64_t start = now_us();
    for (; created < queues; created++)
        ids[created] = create_q(keys[created]);
    for (int id : ids)
        msgpersist(id, MSGPERSIST_STORE); // the library OS's business; results are not ours
    uint64_t end = now_us();

    print_span(queues, "creation", start, end);
}

void client()
{
    uint64_t start = now_us();
    for (int id : ids)
        msgpersist(id, MSGPERSIST_LOAD);
    uint64_t end = now_us();

    print_span(queues, "connection", start, end);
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
