// A pair of processes that bounce a signal: starting the pair, the partner's id on the pipe,
// and the polling loop that waits for the handler's count.
#include "native_support.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// A partner that has ended lingers as a zombie until it is reaped, and kill(pid, 0) still finds
// a zombie, so a process descriptor is asked where the system has them.
bool partner_ended(int watch, int partner)
{
    if (watch < 0)
        return kill(partner, 0) != 0;
    pollfd p{watch, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A child that runs `role` with the pair's pipe and never comes back.
pid_t fork_role(void (*role)(const int *), const int pipes[2])
{
    pid_t pid = fork_child();
    if (pid == 0)
        role(pipes);
    return pid;
}

} // namespace

// The parent keeps no end of the pipe: the second process is its only writer, so a first
// process whose partner died before writing sees the end of the pipe instead of waiting on it
// for ever.
bool start_pair(int &firstpid, int &secondpid, void (*run_first)(const int *),
                void (*run_second)(const int *))
{
    int pipes[2] = {-1, -1};
    pipe(pipes); // a failure leaves -1, which the first process reports when it reads
    firstpid = fork_role(run_first, pipes);
    if (firstpid < 0)
        return false;
    close(pipes[0]);
    secondpid = fork_role(run_second, pipes);
    close(pipes[1]);
    return secondpid >= 0;
}

// Only a whole, positive id names the partner: signalling anything else would reach a stranger,
// or with id 0 the whole process group.
bool read_partner(const char *program, int fd, int &partner)
{
    int id = 0;
    size_t got = 0;
    while (got < sizeof id) {
        ssize_t n = read(fd, (char *)&id + got, sizeof id - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("read");
            return false;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    if (got < sizeof id || id <= 0) {
        fprintf(stderr, "%s: no partner id on the pipe\n", program);
        return false;
    }
    partner = id;
    return true;
}

// Each handled signal ends the sleep early, so the count is tested again after every signal.
// A quiet second may mean the partner has ended; then nothing more will come. Its last signal,
// if any, is delivered before the check returns, so the count is read after it.
bool wait_for_count(const char *program, const volatile sig_atomic_t &count, int threshold,
                    int partner)
{
    int watch = (int)syscall(SYS_pidfd_open, partner, 0);
    bool ended = false;
    while (count < threshold && !ended)
        ended = sleep(1) == 0 && partner_ended(watch, partner) && count < threshold;
    if (watch >= 0)
        close(watch);
    if (ended)
        fprintf(stderr, "%s: partner %d ended after %d signals\n", program, partner, (int)count);
    return !ended;
}
