// The formatter, built hosted from the programs' own sources (namespace pal_lib).
#include "pal_lib.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Formats into a roomy buffer and checks that the returned length matches what was stored.
template <typename... Args> std::string formatted(const char *fmt, Args... args)
{
    char buf[512];
    int n = pal_lib::snprintf(buf, sizeof buf, fmt, args...);
    EXPECT_GE(n, 0) << fmt;
    EXPECT_EQ(size_t(n), strlen(buf)) << fmt;
    return buf;
}

#define EXPECT_FORMAT(expected, ...) EXPECT_EQ(std::string(expected), formatted(__VA_ARGS__))

TEST(Printfmt, DirectiveRules)
{
    // Integers: sign before the pad, never counted in the width.
    EXPECT_FORMAT("-   42", "%5d", -42);
    EXPECT_FORMAT("-00042", "%05d", -42);
    EXPECT_FORMAT("  0", "%3d", 0);
    EXPECT_FORMAT("42", "%1d", 42);
    EXPECT_FORMAT("42", "%.5d", 42); // precision plays no part in numbers
    EXPECT_FORMAT("-2147483648", "%d", INT_MIN);
    EXPECT_FORMAT("-9223372036854775808", "%ld", LONG_MIN);
    EXPECT_FORMAT("-9223372036854775808", "%lld", LLONG_MIN);
    EXPECT_FORMAT("4294967295", "%u", -1);
    EXPECT_FORMAT("18446744073709551615", "%lu", ULONG_MAX);
    EXPECT_FORMAT("1777777777777777777777", "%llo", ULLONG_MAX);
    EXPECT_FORMAT("ffffffffffffffff", "%lx", ULONG_MAX);
    EXPECT_FORMAT("0 0 0", "%x %o %u", 0, 0, 0);
    EXPECT_FORMAT("ff", "%#x", 255);

    // '-' only sets the pad back to a space; '0' after it restores the zero fill.
    EXPECT_FORMAT("   42", "%-5d", 42);
    EXPECT_FORMAT("   42", "%0-5d", 42);
    EXPECT_FORMAT("00042", "%-05d", 42);

    // Pointers: "0x" before the pad, outside the width.
    EXPECT_FORMAT("0x    1234", "%8p", reinterpret_cast<void *>(0x1234));
    EXPECT_FORMAT("0x0", "%p", nullptr);

    // Strings.
    EXPECT_FORMAT("  abc", "%5s", "abc");
    EXPECT_FORMAT("00abc", "%05s", "abc");
    EXPECT_FORMAT("ab", "%.2s", "abc");
    EXPECT_FORMAT("   ab", "%5.2s", "abc");
    EXPECT_FORMAT("abc", "%.0s", "abc");          // '0' after '.' is the zero flag
    EXPECT_FORMAT("0000000abc", "%10.0s", "abc"); // ...and it sets the pad
    EXPECT_FORMAT("", "%.*s", 0, "abc");
    EXPECT_FORMAT("abc", "%.*s", -1, "abc");
    EXPECT_FORMAT("(nu", "%.3s", static_cast<const char *>(nullptr));
    EXPECT_FORMAT("(null)", "%s", static_cast<const char *>(nullptr));
    EXPECT_FORMAT("a?b?c?", "%#s",
                  "a\tb\x80"
                  "c\x7f");
    EXPECT_FORMAT("a?", "%#.2s", "a\tb");
    EXPECT_FORMAT("abc", "%.4294967298s", "abc"); // a precision too large saturates, never wraps

    // Widths and precisions from '*', the first number being the width.
    EXPECT_FORMAT("   42", "%*d", 5, 42);
    EXPECT_FORMAT("42", "%*d", -5, 42);
    EXPECT_FORMAT("  ab", "%*.*s", 4, 2, "abc");
    EXPECT_FORMAT("  ab", "%4.*s", 2, "abc");

    // Characters, escapes and directives without a conversion.
    EXPECT_FORMAT("x", "%5c", 'x');
    EXPECT_FORMAT("%", "%%");
    EXPECT_FORMAT("\x1b", "%^");
    EXPECT_FORMAT("%5k", "%5k");
    EXPECT_FORMAT("%X", "%X", 255);
    EXPECT_FORMAT("abc%", "abc%");
    EXPECT_FORMAT("abc%5", "abc%5");
    EXPECT_FORMAT("%*k7", "%*k%d", 5, 7); // the '*' argument stays used
    EXPECT_FORMAT("%-0#l.k", "%-0#l.k");
}

TEST(Printfmt, LengthModifiersTakeTheirWidthOfArgument)
{
    // Without 'l' only the low 32 bits are read, sign-extended for 'd'; 'l' and 'll' read 64.
    EXPECT_FORMAT("-1 4294967295", "%d %u", 0xffffffff, 0xffffffff);
    EXPECT_FORMAT("4294967296 4294967296", "%ld %llu", 1L << 32, 1ULL << 32);
    EXPECT_FORMAT("100000000", "%lllx", 1ULL << 32);
}

