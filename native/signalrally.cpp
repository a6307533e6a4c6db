// Times signal delivery between two processes: a pair bounces SIGUSR1 back and forth 10000
// times; every handler prints who sent the signal and how many it has handled, and each process
// prints how long its part of the exchange took.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "native_support.h"

namespace
{

constexpr const char *program = "signalrally"; // names the process in its error lines
// The first process sends the opening signal plus one per signal it handles, so at 9999 handled
// it has sent the 10000th, which brings the second process to 10000.
constexpr int first_threshold = 9999;
constexpr int second_threshold = 10000;
constexpr int failed_status = 1;

int firstpid;  // the first process's id (0 in the first process itself)
int secondpid; // the second process's id, sent to the first through the pipe
// Written only by the handler; the polling loop must read memory at every test.
volatile sig_atomic_t count;

char *put_text(char *p, const char *text)
{
    while (*text)
        *p++ = *text++;
    return p;
}

char *put_decimal(char *p, long value)
{
    char digits[24];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *p++ = '-';
    while (n)
        *p++ = digits[--n];
    return p;
}

// A handler may run while the main flow is inside printf, so its line is built by hand and goes
// out in one write: stdio is never touched from a handler, and a line far below PIPE_BUF is
// never split on a pipe.
void write_handled_line(const char *who, long sender, long handled)
{
    char line[96];
    char *p = put_text(line, who);
    p = put_text(p, " receive a SIGUSR from ");
    p = put_decimal(p, sender);
    p = put_text(p, " (count = ");
    p = put_decimal(p, handled);
    p = put_text(p, ")\n");
    write_whole(line, (size_t)(p - line));
}

void answer(const char *who, const siginfo_t *sinfo, int partner)
{
    int saved_errno = errno; // the main flow may be between a call and its errno check
    count = count + 1;
    write_handled_line(who, sinfo->si_pid, count);
    // A stray signal before the partner is known must not go to id 0, the whole group.
    if (partner > 0)
        kill(partner, SIGUSR1);
    errno = saved_errno;
}

void sighand1(int, siginfo_t *sinfo, void *)
{
    answer("firstpid", sinfo, secondpid);
}

void sighand2(int, siginfo_t *sinfo, void *)
{
    answer("secondpid", sinfo, firstpid);
}

// Like signal(): the handler stays for every delivery, SIGUSR1 waits while it runs, and calls
// that can resume do so.
bool install(void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction sa = {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
        perror("sigaction");
        return false;
    }
    return true;
}

void print_time_spent(uint64_t start_time)
{
    uint64_t finish_time = now_us();
    printf("time spent: %lu microsecond\n", (unsigned long)(finish_time - start_time));
}

[[noreturn]] void run_first(const int pipes[2])
{
    close(pipes[1]);
    uint64_t start_time = now_us();
    if (!install(sighand1) || !read_partner(program, pipes[0], secondpid))
        end_child(failed_status);
    kill(secondpid, SIGUSR1); // the opening signal
    if (!wait_for_count(program, count, first_threshold, secondpid))
        end_child(failed_status);
    print_time_spent(start_time);
    end_child(0);
}

[[noreturn]] void run_second(const int pipes[2])
{
    uint64_t start_time = now_us();
    if (!install(sighand2))
        end_child(failed_status);
    secondpid = getpid();
    write(pipes[1], &secondpid, sizeof secondpid); // a failure shows as the first one's error
    if (!wait_for_count(program, count, second_threshold, firstpid))
        end_child(failed_status);
    print_time_spent(start_time);
    end_child(0);
}

} // namespace

int main()
{
    hold_standard_streams();
    if (!start_pair(firstpid, secondpid, run_first, run_second))
        return -1;
    waitpid(-1, nullptr, 0);
    waitpid(-1, nullptr, 0);
    return 0;
}
