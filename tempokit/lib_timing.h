/*
 * Benchmark timing and statistics library: the current timing, the calibrated measuring loop,
 * the result set with its statistics, and the report printers. C linkage throughout, so that C
 * benchmarks link it as well as C++ ones. Single-threaded: all state is process-wide.
 */
#ifndef TEMPOKIT_LIB_TIMING_H
#define TEMPOKIT_LIB_TIMING_H

#include <stddef.h>
#include <stdio.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long long uint64;

/* Samples one result record holds: one per repetition of the measuring macro. */
#define RESULT_CAPACITY 60

typedef struct {
    int N;                     /* samples held, in slots 0..N-1 */
    uint64 u[RESULT_CAPACITY]; /* elapsed microseconds of each sample */
    uint64 n[RESULT_CAPACITY]; /* iterations of each sample */
} result_t;

/* The current timing. A computed duration is held as start {0, 0} and stop = the duration. */
extern struct timeval start_tv, stop_tv;
extern uint64 iterations;
extern volatile uint64 use_result_dummy;
/* The library's output stream; null means standard error at the next print. */
extern FILE *ftiming;

void start(struct timeval *tv);
uint64 stop(struct timeval *begin, struct timeval *end);
void settime(uint64 usecs);
uint64 usecs_spent(void);
void save_n(uint64 n);
uint64 get_n(void);
void tvsub(struct timeval *tdiff, struct timeval *t1, struct timeval *t0);
uint64 tvdelta(struct timeval *start, struct timeval *stop);
uint64 now(void);
double Now(void);
uint64 delta(void);
double Delta(void);
double timespent(void);
void use_int(int result);
void use_pointer(void *result);
void TRACE(const char *format, ...);

int get_enough(int e);
uint64 t_overhead(void);
double l_overhead(void);

void insertinit(result_t *r);
void insertsort(uint64 u, uint64 n, result_t *r);
void save_results(result_t *r);
void get_results(result_t *r);
void save_minimum(void);
void save_median(void);
void save_mean(void);
void save_variance(void);
double getmeantime(void);
double getvariancetime(void);
double getmeanratetime(void);
double getvarianceratetime(void);
void setmeantime(double usecs);
void setvariancetime(double usecs);
void setmeanratetime(double usecs);
void setvarianceratetime(double usecs);
double calc_mean(double *times, int size);
double calc_mean_rate(double *times, int size, int ops_per_measure);
double calc_variance(double mean, double *times, int size);
double calc_variance_rate(double mean, double *times, int size, int ops_per_measure);
double ci_width(double stddev, int n);
void micro(const char *s, uint64 n);
void timing(FILE *out);

/* One-line reports of the current timing, to ftiming. A count of 0 gives an infinite figure,
   except in milli, which then reports the whole time. */
void bandwidth(uint64 bytes, uint64 times, int verbose);
void kb(uint64 bytes);
void mb(uint64 bytes);
void latency(uint64 xfers, uint64 size);
void context(uint64 xfers);
void nano(const char *s, uint64 n);
void milli(const char *s, uint64 n);
void micromb(uint64 sz, uint64 n);
void ptime(uint64 n);

/* Texts in a ring of ten buffers: each stays intact for the next nine calls of the two. */
const char *p64(uint64 big);
const char *p64sz(uint64 big);
char last(const char *s);
size_t bytes(const char *s);
/* The samples of the current result set, to standard error. */
void print_results(int details);
void morefds(void);
void touch(char *buf, size_t nbytes);

/*
 * A computed time or count as an integer: negative or not a number gives 0, and anything beyond
 * the largest integer gives the largest, where a plain conversion would be undefined.
 */
static inline uint64 tempokit_to_uint64(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0) /* 2 to the 64th */
        return ~0ULL;
    return (uint64)value;
}

/*
 * One sample of the outer measuring forms, after BENCH_INNER: take the clock-read overhead off
 * once and the loop overhead once per iteration, floor at zero, and keep a non-zero sample.
 * The calls are sequenced one by one because their order is part of the contract.
 */
static inline void tempokit_take_sample(result_t *r)
{
    double spent = (double)usecs_spent();
    double clock_cost = (double)t_overhead();
    double count = (double)get_n();
    double loop_cost = l_overhead();
    settime(tempokit_to_uint64(spent - (clock_cost + count * loop_cost)));
    if (usecs_spent()) {
        uint64 n = get_n();
        insertsort(usecs_spent(), n, r);
    }
}

#ifdef __cplusplus
}
#endif

/*
 * The measuring macro. Each expansion site keeps its own iteration count in a block-scope
 * static, so the next measurement at the same site starts where the last one ended. The body's
 * and the interval's source texts go to the trace hook; they are stringified by the outermost
 * macro so that they read as the caller wrote them.
 *
 * Between start and stop there is only the body and the count-down; the empty asm keeps a
 * loop whose body does no visible work from being removed without adding any instruction.
 */
