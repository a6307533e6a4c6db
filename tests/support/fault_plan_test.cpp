// Fault plans as the preload and the murex tests read them: a plan that cannot be read must say
// so rather than fail nothing, and a step must strike exactly the calls it names.
#include "fault_env.h"
#include "fault_plan.h"
#include "program_runner.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace testsupport;
using faults::act;
using faults::place;

namespace
{

// With every action allowed, only the syntax decides whether a plan can be read.
constexpr unsigned every_act =
    faults::acts(act::fail, act::kill, act::kill_after, act::clock, act::take, act::shorten);

// `text` read as a plan; a test failure when it cannot be.
faults::plan readable(const char *text)
{
    // read_plan resets p itself, so p needs no initializer here.
    faults::plan p;
    const char *bad = nullptr;
    EXPECT_TRUE(faults::read_plan(text, every_act, p, &bad)) << text << " at " << bad;
    return p;
}

TEST(FaultPlan, ReadsEachFormOfAStep)
{
    // fork stays 0 and error stays -1 where the text names neither; these are the reader's
    // defaults.
    struct row {
        const char *text;
        const char *call;
        long at;
        bool onward;
        place where;
        long fork;
        act action;
        int error;
    } rows[] = {
        {"msgrcv 500 child kill", "msgrcv", 500, false, place::child, 0, act::kill, -1},
        {"fork 4+ any fail", "fork", 4, true, place::any, 0, act::fail, -1},
        {"pipe 1 parent fail=24", "pipe", 1, false, place::parent, 0, act::fail, 24},
        {"write 5000 child=3 kill", "write", 5000, false, place::child_of_fork, 3, act::kill, -1},
        {"  gettimeofday 1+  any clock ; ", "gettimeofday", 1, true, place::any, 0, act::clock, -1},
        {"any 7 any kill-after", "any", 7, false, place::any, 0, act::kill_after, -1},
        {"write 1+ parent short=100", "write", 1, true, place::parent, 0, act::shorten, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        faults::plan p = readable(r.text);
        ASSERT_EQ(1, p.count);
        const faults::step &s = p.steps[0];
        EXPECT_STREQ(r.call, s.call);
        EXPECT_EQ(r.at, s.at);
        EXPECT_EQ(r.onward, s.onward);
        EXPECT_EQ(r.where, s.where);
        EXPECT_EQ(r.fork, s.fork);
        EXPECT_EQ(r.action, s.action);
        EXPECT_EQ(r.error, s.error);
    }
}

TEST(FaultPlan, TakesSeveralStepsAQueueToTakeFromAndTheStartedProcessMark)
{
    // The "4321:" mark sets the started process, ';' separates the steps, and the type to take may
    // be negative.
    faults::plan p = readable("4321:alloc 2 any fail=12; any 3 any take=7:-2");
    EXPECT_TRUE(p.marked);
    EXPECT_EQ(4321, p.started);
    ASSERT_EQ(2, p.count);
    EXPECT_EQ(12, p.steps[0].error);
    EXPECT_EQ(7, p.steps[1].queue);
    EXPECT_EQ(-2, p.steps[1].type);

    // An empty plan has no steps and, having no mark, counts this process as the started one.
    p = readable("");
    EXPECT_EQ(0, p.count);
    EXPECT_FALSE(p.marked);
    EXPECT_EQ(getpid(), p.started);
}

TEST(FaultPlan, MalformedPlanIsRefusedWhereItStops)
{
    // Nine steps, one more than most_steps, so reading stops at the ninth with *bad pointing at
    // its text.
    const std::string nine_steps = [] {
        std::string s;
        for (int i = 0; i < 9; ++i)
            s += "fork 1 any fail;";
        return s;
    }();
    // stop is the text left at *bad: the word that could not be read, or "" where a word is
    // missing at the end, as with a bare "fork 1 any" or a second step cut off after its call.
    struct row {
        std::string text;
        unsigned allowed;
        const char *stop;
    } rows[] = {
        {"fork 0 any fail", every_act, "0 any fail"},
        {"fork x any fail", every_act, "x any fail"},
        {"fork 1 anywhere fail", every_act, "anywhere fail"},
        {"fork 1 child=0 fail", every_act, "child=0 fail"},
        {"fork 1 any explode", every_act, "explode"},
        {"fork 1 any fail=", every_act, "fail="},
        {"write 1 any short=0", every_act, "short=0"},
        {"fork 1 any", every_act, ""},
        {"fork 1 any fail extra", every_act, "extra"},
        {"fork 1 any fail; pipe", every_act, ""},
        {"any 1 any take=7", every_act, "take=7"},
        {"any 1 any take=7:3", faults::acts(act::fail, act::kill), "take=7:3"},
        {"a_call_name_longer_than_it_may_be 1 any fail", every_act,
         "a_call_name_longer_than_it_may_be 1 any fail"},
        {nine_steps, every_act, "fork 1 any fail;"},
    };
    // Refusal stops at the start of the offending word: a take step that is well formed but
    // outside a fail-and-kill mask stops at "take=7:3", and a 33-character call name stops at the
    // start of the plan.
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        faults::plan p;
        const char *bad = nullptr;
        EXPECT_FALSE(faults::read_plan(r.text.c_str(), r.allowed, p, &bad));
        ASSERT_NE(nullptr, bad);
        EXPECT_STREQ(r.stop, bad);
    }
}

// Which of six calls strike ('x') or go ahead ('.'), in this process, made by `born_at`'s fork.
std::string strikes(const char *text, const char *call, long born_at = 0)
{
    // born_at is set after reading, because read_plan clears it.
    faults::plan p = readable(text);
    p.born_at = born_at;
    std::string seen;
    for (int i = 0; i < 6; ++i)
        seen += faults::strike(p, call) ? 'x' : '.';
    return seen;
}

TEST(FaultPlan, StepStrikesTheCallsItNamesWhereItSays)
{
    // "msgsnd 2 child fail" never strikes here because this process counts as the started one, and
    // "write 2 child=3 kill" strikes only when born_at is 3.
    struct row {
        const char *text;
        const char *call;
        long born_at;
        const char *seen;
    } rows[] = {
        {"msgsnd 3 any fail", "msgsnd", 0, "..x..."},
        {"msgsnd 3+ any fail", "msgsnd", 0, "..xxxx"},
        {"msgsnd 3 any fail", "msgrcv", 0, "......"},
        {"msgsnd 2 parent fail", "msgsnd", 0, ".x...."},
        {"msgsnd 2 child fail", "msgsnd", 0, "......"},
        {"write 2 child=3 kill", "write", 3, ".x...."},
        {"write 2 child=3 kill", "write", 2, "......"},
        {"any 4 any fail", "pread", 0, "...x.."},
        {"any 4 any fail", "malloc", 0, "......"},
        {"alloc 1+ any fail", "realloc", 0, "xxxxxx"},
        {"writes 2 any fail", "ftruncate", 0, ".x...."},
        {"writes 2 any fail", "read", 0, "......"},
        // Each step counts the calls on its own.
        {"msgsnd 2 any fail; msgsnd 1+ any kill", "msgsnd", 0, "xxxxxx"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " on " + r.call);
        EXPECT_EQ(r.seen, strikes(r.text, r.call, r.born_at));
    }
}

TEST(FaultPlan, FailedCallSetsItsOwnErrorUnlessTheStepNamesOne)
{
    // Without fail=N, fork, pipe and malloc get their own errno from own_errors, Tn calls get 0
    // and other calls get EIO; fail=28 overrides them all.
    struct row {
        const char *text;
        const char *call;
        int error;
    } rows[] = {
        {"fork 1 any fail", "fork", EAGAIN},    {"pipe 1 any fail", "pipe", EMFILE},
        {"alloc 1 any fail", "malloc", ENOMEM}, {"msgget 1 any fail", "msgget", EIO},
        {"TnBestow 1 any fail", "TnBestow", 0}, {"pwrite 1 any fail=28", "pwrite", 28},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        faults::plan p = readable(r.text);
        EXPECT_EQ(r.error, faults::error_of(p.steps[0], r.call));
    }
}

// Loaded into a real program: an unreadable plan ends it before it runs, and a readable one is
// handed on with the started process's mark.
TEST(FaultPreload, EndsOnAnUnreadablePlanAndMarksAReadableOne)
{
    // An unreadable plan must end the program with status 126 before it prints anything, with a
    // message quoting where reading stopped.
    run_result bad = run_program("/usr/bin/env", {.env = with_faults("fork x any fail")});
    EXPECT_TRUE(bad.exited && bad.status == 126) << describe(bad);
    EXPECT_EQ("", bad.out);
    EXPECT_EQ("faults: cannot read TESSARIN_FAULTS=fork x any fail at \"x any fail\"\n", bad.err);

    // bash hands its children the environment it was started with (main's envp), not the one
    // that the preload marked: the mark of the started process must reach them all the same.
    run_result good = run_program("/bin/bash", {.args = {"-c", "echo $$; /usr/bin/env; true"},
                                                .env = with_faults("pipe 1 child fail")});
    ASSERT_TRUE(good.exited && good.status == 0) << describe(good);
    EXPECT_EQ("", good.err);
    // The first line is the shell's own pid from $$, and the shell is the started process.
    std::vector<std::string> lines = lines_of(good.out);
    ASSERT_FALSE(lines.empty());
    // env's output must hold the plan marked with that pid, so the mark reaches a child even
    // though it was given the shell's original environment.
    std::string marked = "TESSARIN_FAULTS=" + lines[0] + ":pipe 1 child fail";
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), marked)) << good.out;
}

} // namespace
