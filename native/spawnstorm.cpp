// Loads the system with 64 processes that signal each other: 32 pairs at once, each bouncing
// SIGUSR1 1000 times; every process prints its id and how long its part of the exchange took.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "native_support.h"

namespace
{

constexpr const char *program = "spawnstorm"; // names the process in its error lines
constexpr int times = 32;                     // pairs
// The first process sends the opening signal plus one per signal it handles, so at 999 handled
// it has sent the 1000th, which brings the second process to 1000.
constexpr int first_threshold = 999;
constexpr int second_threshold = 1000;
constexpr int failed_status = 1;

int firstpid;  // the pair's first process (0 in the first process itself)
int secondpid; // the pair's second process, sent to the first through the pipe
// Written only by the handler; the polling loop must read memory at every test.
volatile sig_atomic_t count;

void answer(int partner)
{
    int saved_errno = errno; // the main flow may be between a call and its errno check
    count = count + 1;
    // A stray signal before the partner is known must not go to id 0, the whole group.
    if (partner > 0)
        kill(partner, SIGUSR1);
    errno = saved_errno;
}

void sighand1(int)
{
    answer(secondpid);
}

void sighand2(int)
{
    answer(firstpid);
}

// signal() keeps the handler for every delivery, holds SIGUSR1 back while it runs and resumes
// interrupted calls.
bool install(void (*handler)(int))
{
    if (signal(SIGUSR1, handler) == SIG_ERR) {
        perror("signal");
        return false;
    }
    return true;
}

[[noreturn]] void finish(uint64_t start_time)
{
    uint64_t finish_time = now_us();
    printf("%d time spent: %lu microsecond\n", (int)getpid(),
           (unsigned long)(finish_time - start_time));
    end_child(0);
}

[[noreturn]] void run_first(const int pipes[2])
{
    close(pipes[1]);
    if (!install(sighand1) || !read_partner(program, pipes[0], secondpid))
        end_child(failed_status);
    uint64_t start_time = now_us();
    kill(secondpid, SIGUSR1); // the opening signal
    if (!wait_for_count(program, count, first_threshold, secondpid))
        end_child(failed_status);
    finish(start_time);
}

[[noreturn]] void run_second(const int pipes[2])
{
    if (!install(sighand2))
        end_child(failed_status);
    secondpid = getpid();
    write(pipes[1], &secondpid, sizeof secondpid); // a failure shows as the first one's error
    uint64_t start_time = now_us();
    if (!wait_for_count(program, count, second_threshold, firstpid))
        end_child(failed_status);
    finish(start_time);
}

} // namespace

// The parent starts every pair and ends at once; the pairs run on and end by themselves.
int main()
{
    hold_standard_streams();
    for (int i = 0; i < times; i++)
        if (!start_pair(firstpid, secondpid, run_first, run_second))
            return -1;
    return 0;
}
