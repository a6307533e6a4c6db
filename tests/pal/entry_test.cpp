// The entry routine, through a freestanding program that libquern starts by name.
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// Every test here runs this same probe binary, found under the build tree.
std::string probe_path()
{
    return build_path("tests/entry_probe");
}

bool has_line(const run_result &r, const std::string &line)
{
    // The output is split into lines and compared whole, so "argc=1" does not match a line
    // "argc=10".
    auto lines = lines_of(r.out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(EntryRoutine, HandsMainItsArgumentsAndEnvironmentAndPassesItsResultOn)
{
    temp_dir dir;
    // The empty argument must arrive as an empty argv entry ("argv[3]="). The argument "status=42"
    // sets main's result, which becomes exit status 42. Four arguments plus argv0 give argc=5.
    run_result r = run_program(probe_path(), {.args = {"one", "two words", "", "status=42"},
                                              .argv0 = "probe",
                                              .env = {"PROBE_COLOUR=green"},
                                              .cwd = dir.path,
                                              .timeout_s = 30});
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(42, r.status) << describe(r);
    const std::vector<std::string> expected = {
        "aligned=yes",
        "initialisers-ran=yes",
        "argc=5",
        "argv[0]=probe",
        "argv[1]=one",
        "argv[2]=two words",
        "argv[3]=",
        "argv[4]=status=42",
        "argv-ends-with-null=yes",
        "envp-follows-argv=yes",
        "env=PROBE_COLOUR=green",
        "snprintf=formatted-5/11",
    };
    EXPECT_EQ(expected, lines_of(r.out)) << describe(r);
    // Nothing may reach standard error.
    EXPECT_EQ("", r.err);
}

TEST(EntryRoutine, ExitStatusesReachTheParent)
{
    struct row {
        std::vector<std::string> args;
        int status;
    };
    // In the last row both "exit=3" and "status=9" are given, and the expected status is 3, not 9.
    const row rows[] = {
        {{}, 0},
        {{"status=1"}, 1},
        {{"status=255"}, 255},
        {{"status=256"}, 0}, // only the low byte of main's result is an exit status
        {{"exit=3", "status=9"}, 3},
    };
    for (const row &rw : rows) {
        // Each row is traced by its first argument, because the rows differ there.
        SCOPED_TRACE(rw.args.empty() ? "no arguments" : rw.args[0]);
        run_result r = run_program(probe_path(), {.args = rw.args, .timeout_s = 30});
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(rw.status, r.status) << describe(r);
        // argc counts argv[0] as well. For example, the last row's two arguments give "argc=3".
        EXPECT_TRUE(has_line(r, "argc=" + std::to_string(rw.args.size() + 1))) << describe(r);
    }
}

} // namespace
