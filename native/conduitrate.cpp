// Measures the throughput of one-byte messages over pipes: pairs of processes run at once, in
// each a timing child sends 10000 bytes to an echo child and waits for each to come back. The
// parent releases every timing child with one write and prints the bytes moved per second by
// all pairs together.
#include "native_support.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int default_pairs = 32; // 64 processes when no argument is given
constexpr int max_pairs = 32;
constexpr int messages = 10000;
constexpr double bytes_per_pair = 2.0 * messages; // every message goes there and back
constexpr int partner_gone_status = 1;            // a child whose partner ended part-way
constexpr int unfinished_status = 1;              // a run in which a child ended part-way

// Descriptors of the three pipes that every pair shares, read end before write end.
enum { start_r, start_w, finish_r, finish_w, results_r, results_w, shared_ends };
// Descriptors of one pair's own pipes: ping carries timing to echo, pong carries echo to timing.
enum { ping_r, ping_w, pong_r, pong_w, pair_ends };
// A pair's children, as `pids` holds them.
enum { echo_child, timing_child, pair_children };
constexpr const char *child_names[pair_children] = {"echo", "timing"};

// One timing child's span, written to the results pipe in one write.
struct timevals {
    int64_t start_sec;
    int64_t start_usec;
    int64_t end_sec;
    int64_t end_usec;
};
static_assert(sizeof(timevals) == 32, "the parent reads records of exactly 32 bytes");

void close_all(std::initializer_list<int> fds)
{
    for (int fd : fds)
        close(fd);
}

// The partner at the other end of a pair's pipes has ended when the pipe from it ends or the
// pipe to it has no reader left: no byte will ever come back. Every process closes the ends it
// does not use, so nobody else keeps these pipes open. Other failures, as of a pipe that could
// not be made, stay unexamined.
bool partner_gone_on_read(int fd, char &byte)
{
    return read(fd, &byte, 1) == 0;
}

bool partner_gone_on_write(int fd, char byte)
{
    return write(fd, &byte, 1) < 0 && errno == EPIPE;
}

[[noreturn]] void run_echo(const int pipes[shared_ends], const int pair_pipes[pair_ends])
{
    close_all({pipes[start_r], pipes[start_w], pipes[finish_w], pipes[results_r], pipes[results_w],
               pair_pipes[ping_w], pair_pipes[pong_r]});
    char byte = 0;
    for (int i = 0; i < messages; i++)
        if (partner_gone_on_read(pair_pipes[ping_r], byte) ||
            partner_gone_on_write(pair_pipes[pong_w], byte))
            _exit(partner_gone_status);
    // Waiting for the finish byte keeps every child alive until the parent has all records.
    read(pipes[finish_r], &byte, 1);
    close_all({pipes[finish_r], pair_pipes[ping_r], pair_pipes[pong_w]});
    _exit(0);
}

[[noreturn]] void run_timing(const int pipes[shared_ends], const int pair_pipes[pair_ends])
{
    close_all({pipes[start_w], pipes[finish_w], pipes[results_r], pair_pipes[ping_r],
               pair_pipes[pong_w]});
    char byte = 0;
    read(pipes[start_r], &byte, 1);

    timeval tv{};
    timevals record{};
    gettimeofday(&tv, nullptr);
    record.start_sec = tv.tv_sec;
    record.start_usec = tv.tv_usec;
    for (int i = 0; i < messages; i++)
        if (partner_gone_on_write(pair_pipes[ping_w], byte) ||
            partner_gone_on_read(pair_pipes[pong_r], byte))
            _exit(partner_gone_status); // no record: this pair's span never ended
    gettimeofday(&tv, nullptr);
    record.end_sec = tv.tv_sec;
    record.end_usec = tv.tv_usec;

    close_all({pair_pipes[ping_w], pair_pipes[pong_r], pipes[start_r]});
    write(pipes[results_w], &record, sizeof record);
    close(pipes[results_w]);
    read(pipes[finish_r], &byte, 1);
    close(pipes[finish_r]);
    _exit(0);
}

// Forks a child that runs `role` and never comes back. A failed fork prints "fork failed", after
// which main returns -1 without waiting for the children already started.
pid_t fork_role(void (*role)(const int *, const int *), const int pipes[shared_ends],
                const int pair_pipes[pair_ends])
{
    pid_t pid = fork_child();
    if (pid == 0)
        role(pipes, pair_pipes);
    return pid;
}

