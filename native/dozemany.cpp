// Starts a number of processes, each with a number of cloned threads, and lets every thread
// print ten numbered lines one second apart.
//   dozemany [-n processes] [-t threads-per-process]
#include "native_support.h"

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr size_t stack_size = 65536;
// No termination signal: the clones are processes of their own that nobody waits for.
constexpr int clone_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND;
constexpr int lines_per_thread = 10;
constexpr unsigned line_pause_s = 1;

struct option_word {
    const char *word;
    int *value;
};

int nprocs = 1;
int nthreads = 1;
int proc; // this process's number; its clones read it through the memory they share
// The clone stacks, never freed: the clones run on after main returns. Kept reachable so that
// a leak checker, which cannot see the clones, does not count their stacks as lost.
char **stacks;

const option_word options[] = {{"-n", &nprocs}, {"-t", &nthreads}};

// Words are read left to right; an option takes the next word as its value, and an option
// without one, like any unknown word, is skipped.
void read_options(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        for (const option_word &opt : options) {
            if (strcmp(argv[i], opt.word) == 0) {
                *opt.value = atoi(argv[++i]);
                break;
            }
        }
    }
}

// The first process forks the others one after another; each child leaves the loop with the
// number current at its fork, and the first process keeps what is left.
bool fork_processes()
{
    for (proc = nprocs; proc > 1; --proc) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            _exit(1);
        }
        if (pid == 0)
            return true;
    }
    return false;
}

int thread_function(void *arg)
{
    int thread = (int)(intptr_t)arg;
    write_line("in process %d thread %d\n", proc, thread);
    for (int i = 0; i < lines_per_thread; ++i) {
        write_line("in process %d thread %d: %d\n", proc, thread, i);
        sleep(line_pause_s);
    }
    return 0;
}

void start_threads()
{
    if (nthreads < 2)
        return;
    stacks = (char **)calloc((size_t)nthreads, sizeof *stacks);
    if (!stacks) {
        perror("malloc: could not allocate stack");
        _exit(1);
    }
    for (int thread = 1; thread < nthreads; ++thread) {
        char *stack = stacks[thread] = (char *)malloc(stack_size);
        if (!stack) {
            perror("malloc: could not allocate stack");
            _exit(1);
        }
        clone(thread_function, stack + stack_size, clone_flags, (void *)(intptr_t)(thread + 1));
    }
}

void main_thread_lines()
{
    for (int i = 0; i < lines_per_thread; ++i) {
        write_line("in process %d thread 1: %d\n", proc, i);
        sleep(line_pause_s);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Nothing may wait in a stream buffer: lines of all processes and threads mix line by line.
    setvbuf(stdout, nullptr, _IONBF, 0);
    read_options(argc, argv);
    bool child = fork_processes();
    start_threads();
    main_thread_lines();
    if (child)
        _exit(0);
    return 0;
}
