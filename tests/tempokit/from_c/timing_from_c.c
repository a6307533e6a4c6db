/*
 * A C benchmark's view of the timing library: every exported function, variable and measuring
 * form, compiled with gcc and linked without the C++ run-time. Ends with 0 when every call gave
 * what it should; with the argument "tvsub" it feeds tvsub a non-normalised time and aborts.
 */
#define _DEFAULT_SOURCE /* getpagesize, setenv, ftruncate */
#include "lib_timing.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures;

/* A failed check prints its line and condition and counts the failure, without stopping the later
   checks. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "timing_from_c:%d: %s\n", __LINE__, #cond);                            \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static int near(double a, double b)
{
    /* The tolerance is relative to the operands' size; the +1 makes it an absolute 1e-9 near zero. */
    return fabs(a - b) < 1e-9 * (fabs(a) + fabs(b) + 1);
}

/* What the printers wrote to the library's stream since the last call. */
static const char *printed(FILE *out)
{
    /* The text lives in one static buffer, so each call overwrites the previous result. */
    static char text[1024];
    size_t n;
    fflush(out);
    rewind(out);
    n = fread(text, 1, sizeof text - 1, out);
    text[n] = '\0';
    rewind(out);
    /* Emptying the file after reading means the next call sees only what was written since. If
       truncation fails, the empty text makes the comparison checks fail. */
    if (ftruncate(fileno(out), 0) != 0)
        text[0] = '\0';
    return text;
}

static void clock_and_state(void)
{
    struct timeval a = {5, 100}, b = {3, 900}, d;
    int x = 0;
    start(NULL);
    CHECK(stop(NULL, NULL) < 1000000);
    start(&a);
    stop(&a, &b);
    /* start and stop overwrote a and b, so the known values are restored before the subtraction. */
    a.tv_sec = 5;
    a.tv_usec = 100;
    b.tv_sec = 3;
    b.tv_usec = 900;
    tvsub(&d, &a, &b);
    /* 5 s 100 µs less 3 s 900 µs borrows a second: 1 s 999200 µs. */
    CHECK(d.tv_sec == 1 && d.tv_usec == 999200);
    CHECK(tvdelta(&b, &a) == 1999200);
    settime(1234567);
    /* settime keeps a duration measured from 0, so 1234567 µs reads back as 1 s and 234567 µs. */
    CHECK(start_tv.tv_sec == 0 && stop_tv.tv_sec == 1 && stop_tv.tv_usec == 234567);
    CHECK(usecs_spent() == 1234567);
    CHECK(near(timespent(), 1.234567));
    save_n(7);
    CHECK(get_n() == 7 && iterations == 7);
    CHECK(now() > 0 && Now() > 0);
    CHECK(delta() == 0); /* no earlier reading */
    CHECK(delta() < 1000000);
    CHECK(Delta() > 0);
    use_int(1);
    use_pointer(&x);
    CHECK(use_result_dummy != 0);
    TRACE("%s %d\n", "ignored", 1);
}

