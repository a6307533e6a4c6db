// queuelag, the message-queue latency benchmark: the queue operations it times, the two-pipe
// request protocol of its fork modes, and the program entry that picks one of eight modes.
#pragma once

#include <sys/types.h>

// Message record: a type and a one-byte body that carries nothing.
struct message {
    long mtype;
    char mtext[1];
};

// Every this many counter values send_q moves on to a fresh queue, so no queue fills up.
constexpr int replace_every = 5000;

// The plain system calls, results passed on unchecked: an identifier or -1, msgctl's result.
int create_q(int key);
int open_q(int key);
int close_q(int id);

// The timed operations. Each checks the calls it makes with one branch and ends the process
// through fail() when one fails, so a failure is never timed as a sample.
void create_close_q(int key);
void create_open_close_q(int key);
void send_q(int *id, int n);
void receive_q(int id);
void send_receive_q(int *id, int n);

// The request protocol. `pipes` holds both pipes before the fork (entries 0-1 the request pipe,
// 2-3 the reply pipe); after wiring, entry 0 is the end a process reads and 1 the one it writes.
void wire_client(int *pipes);
void wire_server(int *pipes);
void create_server(int *pipes);
void send_server(int *pipes, int *id);
int client_create_q(int *pipes, int key);
int client_create_open_q(int *pipes, int key);
void client_send_q(int *pipes, int n);
void client_send_receive_q(int *pipes, int n);

// What a failing process must undo before it ends: the queue named in a cell (-1: none), a
// serving parent's wired pipe ends (closed so that its client stops) and a child to collect.
struct holdings {
    int *queue;
    int *pipes;
    pid_t child;
};
extern holdings held;

// Reports the failed call with perror, removes `made` (a queue the caller has just made, -1 for
// none) and what `held` names, and ends the process with status 1.
[[noreturn]] void fail(const char *call, int made = -1) __attribute__((cold));

// Ends the process at once, as a fork mode's child must: output is flushed first, since _exit
// leaves buffers alone.
[[noreturn]] void end_process(int status);

// The program: one mode word; returns main's status (a measuring child ends in end_process).
int queuelag_main(int ac, char **av);
