// postrate: times sending 1000 messages into one System V message queue and receiving them
// again. The sending side (server) and the receiving side (client) run in two processes that
// hand over through two pipes, in two children one after the other, or in this process.
#include "native_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace
{

constexpr int messages = 1000;
constexpr size_t body_size = 10;
constexpr int create_flags = IPC_CREAT | 0600;
constexpr int failure_status = 1;

struct message {
    long mtype;
    char mtext[body_size];
};

int server();
int client();

int key;
two_sides sides = {.server = server,
                   .client = client,
                   .failure_status = failure_status,
                   // Set by main in the runs without a remover of their own: "children" and
                   // "serial" remove the queue after both sides have ended.
                   .remove_on_failure = nullptr};

void remove_queue()
{
    int msqid = msgget(key, 0);
    if (msqid >= 0)
        msgctl(msqid, IPC_RMID, nullptr);
}

int server()
{
    int msqid = msgget(key, sides.mode == side_mode::serial ? create_flags : 0);
    if (msqid < 0)
        fail_side(sides, "msgget");
    message msgbuf{};

    uint64_t start = now_us();
    for (int i = 0; i < messages; i++) {
        msgbuf.mtype = i % 2 + 1;
        // Nobody receives before every message is in, so a full queue would never drain.
        if (msgsnd(msqid, &msgbuf, body_size, IPC_NOWAIT) < 0)
            fail_side(sides, "msgsnd");
    }
    uint64_t end = now_us();

    server_handshake(sides);
    finish_side(sides, messages, "msgsnd", start, end);
    return 0;
}

int client()
{
    client_waits_for_start(sides);
    int msqid = msgget(key, 0);
    if (msqid < 0)
        fail_side(sides, "msgget");
    message msgbuf{};

    uint64_t start = now_us();
    for (int i = 0; i < messages; i++) {
        long type = i % 2 + 1;
        // Every message was sent before this side began: one that is missing never comes.
        if (msgrcv(msqid, &msgbuf, body_size, type, IPC_NOWAIT) < 0)
            fail_side(sides, "msgrcv");
    }
    uint64_t end = now_us();

    client_reports_done(sides);
    finish_side(sides, messages, "msgrcv", start, end);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    hold_standard_streams();
    key = rand(); // never seeded: every run uses the same key
    run_kind run = run_of(argc, argv);
    if (run == run_kind::serial) {
        bool ok = run_serial(sides); // the server child creates the queue
        remove_queue();
        return ok ? 0 : failure_status;
    }

    int msqid = msgget(key, create_flags);
    if (msqid < 0) {
        perror("msgget");
        exit(failure_status);
    }
    // In one process, without an argument and with "reverse" nobody removes the queue after
    // the sides. The last two keep their emptied queue for the next run, but a failed run
    // would leave it messages that the next run receives first.
    if (run == run_kind::plain || run == run_kind::reverse || run == run_kind::in_process)
        sides.remove_on_failure = remove_queue;
    if (run == run_kind::in_process) {
        run_in_process(sides);
        msgctl(msqid, IPC_RMID, nullptr);
        return 0;
    }
    if (!open_pipes(sides)) {
        msgctl(msqid, IPC_RMID, nullptr);
        exit(failure_status);
    }
    // Without an argument and with "reverse" both processes end inside their sides: a good run
    // leaves the emptied queue for the next run, a failing side removes it.
    if (run == run_kind::plain)
        run_pair(sides, client, server);
    if (run == run_kind::reverse)
        run_pair(sides, server, client);
    bool ok = run != run_kind::children || run_children(sides);
    msgctl(msqid, IPC_RMID, nullptr);
    return ok ? 0 : failure_status;
}
