// mutexduel, twocounter, napthreads and greetthreads: threads of one process sharing
// variables under a mutex and a condition variable, sleeping and joining.
#include "program_runner.h"
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

// Each program runs in its own fresh directory with run_program's default limit.
run_result run_in_temp_dir(const std::string &name)
{
    temp_dir dir;
    return run_program(program_path(name), {.cwd = dir.path});
}

} // namespace

TEST(Mutexduel, AdditionsAndSubtractionsCancelOut)
{
    run_result r = run_in_temp_dir("mutexduel");
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // Exact stdout only; stderr is not checked here.
    EXPECT_EQ("Result: 5.000000\n", r.out);
}

// function1 alone counts below 3 and above 7; the middle belongs to function2 unless a
// spurious wake-up lets function1 take one, so only the values are fixed there.
TEST(Twocounter, CountsOneToTenInOrderAndEndsAtTen)
{
    run_result r = run_in_temp_dir("twocounter");
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    std::vector<std::string> lines = lines_of(r.out);
    // Ten counter lines plus the final count.
    ASSERT_EQ(11u, lines.size()) << r.out;
    for (int value = 1; value <= 10; ++value) {
        // The line at index value - 1 must carry that value, so counts 1 to 10 appear in order.
        const std::string &line = lines[value - 1];
        SCOPED_TRACE(line);
        std::string by1 = "Counter value in function1: " + std::to_string(value);
        std::string by2 = "Counter value function2: " + std::to_string(value);
        // Values 1 to 3 and 8 to 10 must come from function1.
        if (value >= 4 && value <= 7)
            EXPECT_TRUE(line == by1 || line == by2);
        else
            EXPECT_EQ(by1, line);
    }
    EXPECT_EQ("Final count: 10", lines.back());
}

TEST(Napthreads, SleepersPrintTheirArgumentsAfterTheirNap)
{
    // Wall-clock time around the whole run, including directory setup.
    auto start = std::chrono::steady_clock::now();
    run_result r = run_in_temp_dir("napthreads");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    // Only a lower bound: a run shorter than this did not wait for the sleepers.
    EXPECT_GE(took.count(), 4.9) << "the sleeping threads are joined before the end";

    std::vector<std::string> lines = lines_of(r.out);
    // Comparing sorted lists checks that each line appears exactly once, whatever the
    // interleaving.
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> want = {"Function1 out of sleep",
                                     "Function2 out of sleep",
                                     "Parent gave 12",
                                     "Thread1 Executing ...",
                                     "Thread2 Executing ...",
                                     "This is Function 1 - go to sleep",
                                     "This is Function 2 - go to sleep",
                                     "going to sleep",
                                     "out of sleep"};
    std::sort(want.begin(), want.end());
    ASSERT_EQ(want, sorted) << r.out;

    // Comparing iterators compares positions; after the assertion above, every line is found.
    auto at = [&](const char *line) { return std::find(lines.begin(), lines.end(), line); };
    // Only the order within each thread is fixed; the threads may interleave freely.
    EXPECT_LT(at("going to sleep"), at("out of sleep"));
    EXPECT_LT(at("This is Function 1 - go to sleep"), at("Function1 out of sleep"));
    EXPECT_LT(at("Function1 out of sleep"), at("Thread1 Executing ..."));
    EXPECT_LT(at("This is Function 2 - go to sleep"), at("Function2 out of sleep"));
    EXPECT_LT(at("Function2 out of sleep"), at("Thread2 Executing ..."));
}

TEST(Greetthreads, ThreadRunsInTheParentsProcess)
{
    run_result r = run_in_temp_dir("greetthreads");
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(3u, lines.size()) << r.out;
    int parent = 0, child = 0;
    ASSERT_EQ(1, sscanf(lines[0].c_str(), "parent: pid %d", &parent)) << lines[0];
    ASSERT_EQ(1, sscanf(lines[1].c_str(), "child: pid %d", &child)) << lines[1];
    EXPECT_GT(parent, 0);
    // Equal ids show the thread runs in the parent's process.
    EXPECT_EQ(parent, child);
    // Rebuilding each line rejects trailing text that sscanf would accept, such as "parent: pid
    // 12x".
    EXPECT_EQ("parent: pid " + std::to_string(parent), lines[0]);
    EXPECT_EQ("child: pid " + std::to_string(child), lines[1]);
    EXPECT_EQ("Hello World!", lines[2]);
}