static void results_and_statistics(FILE *out)
{
    result_t r, copy;
    double times[] = {6, 5, 4};
    insertinit(&r);
    insertsort(600, 100, &r);
    insertsort(400, 100, &r);
    insertsort(500, 100, &r);
    save_results(&r);
    get_results(&copy);
    /* insertsort keeps the samples in descending order, whatever order they were inserted in. */
    CHECK(copy.N == 3 && copy.u[0] == 600 && copy.u[1] == 500 && copy.u[2] == 400);
    save_minimum();
    CHECK(usecs_spent() == 400);
    save_median();
    CHECK(usecs_spent() == 500 && get_n() == 100);
    save_mean();
    save_variance();
    /* Per iteration the samples are 6, 5 and 4 µs: mean 5, variance ((1)² + 0 + (−1)²) / 2 = 1,
       and 1 / 5 µs gives a rate of 200000 per second. */
    CHECK(near(getmeantime(), 5) && near(getvariancetime(), 1));
    CHECK(near(getmeanratetime(), 200000) && getvarianceratetime() > 0);
    CHECK(near(ci_width(1.0, 3), 3.182 / sqrt(3.0)));
    micro("c latency", get_n());
    /* The ±1.8371 is the half-width from the ci_width check above: 3.182 / √3 with a standard
       deviation of 1. */
    CHECK(strcmp(printed(out), "c latency median=5.0000 [mean=5.0000 +/-1.8371] microseconds\n"
                               "var: 1.000000 sd: 1.000000 runs: 3\n") == 0);
    print_results(1);
    setmeantime(1);
    setvariancetime(2);
    setmeanratetime(3);
    setvarianceratetime(4);
    CHECK(getmeantime() == 1 && getvariancetime() == 2);
    CHECK(getmeanratetime() == 3 && getvarianceratetime() == 4);
    CHECK(near(calc_mean(times, 3), 5) && near(calc_variance(5, times, 3), 1));
    CHECK(near(calc_mean_rate(times, 3, 1), 0.2));
    CHECK(calc_variance_rate(0.2, times, 3, 1) > 0);
}

static void printers_and_utilities(FILE *out)
{
    long page = getpagesize();
    /* calloc zeroes the pages, so any 1 read back was written by touch. */
    char *buf = calloc(3, (size_t)page);
    settime(2000000);
    nano("c nano", 1000);
    milli("c milli", 2);
    /* The 2000000 µs set just before is the spent time: over 1000 operations that is 2000000 ns
       each, and over 2 it is 1000 ms each. */
    CHECK(strcmp(printed(out), "c nano: 2000000 nanoseconds\nc milli: 1000 milliseconds\n") == 0);
    bandwidth(1000000, 1, 1);
    kb(2048);
    mb(2000000);
    latency(10, 65536);
    context(4);
    micromb(1000000, 4);
    ptime(4);
    CHECK(strlen(printed(out)) > 0);
    /* 4660 is 0x1234, and 1536 bytes are 1.5 K. */
    CHECK(strcmp(p64(4660), "0x1234") == 0 && strcmp(p64sz(1536), "1.5000K") == 0);
    CHECK(last("abc") == 'c' && bytes("4k") == 4096);
    morefds();
    if (buf) {
        touch(buf, (size_t)(2 * page + page / 2));
        CHECK(buf[0] == 1 && buf[page] == 1 && buf[2 * page] == 0);
        free(buf);
    }
}

static void measuring_forms(void)
{
    result_t r;
    BENCH_INNER(use_int(1), 0);
    CHECK(get_n() >= 1);
    bench_repeat(use_int(getppid()), 0);
    get_results(&r);
    CHECK(r.N > 0);
    bench_repeat_overhead(use_int(0), use_int(getppid()), 0);
    /* The values come from the ENOUGH, TIMING_O and LOOP_O settings made in main. */
    CHECK(get_enough(0) == 1000 && t_overhead() == 0 && l_overhead() == 0);
}

int main(int argc, char **argv)
{
    FILE *out = tmpfile();
    if (argc > 1 && strcmp(argv[1], "tvsub") == 0) {
        struct timeval d, t1 = {5, 100}, t0 = {3, 2000000};
        /* t0 has a usec field of 2000000, which is not normalised; reaching the return means tvsub
           did not abort. */
        tvsub(&d, &t1, &t0);
        return 0;
    }
    if (!out) {
        perror("tmpfile");
        return 1;
    }
    /* Short runs and given overheads: calibration is instant. */
    setenv("ENOUGH", "1000", 1);
    setenv("TIMING_O", "0", 1);
    setenv("LOOP_O", "0", 1);
    /* The settings must be in place before anything calibrates. timing(out) makes out the stream
       that the printers write to and that printed() reads back. */
    timing(out);
    CHECK(ftiming == out);
    clock_and_state();
    results_and_statistics(out);
    printers_and_utilities(out);
    measuring_forms();
    fclose(out);
    /* Any failed CHECK gives exit status 1. */
    return failures != 0;
}
