// The platform-layer programs' snprintf against the C library's, side by side, on the formats
// that Courier, Bestow and Server print: the URIs and records they format with snprintf, and
// the lines they print through pal_printf, with the values they print them with. Each row also
// checks that both give the same text.
#include "pal_lib.h"
#include "rounds.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr int buffer_size = 4200; // the longest line: a slot prefix and 4095 bytes of data

char ours_out[buffer_size], theirs_out[buffer_size];

struct row {
    const char *program;
    const char *format;
    int number;
    const char *text; // the string argument, for formats that take one
};

// Formats with the arguments in the order the format takes them: at most one number and one
// string, the number first where both come.
template <typename Formatter> int format(Formatter f, char *out, const row &r)
{
    bool number_first = strstr(r.format, "%d") && (!strstr(r.format, "%s") ||
                                                   strstr(r.format, "%d") < strstr(r.format, "%s"));
    if (!strstr(r.format, "%"))
        return f(out, buffer_size, r.format);
    if (!strstr(r.format, "%s"))
        return f(out, buffer_size, r.format, r.number);
    if (!strstr(r.format, "%d"))
        return f(out, buffer_size, r.format, r.text);
    return number_first ? f(out, buffer_size, r.format, r.number, r.text)
                        : f(out, buffer_size, r.format, r.text, r.number);
}

} // namespace

int main()
{
    const std::string data_line(4095, 'a');
    const row rows[] = {
        {"Courier", "file:test_file_%d", 2, nullptr},
        {"Courier", "%s%d", 4, "Hello World"},
        {"Courier", "Parent: Sending Handle %d\n", 3, nullptr},
        {"Courier", "Child: Handle %d Type ", 1, nullptr},
        {"Courier", "File Data: %s\n", 0, "Hello World2"},
        {"Courier", "Parent: Executing the program\n", 0, nullptr},
        {"Bestow", "Receive Pipe Handle: %s\n", 0, "Hello World"},
        {"Bestow", "Send Handle OK\n", 0, nullptr},
        {"Server", "tcp.srv:127.0.0.1:%s", 0, "8000"},
        {"Server", "[%d] receive new connection\n", 7, nullptr},
        {"Server", "[%d] %s", 1, "hello\n"},
        {"Server", "[%d] %s", 1, data_line.c_str()},
    };
    auto ours = [](char *out, int n, const char *fmt, auto... args) {
        return pal_lib::snprintf(out, n, fmt, args...);
    };
    auto theirs = [](char *out, int n, const char *fmt, auto... args) {
        return snprintf(out, size_t(n), fmt, args...);
    };
    printf("medians of %d rounds of %.1f s each, the two sides in turn; ratio: ours / C library\n",
           bench::rounds, bench::round_seconds);
    for (const row &r : rows) {
        int len = format(theirs, theirs_out, r);
        if (format(ours, ours_out, r) != len || strcmp(ours_out, theirs_out) != 0) {
            fprintf(stderr, "formatter: the two differ on \"%s\"\n", r.format);
            return 1;
        }
        bench::side_by_side t =
            bench::compare([&] { return format(ours, ours_out, r) == len; },
                           [&] { return format(theirs, theirs_out, r) == len; });
        std::string shown;
        for (const char *c = r.format; *c; ++c)
            shown += *c == '\n' ? std::string("\\n") : std::string(1, *c);
        printf("%-8s %-34s %5d chars   ours %8.1f ns   C library %8.1f ns   ratio %.3f\n",
               r.program, ("\"" + shown + "\"").c_str(), len, t.ours_ns, t.theirs_ns, t.ratio());
    }
    return 0;
}
