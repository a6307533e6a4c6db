// The result set, its statistics and the latency report.
#include "timing_internal.h"

#include <cmath>

FILE *ftiming;

namespace
{

result_t results;
double u_mean, u_var, ops_s_mean, ops_s_var;

double per_iteration(const result_t &r, int i)
{
    return (double)r.u[i] / (double)r.n[i];
}

// Both store the count first, then the time, as a duration.
void make_current(uint64 usecs, uint64 n)
{
    save_n(n);
    settime(usecs);
}

} // namespace

FILE *timing_output()
{
    if (!ftiming)
        ftiming = stderr;
    return ftiming;
}

extern "C" void insertinit(result_t *r)
{
    r->N = 0;
    for (int i = 0; i < RESULT_CAPACITY; ++i) {
        r->u[i] = 0;
        r->n[i] = 1;
    }
}

// Keeps the record slowest first; equal times per iteration stay in arrival order. A full
// record keeps the samples it holds rather than write past its slots.
extern "C" void insertsort(uint64 u, uint64 n, result_t *r)
{
    if (u == 0 || r->N >= RESULT_CAPACITY)
        return;
    double t = (double)u / (double)n;
    int i = 0;
    while (i < r->N && !(per_iteration(*r, i) < t))
        ++i;
    for (int j = r->N; j > i; --j) {
        r->u[j] = r->u[j - 1];
        r->n[j] = r->n[j - 1];
    }
    r->u[i] = u;
    r->n[i] = n;
    r->N++;
}

extern "C" void save_results(result_t *r)
{
    results = *r;
    save_median();
    save_mean();
    save_variance();
}

extern "C" void get_results(result_t *r)
{
    *r = results;
}

extern "C" void save_minimum(void)
{
    if (results.N == 0)
        make_current(0, 1);
    else
        make_current(results.u[results.N - 1], results.n[results.N - 1]);
}

// With an even count the two middle times and the two middle counts are halved separately,
// so the median's time per iteration is a quotient of halves, not a mean of quotients.
extern "C" void save_median(void)
{
    int N = results.N;
    if (N == 0) {
        make_current(0, 1);
    } else if (N % 2) {
        make_current(results.u[N / 2], results.n[N / 2]);
    } else {
        int m = N / 2;
        make_current((results.u[m - 1] + results.u[m]) >> 1,
                     (results.n[m - 1] + results.n[m]) >> 1);
    }
}

extern "C" void save_mean(void)
{
    if (results.N == 0) {
        u_mean = ops_s_mean = 0;
        return;
    }
    double sum = 0;
    for (int i = 0; i < results.N; ++i)
        sum += per_iteration(results, i);
    u_mean = sum / results.N;
    ops_s_mean = results.N * 1000000.0 / sum;
}

extern "C" void save_variance(void)
{
    if (results.N == 0) {
        u_var = ops_s_var = 0;
        return;
    }
    if (!(u_mean > 0)) {
        save_mean();
        if (!(u_mean > 0)) {
            u_var = ops_s_var = 0;
            return;
        }
    }
    double time_sum = 0, rate_sum = 0;
    for (int i = 0; i < results.N; ++i) {
        double dt = per_iteration(results, i) - u_mean;
        double dr = (double)results.n[i] * 1000000 / (double)results.u[i] - ops_s_mean;
        time_sum += dt * dt;
        rate_sum += dr * dr;
    }
    if (results.N == 1) {
        u_var = ops_s_var = time_sum;
        return;
    }
    u_var = time_sum / (results.N - 1);
    ops_s_var = rate_sum / (results.N - 1);
}

extern "C" double getmeantime(void)
{
    return u_mean;
}

extern "C" double getvariancetime(void)
{
    return u_var;
}

extern "C" double getmeanratetime(void)
{
    return ops_s_mean;
}

extern "C" double getvarianceratetime(void)
{
    return ops_s_var;
}

extern "C" void setmeantime(double usecs)
{
    u_mean = usecs;
}

extern "C" void setvariancetime(double usecs)
{
    u_var = usecs;
}

extern "C" void setmeanratetime(double usecs)
{
    ops_s_mean = usecs;
}

extern "C" void setvarianceratetime(double usecs)
{
    ops_s_var = usecs;
}

extern "C" double calc_mean(double *times, int size)
{
    if (size <= 0)
        return 0;
    double sum = 0;
    for (int i = 0; i < size; ++i)
        sum += times[i];
    return sum / size;
}

// An empty array has no rate; 0 rather than a division by a sum of nothing.
extern "C" double calc_mean_rate(double *times, int size, int ops_per_measure)
{
    if (size <= 0)
        return 0;
    double sum = 0;
    for (int i = 0; i < size; ++i)
        sum += times[i] / ops_per_measure;
    return size / sum;
}

extern "C" double calc_variance(double mean, double *times, int size)
{
    if (size <= 1)
        return 0;
    double sum = 0;
    for (int i = 0; i < size; ++i)
        sum += (times[i] - mean) * (times[i] - mean);
    return sum / (size - 1);
}

extern "C" double calc_variance_rate(double mean, double *times, int size, int ops_per_measure)
{
    if (size <= 1)
        return 0;
    double sum = 0;
    for (int i = 0; i < size; ++i) {
        double d = ops_per_measure / times[i] - mean;
        sum += d * d;
    }
    return sum / (size - 1);
}

// Prints nothing for a zero median: an empty result set has no latency to report.
extern "C" void micro(const char *s, uint64 n)
{
    double median = (double)usecs_spent() / (double)n;
    if (median == 0.0)
        return;
    double mean = u_mean;
    double var = u_var < 0 ? 0 : u_var;
    FILE *out = timing_output();
    double half = ci_width(sqrt(var), results.N);
    fprintf(out, "%s median=%.4lf [mean=%.4lf +/-%.4lf] microseconds\n", s, median, mean, half);
    fprintf(out, "var: %lf sd: %lf runs: %d\n", var, sqrt(var), results.N);
}

extern "C" void timing(FILE *out)
{
    ftiming = out;
}
