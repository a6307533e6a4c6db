// The formatted-print library and string routines that the platform-layer programs carry.
// Programs get them freestanding under their C names; hosted tests get the same sources inside
// namespace pal_lib, so they never meet the C library's functions of the same names.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef PAL_LIB_HOSTED
#define PAL_LIB_BEGIN                                                                              \
    namespace pal_lib                                                                              \
    {
#define PAL_LIB_END }
#else
#define PAL_LIB_BEGIN extern "C" {
#define PAL_LIB_END }
#endif

PAL_LIB_BEGIN

// Receives the output one character at a time; f and putdat come through from the caller.
typedef void (*fputch_fn)(void *f, int ch, void *putdat);

void printnum(fputch_fn fputch, void *f, void *putdat, uint64_t num, uint32_t base, int width,
              int padc);
uint64_t getuint(va_list *ap, int lflag);
int64_t getint(va_list *ap, int lflag);
void vfprintfmt(fputch_fn fputch, void *f, void *putdat, const char *fmt, va_list ap);
void fprintfmt(fputch_fn fputch, void *f, void *putdat, const char *fmt, ...);

// Bounded: at most n - 1 characters and a terminating zero. Returns the length of the whole
// output, or -1 for a null buffer, a size of 0 or less, or an output longer than INT_MAX.
int vsprintf(char *buf, int n, const char *fmt, va_list ap);
int snprintf(char *buf, int n, const char *fmt, ...);

// A negative bound means none.
int strnlen(const char *str, int maxlen);
int strlen(const char *str);

PAL_LIB_END
