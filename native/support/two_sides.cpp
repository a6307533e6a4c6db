// Two sides of one program spread over processes: the run words, the forks, and the start and
// done handshake between the two processes of a parallel run.
#include "native_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Ends in `two_sides::pipes`.
enum { start_read, start_write, done_read, done_write };

struct run_word {
    const char *word;
    run_kind kind;
};

constexpr run_word run_words[] = {
    {"reverse", run_kind::reverse},
    {"children", run_kind::children},
    {"serial", run_kind::serial},
    {"in-process", run_kind::in_process},
};

[[noreturn]] void end_process(const two_sides &sides, int status)
{
    if (sides.in_child)
        end_child(status);
    exit(status); // flushes standard output as well
}

[[noreturn]] void end_failed(two_sides &sides)
{
    if (sides.remove_on_failure)
        sides.remove_on_failure();
    end_process(sides, sides.failure_status);
}

void pass_byte(two_sides &sides, int fd)
{
    char byte = 0;
    ssize_t n;
    do
        n = write(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        fail_side(sides, "write"); // the partner has gone: nobody reads the pipe any more
}

// End of file means that every other holder of the write end has gone without writing, so
// waiting longer would wait for ever.
void await_byte(two_sides &sides, int fd, const char *pipe_name)
{
    char byte;
    ssize_t n;
    do
        n = read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        return;
    if (n < 0)
        fail_side(sides, "read");
    fprintf(stderr, "%s pipe: the other side ended without a word\n", pipe_name);
    end_failed(sides);
}

// The child runs `side`, which ends the child; -1 when the fork failed.
pid_t fork_side(two_sides &sides, int (*side)())
{
    pid_t pid = fork();
    if (pid == 0) {
        sides.in_child = true;
        side();
    }
    return pid;
}

} // namespace

run_kind run_of(int argc, char **argv)
{
    if (argc == 1)
        return run_kind::plain;
    if (argc != 2)
        return run_kind::nothing;
    for (const run_word &w : run_words)
        if (strcmp(argv[1], w.word) == 0)
            return w.kind;
    return run_kind::nothing;
}

// A partner that has gone then shows as a failed write and is reported like any failed call,
// instead of ending the writer by a signal.
bool open_pipes(two_sides &sides)
{
    signal(SIGPIPE, SIG_IGN);
    if (pipe(sides.pipes) == 0 && pipe(sides.pipes + 2) == 0)
        return true;
    perror("pipe");
    return false;
}

// Without the child the side here would wait for a partner that does not exist.
void run_pair(two_sides &sides, int (*child_side)(), int (*own_side)())
{
    if (fork_side(sides, child_side) < 0)
        fail_side(sides, "fork");
    own_side();
    end_process(sides, 0);
}

// This process uses no pipe end: were it to keep one open, a side whose partner failed would
// wait on that pipe for ever.
bool run_children(two_sides &sides)
{
    pid_t first = fork_side(sides, sides.server);
    pid_t second = first < 0 ? -1 : fork_side(sides, sides.client);
    int saved = errno;
    for (int fd : sides.pipes)
        close(fd);
    for (int started = (first > 0) + (second > 0); started > 0; --started)
        wait(nullptr);
    if (first > 0 && second > 0)
        return true;
    errno = saved;
    perror("fork");
    return false;
}

bool run_serial(two_sides &sides)
{
    sides.mode = side_mode::serial;
    for (int (*side)() : {sides.server, sides.client}) {
        if (fork_side(sides, side) < 0) {
            perror("fork");
            return false;
        }
        wait(nullptr);
    }
    return true;
}

void run_in_process(two_sides &sides)
{
    sides.mode = side_mode::in_process;
    sides.server();
    sides.client();
}

void client_waits_for_start(two_sides &sides)
{
    if (sides.mode != side_mode::parallel)
        return;
    close(sides.pipes[start_write]);
    await_byte(sides, sides.pipes[start_read], "start");
}

// The server's work is done; it waits until the client's is.
void server_handshake(two_sides &sides)
{
    if (sides.mode != side_mode::parallel)
        return;
    close(sides.pipes[start_read]);
    pass_byte(sides, sides.pipes[start_write]);
    close(sides.pipes[done_write]);
    await_byte(sides, sides.pipes[done_read], "done");
}

void client_reports_done(two_sides &sides)
{
    if (sides.mode != side_mode::parallel)
        return;
    close(sides.pipes[done_read]);
    pass_byte(sides, sides.pipes[done_write]);
}

void finish_side(two_sides &sides, int count, const char *what, uint64_t start, uint64_t end)
{
    print_span(count, what, start, end);
    if (sides.mode != side_mode::in_process)
        end_process(sides, 0);
}

void fail_side(two_sides &sides, const char *call)
{
    perror(call);
    end_failed(sides);
}
