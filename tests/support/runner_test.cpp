// The program runner is what every program test stands on: statuses, signals, limits,
// environment and descendants must come back exactly.
#include "program_runner.h"
#include "temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

// Puts "-c" and the script in front of any args the caller set, so those args become the script's
// $0, $1 and so on.
run_result sh(const std::string &script, run_options opts = {})
{
    opts.args.insert(opts.args.begin(), {"-c", script});
    return run_program("/bin/sh", opts);
}

} // namespace

TEST(Runner, ReportsExitStatusAndBothStreams)
{
    run_result r = sh("echo out; echo err >&2; exit 3");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("out\n", r.out);
    EXPECT_EQ("err\n", r.err);
}

TEST(Runner, ReportsTerminatingSignal)
{
    // $$ is the shell's own process, so the shell ends by the signal and no exit status is
    // reported.
    run_result r = sh("kill -TERM $$");
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(SIGTERM, r.signal);
}

TEST(Runner, TimeLimitKillsTheWholeGroup)
{
    run_options opts;
    opts.timeout_s = 0.5;
    // Neither sleep finishes within the 0.5 s limit, so only the limit can end the run, and the
    // backgrounded sleep is a second process the kill has to reach.
    run_result r = sh("sleep 100 & sleep 100", opts);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(SIGKILL, r.signal);
}

TEST(Runner, PassesEnvironmentWorkingDirectoryAndInput)
{
    temp_dir dir;
    run_options opts;
    opts.env = {"RUNNER_VALUE=seven"};
    opts.unset_env = {"HOME"};
    opts.cwd = dir.path;
    opts.input = "from stdin\n";
    // ${HOME:-nohome} prints nohome only when HOME is unset or empty, which checks unset_env; cat
    // then copies the given input after pwd's line.
    run_result r = sh("echo \"$RUNNER_VALUE ${HOME:-nohome}\"; pwd; cat", opts);
    EXPECT_EQ("seven nohome\n" + dir.path + "\nfrom stdin\n", r.out) << describe(r);
}

TEST(Runner, WaitsForDescendantsUnlessToldNotTo)
{
    // The subshell keeps stdout open for 0.3 s after the shell exits, so "late" shows up only if
    // the runner waits for it.
    run_result waited = sh("(sleep 0.3; echo late) & echo early");
    EXPECT_EQ("early\nlate\n", waited.out);

    run_options opts;
    opts.wait_descendants = false;
    // The subshell's output goes to /dev/null, so it neither prints "late" nor holds the output
    // pipe.
    run_result not_waited = sh("(sleep 2; echo late) >/dev/null & echo early", opts);
    EXPECT_EQ("early\n", not_waited.out);
}

TEST(Runner, BackgroundProgramIsStoppedWithASignal)
{
    background bg;
    // exec makes sleep take over the shell's process, so the signal reaches sleep itself.
    ASSERT_TRUE(start_program(bg, "/bin/sh", {.args = {"-c", "echo ready; exec sleep 100"}}));
    ASSERT_TRUE(wait_for_output(bg, "ready\n"));
    run_result r = stop_program(bg, SIGINT);
    EXPECT_EQ(SIGINT, r.signal);
    EXPECT_EQ("ready\n", r.out);
}
