// queuebirth: times creating 1000 System V message queues, one per key, and opening them again
// by key. The creating side (server) and the opening side (client, which then removes the
// queues) run in two processes that hand over through two pipes, in two children one after the
// other, or in this process.
#include "standard_streams.h"
#include "two_sides.h"

#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

constexpr int kQueues = 1000;
constexpr int kCreateFlags = IPC_CREAT | 0600;
constexpr int kFailure = 255; // exit(-1)

int keys[kQueues];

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

[[noreturn]] void end_failed()
{
    remove_queues();
    end_process(kFailure);
}

int create_q(int key)
{
    int id = msgget(key, kCreateFlags);
    if (id < 0)
        fail("msgget\n");
    return id;
}

int connect_q(int key)
{
    int id = msgget(key, 0);
    if (id < 0)
        fail("msgget");
    return id;
}

int server()
{
    uint64_t start = now_us();
    for (int key : keys)
        create_q(key);
    uint64_t end = now_us();

    if (mode == PARALLEL)
        server_handshake();
    print_span(kQueues, "creation", start, end);
    if (mode != IN_PROCESS)
        end_process(0);
    return 0;
}

int client()
{
    int ids[kQueues];
    if (mode == PARALLEL)
        client_waits_for_start();

    uint64_t start = now_us();
    for (int i = 0; i < kQueues; i++)
        ids[i] = connect_q(keys[i]);
    uint64_t end = now_us();

    // Two equal keys give one queue twice; its second removal fails and is of no concern.
    for (int id : ids)
        msgctl(id, IPC_RMID, nullptr);
    if (mode == PARALLEL)
        client_reports_done();
    print_span(kQueues, "connection", start, end);
    if (mode != IN_PROCESS)
        end_process(0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    hold_standard_streams();
    for (int &key : keys)
        key = rand(); // never seeded: every run uses the same keys

    if (!open_pipes())
        exit(kFailure);
    switch (run_of(argc, argv)) {
    case RUN_PLAIN:
        run_pair(client, server);
    case RUN_REVERSE:
        run_pair(server, client);
    case RUN_CHILDREN:
        return run_children() ? 0 : kFailure;
    case RUN_SERIAL:
        if (run_serial())
            return 0;
        remove_queues();
        return kFailure;
    case RUN_IN_PROCESS:
        mode = IN_PROCESS;
        server();
        client();
        return 0;
    case RUN_NOTHING:
        return 0;
    }
    return 0;
}
