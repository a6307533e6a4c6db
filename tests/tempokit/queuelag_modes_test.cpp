// queuelag's eight modes run inside the test process on the fake clock, with every queue call
// and every measuring loop logged: which keys and counters the bodies get in which order, the
// texts the trace hook receives, the report, and what is left afterwards.
//
// Every clock reading moves the fake time on by 50000 microseconds, the interval, so each timed
// run lasts exactly one interval and runs its body once: each repetition makes one call per
// body. The operation an overhead mode measures (an open by key, a receive) takes another 5000
// fake microseconds, which is what that mode's report shows.
#include "ipc_recorder.h"
#include "msg_queues.h"
#include "queuelag.h"
#include "timing_fixture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/ipc.h>
#include <tuple>
#include <unistd.h>

using namespace testsupport;
using ipc_recorder::call;
using ipc_recorder::call_kind;

namespace
{

constexpr uint64 interval = 50000;
constexpr uint64 op_cost = 5000;
constexpr int repetitions = 60;

struct mode_run {
    int status = -1;
    std::string report;
};

mode_run run_mode(const char *word)
{
    reset_calibration({"1000", "0", "0"});
    fake_clock::set(1000000000, interval);
    FILE *report = tmpfile();
    timing(report);
    fflush(nullptr); // nothing of ours may be flushed twice by a child
    ipc_recorder::start(op_cost);

    char name[] = "queuelag";
    std::string mode = word;
    char *av[] = {name, mode.data(), nullptr};
    mode_run run;
    run.status = queuelag_main(2, av);

    ipc_recorder::stop();
    fake_clock::use_real();
    timing(nullptr);
    fflush(report); // a child's report is already in the file, flushed before it ended
    char buf[512];
    ssize_t got;
    for (off_t at = 0; (got = pread(fileno(report), buf, sizeof buf, at)) > 0; at += got)
        run.report.append(buf, got);
    fclose(report);
    reset_calibration({nullptr, nullptr, nullptr});
    return run;
}

std::string report_of(const char *title, uint64 median)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "%s median=%llu.0000 [mean=%llu.0000 +/-0.0000] microseconds\n"
             "var: 0.000000 sd: 0.000000 runs: %d\n",
             title, median, median, repetitions);
    return buf;
}

// Calls as (role, kind, key or queue): role 0 is the process that ran the mode, 1 any other.
using logged = std::vector<std::tuple<int, call_kind, int>>;

logged log_of(const std::vector<call> &calls)
{
    logged got;
    for (const call &c : calls)
        got.emplace_back(c.pid == getpid() ? 0 : 1, c.kind, c.arg);
    return got;
}

// The bodies of the key modes as a log: the warm-up uses key 1 and the measured body; then each
// repetition takes the next key for its overhead body (when there is one), then the next for its
// measured body.
logged key_calls(int measurer, int creator, bool overhead, bool opens)
{
    logged want;
    int key = 0;
    auto body = [&](bool measured) {
        ++key;
        want.emplace_back(creator, ipc_recorder::create, key);
        if (measured && opens)
            want.emplace_back(measurer, ipc_recorder::open, key);
    };
    body(true);
    for (int i = 0; i < repetitions; ++i) {
        if (overhead)
            body(false);
        body(true);
    }
    return want;
}

logged repeated(int role, call_kind kind, int arg, int times)
{
    return logged(times, {role, kind, arg});
}

logged joined(logged a, const logged &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct mode_case {
    const char *word;
    const char *title;
    const char *overhead_text; // null: a mode with one body
    const char *body_text;
};

const mode_case modes[] = {
    {"create", "message queue creation and close latency", nullptr, "create_close_q(++cnt)"},
    {"fork-create", "message queue creation lnd close atency after fork", nullptr,
     "create_close_q(++cnt)"},
    {"open", "message queue open latency", "create_close_q(++cnt)", "create_open_close_q(++cnt)"},
    {"fork-open", "message queue open latency after fork", "client_create_q(pipes, ++cnt)",
     "client_create_open_q(pipes, ++cnt)"},
    {"send", "message queue sending latency", nullptr, "send_q(&id, ++cnt)"},
    {"fork-send", "message queue sending latency after fork", nullptr, "send_q(&id, ++cnt)"},
    {"receive", "message queue receiving latency", "send_q(&id, ++cnt)",
     "send_receive_q(&id, ++cnt)"},
    {"fork-receive", "message queue receiving latency after fork", "client_send_q(pipes, ++cnt)",
     "client_send_receive_q(pipes, ++cnt)"},
};

// What each mode's calls must be, given the log (the private queue's identifier is read from
// its first call).
logged expected_calls(const std::string &word, const logged &got)
{
    const int self = 0, other = 1;
    if (word == "create")
        return key_calls(self, self, false, false);
    if (word == "fork-create")
        return key_calls(other, other, false, false);
    if (word == "open") {
        logged sweep;
        for (int key = 1; key <= 1 + 2 * repetitions; ++key)
            sweep.emplace_back(self, ipc_recorder::open, key);
        return joined(key_calls(self, self, true, true), sweep);
    }
    if (word == "fork-open")
        return key_calls(other, self, true, true);

    // The counter stays far below 5000, so every message goes to the queue made first.
    logged want = {{self, ipc_recorder::create, IPC_PRIVATE}};
    if (got.size() < 2)
        return want;
    int id = std::get<2>(got[1]);
    int sends = 1 + repetitions, sender = word == "fork-send" ? other : self;
    if (word == "send" || word == "fork-send")
        return joined(want, repeated(sender, ipc_recorder::send, id, sends));
    int receiver = word == "fork-receive" ? other : self;
    want.emplace_back(self, ipc_recorder::send, id); // warm-up: the measured body
    want.emplace_back(receiver, ipc_recorder::receive, id);
    for (int i = 0; i < repetitions; ++i) {
        want.emplace_back(self, ipc_recorder::send, id);
        want.emplace_back(self, ipc_recorder::send, id);
        want.emplace_back(receiver, ipc_recorder::receive, id);
    }
    return want;
}

} // namespace

TEST(QueuelagModes, EachModeMakesItsCallsInOrderAndReportsUnderItsTitle)
{
    for (const mode_case &m : modes) {
        SCOPED_TRACE(m.word);
        queue_guard guard;
        mode_run run = run_mode(m.word);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(report_of(m.title, m.overhead_text ? op_cost : interval), run.report);
        EXPECT_TRUE(guard.made_since().empty()) << "a completed run leaves no queue";

        logged got = log_of(ipc_recorder::calls());
        EXPECT_EQ(expected_calls(m.word, got), got);

        std::vector<ipc_recorder::trace> traces = ipc_recorder::traces();
        ASSERT_EQ(size_t(m.overhead_text ? 2 : 1) * repetitions, traces.size());
        for (size_t i = 0; i < traces.size(); ++i) {
            bool overhead = m.overhead_text && i % 2 == 0;
            ASSERT_EQ(overhead ? m.overhead_text : m.body_text, traces[i].body) << "entry " << i;
            ASSERT_EQ("50000", traces[i].interval);
        }
    }
}
