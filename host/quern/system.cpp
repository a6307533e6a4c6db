// Time, delays, random bits, memory and printing.
#include "quern.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr PAL_NUM us_per_s = 1000000;

} // namespace

extern "C" {

PAL_NUM TnSystemTimeQuery(void)
{
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return PAL_NUM(-1);
    return PAL_NUM(ts.tv_sec) * us_per_s + PAL_NUM(ts.tv_nsec) / 1000;
}

PAL_NUM TnThreadDelayExecution(PAL_NUM microseconds)
{
    timespec want{time_t(microseconds / us_per_s), long(microseconds % us_per_s) * 1000};
    timespec left{};
    if (nanosleep(&want, &left) == 0)
        return microseconds;
    if (errno != EINTR)
        return 0;
    // Part of a microsecond still to go counts as a whole one, so that a delay cut short
    // never reports the full time.
    PAL_NUM left_us = PAL_NUM(left.tv_sec) * us_per_s + (PAL_NUM(left.tv_nsec) + 999) / 1000;
    return left_us >= microseconds ? 0 : microseconds - left_us;
}

PAL_NUM TnRandomBitsRead(PAL_BUF buffer, PAL_NUM size)
{
    if (!buffer)
        return 0;
    auto *out = static_cast<unsigned char *>(buffer);
    PAL_NUM done = 0;
    while (done < size) {
        size_t chunk = size - done > 65536 ? 65536 : size_t(size - done);
        ssize_t n = getrandom(out + done, chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += PAL_NUM(n);
    }
    return done;
}

PAL_BUF TnVirtualMemoryAlloc(PAL_BUF address, PAL_NUM size, PAL_FLG type, PAL_FLG protection)
{
    constexpr PAL_FLG prot_bits = PAL_PROT_READ | PAL_PROT_WRITE | PAL_PROT_EXEC;
    PAL_NUM page = pal_control_addr()->pagesize;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    if (size == 0 || size > PAL_NUM(1) << 47 || type != 0 || (protection & ~prot_bits) ||
        at % page != 0)
        return nullptr;
    size_t length = size_t((size + page - 1) / page * page);
    int prot = (protection & PAL_PROT_READ ? PROT_READ : 0) |
               (protection & PAL_PROT_WRITE ? PROT_WRITE : 0) |
               (protection & PAL_PROT_EXEC ? PROT_EXEC : 0);
    // A given address is used only when nothing is mapped there yet.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (address ? MAP_FIXED_NOREPLACE : 0);
    void *p = mmap(address, length, prot, flags, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (address && p != address) {
        munmap(p, length); // kernels before MAP_FIXED_NOREPLACE treat it as a hint
        return nullptr;
    }
    return p;
}

void TnVirtualMemoryFree(PAL_BUF address, PAL_NUM size)
{
    PAL_NUM page = pal_control_addr()->pagesize;
    if (address && size)
        munmap(address, size_t((size + page - 1) / page * page));
}

// One write per call, so that the lines of processes sharing the output stay whole.
int pal_printf(const char *fmt, ...)
{
    char local[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    char *text = local;
    if (size_t(n) >= sizeof local) {
        text = static_cast<char *>(malloc(size_t(n) + 1));
        if (!text)
            return -1;
        va_start(ap, fmt);
        vsnprintf(text, size_t(n) + 1, fmt, ap);
        va_end(ap);
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    bool ok = quern_write_all(STDOUT_FILENO, bytes, size_t(n), 0, quern_write_plain) == size_t(n);
    if (text != local)
        free(text);
    return ok ? n : -1;
}

} // extern "C"
