// What postrate and queuebirth share: the run words, the forks that spread a program's server
// and client sides over processes, and the start and done handshake between two processes.
// Each program includes this once, so the state below is that program's own, and defines
// `server`, `client` and `end_failed` (remove what the failing process must, then
// `end_process` with the program's failure status).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Pipe ends in `pipefds`: the start pipe runs from server to client, the done pipe back.
constexpr int START_READ = 0, START_WRITE = 1, DONE_READ = 2, DONE_WRITE = 3;

enum run_mode : int { PARALLEL = 0, SERIAL = 1, IN_PROCESS = 2 };

enum run_kind { RUN_NOTHING, RUN_PLAIN, RUN_REVERSE, RUN_CHILDREN, RUN_SERIAL, RUN_IN_PROCESS };

struct run_word {
    const char *word;
    run_kind kind;
};

constexpr run_word kRunWords[] = {
    {"reverse", RUN_REVERSE},
    {"children", RUN_CHILDREN},
    {"serial", RUN_SERIAL},
    {"in-process", RUN_IN_PROCESS},
};

run_mode mode = PARALLEL;
int pipefds[4] = {-1, -1, -1, -1};
bool in_child; // children leave with _exit, so nothing of the parent's is run or flushed twice

int server();
int client();
[[noreturn]] void end_failed();

uint64_t now_us()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

void print_span(int count, const char *what, uint64_t start, uint64_t end)
{
    printf("time spent on %d %s: %llu microsecond\n", count, what,
           (unsigned long long)(end - start));
}

[[noreturn]] void end_process(int status)
{
    fflush(stdout);
    if (in_child)
        _exit(status);
    exit(status);
}

[[noreturn]] void fail(const char *call)
{
    perror(call);
    end_failed();
}

void pass_byte(int fd)
{
    char byte = 0;
    ssize_t n;
    do
        n = write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        fail("write"); // the partner has gone: nobody reads the pipe any more
}

// End of file means that every other holder of the write end has gone without writing, so
// waiting longer would wait for ever.
void await_byte(int fd, const char *pipe_name)
{
    char byte;
    ssize_t n;
    do
        n = read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        return;
    if (n < 0)
        fail("read");
    fprintf(stderr, "%s pipe: the other side ended without a word\n", pipe_name);
    end_failed();
}

// The server side's hand-over: its work is done; it waits until the client's is.
void server_handshake()
{
    close(pipefds[START_READ]);
    pass_byte(pipefds[START_WRITE]);
    close(pipefds[DONE_WRITE]);
    await_byte(pipefds[DONE_READ], "done");
}

void client_waits_for_start()
{
    close(pipefds[START_WRITE]);
    await_byte(pipefds[START_READ], "start");
}

void client_reports_done()
{
    close(pipefds[DONE_READ]);
    pass_byte(pipefds[DONE_WRITE]);
}

// A word counts only as the one and only argument.
run_kind run_of(int argc, char **argv)
{
    if (argc == 1)
        return RUN_PLAIN;
    if (argc != 2)
        return RUN_NOTHING;
    for (const run_word &w : kRunWords)
        if (strcmp(argv[1], w.word) == 0)
            return w.kind;
    return RUN_NOTHING;
}

// The child runs `side`, which ends the child; -1 when the fork failed.
pid_t fork_side(int (*side)())
{
    pid_t pid = fork();
    if (pid == 0) {
        in_child = true;
        side();
    }
    return pid;
}

// One side here and the other in a child; both end inside their sides. Without the child the
// side here would wait for a partner that does not exist.
[[noreturn]] void run_pair(int (*child_side)(), int (*own_side)())
{
    if (fork_side(child_side) < 0)
        fail("fork");
    own_side();
    end_process(0);
}

// Both sides in children. This process uses no pipe end: were it to keep one open, a side
// whose partner failed would wait on that pipe for ever. False when a fork failed.
bool run_children()
{
    pid_t first = fork_side(server);
    pid_t second = first < 0 ? -1 : fork_side(client);
    int saved = errno;
    for (int fd : pipefds)
        close(fd);
    for (int started = (first > 0) + (second > 0); started > 0; --started)
        wait(nullptr);
    if (first > 0 && second > 0)
        return true;
    errno = saved;
    perror("fork");
    return false;
}

// Each side in a child of its own, the client's forked only after the server's has ended.
// False when a fork failed.
bool run_serial()
{
    mode = SERIAL;
    for (int (*side)() : {server, client}) {
        if (fork_side(side) < 0) {
            perror("fork");
            return false;
        }
        wait(nullptr);
    }
    return true;
}

// Pipes for the two-process runs. A partner that has gone then shows as a failed write and is
// reported like any failed call, instead of ending the writer by a signal.
bool open_pipes()
{
    signal(SIGPIPE, SIG_IGN);
    if (pipe(pipefds) == 0 && pipe(pipefds + 2) == 0)
        return true;
    perror("pipe");
    return false;
}

} // namespace
