// Prints what the timing library calibrates on this machine, how long calibration took, and a
// latency report of one cheap system call measured with the calibrated loop.
#include "lib_timing.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

static double monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main()
{
    double begin = monotonic_seconds();
    int enough = get_enough(0);
    double took = monotonic_seconds() - begin;

    printf("measuring interval: %d microseconds\n", enough);
    printf("clock-read overhead: %llu microseconds\n", t_overhead());
    printf("loop overhead: %.6f microseconds per iteration\n", l_overhead());
    printf("calibration took: %.3f seconds\n", took);
    fflush(stdout);

    timing(stdout);
    bench_repeat(use_int(getppid()), 0);
    micro("getppid", get_n());
    return 0;
}
