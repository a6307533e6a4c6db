// Time stamps in microseconds and the line that reports a span between two.
#include "native_support.h"

#include <cstdio>
#include <sys/time.h>

uint64_t now_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

void print_span(int count, const char *what, uint64_t start, uint64_t end)
{
    printf("time spent on %d %s: %llu microsecond\n", count, what,
           (unsigned long long)(end - start));
}
