// postkeep: sends 1000 messages into a private System V message queue and makes the queue
// persistent through the library OS, then brings it back and receives the 1000 messages,
// timing both halves with the persistence calls inside them.
#include "standard_streams.h"

#include <shim_unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>

namespace {

constexpr int kMessages = 1000;
constexpr size_t kBodySize = 4;
constexpr int kFailure = 1;

struct message {
    long mtype;
    char mtext[kBodySize];
};

int msqid = -1;

uint64_t now_us()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

// The queue is private: once this process has gone nobody could find it to remove it.
[[noreturn]] void fail(const char *call)
{
    perror(call);
    msgctl(msqid, IPC_RMID, nullptr);
    exit(kFailure);
}

void server()
{
    message msgbuf{};
    msgbuf.mtype = 1;

    uint64_t start = now_us();
    for (int i = 0; i < kMessages; i++)
        // Nothing receives before every message is in, so a full queue would never drain.
        if (msgsnd(msqid, &msgbuf, kBodySize, IPC_NOWAIT) < 0)
            fail("msgsnd");
    msgpersist(msqid, MSGPERSIST_STORE); // the library OS's business; its result is not ours
    uint64_t end = now_us();

    printf("time spent on %d msgsnd: %llu microsecond\n", kMessages,
           (unsigned long long)(end - start));
}

void client()
{
    message msgbuf{};

    uint64_t start = now_us();
    msgpersist(msqid, MSGPERSIST_LOAD);
    for (int i = 0; i < kMessages; i++)
        // This process is the only sender: a message that is not back now never comes.
        if (msgrcv(msqid, &msgbuf, kBodySize, 1, IPC_NOWAIT) < 0)
            fail("msgrcv");
    uint64_t end = now_us();

    printf("time spent on %d msgrcv: %llu microsecond\n", kMessages,
           (unsigned long long)(end - start));
    msgctl(msqid, IPC_RMID, nullptr);
}

} // namespace

int main()
{
    hold_standard_streams();
    msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (msqid < 0) {
        perror("msgget");
        exit(kFailure);
    }
    server();
    client();
    return 0;
}
