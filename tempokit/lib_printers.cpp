// One-line report printers over the current timing, and small utilities for benchmarks.
#include "timing_internal.h"

#include <sys/resource.h>
#include <unistd.h>

namespace
{

constexpr double mega = 1000000.0; // sizes and rates are decimal: 1 MB is 1000000 bytes
constexpr double kilo = 1000.0;

// Ten texts stay valid at once: a caller may format several numbers for one line.
constexpr int ring_size = 10;
constexpr int ring_text = 20; // the longest text, 0x plus 16 digits, and the terminator
char p64buf[ring_size][ring_text];
int p64next;

char *next_ring_buffer()
{
    char *buf = p64buf[p64next];
    p64next = (p64next + 1) % ring_size;
    return buf;
}

// Elapsed seconds with a zero interval taken as one second, so a rate stays finite.
double elapsed_secs_or_one()
{
    double secs = timespent();
    return secs == 0 ? 1 : secs;
}

// Elapsed whole microseconds of the current timing, for the per-operation printers.
double elapsed_usecs()
{
    return (double)usecs_spent();
}

} // namespace

extern "C" void bandwidth(uint64 bytes, uint64 times, int verbose)
{
    FILE *out = timing_output();
    double secs = elapsed_usecs() / mega / (double)times;
    double mb = (double)bytes / mega;
    double rate = mb / secs;
    if (verbose) {
        fprintf(out, "%.4f MB in %.4f secs, %.4f MB/sec\n", mb, secs, rate);
        return;
    }
    fprintf(out, mb < 1 ? "%.6f " : "%.2f ", mb);
    fprintf(out, rate < 1 ? "%.6f\n" : "%.2f\n", rate);
}

extern "C" void kb(uint64 bytes)
{
    FILE *out = timing_output();
    fprintf(out, "%.0f KB/sec\n", (double)bytes / elapsed_secs_or_one() / kilo);
}

extern "C" void mb(uint64 bytes)
{
    FILE *out = timing_output();
    fprintf(out, "%.2f MB/sec\n", (double)bytes / elapsed_secs_or_one() / mega);
}

extern "C" void latency(uint64 xfers, uint64 size)
{
    FILE *out = timing_output();
    double secs = timespent();
    const char *unit;
    if (xfers > 1) {
        fprintf(out, "%d %dKB xfers in %.2f secs, ", (int)xfers, (int)(size / 1000), secs);
        unit = "/xfer";
    } else {
        fprintf(out, "%.1fKB in ", (double)size / kilo);
        unit = "s";
    }
    double ms = 1000 * secs;
    double per = ms / (double)xfers;
    fprintf(out, per > 100 ? "%.0f millisec%s, " : "%.4f millisec%s, ", per, unit);
    double total = (double)(xfers * size); // the product wraps as the count and size do
    double rate = total / (secs * mega);
    if (rate > 1)
        fprintf(out, "%.2f MB/sec\n", rate);
    else
        fprintf(out, "%.2f KB/sec\n", total / ms);
}

extern "C" void context(uint64 xfers)
{
    FILE *out = timing_output();
    double secs = timespent();
    fprintf(out, "%d context switches in %.2f secs, %.0f microsec/switch\n", (int)xfers, secs,
            secs * mega / (double)xfers);
}

extern "C" void nano(const char *s, uint64 n)
{
    FILE *out = timing_output();
    fprintf(out, "%s: %.0f nanoseconds\n", s, elapsed_usecs() * 1000 / (double)n);
}

extern "C" void micromb(uint64 sz, uint64 n)
{
    FILE *out = timing_output();
    double per = elapsed_usecs() / (double)n;
    double mb = (double)sz / mega;
    fprintf(out, per >= 10 ? "%.6f %.0f\n" : "%.6f %.3f\n", mb, per);
}

// Integer milliseconds throughout. No operations are reported as one, not divided by zero.
extern "C" void milli(const char *s, uint64 n)
{
    FILE *out = timing_output();
    struct timeval td = current_elapsed();
    uint64 ms = (uint64)td.tv_sec * 1000 + (uint64)td.tv_usec / 1000;
    fprintf(out, "%s: %d milliseconds\n", s, (int)(ms / (n ? n : 1)));
}

extern "C" void ptime(uint64 n)
{
    FILE *out = timing_output();
    double secs = timespent();
    fprintf(out, "%d in %.2f secs, %.0f microseconds each\n", (int)n, secs,
            secs * mega / (double)n);
}

extern "C" const char *p64(uint64 big)
{
    char *buf = next_ring_buffer();
    unsigned high = (unsigned)(big >> 32);
    unsigned low = (unsigned)big;
    if (high)
        snprintf(buf, ring_text, "0x%x%08x", high, low);
    else
        snprintf(buf, ring_text, "0x%x", low);
    return buf;
}

// Binary units: each suffix is 1024 times the one before.
extern "C" const char *p64sz(uint64 big)
{
    static const char suffixes[] = " KMGTPE";
    double d = (double)big;
    char *buf = next_ring_buffer(); // used up even when the constant text is returned
    int t = 0;
    while (d > 512) {
        d *= 1.0 / 1024;
        t++;
    }
    if (d == 0)
        return "0";
    snprintf(buf, ring_text, d < 100 ? "%.4f%c" : "%.2f%c", d, suffixes[t]);
    return buf;
}

// The character before the terminator; the terminator itself for an empty text.
extern "C" char last(const char *s)
{
    if (!*s)
        return '\0';
    while (s[1])
        s++;
    return *s;
}

// Only the last character picks the unit. A text that does not begin with a number counts
// as 0 bytes.
extern "C" size_t bytes(const char *s)
{
    unsigned long long n = 0;
    sscanf(s, "%llu", &n);
    char unit = last(s) & ~32; // upper case of a letter
    if (unit == 'K')
        n <<= 10;
    if (unit == 'M')
        n <<= 20;
    return n;
}

namespace
{

void print_sample_ratio(const result_t &r, int i)
{
    fprintf(stderr, "%.2f", (double)r.u[i] / (double)r.n[i]);
}

void print_sample_counts(const result_t &r, int i)
{
    fprintf(stderr, "%llu/%llu", r.u[i], r.n[i]);
}

// One line of the current samples in slot order, blank-separated.
void print_sample_line(const result_t &r, void (*print_sample)(const result_t &, int))
{
    for (int i = 0; i < r.N; ++i) {
        print_sample(r, i);
        if (i < r.N - 1)
            fputc(' ', stderr);
    }
    fputc('\n', stderr);
}

} // namespace

// A debugging dump: straight to standard error, whatever stream the reports use.
extern "C" void print_results(int details)
{
    result_t r;
    get_results(&r);
    print_sample_line(r, print_sample_ratio);
    if (details)
        print_sample_line(r, print_sample_counts);
}

// A failed read leaves nothing worth writing back.
extern "C" void morefds(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Faults in every whole page of the buffer; a shorter remainder is left alone.
extern "C" void touch(char *buf, size_t nbytes)
{
    // Fetched on the first call into a plain static: an initialised one would need the C++
    // run-time's guard, and C programs link this library without it.
    static size_t page;
    if (!page)
        page = (size_t)getpagesize();
    while (nbytes >= page) {
        *buf = 1;
        buf += page;
        nbytes -= page;
    }
}
