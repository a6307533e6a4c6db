// What the timing library's sources share with each other, with its tests and with the main
// job's calibration tool; not part of the library's interface.
#pragma once

#include "lib_timing.h"

// The C library's assertion report, which <assert.h> declares only without NDEBUG.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((noreturn));

// An assertion that stays in release builds: the library's contract is to abort with the C
// library's assertion report on these conditions, not to go on with a corrupt value. The report
// names the source and line that benchmark users know, the same in every build and checkout.
#define TEMPOKIT_REQUIRE(expr, source, line)                                                       \
    ((expr) ? (void)0 : __assert_fail(#expr, source, line, __func__))

// The library's output stream, standard error when none is set; the choice then sticks.
FILE *timing_output();
// The elapsed time of the current timing, stop less start and never negative: the one reading
// that every report takes (usecs_spent gives it in whole microseconds, unsigned, so that no
// duration a sample can hold overflows).
struct timeval current_elapsed();

// Candidate intervals of the interval search in microseconds, tried in this order, and the
// interval when none proves linear: one second.
constexpr int possibilities[] = {5000, 10000, 50000, 100000};
constexpr int fallback_enough = 1000000;
// Above this interval a clock read is too small to see and is not measured.
constexpr int clock_measure_limit = 50000;

// Calibration state: fixed once per process, on first use.
struct calibration_state {
    int long_enough = 0; // the measuring interval, microseconds
    // Set when init_timing starts, not when it ends, so that the calls it makes while
    // calibrating (t_overhead, l_overhead and their measuring loops) do not start over.
    bool done = false;
    long search_n = 10000;   // iteration count of the interval probe, carried between candidates
    uint64 search_usecs = 0; // its time at search_n; 0 means not yet measured
    bool clock_fixed = false;
    uint64 clock_overhead = 0; // microseconds per clock read
    bool loop_fixed = false;
    double loop_overhead = 0.0; // microseconds per loop iteration
    // The pointer-chase measurement that the interval search uses; tests replace it with a
    // model of a machine.
    uint64 (*probe)(long n) = nullptr;
};

extern calibration_state calibration;

void init_timing();
uint64 time_N(long N);
// Sets *found to the count whose probe lasts about `enough`; false when ten tries miss.
bool find_N(int enough, long *found);
bool test_time(int enough);
int compute_enough();
// Twice the one-load cost per iteration less the two-load cost, floored at zero.
double loop_overhead_from(double one_load, double two_load);
