// postkeep: sends 1000 messages into a private System V message queue and makes the queue
// persistent through the library OS, then brings it back and receives the 1000 messages,
// timing both halves with the persistence calls inside them.
#include "native_support.h"

#include <shim_unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace
{

constexpr int messages = 1000;
constexpr size_t body_size = 4;
constexpr int failure_status = 1;

struct message {
    long mtype;
    char mtext[body_size];
};

int msqid = -1;

// The queue is private: once this process has gone nobody could find it to remove it.
[[noreturn]] void fail(const char *call)
{
    perror(call);
    msgctl(msqid, IPC_RMID, nullptr);
    exit(failure_status);
}

void server()
{
    message msgbuf{};
    msgbuf.mtype = 1;

    uint64_t start = now_us();
    for (int i = 0; i < messages; i++)
        // Nothing receives before every message is in, so a full queue would never drain.
        if (msgsnd(msqid, &msgbuf, body_size, IPC_NOWAIT) < 0)
            fail("msgsnd");
    msgpersist(msqid, MSGPERSIST_STORE); // the library OS's business; its result is not ours
    uint64_t end = now_us();

    print_span(messages, "msgsnd", start, end);
}

void client()
{
    message msgbuf{};

    uint64_t start = now_us();
    msgpersist(msqid, MSGPERSIST_LOAD);
    for (int i = 0; i < messages; i++)
        // This process is the only sender: a message that is not back now never comes.
        if (msgrcv(msqid, &msgbuf, body_size, 1, IPC_NOWAIT) < 0)
            fail("msgrcv");
    uint64_t end = now_us();

    print_span(messages, "msgrcv", start, end);
    msgctl(msqid, IPC_RMID, nullptr);
}

} // namespace

int main()
{
    hold_standard_streams();
    msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (msqid < 0) {
        perror("msgget");
        exit(failure_status);
    }
    server();
    client();
    return 0;
}
