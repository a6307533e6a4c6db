// Measures how long starting a program takes: 999 times over a child stamps the time into a pipe
// and replaces itself with the program named on the command line; the parent notes when that
// child has ended. Prints the median, mean and 95% confidence half-width of the samples.
#include "native_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int passes = 999;
constexpr int stamp_size = 30; // the whole buffer crosses the pipe, NUL and all
// Producing a stamp takes time too; the child times this many and adds the average, so the
// stamp approximates the moment the stamp is ready.
constexpr int overhead_rounds = 30000;
constexpr double z95 = 1.96; // two-sided 95% point of the normal distribution

struct figures {
    double median;
    double mean;
    double half_width;
};

void get_time(char *time_arg, uint64_t overhead)
{
    snprintf(time_arg, stamp_size, "%llu", (unsigned long long)(now_us() + overhead));
}

int compar(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *)a;
    uint64_t y = *(const uint64_t *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

[[noreturn]] void run_child(const int fds[2], char **new_argv, char **envp)
{
    char time_arg[stamp_size] = {};
    uint64_t t1 = now_us();
    for (int i = 0; i < overhead_rounds; i++)
        get_time(time_arg, 0);
    uint64_t t2 = now_us();
    get_time(time_arg, (t2 - t1) / overhead_rounds);
    close(fds[0]);
    write(fds[1], time_arg, stamp_size);
    close(fds[1]);
    execve(new_argv[0], new_argv, envp);
    _exit(-1); // status 255: the exec failed, and the pass is still timed
}

// One pass: a child, its exec, and the time from its stamp to the parent's return from the wait.
// False when the pass could not be made or timed.
bool take_sample(char **new_argv, char **envp, uint64_t &sample)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0)
        run_child(fds, new_argv, envp);

    close(fds[1]);
    waitpid(child, nullptr, 0);
    uint64_t end_time = now_us();
    char time_arg[stamp_size] = {};
    ssize_t got = read(fds[0], time_arg, stamp_size);
    close(fds[0]);
    // A child that ended before writing its stamp gives no sample.
    if (got <= 0)
        return false;
    time_arg[stamp_size - 1] = '\0';
    sample = end_time - (uint64_t)atoll(time_arg);
    return true;
}

// Over the samples actually taken; sums wrap modulo 2^64 like the samples themselves.
figures summarise(uint64_t *times, int taken, uint64_t sum, uint64_t ssum)
{
    figures f{};
    if (taken == 0)
        return f;
    qsort(times, (size_t)taken, sizeof times[0], compar);
    int mid = taken / 2;
    f.median = taken % 2 ? (double)times[mid] : ((double)times[mid - 1] + (double)times[mid]) / 2.0;
    f.mean = (double)sum / taken;
    // Rounding can take a zero variance just below zero.
    double variance = std::fmax((double)ssum / taken - f.mean * f.mean, 0.0);
    f.half_width = z95 * std::sqrt(variance) / std::sqrt((double)taken);
    return f;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    hold_standard_streams();
    // argv is itself null-terminated, so what follows the program's name is already the vector
    // that exec wants; with no arguments at all it is argv's own terminating null.
    char **new_argv = argc > 0 ? argv + 1 : argv;

    uint64_t times[passes] = {};
    uint64_t sum = 0, ssum = 0;
    int taken = 0;
    // A pipe, fork or read that fails stops the passes; the figures cover what was taken.
    while (taken < passes) {
        uint64_t sample = 0;
        if (!take_sample(new_argv, envp, sample))
            break;
        times[taken++] = sample;
        sum += sample;
        ssum += sample * sample;
    }

    figures f = summarise(times, taken, sum, ssum);
    printf("median = %lf, mean = %lf (+/-%lf)\n", f.median, f.mean, f.half_width);
    return 0;
}
