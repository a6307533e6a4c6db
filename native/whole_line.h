// One formatted line, handed to standard output in a single write.
//
// Processes and raw clones that print at the same time cannot rely on the C library's stream:
// a clone shares its creator's thread pointer, so the stream lock takes both for one thread,
// and a buffered stream flushes at any byte, splitting lines between processes. A line
// formatted into private memory and written with one call reaches a pipe or terminal whole.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((format(printf, 1, 2))) static inline void write_line(const char *fmt, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    size_t left = (size_t)len < sizeof line ? (size_t)len : sizeof line - 1;
    const char *p = line;
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= (size_t)n;
    }
}
