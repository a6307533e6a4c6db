// postrate: times sending 1000 messages into one System V message queue and receiving them
// again. The sending side (server) and the receiving side (client) run in two processes that
// hand over through two pipes, in two children one after the other, or in this process.
#include "standard_streams.h"
#include "two_sides.h"

#include <sys/ipc.h>
#include <sys/msg.h>

namespace {

constexpr int kMessages = 1000;
constexpr size_t kBodySize = 10;
constexpr int kCreateFlags = IPC_CREAT | 0600;
constexpr int kFailure = 1;

struct message {
    long mtype;
    char mtext[kBodySize];
};

int key;
// Set in the runs where nobody removes the queue after the sides: in one process, without an
// argument and with "reverse". The last two keep their emptied queue for the next run, but a
// failed run would leave it messages that the next run receives first.
bool failure_removes_queue;

void remove_queue()
{
    int msqid = msgget(key, 0);
    if (msqid >= 0)
        msgctl(msqid, IPC_RMID, nullptr);
}

// "children" and "serial" name their own remover, which runs after both sides have ended.
[[noreturn]] void end_failed()
{
    if (failure_removes_queue)
        remove_queue();
    end_process(kFailure);
}

int server()
{
    int msqid = msgget(key, mode == SERIAL ? kCreateFlags : 0);
    if (msqid < 0)
        fail("msgget");
    message msgbuf{};

    uint64_t start = now_us();
    for (int i = 0; i < kMessages; i++) {
        msgbuf.mtype = i % 2 + 1;
        // Nobody receives before every message is in, so a full queue would never drain.
        if (msgsnd(msqid, &msgbuf, kBodySize, IPC_NOWAIT) < 0)
            fail("msgsnd");
    }
    uint64_t end = now_us();

    if (mode == PARALLEL)
        server_handshake();
    print_span(kMessages, "msgsnd", start, end);
    if (mode != IN_PROCESS)
        end_process(0);
    return 0;
}

int client()
{
    if (mode == PARALLEL)
        client_waits_for_start();
    int msqid = msgget(key, 0);
    if (msqid < 0)
        fail("msgget");
    message msgbuf{};

    uint64_t start = now_us();
    for (int i = 0; i < kMessages; i++) {
        long type = i % 2 + 1;
        // Every message was sent before this side began: one that is missing never comes.
        if (msgrcv(msqid, &msgbuf, kBodySize, type, IPC_NOWAIT) < 0)
            fail("msgrcv");
    }
    uint64_t end = now_us();

    if (mode == PARALLEL)
        client_reports_done();
    print_span(kMessages, "msgrcv", start, end);
    if (mode != IN_PROCESS)
        end_process(0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    hold_standard_streams();
    key = rand(); // never seeded: every run uses the same key
    run_kind run = run_of(argc, argv);
    if (run == RUN_SERIAL) {
        bool ok = run_serial(); // the server child creates the queue
        remove_queue();
        return ok ? 0 : kFailure;
    }

    int msqid = msgget(key, kCreateFlags);
    if (msqid < 0) {
        perror("msgget");
        exit(kFailure);
    }
    failure_removes_queue = run == RUN_PLAIN || run == RUN_REVERSE || run == RUN_IN_PROCESS;
    if (run == RUN_IN_PROCESS) {
        mode = IN_PROCESS;
        server();
        client();
        msgctl(msqid, IPC_RMID, nullptr);
        return 0;
    }
    if (!open_pipes()) {
        msgctl(msqid, IPC_RMID, nullptr);
        exit(kFailure);
    }
    // Without an argument and with "reverse" both processes end inside their sides: a good run
    // leaves the emptied queue for the next run, a failing side removes it.
    if (run == RUN_PLAIN)
        run_pair(client, server);
    if (run == RUN_REVERSE)
        run_pair(server, client);
    bool ok = run != RUN_CHILDREN || run_children();
    msgctl(msqid, IPC_RMID, nullptr);
    return ok ? 0 : kFailure;
}
