// Whole lines to standard output, each in one write.
#include "native_support.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

// Processes and raw clones that print at the same time cannot rely on the C library's stream:
// a clone shares its creator's thread pointer, so the stream lock takes both for one thread,
// and a buffered stream flushes at any byte, splitting lines between processes. A line
// formatted into private memory and written with one call reaches a pipe or terminal whole.
void write_line(const char *format, ...)
{
    char line[128];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (len < 0)
        return;
    write_whole(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
}

// A write that passes nothing counts as failed: it would pass nothing the next time either.
bool write_whole(const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= (size_t)n;
    }
    return true;
}
