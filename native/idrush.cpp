// Times the creation of 512 clone children in each of 20 forked processes.
#include "whole_line.h"

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int children = 20;
constexpr int clones_per_child = 512;
constexpr size_t stack_block = 4096;
constexpr size_t stack_top = 4088; // eight bytes below the block's end
// No termination signal, and the System V semaphore undo list is shared too.
constexpr int clone_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_SYSVSEM;

uint64_t microseconds(const timeval &tv)
{
    return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

int func(void *)
{
    return 0;
}

// Without a termination signal the clone is not reported to an ordinary wait, which then
// returns at once; the course is the same either way. The blocks are never freed.
void create_clones()
{
    pid_t self = getpid();
    timeval start_time, finish_time;
    gettimeofday(&start_time, nullptr);
    for (int i = 0; i < clones_per_child; ++i) {
        char *block = (char *)malloc(stack_block);
        if (!block) {
            perror("malloc: could not allocate stack");
            _exit(1);
        }
        int pid = clone(func, block + stack_top, clone_flags, nullptr);
        write_line("created by %d: %d\n", self, pid);
        waitpid(pid, nullptr, 0);
    }
    gettimeofday(&finish_time, nullptr);
    write_line("time spent: %lu microsecond\n",
               (unsigned long)(microseconds(finish_time) - microseconds(start_time)));
}

} // namespace

int main()
{
    for (int i = 0; i < children; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            puts("fork failed");
            return -1;
        }
        if (pid == 0) {
            create_clones();
            _exit(0);
        }
    }
    return 0;
}
