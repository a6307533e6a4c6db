// A small callback-driven formatter and the bounded snprintf built on it. It keeps no state
// between calls and needs nothing from a C library.
#include "../pal_lib.h"

PAL_LIB_BEGIN

namespace
{
// The programs' build gives everything here C linkage, which the templates below cannot have.
extern "C++" {

constexpr int int_max = 0x7fffffff;
constexpr char digits[] = "0123456789abcdef";
constexpr char null_text[] = "(null)";

// Where output goes. Put is the callback when it is known at compile time (snprintf's own,
// which the compiler then inlines into the formatting loop); null means the one in fputch.
template <fputch_fn Put> struct sink {
    fputch_fn fputch;
    void *f;
    void *putdat;
};

// Every character of output leaves through here.
template <fputch_fn Put> void emit(const sink<Put> &out, int ch)
{
    if constexpr (Put != nullptr)
        Put(out.f, ch, out.putdat);
    else
        out.fputch(out.f, ch, out.putdat);
}

// One level per digit; the innermost level pads the field. The width is wide so that counting
// it down from the smallest int cannot overflow.
template <fputch_fn Put>
void print_digits(const sink<Put> &out, uint64_t num, uint32_t base, int64_t width, int padc)
{
    if (num >= base)
        print_digits(out, num / base, base, width - 1, padc);
    else
        for (int64_t pads = width - 1; pads > 0; --pads)
            emit(out, padc);
    emit(out, digits[num % base]);
}

// The state of one directive.
struct directive {
    char padc;     // ' ' or '0'
    int width;     // -1: none
    int precision; // -1: none
    int lflag;     // number of 'l's, counted up to 2
    int altflag;   // '#': unprintable string bytes show as '?'
    uint64_t num;
    int base;
};

constexpr directive fresh_directive{' ', -1, -1, 0, 0, 0, 10};

// The first number of a directive is its width unless a '.' came first.
void take_number(directive &d)
{
    if (d.width < 0) {
        d.width = d.precision;
        d.precision = -1;
    }
}

// Reads the digits after a leading '1' to '9'; a number too large for an int stays at the
// largest int rather than wrapping.
int read_number(const char **fmt, int first)
{
    int v = first - '0';
    for (; **fmt >= '0' && **fmt <= '9'; ++*fmt) {
        int digit = **fmt - '0';
        v = v > (int_max - digit) / 10 ? int_max : v * 10 + digit;
    }
    return v;
}

template <fputch_fn Put> void print_string(const sink<Put> &out, const directive &d, const char *s)
{
    if (!s)
        s = null_text;
    if (d.width > 0)
        for (int pads = d.width - strnlen(s, d.precision); pads > 0; --pads)
            emit(out, d.padc);
    for (int i = 0; s[i] != '\0' && (d.precision < 0 || i < d.precision); ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        emit(out, d.altflag && (ch < 32 || ch > 126) ? '?' : ch);
    }
}

int base_of(char conversion)
{
    return conversion == 'o' ? 8 : conversion == 'x' ? 16 : 10;
}

// Handles the conversion character `c` of a directive; false when `c` is not one.
template <fputch_fn Put> bool convert(const sink<Put> &out, directive &d, char c, va_list *ap)
{
    switch (c) {
    case 'c':
        emit(out, va_arg(*ap, int));
        return true;
    case 'd': {
        int64_t v = getint(ap, d.lflag);
        d.num = static_cast<uint64_t>(v);
        if (v < 0) {
            emit(out, '-');
            d.num = 0 - d.num; // the most negative value too
        }
        print_digits(out, d.num, 10, d.width, d.padc);
        return true;
    }
    case 'u':
    case 'o':
    case 'x':
        d.num = getuint(ap, d.lflag);
        d.base = base_of(c);
        print_digits(out, d.num, uint32_t(d.base), d.width, d.padc);
        return true;
    case 'p':
        d.num = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
        emit(out, '0');
        emit(out, 'x');
        print_digits(out, d.num, 16, d.width, d.padc);
        return true;
    case 's':
        print_string(out, d, va_arg(*ap, const char *));
        return true;
    case '%':
        emit(out, '%');
        return true;
    case '^':
        emit(out, 27);
        return true;
    default:
        return false;
    }
}

// Reads one directive after its '%'; `*fmt` ends after its last character, or back right after
// the '%' when it has no valid conversion, so that its characters come out as text.
template <fputch_fn Put> void directive_at(const sink<Put> &out, const char **fmt, va_list *ap)
{
    const char *start = *fmt;
    directive d = fresh_directive;
    for (;;) {
        char c = *(*fmt)++;
        switch (c) {
        case '0':
            d.padc = '0';
            continue;
        case '-':
            d.padc = ' '; // resets the pad only: output is never left-justified
            continue;
        case '#':
            d.altflag = 1;
            continue;
        case 'l':
            d.lflag += d.lflag < 2;
            continue;
        case '.':
            if (d.width < 0)
                d.width = 0;
            continue;
        case '*':
            d.precision = va_arg(*ap, int);
            take_number(d);
            continue;
        default:
            break;
        }
        if (c >= '1' && c <= '9') {
            d.precision = read_number(fmt, c);
            take_number(d);
            continue;
        }
        if (!convert(out, d, c, ap)) {
            emit(out, '%');
            *fmt = start;
        }
        return;
    }
}

// The main loop: text goes out as it stands, each directive as its conversion gives it.
template <fputch_fn Put> void format(const sink<Put> &out, const char *fmt, va_list ap)
{
    va_list args;
    va_copy(args, ap); // a list of our own that the helpers can advance through a pointer
    for (char c; (c = *fmt++) != '\0';) {
        if (c == '%')
            directive_at(out, &fmt, &args);
        else
            emit(out, c);
    }
    va_end(args);
}

struct sprintbuf {
    char *buf;  // next free byte
    char *ebuf; // last byte of the caller's buffer, kept for the terminating zero
    int cnt;    // characters produced, stored or not; -1 once past the largest int
};

void sprintputch(void *, int ch, void *putdat)
{
    auto *b = static_cast<sprintbuf *>(putdat);
    if (b->cnt >= 0)
        b->cnt = b->cnt == int_max ? -1 : b->cnt + 1;
    if (b->buf < b->ebuf)
        *b->buf++ = static_cast<char>(ch);
}

} // extern "C++"
} // namespace