#define TEMPOKIT_BENCH_INNER(loop_body, enough, body_text, enough_text)                            \
    do {                                                                                           \
        static unsigned long __iterations = 1;                                                     \
        int __enough = get_enough(enough);                                                         \
        unsigned long __n;                                                                         \
        double __result, __threshold, tmp;                                                         \
        TRACE("BENCH_INNER(%s, %s): enter: __iterations=%lu\n", body_text, enough_text,            \
              __iterations);                                                                       \
        __result = 0.0;                                                                            \
        __threshold = 0.95 * (double)__enough;                                                     \
        while (__result < __threshold) {                                                           \
            TRACE("BENCH_INNER(%s, %s): start: __iterations=%lu\n", body_text, enough_text,        \
                  __iterations);                                                                   \
            start(0);                                                                              \
            for (__n = __iterations; __n > 0; __n--) {                                             \
                loop_body;                                                                         \
                __asm__ __volatile__("");                                                          \
            }                                                                                      \
            __result = (double)stop(0, 0);                                                         \
            TRACE("BENCH_INNER(%s, %s): stop: __result=%f, __result / __enough = %f\n", body_text, \
                  enough_text, __result, __result / __enough);                                     \
            if (__result < 0.99 * __enough || __result > 1.2 * __enough) {                         \
                if (__result > 150.0) {                                                            \
                    tmp = __iterations / __result;                                                 \
                    tmp *= 1.1 * __enough;                                                         \
                    __iterations = tempokit_to_uint64(tmp + 1.0);                                  \
                } else if (__iterations > 134217728UL) {                                           \
                    /* too fast to time even at 2^27 iterations */                                 \
                    __result = 0.0;                                                                \
                    break;                                                                         \
                } else {                                                                           \
                    __iterations <<= 3;                                                            \
                }                                                                                  \
            }                                                                                      \
        }                                                                                          \
        save_n(__iterations);                                                                      \
        settime((uint64)__result);                                                                 \
    } while (0)

#define BENCH_INNER(loop_body, enough) TEMPOKIT_BENCH_INNER(loop_body, enough, #loop_body, #enough)

/* 60 repetitions, or one when the interval is longer than 100000 microseconds. */
#define TEMPOKIT_REPETITIONS(enough) (get_enough(enough) <= 100000 ? RESULT_CAPACITY : 1)

#define bench_repeat(loop_body, enough)                                                            \
    do {                                                                                           \
        result_t __r;                                                                              \
        long __i, __N;                                                                             \
        insertinit(&__r);                                                                          \
        __N = TEMPOKIT_REPETITIONS(enough);                                                        \
        loop_body; /* warm-up, untimed */                                                          \
        for (__i = 0; __i < __N; ++__i) {                                                          \
            TEMPOKIT_BENCH_INNER(loop_body, enough, #loop_body, #enough);                          \
            tempokit_take_sample(&__r);                                                            \
        }                                                                                          \
        save_results(&__r);                                                                        \
    } while (0)

/*
 * As bench_repeat, with an overhead body timed alongside; each measured sample then loses the
 * overhead per iteration of the overhead sample at the same sorted position, times its own
 * iteration count, floored at zero. The record is not sorted again afterwards.
 */
#define bench_repeat_overhead(overhead_body, loop_body, enough)                                    \
    do {                                                                                           \
        result_t __overhead, __r;                                                                  \
        int __i, __N;                                                                              \
        double __oh;                                                                               \
        uint64 __off;                                                                              \
        insertinit(&__overhead);                                                                   \
        insertinit(&__r);                                                                          \
        __N = TEMPOKIT_REPETITIONS(enough);                                                        \
        loop_body; /* warm-up of the measured body only */                                         \
        for (__i = 0; __i < __N; ++__i) {                                                          \
            TEMPOKIT_BENCH_INNER(overhead_body, enough, #overhead_body, #enough);                  \
            tempokit_take_sample(&__overhead);                                                     \
            TEMPOKIT_BENCH_INNER(loop_body, enough, #loop_body, #enough);                          \
            tempokit_take_sample(&__r);                                                            \
        }                                                                                          \
        for (__i = 0; __i < __r.N; ++__i) {                                                        \
            __oh = (double)__overhead.u[__i] / (double)__overhead.n[__i];                          \
            __off = tempokit_to_uint64(__oh * (double)__r.n[__i]);                                 \
            __r.u[__i] = __r.u[__i] > __off ? __r.u[__i] - __off : 0;                              \
        }                                                                                          \
        save_results(&__r);                                                                        \
    } while (0)

#endif
