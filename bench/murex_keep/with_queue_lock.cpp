// Runs a command while holding the machine-wide lock of the System V queue tests, and ends with
// the command's status. The queue tests remove every queue made during their run, and
// birthkeep's keys are theirs too: a benchmark running beside them would lose its queues.
#include "machine_lock.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s command [argument...]\n", argv[0]);
        return 2;
    }
    testsupport::machine_lock lock{"tessarin-sysv_queues", 600};
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        perror("with_queue_lock");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
