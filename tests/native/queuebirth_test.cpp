// queuebirth: every run mode, the keys it uses, and that the queues are gone after every run,
// also when a side fails and its partner has to notice.
#include "queue_runs.h"

#include <csignal>

using namespace testsupport;
using namespace queuetests;

namespace
{

using QueuebirthTest = QueueProgramTest;

// Each run mode must exit 0 with empty stderr, print both timing lines and leave no queue.
TEST_F(QueuebirthTest, EveryRunModeTimesBothSidesAndRemovesTheQueues)
{
    struct row {
        std::vector<std::string> args;
        // Only when the sides run one after the other is creation's line known to come first.
        bool ordered; // the sides run one after the other
    };
    const row rows[] = {
        {{}, false},        {{"reverse"}, false},   {{"children"}, false},
        {{"serial"}, true}, {{"in-process"}, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(command_line(c.args));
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
    // The SIGKILL stops the run before it cleans up, so the queues it created remain for
    // made_since to report.
    run_result r = run("queuebirth", {"in-process"}, with_faults("msgget 1001 any kill"));
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    EXPECT_TRUE(one_queue_per_key(guard.made_since()));
}

TEST_F(QueuebirthTest, OtherCommandLinesCreateNoQueue)
{
    // Case-changed, empty, repeated and combined modes all count as unknown command lines.
    expect_no_side_runs(
        "queuebirth",
        {{"bogus"}, {"In-process"}, {""}, {"serial", "serial"}, {"children", "reverse"}});
}

TEST_F(QueuebirthTest, SideWhosePartnerFailedReportsEndsAndRemovesTheQueues)
{
    // Status 0 or 255 is whichever the side that ends the run returns; reports are substrings of
    // stderr.
    const fault_row rows[] = {
        {"creator here fails",
         {},
         "msgget 500 parent fail",
         255,
         {"msgget\n: Input/output error", start_pipe_gone}},
        {"opener in child is killed", {}, "msgget 500 child kill", 255, {done_pipe_gone}},
        {"reverse: opener here fails",
         {"reverse"},
         "msgget 500 parent fail",
         255,
         {"msgget: Input/output error", done_pipe_gone}},
        {"children: creator fails",
         {"children"},
         "msgget 500 child fail",
         0,
         {"msgget\n: Input/output error", start_pipe_gone}},
        {"children: second fork fails",
         {"children"},
         "fork 2 parent fail",
         255,
         {"fork: Resource temporarily", sender_alone}},
        {"serial: creator fails",
         {"serial"},
         "msgget 500 child fail",
         0,
         {"msgget\n: Input/output error", "msgget: No such file or directory"}},
        {"in-process: opener fails",
         {"in-process"},
         "msgget 1500 any fail",
         255,
         {"msgget: Input/output error"},
         {"creation"}},
    };
    for (const fault_row &c : rows) {
        SCOPED_TRACE(c.name);
        run_fault_row("queuebirth", c);
        EXPECT_TRUE(guard.made_since().empty());
        // Removing what the row made keeps a leftover from one row out of the next row's check.
        guard.remove_made_since();
    }
}

} // namespace
