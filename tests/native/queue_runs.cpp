/*
 * Helpers for the message-queue program tests: the programs' keys are rebuilt by reseeding rand
 * with 1 and drawing values, and these keys drive both the check of which queues a run made and
 * the removal of System V queues before each test. Output checks match every stdout line against
 * the timing pattern and compare the captured words with the wanted ones, in order or as sorted
 * lists. Failed runs are judged by status, timing lines and stderr reports, where "|" separates
 * accepted alternatives. The fixture's run gives every program a persist path and working
 * directory inside the test's own temp directory and a time limit.
 */
#include "queue_runs.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sys/ipc.h>
#include <sys/msg.h>

using namespace testsupport;

namespace queuetests
{

std::vector<key_t> program_keys(int n)
{
    // Reseeding on every call makes repeated calls return the same list even after other rand
    // calls in this process.
    srand(1); // the sequence of a program that never seeds
    std::vector<key_t> keys;
    // Repeated values are kept here; one_queue_per_key drops them before comparing.
    for (int i = 0; i < n; ++i)
        keys.push_back(rand());
    return keys;
}

std::optional<queue_info> queue_of(key_t key)
{
    // Linear search; the first queue with the key is returned.
    for (const auto &q : list_queues())
        if (q.key == key)
            return q;
    return std::nullopt;
}

::testing::AssertionResult timing_lines(const std::string &out,
                                        const std::vector<std::string> &whats, bool ordered)
{
    std::vector<std::string> found;
    for (const auto &line : lines_of(out)) {
        std::smatch m;
        // regex_match needs the whole line to match, so "time spent on 1000 creation: 42
        // microsecond" yields "creation", and any other line fails at once.
        static const std::regex timing("time spent on 1000 ([a-z]+): [0-9]+ microsecond");
        if (!std::regex_match(line, m, timing))
            return ::testing::AssertionFailure() << "unexpected line \"" << line << "\"";
        found.push_back(m[1]);
    }
    std::vector<std::string> wanted = whats;
    // Unordered comparison sorts both lists, so counts still matter: two "creation" lines never
    // match one "creation" and one "connection".
    if (!ordered) {
        std::sort(found.begin(), found.end());
        std::sort(wanted.begin(), wanted.end());
    }
    if (found != wanted)
        return ::testing::AssertionFailure() << "timing lines do not match in:\n" << out;
    return ::testing::AssertionSuccess();
}

std::string command_line(const std::vector<std::string> &args)
{
    std::string text;
    for (const auto &a : args)
        text += (text.empty() ? "\"" : " \"") + a + "\"";
    return text.empty() ? "no argument" : text;
}

void expect_failed_run(const run_result &r, int status, const std::vector<std::string> &reports,
                       const std::vector<std::string> &lines)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited && r.status == status) << describe(r);
    // The timing lines before a failure are always checked in order.
    EXPECT_TRUE(timing_lines(r.out, lines, true));
    for (const auto &report : reports) {
        bool met = false;
        // Each '|'-separated part is searched for until one is found: for "a|b" the loop tests
        // "a", then "b", and stops once from passes the end.
        for (size_t from = 0; from <= report.size() && !met;) {
            size_t bar = std::min(report.find('|', from), report.size());
            met = r.err.find(report.substr(from, bar - from)) != std::string::npos;
            from = bar + 1;
        }
        EXPECT_TRUE(met) << report << " in:\n" << r.err;
    }
}

::testing::AssertionResult one_queue_per_key(const std::vector<queue_info> &made)
{
    // Duplicate keys are dropped because a key drawn twice yields one queue; found is not
    // deduplicated, so two queues with one key fail.
    std::vector<key_t> keys = program_keys(), found;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto &q : made)
        found.push_back(q.key);
    std::sort(found.begin(), found.end());
    if (found == keys)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << found.size() << " queues made for " << keys.size() << " keys, or other keys";
}

void QueueProgramTest::run_fault_row(const std::string &program, const fault_row &row) const
{
    expect_failed_run(run(program, row.args, with_faults(row.fault)), row.status, row.reports,
                      row.lines);
}

void QueueProgramTest::expect_no_side_runs(const std::string &program,
                                           const std::vector<std::vector<std::string>> &lines)
{
    for (const auto &args : lines) {
        SCOPED_TRACE(command_line(args));
        run_result r = run(program, args);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        // Checked after every command line, so a queue left by one line is blamed on that line.
        EXPECT_TRUE(guard.made_since().empty());
    }
}

bool QueueProgramTest::remove_leftovers()
{
    // msgget with no flags only opens an existing queue; a negative id means none exists, and
    // removal errors are ignored.
    for (key_t key : program_keys()) {
        int id = msgget(key, 0);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
    // Returning true lets this initialise a member, which runs after guard by declaration order.
    return true;
}

run_result QueueProgramTest::run(const std::string &program, std::vector<std::string> args,
                                 std::vector<std::string> env) const
{
    run_options opts;
    opts.args = std::move(args);
    opts.env = std::move(env);
    // Every run gets a persist path inside this test's directory, so no state carries over between
    // tests.
    opts.env.push_back("MUREX_PERSIST_DIR=" + dir.file("persist"));
    opts.cwd = dir.path;
    opts.timeout_s = 30; // a run takes well under a second; a side left waiting runs into this
    return run_program(program_path(program), opts);
}

} // namespace queuetests
