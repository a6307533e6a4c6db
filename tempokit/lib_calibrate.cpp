// Calibration of the measuring interval and of the clock-read and loop overheads, fixed once
// per process on first use.
#include "timing_internal.h"

#include <cstdlib>

calibration_state calibration;

namespace
{

// Counts are scaled by these factors to check that time grows in proportion, in this order.
constexpr double test_points[] = {1.015, 1.02, 1.035};
// A probe's time may miss the proportional time by this fraction.
constexpr double linearity_tolerance = 0.0025;
// time_N keeps one fewer run than the measuring forms' repetitions.
constexpr int chase_runs = RESULT_CAPACITY - 1;
constexpr int search_tries = 10;

typedef long TYPE;

// The cells the loop-overhead probes chase; each holds its own address. Never written.
TYPE *p = (TYPE *)&p;
TYPE *q = (TYPE *)&q;

// Hides a pointer's value from the optimiser, which could otherwise see that a chase through a
// self-pointing cell always lands on the same cell and fold the loads away.
template <typename T> T *opaque(T *ptr)
{
    __asm__ __volatile__("" : "+r"(ptr));
    return ptr;
}

// One run of N iterations of ten dependent loads.
uint64 duration(long N)
{
    TYPE x = (TYPE)&x;
    TYPE *p = opaque(&x);
    start(nullptr);
    for (long i = N; i > 0; --i) {
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
        p = (TYPE *)*p;
    }
    uint64 usecs = stop(nullptr, nullptr);
    use_pointer(p);
    return usecs;
}

uint64 probe(long N)
{
    return calibration.probe ? calibration.probe(N) : time_N(N);
}

struct saved_state {
    result_t r_save;
    uint64 N_save;
    uint64 u_save;
};

saved_state save_state()
{
    saved_state s;
    get_results(&s.r_save);
    s.N_save = get_n();
    s.u_save = usecs_spent();
    return s;
}

// The elapsed time comes back as a duration, not as the time of day that was there before.
void restore_state(saved_state &s)
{
    save_results(&s.r_save);
    save_n(s.N_save);
    settime(s.u_save);
}

// Fastest sample per iteration of a filled record.
double fastest_per_iteration(result_t *r)
{
    save_results(r);
    save_minimum();
    return (double)usecs_spent() / (double)get_n();
}

// The probe run just made, less one clock read; a run no longer than a clock read adds nothing.
void keep_above_clock_cost(result_t *r)
{
    if (usecs_spent() > t_overhead())
        insertsort(usecs_spent() - t_overhead(), get_n(), r);
}

void one_op(result_t *one)
{
    TYPE *p = opaque(::p);
    BENCH_INNER(p = (long *)*p, 0);
    use_pointer(p);
    keep_above_clock_cost(one);
}

void two_op(result_t *two)
{
    TYPE *p = opaque(::p);
    TYPE *q = opaque(::q);
    BENCH_INNER(p = (long *)*q; q = (long *)*p, 0);
    use_pointer(p);
    keep_above_clock_cost(two);
}

} // namespace

uint64 time_N(long N)
{
    result_t r;
    insertinit(&r);
    for (int i = 0; i < chase_runs; ++i)
        insertsort(duration(N), (uint64)N, &r);
    save_results(&r);
    save_minimum();
    return usecs_spent();
}

bool find_N(int enough, long *found)
{
    long &N = calibration.search_n;
    uint64 &usecs = calibration.search_usecs;
    if (usecs == 0)
        usecs = probe(N);
    for (int tries = 0; tries < search_tries; ++tries) {
        double u = (double)usecs;
        if (0.98 * enough < u && u < 1.02 * enough) {
            *found = N;
            return true;
        }
        if (usecs >= 1000) {
            double n = (double)N / u;
            n *= enough;
            n += 1.0;
            N = (long)n;
        } else {
            N *= 10;
        }
        usecs = probe(N);
    }
    return false;
}

bool test_time(int enough)
{
    long N;
    if (!find_N(enough, &N) || N <= 0)
        return false;
    uint64 baseline = probe(N);
    for (double factor : test_points) {
        uint64 usecs = probe((int)(N * factor));
        uint64 expected = (uint64)(baseline * factor);
        uint64 diff = usecs > expected ? usecs - expected : expected - usecs;
        if ((double)diff / (double)expected > linearity_tolerance)
            return false;
    }
    return true;
}

int compute_enough()
{
    if (const char *value = getenv("ENOUGH"))
        return (int)strtol(value, nullptr, 10);
    for (int candidate : possibilities)
        if (test_time(candidate))
            return candidate;
    return fallback_enough;
}

double loop_overhead_from(double one_load, double two_load)
{
    double overhead = 2 * one_load - two_load;
    return overhead < 0.0 ? 0.0 : overhead;
}

// Each flag is set before the work it guards, so the nested calls made while calibrating
// return at once instead of starting over.
void init_timing()
{
    if (calibration.done)
        return;
    calibration.done = true;
    calibration.long_enough = compute_enough();
    t_overhead();
    l_overhead();
}

extern "C" int get_enough(int e)
{
    init_timing();
    return e >= calibration.long_enough ? e : calibration.long_enough;
}

extern "C" uint64 t_overhead(void)
{
    init_timing();
    if (calibration.clock_fixed)
        return calibration.clock_overhead;
    calibration.clock_fixed = true;
    if (const char *value = getenv("TIMING_O")) {
        // A negative or meaningless cost is none, and one past the largest count is the largest:
        // neither may wrap around.
        calibration.clock_overhead = tempokit_to_uint64(strtod(value, nullptr));
        return calibration.clock_overhead;
    }
    if (get_enough(0) > clock_measure_limit)
        return calibration.clock_overhead;

    saved_state saved = save_state();
    result_t r;
    insertinit(&r);
    for (int i = 0; i < RESULT_CAPACITY; ++i) {
        struct timeval tv;
        BENCH_INNER(gettimeofday(&tv, 0), 0);
        insertsort(usecs_spent(), get_n(), &r);
    }
    save_results(&r);
    save_minimum();
    calibration.clock_overhead = usecs_spent() / get_n();
    restore_state(saved);
    return calibration.clock_overhead;
}

extern "C" double l_overhead(void)
{
    init_timing();
    if (calibration.loop_fixed)
        return calibration.loop_overhead;
    calibration.loop_fixed = true;
    if (const char *value = getenv("LOOP_O")) {
        calibration.loop_overhead = strtod(value, nullptr);
        return calibration.loop_overhead;
    }

    saved_state saved = save_state();
    result_t one, two;
    insertinit(&one);
    insertinit(&two);
    for (int i = 0; i < RESULT_CAPACITY; ++i) {
        one_op(&one);
        two_op(&two);
    }
    double one_load = fastest_per_iteration(&one);
    double two_load = fastest_per_iteration(&two);
    calibration.loop_overhead = loop_overhead_from(one_load, two_load);
    restore_state(saved);
    return calibration.loop_overhead;
}
