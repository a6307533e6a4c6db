// conduitrate and clockspread: how arguments choose the work, the result lines, and figures
// that cover exactly the samples taken.
#include "fault_env.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

struct throughput_line {
    int pairs = -1;
    int messages = -1;
    double rate = -1;
};

bool parse_throughput(const std::string &out, throughput_line &t)
{
    int used = -1;
    return sscanf(out.c_str(),
                  "throughput for %d processes to send %d message: %lf bytes/second\n%n", &t.pairs,
                  &t.messages, &t.rate, &used) == 3 &&
           used == (int)out.size();
}

struct spread_line {
    double median = -1, mean = -1, half_width = -1;
};

bool parse_spread(const std::string &out, spread_line &s)
{
    int used = -1;
    return sscanf(out.c_str(), "median = %lf, mean = %lf (+/-%lf)\n%n", &s.median, &s.mean,
                  &s.half_width, &used) == 3 &&
           used == (int)out.size();
}

std::string repeat(const std::string &text, int times)
{
    std::string all;
    for (int i = 0; i < times; i++)
        all += text;
    return all;
}

} // namespace

TEST(Conduitrate, ArgumentChoosesThePairCount)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        int status;
        int pairs; // 0: no result line
        bool error_line;
    } rows[] = {
        {"no argument", {}, 0, 32, false},
        {"64", {"64"}, 0, 32, false},
        {"65", {"65", "ignored"}, 0, 32, false},
        {"66 is too many", {"66"}, 255, 0, false},
        {"3", {"3"}, 0, 1, false},
        {"0", {"0"}, 255, 0, true},
        {"-4", {"-4"}, 255, 0, true},
        {"not a number", {"x"}, 255, 0, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        run_result r = run_program(program_path("conduitrate"),
                                   {.args = c.args, .cwd = dir.path, .timeout_s = 180});
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(c.status, r.status) << describe(r);
        if (c.pairs == 0) {
            EXPECT_EQ("", r.out);
        } else {
            throughput_line t;
            ASSERT_TRUE(parse_throughput(r.out, t)) << r.out;
            EXPECT_EQ(c.pairs, t.pairs);
            EXPECT_EQ(10000, t.messages);
            EXPECT_TRUE(std::isfinite(t.rate) && t.rate > 0) << t.rate;
        }
        if (c.error_line) {
            EXPECT_EQ(1u, lines_of(r.err).size()) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("conduitrate")) << r.err;
        } else {
            EXPECT_EQ("", r.err);
        }
    }
}

TEST(Conduitrate, FailedForkLeavesNoChildWaitingForEver)
{
    temp_dir dir;
    // Four pairs, of which the second's timing child cannot be made.
    run_result r = run_program(
        program_path("conduitrate"),
        {.args = {"8"}, .env = with_faults("fork 4+ any fail"), .cwd = dir.path, .timeout_s = 60});
    ASSERT_FALSE(r.timed_out) << "children of the failed run kept waiting: " << describe(r);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("fork failed\n", r.out);
}

TEST(Clockspread, StartsTheTargetOnEveryPass)
{
    temp_dir dir;
    std::string runs = dir.file("runs");
    run_result r = run_program(program_path("clockspread"),
                               {.args = {build_path("tests/clockspread_target"), runs, "x"},
                                .env = {"TARGET_SUFFIX=y"},
                                .cwd = dir.path,
                                .timeout_s = 180});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", r.err);
    // 999 runs, each with the arguments after the path and clockspread's environment.
    EXPECT_EQ(repeat("xy", 999), read_file(runs));

    // Whatever the machine's speed, samples are positive: the median of 999 of them is at most
    // 999/500 of their mean, and the half-width below 1.96 times the mean.
    spread_line s;
    ASSERT_TRUE(parse_spread(r.out, s)) << r.out;
    EXPECT_GT(s.median, 0);
    EXPECT_GT(s.mean, 0);
    EXPECT_GE(s.half_width, 0);
    EXPECT_LE(s.median, s.mean * 999 / 500);
    EXPECT_LT(s.half_width, 1.96 * s.mean);
}

TEST(Clockspread, PathIsTakenLiterally)
{
    temp_dir dir;
    std::string runs = dir.file("runs");
    // A bare name is not looked up in PATH, even where PATH would find it.
    run_result r =
        run_program(program_path("clockspread"),
                    {.args = {"clockspread_target", runs, "x"},
                     .env = with_faults("fork 4+ any fail", {"PATH=" + build_path("tests")}),
                     .cwd = dir.path});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", read_file(runs));
}

// With a scripted clock the k-th pass measures k microseconds, so the figures of n passes are
// known exactly: median and mean (n + 1) / 2, deviation sqrt((n * n - 1) / 12).
TEST(Clockspread, FiguresCoverExactlyThePassesTaken)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *faults;
        int passes;
    } rows[] = {
        {"no program: every exec fails, all passes run", {}, "gettimeofday 1+ any clock", 999},
        {"fork fails after four passes", {}, "gettimeofday 1+ any clock; fork 5+ any fail", 4},
        {"fork fails after one pass", {}, "gettimeofday 1+ any clock; fork 2+ any fail", 1},
        {"pipe fails at once", {}, "gettimeofday 1+ any clock; pipe 1+ any fail", 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        run_result r = run_program(
            program_path("clockspread"),
            {.args = c.args, .env = with_faults(c.faults), .cwd = dir.path, .timeout_s = 180});
        ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
        spread_line s;
        ASSERT_TRUE(parse_spread(r.out, s)) << r.out;

        double n = c.passes;
        double centre = n > 0 ? (n + 1) / 2 : 0;
        double half_width = n > 0 ? 1.96 * std::sqrt((n * n - 1) / 12) / std::sqrt(n) : 0;
        EXPECT_NEAR(centre, s.median, 1e-6);
        EXPECT_NEAR(centre, s.mean, 1e-6);
        EXPECT_NEAR(half_width, s.half_width, 1e-5);
    }
}
