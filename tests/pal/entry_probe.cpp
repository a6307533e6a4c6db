// Runs on the platform layer alone and reports what the entry routine handed to main:
// argc, each argument, the null after them, where the environment starts, the variables named
// PROBE_*, whether main's stack is 16-byte aligned and whether the program's own static
// initialisers ran before main. With the argument "status=N" main
// returns N; with "exit=N" it ends through TnProcessExit(N) instead.
#include "pal.h"
#include "pal_lib.h"

namespace
{

bool starts_with(const char *s, const char *prefix)
{
    for (; *prefix; ++s, ++prefix)
        if (*s != *prefix)
            return false;
    return true;
}

int number_after(const char *s, int skip)
{
    int v = 0;
    for (s += skip; *s >= '0' && *s <= '9'; ++s)
        v = v * 10 + (*s - '0');
    return v;
}

// Initialised by a call the compiler cannot fold, so the program carries an initialiser.
struct initialised_at_start {
    bool ran;
    initialised_at_start() : ran(pal_control_addr() != nullptr) {}
};
initialised_at_start start_marker;

} // namespace

int main(int argc, char **argv, char **envp)
{
    // The compiler places this on a 16-byte boundary only if main was entered on one.
    alignas(16) volatile char probe[16];
    pal_printf("aligned=%s\n", (reinterpret_cast<uintptr_t>(probe) & 15) == 0 ? "yes" : "no");
    pal_printf("initialisers-ran=%s\n", start_marker.ran ? "yes" : "no");
    pal_printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i)
        pal_printf("argv[%d]=%s\n", i, argv[i]);
    pal_printf("argv-ends-with-null=%s\n", argv[argc] == nullptr ? "yes" : "no");
    pal_printf("envp-follows-argv=%s\n", envp == argv + argc + 1 ? "yes" : "no");
    for (char **e = envp; *e; ++e)
        if (starts_with(*e, "PROBE_"))
            pal_printf("env=%s\n", *e);

    char line[32];
    int len = snprintf(line, sizeof line, "%s-%d", "formatted", argc);
    pal_printf("snprintf=%s/%d\n", line, len);

    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (starts_with(argv[i], "exit="))
            TnProcessExit(PAL_NUM(number_after(argv[i], 5)));
        if (starts_with(argv[i], "status="))
            status = number_after(argv[i], 7);
    }
    return status;
}