void printnum(fputch_fn fputch, void *f, void *putdat, uint64_t num, uint32_t base, int width,
              int padc)
{
    if (base < 2 || base > 16)
        return; // no digits to write it with
    print_digits(sink<nullptr>{fputch, f, putdat}, num, base, width, padc);
}

uint64_t getuint(va_list *ap, int lflag)
{
    if (lflag >= 2)
        return va_arg(*ap, unsigned long long);
    if (lflag == 1)
        return va_arg(*ap, unsigned long);
    return va_arg(*ap, unsigned int);
}

int64_t getint(va_list *ap, int lflag)
{
    if (lflag >= 2)
        return va_arg(*ap, long long);
    if (lflag == 1)
        return va_arg(*ap, long);
    return va_arg(*ap, int);
}

void vfprintfmt(fputch_fn fputch, void *f, void *putdat, const char *fmt, va_list ap)
{
    format(sink<nullptr>{fputch, f, putdat}, fmt, ap);
}

void fprintfmt(fputch_fn fputch, void *f, void *putdat, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintfmt(fputch, f, putdat, fmt, ap);
    va_end(ap);
}

int vsprintf(char *buf, int n, const char *fmt, va_list ap)
{
    if (!buf || n <= 0)
        return -1;
    sprintbuf b{buf, buf + n - 1, 0};
    // What vfprintfmt does, with sprintputch known to the compiler, so it goes inline.
    format(sink<sprintputch>{sprintputch, nullptr, &b}, fmt, ap);
    *b.buf = '\0';
    return b.cnt;
}

int snprintf(char *buf, int n, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vsprintf(buf, n, fmt, ap);
    va_end(ap);
    return len;
}

PAL_LIB_END
