// queuebirth: times creating 1000 System V message queues, one per key, and opening them again
// by key. The creating side (server) and the opening side (client, which then removes the
// queues) run in two processes that hand over through two pipes, in two children one after the
// other, or in this process.
#include "native_support.h"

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

int server();
int client();
void remove_queues();

int keys[queues];
two_sides sides = {.server = server,
                   .client = client,
                   .failure_status = failure_status,
                   .remove_on_failure = remove_queues};

// The client side removes the queues. A process that fails, or finds its partner gone, removes
// whatever is left of them instead: the client will not.
void remove_queues()
{
    for (int key : keys) {
        int id = msgget(key, 0);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
}

int create_q(int key)
{
    int id = msgget(key, create_flags);
    if (id < 0)
        fail_side(sides, "msgget\n"); // the system's own text, newline and all: not a slip
    return id;
}

int connect_q(int key)
{
    int id = msgget(key, 0);
    if (id < 0)
        fail_side(sides, "msgget");
    return id;
}

int server()
{
    uint64_t start = now_us();
    for (int key : keys)
        create_q(key);
    uint64_t end = now_us();

    server_handshake(sides);
    finish_side(sides, queues, "creation", start, end);
    return 0;
}

int client()
{
    int ids[queues];
    client_waits_for_start(sides);

    uint64_t start = now_us();
    for (int i = 0; i < queues; i++)
        ids[i] = connect_q(keys[i]);
    uint64_t end = now_us();

    // Two equal keys give one queue twice; its second removal fails and is of no concern.
    for (int id : ids)
        msgctl(id, IPC_RMID, nullptr);
    client_reports_done(sides);
    finish_side(sides, queues, "connection", start, end);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    hold_standard_streams();
    for (int &key : keys)
        key = rand(); // never seeded: every run uses the same keys

    if (!open_pipes(sides))
        exit(failure_status);
    switch (run_of(argc, argv)) {
    case run_kind::plain:
        run_pair(sides, client, server);
    case run_kind::reverse:
        run_pair(sides, server, client);
    case run_kind::children:
        return run_children(sides) ? 0 : failure_status;
    case run_kind::serial:
        if (run_serial(sides))
            return 0;
        remove_queues();
        return failure_status;
    case run_kind::in_process:
        run_in_process(sides);
        return 0;
    case run_kind::nothing:
        return 0;
    }
    return 0;
}
