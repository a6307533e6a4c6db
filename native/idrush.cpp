// Times the creation of 512 clone children in each of 20 forked processes.
#include "native_support.h"

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int children = 20;
constexpr int clones_per_child = 512;
constexpr size_t stack_block = 4096;
constexpr size_t stack_top = 4088; // eight bytes below the block's end
// No termination signal, and the System V semaphore undo list is shared too.
constexpr int clone_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_SYSVSEM;

int func(void *)
{
    return 0;
}

// Without a termination signal the clone is not reported to an ordinary wait, which then
// returns at once; the course is the same either way. The blocks are never freed.
void create_clones()
{
    pid_t self = getpid();
    uint64_t start_time = now_us();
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
    uint64_t finish_time = now_us();
    write_line("time spent: %lu microsecond\n", (unsigned long)(finish_time - start_time));
}

} // namespace

int main()
{
    for (int i = 0; i < children; ++i) {
        pid_t pid = fork_child();
        if (pid < 0)
            return -1;
        if (pid == 0) {
            create_clones();
            _exit(0);
        }
    }
    return 0;
}
