// postrate: every run mode, who leaves or removes the queue, and that a side whose partner has
// failed ends with a report instead of waiting for ever.
#include "queue_runs.h"

#include <sys/ipc.h>
#include <sys/msg.h>

using namespace testsupport;
using namespace queuetests;

namespace
{

class PostrateTest : public QueueProgramTest
{
  protected:
    const key_t key = program_keys(1)[0];

    // The queue that a run without argument or with "reverse" leaves for the next run.
    void expect_left_queue(unsigned long messages)
    {
        auto made = guard.made_since();
        ASSERT_EQ(1u, made.size());
        EXPECT_EQ(key, made[0].key);
        EXPECT_EQ(messages, made[0].messages);
    }
};

TEST_F(PostrateTest, EveryRunModeTimesBothSides)
{
    struct row {
        std::vector<std::string> args;
        bool ordered;     // the sides run one after the other
        bool queue_stays; // nobody removes the emptied queue
    };
    const row rows[] = {
        {{}, false, true},         {{"reverse"}, false, true},    {{"children"}, false, false},
        {{"serial"}, true, false}, {{"in-process"}, true, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(command_line(c.args));
        run_result r = run("postrate", c.args);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(timing_lines(r.out, {"msgsnd", "msgrcv"}, c.ordered));
        if (c.queue_stays)
            expect_left_queue(0);
        else
            EXPECT_TRUE(guard.made_since().empty());
        guard.remove_made_since();
    }
}

TEST_F(PostrateTest, NextRunTakesOverTheQueueLeftBehind)
{
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        run_result r = run("postrate");
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_TRUE(timing_lines(r.out, {"msgsnd", "msgrcv"}, false));
    }
    expect_left_queue(0);
}

// Postrate makes its queue before it looks at the command line, and removes it again.
TEST_F(PostrateTest, OtherCommandLinesRunNoSideAndLeaveNoQueue)
{
    expect_no_side_runs(
        "postrate", {{"bogus"}, {"Serial"}, {""}, {"serial", "serial"}, {"reverse", "children"}});
}

// A queue with too little room would keep the sender waiting for a reader that only starts
// after the last send.
TEST_F(PostrateTest, QueueTooSmallFailsTheSenderAndReleasesTheReceiver)
{
    int id = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    msqid_ds ds{};
    ASSERT_EQ(0, msgctl(id, IPC_STAT, &ds));
    ds.msg_qbytes = 1000;
    ASSERT_EQ(0, msgctl(id, IPC_SET, &ds));

    run_result r = run("postrate");
    expect_failed_run(r, 1,
                      {"msgsnd: Resource temporarily unavailable",
                       "start pipe: the other side ended without a word"});
    EXPECT_FALSE(queue_of(key).has_value());
}

TEST_F(PostrateTest, SideWhosePartnerFailedReportsAndEnds)
{
    const fault_row rows[] = {
        {"sender here fails",
         {},
         "msgsnd 500 parent fail",
         1,
         {"msgsnd: Input/output error", start_pipe_gone}},
        {"receiver in child is killed", {}, "msgrcv 500 child kill", 1, {done_pipe_gone}},
        {"fork fails", {}, "fork 1 parent fail", 1, {"fork: Resource temporarily"}},
        {"reverse: receiver here fails",
         {"reverse"},
         "msgrcv 500 parent fail",
         1,
         {"msgrcv: Input/output error", done_pipe_gone}},
        {"children: sender fails",
         {"children"},
         "msgsnd 500 child fail",
         0,
         {"msgsnd: Input/output error", start_pipe_gone}},
        {"children: receiver fails",
         {"children"},
         "msgrcv 500 child fail",
         0,
         {"msgrcv: Input/output error", done_pipe_gone}},
        {"children: second fork fails",
         {"children"},
         "fork 2 parent fail",
         1,
         {"fork: Resource temporarily", sender_alone}},
        {"serial: sender fails",
         {"serial"},
         "msgsnd 500 child fail",
         0,
         {"msgsnd: Input/output error", "msgrcv: No message of desired type"}},
        {"in-process: sender fails",
         {"in-process"},
         "msgsnd 500 any fail",
         1,
         {"msgsnd: Input/output error"}},
    };
    for (const fault_row &c : rows) {
        SCOPED_TRACE(c.name);
        run_fault_row("postrate", c);
        // Runs without argument or with "reverse" keep their queue only after a good run: the
        // next run would receive the messages a failed one left first.
        EXPECT_FALSE(queue_of(key).has_value());
        guard.remove_made_since();
    }
}

} // namespace