// Directives on which the C library's snprintf agrees with ours.
TEST(Printfmt, AgreesWithTheCLibrary)
{
#define EXPECT_LIKE_LIBC(fmt, ...)                                                                 \
    do {                                                                                           \
        char want[256];                                                                            \
        snprintf(want, sizeof want, fmt, __VA_ARGS__);                                             \
        EXPECT_EQ(std::string(want), formatted(fmt, __VA_ARGS__)) << fmt;                          \
    } while (0)
    for (int v : {0, 1, -1, 42, -42, 12345, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(v);
        EXPECT_LIKE_LIBC("%d|%1d", v, v);
        if (v >= 0) // a sign stands outside our width but inside the C library's
            EXPECT_LIKE_LIBC("%5d|%05d|%12d", v, v, v);
        EXPECT_LIKE_LIBC("%u|%x|%o|%10x|%010o", v, v, v, v, v);
        EXPECT_LIKE_LIBC("%ld|%lu|%lx|%lld|%llo", long(v), long(v), long(v), (long long)v,
                         (long long)v);
    }
    for (const char *s : {"", "a", "abc", "Hello World", "tab\there"}) {
        SCOPED_TRACE(s);
        EXPECT_LIKE_LIBC("[%s][%8s][%.2s][%6.3s][%.*s][%*s]", s, s, s, s, 4, s, 7, s);
    }
    EXPECT_LIKE_LIBC("%c%c%% plain text %s%d", 'o', 'k', "Hello World", 2);
#undef EXPECT_LIKE_LIBC
}

// Every size from 0 to one past the full length, in a poisoned buffer with guards both sides.
TEST(Printfmt, SnprintfStaysInsideItsBound)
{
    constexpr char poison = char(0xa5);
    constexpr size_t guard = 16;
    const std::string full = "Hello World2";
    const int len = int(full.size());
    for (int n = -1; n <= len + 1; ++n) {
        SCOPED_TRACE("size " + std::to_string(n));
        std::vector<char> mem(guard + size_t(len + 2) + guard, poison);
        char *buf = mem.data() + guard;
        int r = pal_lib::snprintf(buf, n, "%s%d", "Hello World", 2);
        size_t stored = n > 0 ? size_t(std::min(n - 1, len)) : 0;
        EXPECT_EQ(n > 0 ? len : -1, r);
        EXPECT_EQ(full.substr(0, stored), std::string(buf, stored));
        for (size_t i = 0; i < mem.size(); ++i) {
            bool written = n > 0 && mem.data() + i >= buf && mem.data() + i <= buf + stored;
            if (!written) {
                ASSERT_EQ(poison, mem[i]) << "byte " << i << " touched";
            }
        }
        if (n > 0) {
            EXPECT_EQ('\0', buf[stored]);
        }
    }
    EXPECT_EQ(-1, pal_lib::snprintf(nullptr, 20, "x"));
    EXPECT_EQ(-1, pal_lib::snprintf(nullptr, 0, "x"));
}

struct capture {
    std::string text;
    std::vector<void *> fs;
};

void capture_char(void *f, int ch, void *putdat)
{
    auto *c = static_cast<capture *>(putdat);
    c->text.push_back(char(ch));
    c->fs.push_back(f);
}

TEST(Printfmt, CallbackGetsEveryCharacterInOrderWithItsPointers)
{
    capture c;
    int marker = 0;
    pal_lib::fprintfmt(capture_char, &marker, &c, "[%3d|%s]", 7, "ok");
    EXPECT_EQ("[  7|ok]", c.text);
    for (void *f : c.fs)
        ASSERT_EQ(&marker, f);

    capture digits;
    pal_lib::printnum(capture_char, nullptr, &digits, 0x1f, 16, 5, '*');
    pal_lib::printnum(capture_char, nullptr, &digits, 8, 8, 0, ' ');
    pal_lib::printnum(capture_char, nullptr, &digits, 5, 10, INT_MIN, ' ');
    EXPECT_EQ("***1f105", digits.text);
}

TEST(Printfmt, StringLengths)
{
    EXPECT_EQ(3, pal_lib::strlen("abc"));
    EXPECT_EQ(0, pal_lib::strlen(""));
    EXPECT_EQ(3, pal_lib::strnlen("abc", -1));
    EXPECT_EQ(3, pal_lib::strnlen("abc", 10));
    EXPECT_EQ(2, pal_lib::strnlen("abc", 2));
    EXPECT_EQ(0, pal_lib::strnlen("abc", 0));
}

} // namespace
