// signalrally and spawnstorm: every signal of a pair is answered, every line comes out whole,
// and a process without a partner signals no one and does not wait for ever.
#include "fault_env.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>

using namespace testsupport;

namespace
{

// True when the whole line has the form of `format` with two numbers.
bool scan_line(const std::string &line, const char *format, long &a, unsigned long &b)
{
    int used = -1;
    return sscanf(line.c_str(), format, &a, &b, &used) == 2 && used == (int)line.size();
}

struct rally_side {
    std::vector<long> counts;
    std::set<long> senders;
};

struct rally_output {
    rally_side first, second;
    std::vector<unsigned long> spans;
    std::vector<std::string> stray; // lines of no known form: torn or mixed output
};

rally_output parse_rally(const std::string &out)
{
    rally_output r;
    for (const std::string &line : lines_of(out)) {
        long id = 0;
        unsigned long n = 0;
        int used = -1;
        if (scan_line(line, "firstpid receive a SIGUSR from %ld (count = %lu)%n", id, n)) {
            r.first.senders.insert(id);
            r.first.counts.push_back((long)n);
        } else if (scan_line(line, "secondpid receive a SIGUSR from %ld (count = %lu)%n", id, n)) {
            r.second.senders.insert(id);
            r.second.counts.push_back((long)n);
        } else if (sscanf(line.c_str(), "time spent: %lu microsecond%n", &n, &used) == 1 &&
                   used == (int)line.size()) {
            r.spans.push_back(n);
        } else {
            r.stray.push_back(line);
        }
    }
    return r;
}

// The counts of one process's lines go 1, 2, 3, ... without a gap, at least up to `at_least`.
void expect_rising_from_one(const std::vector<long> &counts, size_t at_least)
{
    EXPECT_GE(counts.size(), at_least);
    for (size_t i = 0; i < counts.size(); i++) {
        if (counts[i] != (long)i + 1) {
            ADD_FAILURE() << "line " << i << " has count " << counts[i];
            return;
        }
    }
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

} // namespace

TEST(Signalrally, EverySignalIsAnsweredAndEveryLineIsWhole)
{
    temp_dir dir;
    run_result r = run_program(program_path("signalrally"),
                               {.args = {"ignored", "42"}, .cwd = dir.path, .timeout_s = 120});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", r.err);

    rally_output out = parse_rally(r.out);
    EXPECT_TRUE(out.stray.empty())
        << out.stray.size()
        << " torn lines, the first: " << (out.stray.empty() ? "" : out.stray[0]);
    EXPECT_EQ(2u, out.spans.size());
    {
        SCOPED_TRACE("firstpid lines");
        expect_rising_from_one(out.first.counts, 9999);
    }
    {
        SCOPED_TRACE("secondpid lines");
        expect_rising_from_one(out.second.counts, 10000);
    }
    // Each process names its partner, and only its partner, as the sender.
    ASSERT_EQ(1u, out.first.senders.size());
    ASSERT_EQ(1u, out.second.senders.size());
    long second_id = *out.first.senders.begin(), first_id = *out.second.senders.begin();
    EXPECT_GT(second_id, 0);
    EXPECT_GT(first_id, 0);
    EXPECT_NE(first_id, second_id);
}

TEST(Spawnstorm, SixtyFourProcessesEachPrintTheirTime)
{
    temp_dir dir;
    // The parent ends at once; the runner waits until all 64 children have ended too.
    run_result r = run_program(program_path("spawnstorm"),
                               {.args = {"ignored"}, .cwd = dir.path, .timeout_s = 120});
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ("", r.err);

    std::set<long> ids;
    std::vector<std::string> lines = lines_of(r.out);
    for (const std::string &line : lines) {
        long id = 0;
        unsigned long span = 0;
        if (scan_line(line, "%ld time spent: %lu microsecond%n", id, span))
            ids.insert(id);
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    EXPECT_EQ(64u, lines.size());
    EXPECT_EQ(64u, ids.size()) << "every process prints its own id";
}

// Without a whole partner id from the pipe, the first process of a pair signals no one (id 0
// would reach the whole group, the parent included) and ends; its partner sees it gone and
// ends too instead of polling for ever.
TEST(SignalPairs, WithoutAPartnerIdNoOneIsSignalled)
{
    struct row {
        const char *name;
        const char *program;
        std::string fault;
        int status;
        const char *out;
        size_t no_id_reports; // first processes that read no id
        size_t gone_reports;  // second processes that saw their partner end
    } rows[] = {
        {"signalrally, pipe fails", "signalrally", "pipe 1+ any fail", 0, "", 1, 1},
        {"signalrally, second fork fails", "signalrally", "fork 2+ any fail", 255, "fork failed\n",
         1, 0},
        {"spawnstorm, every pipe fails", "spawnstorm", "pipe 1+ any fail", 0, "", 32, 32},
        {"spawnstorm, second fork fails", "spawnstorm", "fork 2+ any fail", 255, "fork failed\n", 1,
         0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        run_result r = run_program(program_path(c.program),
                                   {.env = with_faults(c.fault), .cwd = dir.path, .timeout_s = 60});
        ASSERT_FALSE(r.timed_out) << describe(r);
        EXPECT_TRUE(r.exited) << "killed by a stray signal? " << describe(r);
        EXPECT_EQ(c.status, r.status) << describe(r);
        EXPECT_EQ(c.out, r.out);
        size_t no_id = count_of(r.err, "read: ") + count_of(r.err, "no partner id on the pipe");
        EXPECT_EQ(c.no_id_reports, no_id) << r.err;
        EXPECT_EQ(c.gone_reports, count_of(r.err, "ended after 0 signals")) << r.err;
    }
}
