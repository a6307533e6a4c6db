// dozemany and idrush: processes and raw clones that print side by side. Every run waits for
// all the processes and clones a program started, so every line they print is counted.
#include "program_runner.h"
#include "temp_dir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <utility>

using namespace testsupport;

namespace
{

constexpr int lines_per_thread = 10;

// Collects a background program once it has ended by itself, with all its descendants:
// signal 0 is never delivered, it only checks that the process is there.
run_result wait_for_end(background &bg, double timeout_s)
{
    return stop_program(bg, 0, timeout_s);
}

// The line exactly as the program formats it, so a parsed line must print back the same.
std::string format_line(int proc, int thread, int counter)
{
    char buf[96];
    if (counter < 0)
        snprintf(buf, sizeof buf, "in process %d thread %d", proc, thread);
    else
        snprintf(buf, sizeof buf, "in process %d thread %d: %d", proc, thread, counter);
    return buf;
}

// Each thread's lines in the order they came, keyed by process and thread number; a start
// line counts as -1. A line of any other form is returned in `stray`.
using thread_lines = std::map<std::pair<int, int>, std::vector<int>>;

thread_lines group_dozemany_lines(const std::string &out, std::vector<std::string> &stray)
{
    thread_lines seen;
    for (const std::string &line : lines_of(out)) {
        int proc = 0, thread = 0, counter = -1;
        if (sscanf(line.c_str(), "in process %d thread %d: %d", &proc, &thread, &counter) < 2 ||
            format_line(proc, thread, counter) != line) {
            stray.push_back(line);
            continue;
        }
        seen[{proc, thread}].push_back(counter);
    }
    return seen;
}

thread_lines expected_dozemany_lines(const std::vector<int> &procs, int threads)
{
    thread_lines want;
    for (int proc : procs) {
        for (int thread = 1; thread <= threads; ++thread) {
            std::vector<int> &counters = want[{proc, thread}];
            if (thread > 1)
                counters.push_back(-1); // a clone announces itself first
            for (int i = 0; i < lines_per_thread; ++i)
                counters.push_back(i);
        }
    }
    return want;
}

struct dozemany_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> procs; // process numbers expected in the lines
    int threads;            // threads per process, the main thread included
};

} // namespace

// Every process and thread lives ten seconds, so all rows run at once.
TEST(Dozemany, OptionsSetProcessesAndThreadsAndEveryThreadNumbersItsLines)
{
    const std::vector<dozemany_case> cases = {
        {"no options", {}, {1}, 1},
        {"-n 3 -t 2", {"-n", "3", "-t", "2"}, {1, 2, 3}, 2},
        {"-n 0", {"-n", "0"}, {0}, 1},
        {"-n alone", {"-n"}, {1}, 1},
        {"later option wins, other words skipped", {"-t", "9", "x", "-t", "3", "-n"}, {1}, 3},
    };
    std::vector<std::unique_ptr<temp_dir>> dirs;
    std::vector<std::unique_ptr<background>> runs;
    for (const dozemany_case &c : cases) {
        dirs.push_back(std::make_unique<temp_dir>());
        runs.push_back(std::make_unique<background>());
        ASSERT_TRUE(start_program(*runs.back(), program_path("dozemany"),
                                  {.args = c.args, .cwd = dirs.back()->path}))
            << c.name;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const dozemany_case &c = cases[i];
        SCOPED_TRACE(c.name);
        run_result r = wait_for_end(*runs[i], 60);
        ASSERT_FALSE(r.timed_out) << describe(r);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.err);
        std::vector<std::string> stray;
        EXPECT_EQ(expected_dozemany_lines(c.procs, c.threads), group_dozemany_lines(r.out, stray))
            << describe(r);
        EXPECT_TRUE(stray.empty()) << "first stray line: " << stray.front();
    }
}

namespace
{

constexpr int idrush_children = 20;
constexpr int clones_per_child = 512;

struct idrush_lines {
    std::map<int, int> created_by; // lines per creating child
    int failed_clones = 0;         // "created by" lines with a result of -1 or less
    std::set<int> clone_ids;
    int time_lines = 0;
    std::vector<std::string> stray;
};

idrush_lines read_idrush_lines(const std::string &out)
{
    idrush_lines got;
    for (const std::string &line : lines_of(out)) {
        int creator = 0, result = 0, len = 0;
        unsigned long us = 0;
        if (sscanf(line.c_str(), "created by %d: %d%n", &creator, &result, &len) == 2 &&
            len == (int)line.size()) {
            ++got.created_by[creator];
            if (result <= 0)
                ++got.failed_clones;
            got.clone_ids.insert(result);
        } else if (sscanf(line.c_str(), "time spent: %lu microsecond%n", &us, &len) == 1 &&
                   len == (int)line.size()) {
            ++got.time_lines;
        } else {
            got.stray.push_back(line);
        }
    }
    return got;
}

} // namespace

TEST(Idrush, TwentyChildrenEachCreateAndReport512Clones)
{
    temp_dir dir;
    run_result r = run_program(program_path("idrush"), {.cwd = dir.path, .timeout_s = 120});
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", r.err);

    idrush_lines got = read_idrush_lines(r.out);
    EXPECT_EQ(idrush_children, (int)got.created_by.size());
    for (const auto &[creator, count] : got.created_by)
        EXPECT_EQ(clones_per_child, count) << "child " << creator;
    EXPECT_EQ(0, got.failed_clones);
    // Each clone is a process of its own with an id no other clone shares.
    EXPECT_EQ((size_t)idrush_children * clones_per_child, got.clone_ids.size());
    EXPECT_EQ(idrush_children, got.time_lines);
    EXPECT_TRUE(got.stray.empty()) << "first stray line: " << got.stray.front();
}

// A child whose stack block cannot be allocated stops with a report instead of cloning onto a
// stack built from a null pointer. The data limit leaves room to start but not for 512 blocks.
TEST(Idrush, ChildStopsWhenAStackCannotBeAllocated)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime cannot start under a small data limit";
#endif
    temp_dir dir;
    run_result r =
        run_program("/usr/bin/prlimit", {.args = {"--data=1000000", "--", program_path("idrush")},
                                         .cwd = dir.path,
                                         .timeout_s = 120});
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);

    idrush_lines got = read_idrush_lines(r.out);
    EXPECT_EQ(idrush_children, (int)got.created_by.size());
    for (const auto &[creator, count] : got.created_by)
        EXPECT_LT(count, clones_per_child) << "child " << creator;
    EXPECT_EQ(0, got.failed_clones);
    EXPECT_EQ(0, got.time_lines);
    EXPECT_TRUE(got.stray.empty()) << "first stray line: " << got.stray.front();

    std::vector<std::string> reports = lines_of(r.err);
    EXPECT_EQ((size_t)idrush_children, reports.size()) << r.err;
    for (const std::string &report : reports)
        EXPECT_EQ("malloc: could not allocate stack: Cannot allocate memory", report);
}
