// queuelag as a program: its usage line, each mode's report, and how runs end when a system call
// fails. Failures and delays come from syscall_gate, which has the kernel fail or hold back one
// kind of call for the program and every process it starts.
#include "msg_queues.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <regex>

using namespace testsupport;

namespace
{

// One repetition per measurement (an interval above 100000 microseconds) and both overheads
// given, so a run takes a fraction of a second and never calibrates.
const std::vector<std::string> quick = {"ENOUGH=100001", "TIMING_O=0", "LOOP_O=0"};

// A plain run, or a run through the gate with `how` ("fail" or "delay") applied to `call`.
run_result run_queuelag(const temp_dir &dir, std::vector<std::string> args,
                        const char *how = nullptr, const char *call = nullptr)
{
    run_options opts{.env = quick, .cwd = dir.path};
    if (!how) {
        opts.args = args;
        return run_program(program_path("queuelag"), opts);
    }
    opts.args = {how, call, program_path("queuelag")};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    return run_program(build_path("tests/syscall_gate"), opts);
}

// Whether this kernel lets the gate install its filter; without one the gated cases are skipped.
bool gate_works()
{
    static const bool works =
        run_program(build_path("tests/syscall_gate"), {.args = {"fail", "msgsnd", "/bin/true"}})
            .status == 0;
    return works;
}

bool is_report(const std::string &err, const std::string &title)
{
    static const std::regex report(R"((.*) median=\d+\.\d{4} \[mean=\d+\.\d{4} \+/-\d+\.\d{4}\] )"
                                   R"(microseconds\nvar: \d+\.\d{6} sd: \d+\.\d{6} runs: 1\n)");
    std::smatch m;
    return std::regex_match(err, m, report) && m[1] == title;
}

} // namespace

TEST(Queuelag, PrintsItsUsageForAnythingButAModeWord)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"no word", {}},
        {"unknown word", {"latency"}},
        {"capital letter", {"Create"}},
        {"prefix of a word", {"fork-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        queue_guard guard;
        run_result r = run_program(program_path("queuelag"),
                                   {.args = c.args, .argv0 = "ql", .env = quick, .cwd = dir.path});
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("Usage: ql create|fork-create|open|fork-open|send|fork-send|receive|"
                  "fork-receive\n",
                  r.out);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(guard.made_since().empty());
    }
}

// The modes that subtract an overhead body measure an operation that can cost less than the
// machine's noise between two runs, which would leave no sample to report; the gate makes that
// operation wait, so it always stands out and the report always appears.
TEST(Queuelag, EachModeReportsUnderItsTitleAndLeavesNoQueue)
{
    const struct {
        std::vector<std::string> args;
        const char *title;
        const char *slowed;
    } cases[] = {
        {{"create", "extra", "words"}, "message queue creation and close latency", nullptr},
        {{"fork-create"}, "message queue creation lnd close atency after fork", nullptr},
        {{"open"}, "message queue open latency", "msgget-open"},
        {{"fork-open"}, "message queue open latency after fork", "msgget-open"},
        {{"send"}, "message queue sending latency", nullptr},
        {{"fork-send"}, "message queue sending latency after fork", nullptr},
        {{"receive"}, "message queue receiving latency", "msgrcv"},
        {{"fork-receive"}, "message queue receiving latency after fork", "msgrcv"},
    };
    bool skipped = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (c.slowed && !gate_works()) {
            skipped = true;
            continue;
        }
        temp_dir dir;
        queue_guard guard;
        run_result r =
            c.slowed ? run_queuelag(dir, c.args, "delay", c.slowed) : run_queuelag(dir, c.args);
        ASSERT_FALSE(r.timed_out) << describe(r);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(is_report(r.err, c.title)) << r.err;
        EXPECT_TRUE(guard.made_since().empty());
    }
    if (skipped)
        GTEST_SKIP() << "no seccomp filter can be installed here for the overhead modes";
}

// A failed fork ends the run with status 1 and takes the queue made before it along.
TEST(Queuelag, AFailedForkFailsTheRun)
{
    if (!gate_works())
        GTEST_SKIP() << "no seccomp filter can be installed here";
    for (const char *mode : {"fork-create", "fork-open", "fork-send", "fork-receive"}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        queue_guard guard;
        run_result r = run_queuelag(dir, {mode}, "fail", "fork");
        ASSERT_FALSE(r.timed_out) << describe(r);
        EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("fork: Resource temporarily unavailable\n", r.err);
        EXPECT_TRUE(guard.made_since().empty());
    }
}

// A failed queue call is reported and ends the run with status 1, never as a timed sample: in
// the set-up, in a body (also a child's, whose parent then fails too) and in a serving parent,
// whose client then reads end of file. Whatever the run made is removed.
TEST(Queuelag, AFailedQueueCallFailsTheRunAndLeavesNoQueue)
{
    const struct {
        const char *mode;
        const char *call;
        const char *err;
    } cases[] = {
        {"send", "msgget-create", "msgget: Input/output error\n"},
        {"open", "msgget-open", "msgget: Input/output error\n"},
        {"receive", "msgrcv", "msgrcv: Input/output error\n"},
        {"fork-create", "msgget-create", "msgget: Input/output error\n"},
        {"fork-send", "msgsnd", "msgsnd: Input/output error\n"},
        {"fork-open", "msgget-open", "msgget: Input/output error\n"},
        {"fork-receive", "msgrcv", "msgrcv: Input/output error\n"},
        {"fork-open", "msgget-create", "msgget: Input/output error\nread: Success\n"},
        {"fork-receive", "msgsnd", "msgsnd: Input/output error\nread: Success\n"},
    };
    if (!gate_works())
        GTEST_SKIP() << "no seccomp filter can be installed here";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " with " << c.call << " failing");
        temp_dir dir;
        queue_guard guard;
        run_result r = run_queuelag(dir, {c.mode}, "fail", c.call);
        ASSERT_FALSE(r.timed_out) << describe(r);
        EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_TRUE(guard.made_since().empty());
    }
}
