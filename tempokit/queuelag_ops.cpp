// The queue operations queuelag times and the request protocol of its fork modes. Each timed
// operation makes only its system calls, with one branch after each to catch a failure; all the
// work of a failure lies in fail(), out of line.
#include "queuelag.h"

#include <cerrno>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

holdings held;

namespace
{

constexpr int create_flags = IPC_CREAT | 0600;

// Requests and replies are one native int each, with no framing: every request gets exactly one
// reply, and a conversation is of one kind throughout.
void put(int fd, int value)
{
    if (write(fd, &value, sizeof value) != sizeof value)
        fail("write");
}

int get(int fd)
{
    int value;
    ssize_t got = read(fd, &value, sizeof value);
    if (got != sizeof value) {
        if (got >= 0)
            errno = 0; // end of file or a short read: no error code to report
        fail("read");
    }
    return value;
}

// A server's read: anything but a whole request ends the conversation, end of file normally.
bool next_request(int fd, int *value)
{
    return read(fd, value, sizeof *value) == sizeof *value;
}

} // namespace

int create_q(int key)
{
    return msgget(key, create_flags);
}

int open_q(int key)
{
    return msgget(key, 0);
}

int close_q(int id)
{
    return msgctl(id, IPC_RMID, nullptr);
}

void create_close_q(int key)
{
    int id = create_q(key);
    if (id < 0)
        fail("msgget");
    if (close_q(id) < 0)
        fail("msgctl");
}

void create_open_close_q(int key)
{
    int id = create_q(key);
    if (id < 0)
        fail("msgget");
    if (open_q(key) < 0)
        fail("msgget", id);
    if (close_q(id) < 0)
        fail("msgctl");
}

// The queue in the cell is replaced at every multiple of replace_every (a negative one too), so
// the cell always names the queue that the latest message went to.
void send_q(int *id, int n)
{
    message buf;
    buf.mtype = 1;
    if (n % replace_every == 0) {
        if (close_q(*id) < 0)
            fail("msgctl");
        *id = create_q(IPC_PRIVATE); // -1 on failure, so the failure has nothing to remove
        if (*id < 0)
            fail("msgget");
    }
    if (msgsnd(*id, &buf, sizeof buf.mtext, 0) < 0)
        fail("msgsnd");
}

void receive_q(int id)
{
    message buf;
    if (msgrcv(id, &buf, sizeof buf.mtext, 1, 0) <= 0)
        fail("msgrcv");
}

void send_receive_q(int *id, int n)
{
    send_q(id, n);
    receive_q(*id); // after a replacement, the new queue holds the message just sent
}

// Requests travel child to parent on the first pipe, replies back on the second, and each
// pipe's write end is held by one process only, so the reader sees end of file when it ends.
void wire_client(int *pipes)
{
    close(pipes[0]);
    close(pipes[3]);
    pipes[0] = pipes[2];
}

void wire_server(int *pipes)
{
    close(pipes[1]);
    close(pipes[2]);
    pipes[1] = pipes[3];
}

// Creates the queue of each requested key and removes the one before, so that between requests
// only the latest is left; the last goes when the client ends the conversation.
void create_server(int *pipes)
{
    int id = -1; // no queue yet; 0 is a queue identifier like any other
    int *outer = held.queue;
    held.queue = &id;
    int key;
    while (next_request(pipes[0], &key)) {
        if (id >= 0 && close_q(id) < 0)
            fail("msgctl");
        id = create_q(key);
        if (id < 0)
            fail("msgget");
        put(pipes[1], id);
    }
    if (id >= 0 && close_q(id) < 0)
        fail("msgctl");
    held.queue = outer;
}

// Sends one message for each request and replies with the queue it went to; the queue left in
// the cell at the end is the caller's to remove.
void send_server(int *pipes, int *id)
{
    int n;
    while (next_request(pipes[0], &n)) {
        send_q(id, n);
        put(pipes[1], *id);
    }
}

int client_create_q(int *pipes, int key)
{
    put(pipes[1], key);
    return get(pipes[0]);
}

// The server has created the queue before it replies, so the open by key always finds it.
int client_create_open_q(int *pipes, int key)
{
    put(pipes[1], key);
    get(pipes[0]);
    int id = open_q(key);
    if (id < 0)
        fail("msgget");
    return id;
}

void client_send_q(int *pipes, int n)
{
    put(pipes[1], n);
    get(pipes[0]);
}

// The server sent before it replied, so the message is there when the receive starts.
void client_send_receive_q(int *pipes, int n)
{
    put(pipes[1], n);
    receive_q(get(pipes[0]));
}

void end_process(int status)
{
    fflush(nullptr);
    _exit(status);
}

// perror comes first, while errno still tells what went wrong. Closing a serving parent's pipes
// ends its client's wait for a reply, so the child can be collected before the parent ends.
void fail(const char *call, int made)
{
    perror(call);
    if (made >= 0)
        close_q(made);
    if (held.queue && *held.queue >= 0)
        close_q(*held.queue);
    if (held.pipes) {
        close(held.pipes[0]);
        close(held.pipes[1]);
    }
    if (held.child > 0)
        while (waitpid(held.child, nullptr, 0) < 0 && errno == EINTR) {
        }
    end_process(1);
}