// Earliest start and latest end over every record that arrived whole; gives their number.
int collect_span(int fd, int times, uint64_t &start_time, uint64_t &end_time)
{
    int whole = 0;
    start_time = end_time = 0;
    for (int i = 0; i < times; i++) {
        timevals record{};
        if (read(fd, &record, sizeof record) != (ssize_t)sizeof record)
            continue;
        whole++;
        uint64_t s = (uint64_t)record.start_sec * 1000000 + (uint64_t)record.start_usec;
        uint64_t e = (uint64_t)record.end_sec * 1000000 + (uint64_t)record.end_usec;
        if (start_time == 0 || s < start_time)
            start_time = s;
        if (end_time == 0 || e > end_time)
            end_time = e;
    }
    return whole;
}

// Names every child that did not finish its part; gives how many there were.
int report_unfinished(const int pids[][pair_children], const int statuses[][pair_children],
                      int times)
{
    int unfinished = 0;
    for (int i = 0; i < times; i++) {
        for (int child = 0; child < pair_children; child++) {
            int st = statuses[i][child];
            if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
                continue;
            unfinished++;
            if (WIFSIGNALED(st))
                fprintf(stderr, "conduitrate: %s child %d of pair %d was killed by signal %d\n",
                        child_names[child], pids[i][child], i + 1, WTERMSIG(st));
            else
                fprintf(stderr, "conduitrate: %s child %d of pair %d ended with status %d\n",
                        child_names[child], pids[i][child], i + 1, WEXITSTATUS(st));
        }
    }
    return unfinished;
}

} // namespace

int main(int argc, char **argv)
{
    hold_standard_streams();
    // Half the number of processes asked for; strtol reads like atoi but saturates instead of
    // wrapping on huge numbers.
    long wanted = argc > 1 ? strtol(argv[1], nullptr, 10) / 2 : default_pairs;
    if (wanted > max_pairs)
        return -1;
    if (wanted < 1) {
        fprintf(stderr, "conduitrate: the number of processes must be at least 2, not \"%s\"\n",
                argv[1]);
        return -1;
    }
    int times = (int)wanted;

    int pipes[shared_ends] = {-1, -1, -1, -1, -1, -1}; // a failed pipe leaves ends that fail
    int pids[max_pairs][pair_children];
    int statuses[max_pairs][pair_children] = {}; // as after a clean exit, unless a wait says more
    char bytes[2 * max_pairs] = {}; // their value carries no meaning, but it is defined
    // A child that ends part-way shows as the end of a pipe; writing to a pipe without a reader
    // then fails instead of ending the writer without a word.
    signal(SIGPIPE, SIG_IGN);
    pipe(&pipes[start_r]);
    pipe(&pipes[finish_r]);
    pipe(&pipes[results_r]);

    // Every pair exists before any is released. A pair's pipes belong to its two children
    // alone: were they kept here, or inherited by later children, a child whose partner ended
    // would wait on them for ever.
    for (int i = 0; i < times; i++) {
        int pair_pipes[pair_ends] = {-1, -1, -1, -1};
        pipe(&pair_pipes[ping_r]);
        pipe(&pair_pipes[pong_r]);
        pids[i][echo_child] = fork_role(run_echo, pipes, pair_pipes);
        if (pids[i][echo_child] < 0)
            return -1;
        pids[i][timing_child] = fork_role(run_timing, pipes, pair_pipes);
        if (pids[i][timing_child] < 0)
            return -1;
        close_all({pair_pipes[ping_r], pair_pipes[ping_w], pair_pipes[pong_r], pair_pipes[pong_w]});
    }
    close_all({pipes[start_r], pipes[finish_r], pipes[results_w]});

    sleep(1); // lets every timing child reach its read of the start pipe
    // One write releases every timing child together: each takes one byte.
    write(pipes[start_w], bytes, (size_t)times);
    close(pipes[start_w]);

    uint64_t start_time, end_time;
    int records = collect_span(pipes[results_r], times, start_time, end_time);
    close(pipes[results_r]);
    write(pipes[finish_w], bytes, 2 * (size_t)times); // one byte for every child
    close(pipes[finish_w]);

    for (int i = 0; i < times; i++)
        for (int child = 0; child < pair_children; child++)
            waitpid(pids[i][child], &statuses[i][child], 0);
    // A record is missing when a pair did not finish; a run that did not happen is not timed.
    if (records < times && report_unfinished(pids, statuses, times) > 0)
        return unfinished_status;

    double throughput = times * bytes_per_pair * 1000000.0 / (double)(end_time - start_time);
    printf("throughput for %d processes to send %d message: %lf bytes/second\n", times, messages,
           throughput);
    return 0;
}
