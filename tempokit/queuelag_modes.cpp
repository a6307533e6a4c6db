// queuelag's eight measuring modes and the program entry that picks one by its word. Four modes
// measure in one process; the other four fork, and the child measures and prints while the
// parent waits for it or serves its requests. Every body call gets the running counter raised
// by one first, so the warm-up uses 1 and the first timed call 2.
//
// The interval is written out as 50000 in every expansion: the measuring macro hands its source
// text to the trace hook. Each expansion keeps its own iteration count, so the modes share none.
#include "lib_timing.h"
#include "queuelag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr char usage[] =
    "Usage: %s create|fork-create|open|fork-open|send|fork-send|receive|fork-receive\n";

int make_private_queue()
{
    int id = create_q(IPC_PRIVATE);
    if (id < 0)
        fail("msgget");
    return id;
}

void remove_queue(int id)
{
    if (close_q(id) < 0)
        fail("msgctl");
}

void open_pipes(int *pipes)
{
    if (pipe(pipes) < 0 || pipe(pipes + 2) < 0)
        fail("pipe");
}

void close_pipes(int *pipes)
{
    close(pipes[0]);
    close(pipes[1]);
}

// A failed fork ends the run; fail() removes what the caller holds.
pid_t fork_mode()
{
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    return pid;
}

// The parent ends as its child did: the run is good only when the child ended with status 0.
int collect(pid_t child)
{
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("waitpid");
            return 1;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int create_mode()
{
    int cnt = 0;
    bench_repeat(create_close_q(++cnt), 50000);
    micro("message queue creation and close latency", get_n());
    return 0;
}

int fork_create_mode()
{
    pid_t pid = fork_mode();
    if (pid == 0) {
        int cnt = 0;
        bench_repeat(create_close_q(++cnt), 50000);
        // Misspelt on purpose: the report's own words, which scripts reading reports match.
        micro("message queue creation lnd close atency after fork", get_n());
        end_process(0);
    }
    return collect(pid);
}

// Every key the run used is opened and whatever that gives removed. A key without a queue gives
// -1, whose removal fails as expected; a queue that cannot be removed fails the run.
void sweep(int last)
{
    for (int i = 1; i <= last; i++) {
        int id = open_q(i);
        if (close_q(id) < 0 && id >= 0)
            fail("msgctl");
    }
}

int open_mode()
{
    int cnt = 0;
    bench_repeat_overhead(create_close_q(++cnt), create_open_close_q(++cnt), 50000);
    micro("message queue open latency", get_n());
    sweep(cnt);
    return 0;
}

// The parent creates the queue of each key the child asks for, so the child's open meets a
// queue made by another process; the parent removes every one.
int fork_open_mode()
{
    int pipes[4];
    open_pipes(pipes);
    pid_t pid = fork_mode();
    if (pid == 0) {
        wire_client(pipes);
        int cnt = 0;
        bench_repeat_overhead(client_create_q(pipes, ++cnt), client_create_open_q(pipes, ++cnt),
                              50000);
        micro("message queue open latency after fork", get_n());
        end_process(0);
    }
    wire_server(pipes);
    held = {nullptr, pipes, pid};
    create_server(pipes);
    held = {};
    close_pipes(pipes);
    return collect(pid);
}

int send_mode()
{
    int id = make_private_queue();
    held.queue = &id;
    int cnt = 0;
    bench_repeat(send_q(&id, ++cnt), 50000);
    micro("message queue sending latency", get_n());
    remove_queue(id);
    held = {};
    return 0;
}

// The child takes over the queue the parent made: it sends, replaces and removes it.
int fork_send_mode()
{
    int id = make_private_queue();
    held.queue = &id;
    pid_t pid = fork_mode();
    if (pid == 0) {
        int cnt = 0;
        bench_repeat(send_q(&id, ++cnt), 50000);
        micro("message queue sending latency after fork", get_n());
        remove_queue(id);
        end_process(0);
    }
    held = {};
    return collect(pid);
}

// The overhead body's messages stay queued and are taken first by later receives, until the
// queue is replaced with the ones still in it.
int receive_mode()
{
    int id = make_private_queue();
    held.queue = &id;
    int cnt = 0;
    bench_repeat_overhead(send_q(&id, ++cnt), send_receive_q(&id, ++cnt), 50000);
    micro("message queue receiving latency", get_n());
    remove_queue(id);
    held = {};
    return 0;
}

// The parent sends for every request and owns the queue throughout; the child only receives.
int fork_receive_mode()
{
    int id = make_private_queue();
    held.queue = &id;
    int pipes[4];
    open_pipes(pipes);
    pid_t pid = fork_mode();
    if (pid == 0) {
        held = {};
        wire_client(pipes);
        int cnt = 0;
        bench_repeat_overhead(client_send_q(pipes, ++cnt), client_send_receive_q(pipes, ++cnt),
                              50000);
        micro("message queue receiving latency after fork", get_n());
        end_process(0);
    }
    wire_server(pipes);
    held.pipes = pipes;
    held.child = pid;
    send_server(pipes, &id);
    remove_queue(id);
    held = {};
    close_pipes(pipes);
    return collect(pid);
}

struct mode {
    const char *word;
    int (*run)();
};

// Looked up in this order; the first equal word wins.
constexpr mode modes[] = {
    {"create", create_mode},   {"fork-create", fork_create_mode},
    {"open", open_mode},       {"fork-open", fork_open_mode},
    {"send", send_mode},       {"fork-send", fork_send_mode},
    {"receive", receive_mode}, {"fork-receive", fork_receive_mode},
};

} // namespace

// Words after the mode word are ignored.
int queuelag_main(int ac, char **av)
{
    if (ac >= 2)
        for (const mode &m : modes)
            if (strcmp(av[1], m.word) == 0)
                return m.run();
    printf(usage, ac > 0 ? av[0] : "queuelag");
    return 0;
}
