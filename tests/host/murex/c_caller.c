/* A C program using libmurex through its header, as the library OS's own programs do: stores
 * 300 messages of a private queue, loads them back and checks each one. Prints "ok" and ends
 * with 0, or names what went wrong and ends with 1. */
#include <shim_unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

enum { MESSAGES = 300, LONGEST = 64 };

struct message {
    long mtype;
    char mtext[LONGEST];
};

static int failed(const char *what, int msqid)
{
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    msgctl(msqid, IPC_RMID, NULL);
    return 1;
}

int main(void)
{
    int msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (msqid < 0)
        return failed("msgget", msqid);
    struct message m;
    for (int i = 0; i < MESSAGES; i++) {
        m.mtype = i % 7 + 1;
        memset(m.mtext, 'a' + i % 26, sizeof m.mtext);
        if (msgsnd(msqid, &m, (size_t)(i % LONGEST), IPC_NOWAIT) != 0)
            return failed("msgsnd", msqid);
    }
    if (msgpersist(msqid, MSGPERSIST_STORE) != MESSAGES)
        return failed("store", msqid);
    if (msgrcv(msqid, &m, sizeof m.mtext, 0, IPC_NOWAIT) >= 0 || errno != ENOMSG)
        return failed("queue left holding messages", msqid);
    if (msgpersist(msqid, MSGPERSIST_LOAD) != MESSAGES)
        return failed("load", msqid);
    for (int i = 0; i < MESSAGES; i++) {
        ssize_t n = msgrcv(msqid, &m, sizeof m.mtext, 0, IPC_NOWAIT);
        if (n != i % LONGEST || m.mtype != i % 7 + 1 || (n > 0 && m.mtext[n - 1] != 'a' + i % 26))
            return failed("message out of place", msqid);
    }
    msgctl(msqid, IPC_RMID, NULL);
    puts("ok");
    return 0;
}
