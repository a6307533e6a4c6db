// queuebirth: every run mode, the keys it uses, and that the queues are gone after every run,
// also when a side fails and its partner has to notice.
#include "queue_runs.h"

#include <algorithm>
#include <csignal>

using namespace testsupport;
using namespace queuetests;

namespace {

using QueuebirthTest = QueueProgramTest;

TEST_F(QueuebirthTest, EveryRunModeTimesBothSidesAndRemovesTheQueues)
{
    struct row {
        std::vector<std::string> args;
        bool ordered; // the sides run one after the other
    };
    const row rows[] = {
        {{}, false}, {{"reverse"}, false}, {{"children"}, false},
        {{"serial"}, true}, {{"in-process"}, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        run_result r = run("queuebirth", c.args);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(timing_lines(r.out, {"creation", "connection"}, c.ordered));
        EXPECT_TRUE(guard.made_since().empty());
    }
}

// Killed before its first opening, the run leaves what the creating side made.
TEST_F(QueuebirthTest, CreatesOneQueuePerKeyOfTheUnseededSequence)
{
    run_result r = run("queuebirth", {"in-process"}, fault_env("msgget 1001 any kill"));
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    std::vector<key_t> made;
    for (const auto &q : guard.made_since())
        made.push_back(q.key);
    std::vector<key_t> keys = program_keys();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(keys, made);
}

TEST_F(QueuebirthTest, OtherCommandLinesCreateNoQueue)
{
    const std::vector<std::string> rows[] = {
        {"bogus"}, {"In-process"}, {""}, {"serial", "serial"}, {"children", "reverse"},
    };
    for (const auto &args : rows) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        run_result r = run("queuebirth", args);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(guard.made_since().empty());
    }
}

TEST_F(QueuebirthTest, SideWhosePartnerFailedReportsEndsAndRemovesTheQueues)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *fault;
        int status;
        std::vector<std::string> reports;
        std::vector<std::string> lines = {}; // printed before the failure
    };
    const std::string start_eof = "start pipe: the other side ended without a word";
    const std::string done_eof = "done pipe: the other side ended without a word";
    const row rows[] = {
        {"creator here fails", {}, "msgget 500 parent fail", 255,
         {"msgget\n: Input/output error", start_eof}},
        {"opener in child is killed", {}, "msgget 500 child kill", 255, {done_eof}},
        {"reverse: opener here fails", {"reverse"}, "msgget 500 parent fail", 255,
         {"msgget: Input/output error", done_eof}},
        {"children: creator fails", {"children"}, "msgget 500 child fail", 0,
         {"msgget\n: Input/output error", start_eof}},
        {"children: second fork fails", {"children"}, "fork 2 parent fail", 255,
         {"fork: Resource temporarily", "write: Broken pipe"}},
        {"serial: creator fails", {"serial"}, "msgget 500 child fail", 0,
         {"msgget\n: Input/output error", "msgget: No such file or directory"}},
        {"in-process: opener fails", {"in-process"}, "msgget 1500 any fail", 255,
         {"msgget: Input/output error"}, {"creation"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        run_result r = run("queuebirth", c.args, fault_env(c.fault));
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited && r.status == c.status) << describe(r);
        EXPECT_TRUE(timing_lines(r.out, c.lines, true));
        for (const auto &report : c.reports)
            EXPECT_NE(std::string::npos, r.err.find(report)) << report << " in:\n" << r.err;
        EXPECT_TRUE(guard.made_since().empty());
        guard.remove_made_since();
    }
}

} // namespace
