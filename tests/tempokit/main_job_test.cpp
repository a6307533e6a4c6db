// The main job (tools/main-job) as a user runs it: its steps, header and table with small
// settings, and how its runs keep to queues of their own: a private IPC namespace where the
// machine allows one, else the machine-wide queue lock, which syscall_gate forces by refusing
// every namespace.
#include "msg_queues.h"
#include "program_runner.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

using namespace testsupport;

namespace
{

const std::string build_dir = build_path(".");
const std::string gate = build_path("tests/syscall_gate");
const std::string private_queues = build_path("tools/private_queues");

// Given settings make calibration instant; queuelag still takes 60 samples of 50 ms a body.
const std::vector<std::string> sixty_samples = {"ENOUGH=1000", "TIMING_O=0", "LOOP_O=0"};
// Above 100000 µs queuelag takes one sample a body: a run lasts a fraction of a second.
const std::vector<std::string> one_sample = {"ENOUGH=100001", "TIMING_O=0", "LOOP_O=0"};

constexpr double job_limit_s = 240;

const char lock_text[] = "machine-wide queues, one run at a time under the suite's queue lock "
                         "(no IPC namespace allowed here)";

// The job on these modes; `gated`: with every namespace refused.
run_options job(std::vector<std::string> modes, std::vector<std::string> env, bool gated = false)
{
    run_options o{.env = env, .timeout_s = job_limit_s};
    if (gated)
        o.args = {"fail", "unshare", MAIN_JOB};
    o.args.push_back(build_dir);
    o.args.insert(o.args.end(), modes.begin(), modes.end());
    return o;
}

std::string job_program(bool gated)
{
    return gated ? gate : MAIN_JOB;
}

bool gate_works()
{
    static const bool works =
        run_program(gate, {.args = {"fail", "unshare", "/bin/true"}}).status == 0;
    return works;
}

// What the runner does on this machine, as it says.
std::string queues_way()
{
    return run_program(private_queues, {.args = {"--which"}}).out;
}

std::string ipc_namespace_of_this_process()
{
    char link[64] = {};
    ssize_t n = readlink("/proc/self/ns/ipc", link, sizeof link - 1);
    return n > 0 ? std::string(link, (size_t)n) : "";
}

// Another program's queue under `key`, holding one message; -1 when the key is taken.
int foreign_queue(key_t key)
{
    int id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    struct {
        long type;
        char text[1];
    } message{1, {'x'}};
    if (id >= 0)
        msgsnd(id, &message, sizeof message.text, IPC_NOWAIT);
    return id;
}

unsigned long messages_in(int id)
{
    struct msqid_ds ds {
    };
    return msgctl(id, IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
}

// Queues that exist now and did not in `before`; taken under the queue lock, so that no queue
// test of another build tree is halfway through its run.
std::vector<queue_info> queues_left_since(const std::vector<queue_info> &before)
{
    queue_guard guard;
    std::vector<queue_info> left;
    for (const queue_info &q : list_queues())
        if (std::none_of(before.begin(), before.end(), [&](auto &b) { return b.id == q.id; }))
            left.push_back(q);
    return left;
}

// The closing table has the mode's row, with figures or saying that there is no report (an
// overhead mode's few samples may all be eaten by its overhead).
bool has_table_row(const std::string &out, const std::string &mode)
{
    return std::regex_search(
        out, std::regex("\nmode +median[^\n]*\n(.*\n)*" + mode + R"( +(\d+\.\d{4} |- ))"));
}

} // namespace

TEST(MainJob, StepsHeaderReportsAndTable)
{
    const std::string report =
        R"(    message queue sending latency median=\d+\.\d{4} \[mean=\d+\.\d{4} )"
        R"(\+/-\d+\.\d{4}\] microseconds\n    var: \d+\.\d{6} sd: \d+\.\d{6} )";
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string header, report, row;
    } rows[] = {
        {"sixty samples", sixty_samples, "interval 1000 us \\(given by ENOUGH\\), clock-read",
         report + R"(runs: 60\n)", R"(send +\d+\.\d{4} +\d+\.\d{4} \+/- \d+\.\d{4} +60)"},
        {"one sample", one_sample,
         "interval 100001 us \\(given by ENOUGH\\), one sample per mode \\(queuelag repeats "
         "only up to 100000 us\\), clock-read",
         report + R"(runs: 1\n)",
         R"(send +\d+\.\d{4} +\d+\.\d{4} \+/- 0\.0000 +1  single sample: no spread measured)"},
        {"nothing left",
         {"ENOUGH=100001", "TIMING_O=1e30", "LOOP_O=0"},
         "interval 100001 us .*, clock-read overhead 18446744073709551615 us \\(given by "
         "TIMING_O\\)",
         R"(    \(no report\)\n)",
         "send +- +- +0  no report: no sample was left above the overheads"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        run_result got = run_program(MAIN_JOB, job({"send"}, r.env));
        ASSERT_TRUE(got.exited && got.status == 0) << describe(got);
        const std::regex whole(
            R"(\[1/2\] calibrating the timing library once for all runs \(a minute or more\)\n)"
            "calibration: " +
            r.header +
            R"([^\n]*, took \d+\.\d s\n)"
            R"(queues: [^\n]+\n)"
            R"(\[2/2\] queuelag send\n)" +
            r.report +
            R"(\nqueuelag, microseconds per operation:\n)"
            R"(mode +median +mean \+/- half-width +runs\n)" +
            r.row + R"(\nmain job: done in \d+ s\n)");
        EXPECT_TRUE(std::regex_match(got.out, whole)) << got.out;
        EXPECT_EQ("", got.err);
    }
}

TEST(MainJob, RefusesAnUnknownModeOrAnUnbuiltTree)
{
    run_result unknown = run_program(MAIN_JOB, job({"send", "Create"}, one_sample));
    EXPECT_TRUE(unknown.exited && unknown.status == 2) << describe(unknown);
    EXPECT_EQ("", unknown.out); // nothing started
    EXPECT_NE(std::string::npos, unknown.err.find("no mode 'Create'")) << unknown.err;

    run_result unbuilt = run_program(MAIN_JOB, {.args = {"/nonexistent-build", "send"}});
    EXPECT_TRUE(unbuilt.exited && unbuilt.status == 2) << describe(unbuilt);
    EXPECT_NE(std::string::npos, unbuilt.err.find("is missing")) << unbuilt.err;
}

// The runner's account of itself matches what it does: a run it says is private sees another
// IPC namespace than the caller's; a run under the lock sees the caller's.
TEST(PrivateQueues, SaysWhereARunsQueuesLive)
{
    const std::string own = ipc_namespace_of_this_process();
    const struct {
        const char *name;
        std::vector<std::string> prefix;
        bool must_lock;
    } rows[] = {
        {"as this user", {}, false},
        {"as an unprivileged user",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
         false},
        {"with every namespace refused", {gate, "fail", "unshare"}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.must_lock && !gate_works())
            continue;
        auto through = [&](std::vector<std::string> args) {
            std::vector<std::string> all = r.prefix;
            all.push_back(private_queues);
            all.insert(all.end(), args.begin(), args.end());
            std::string program = all.front();
            all.erase(all.begin());
            return run_program(program, {.args = all});
        };
        run_result which = through({"--which"});
        if (r.prefix.size() && r.prefix[0] == "/usr/bin/setpriv" && which.status != 0)
            continue; // no unprivileged user may run the build tree's programs here
        ASSERT_TRUE(which.exited && which.status == 0) << describe(which);
        run_result ns = through({"/bin/readlink", "/proc/self/ns/ipc"});
        ASSERT_TRUE(ns.exited && ns.status == 0) << describe(ns);
        bool locked = which.out == std::string(lock_text) + "\n";
        if (r.must_lock) {
            EXPECT_TRUE(locked) << which.out;
        }
        // The last line: a notice that the run waited for the lock may come first.
        bool same =
            ns.out.size() >= own.size() + 1 &&
            ns.out.compare(ns.out.size() - own.size() - 1, std::string::npos, own + "\n") == 0;
        EXPECT_EQ(locked, same) << which.out << ns.out;
    }
}

TEST(MainJob, RunsNeverTouchAnotherProgramsQueues)
{
    if (queues_way() == std::string(lock_text) + "\n")
        GTEST_SKIP() << "no IPC namespace here: the queue-lock test covers this machine";
    queue_guard guard; // removes the stand-in program's queues afterwards
    std::vector<int> theirs;
    for (key_t key : {1, 2, 3}) {
        theirs.push_back(foreign_queue(key));
        ASSERT_GE(theirs.back(), 0) << "key " << key << " is taken already";
    }
    // These modes work on the queues of keys 1, 2, 3, ... and remove what they find there.
    run_result got =
        run_program(MAIN_JOB, job({"create", "fork-create", "open", "fork-open"}, one_sample));
    EXPECT_TRUE(got.exited && got.status == 0) << describe(got);
    for (int id : theirs)
        EXPECT_EQ(1u, messages_in(id)) << "queue " << id;
    EXPECT_EQ(theirs.size(), guard.made_since().size());
}

TEST(MainJob, WithoutANamespaceRunsWaitForTheQueueLock)
{
    if (!gate_works())
        GTEST_SKIP() << "no seccomp filter can be installed here";
    std::optional<queue_guard> holder(std::in_place); // a queue test in the middle of its run
    int theirs = foreign_queue(1);
    ASSERT_GE(theirs, 0) << "key 1 is taken already";

    background bg;
    ASSERT_TRUE(start_program(bg, gate, job({"open"}, one_sample, true)));
    bool waits = wait_for_output(bg, "waiting for the machine-wide queue lock", 30);
    usleep(300 * 1000);
    EXPECT_TRUE(waits) << bg.out << bg.err;
    EXPECT_EQ(1u, messages_in(theirs));
    EXPECT_EQ(1u, holder->made_since().size()); // the job made no queue meanwhile

    msgctl(theirs, IPC_RMID, nullptr);
    holder.reset();
    run_result got = stop_program(bg, 0, job_limit_s);
    EXPECT_TRUE(got.exited && got.status == 0) << describe(got);
    EXPECT_NE(std::string::npos, got.out.find(std::string("queues: ") + lock_text)) << got.out;
    EXPECT_TRUE(has_table_row(got.out, "open")) << got.out;
}

TEST(MainJob, TwoJobsAtOnceNeverMeet)
{
    const struct {
        const char *name;
        bool gated;
    } rows[] = {{"as the machine allows", false}, {"under the queue lock", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.gated && !gate_works())
            continue;
        std::vector<queue_info> before = list_queues();
        background first, second;
        ASSERT_TRUE(
            start_program(first, job_program(r.gated), job({"open"}, sixty_samples, r.gated)));
        ASSERT_TRUE(
            start_program(second, job_program(r.gated), job({"open"}, sixty_samples, r.gated)));
        for (background *bg : {&first, &second}) {
            run_result got = stop_program(*bg, 0, job_limit_s);
            EXPECT_TRUE(got.exited && got.status == 0) << describe(got);
            EXPECT_TRUE(has_table_row(got.out, "open")) << got.out;
        }
        EXPECT_TRUE(queues_left_since(before).empty());
    }
}

// The job and its helpers with standard output on a full device or with descriptors 0 to 2
// closed: they may fail, but they end, and the queue lock never lands on a standard descriptor.
TEST(MainJob, EndsWithStandardDescriptorsFullOrClosed)
{
    const struct {
        const char *name;
        const char *redirect;
    } ways[] = {{"stdout full", ">/dev/full"}, {"0-2 closed", "<&- >&- 2>&-"}};
    const struct {
        const char *name;
        std::vector<std::string> command;
        bool must_fail; // with standard output full
    } programs[] = {
        {"calibrate", {build_path("tools/calibrate")}, true},
        {"private_queues --which", {private_queues, "--which"}, true},
        {"main-job", {MAIN_JOB, build_dir, "send"}, true},
    };
    for (const auto &w : ways) {
        for (const auto &p : programs) {
            SCOPED_TRACE(std::string(p.name) + ", " + w.name);
            std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + w.redirect};
            args.insert(args.end(), p.command.begin(), p.command.end());
            run_result got = run_program("/bin/sh", {.args = args, .env = one_sample});
            EXPECT_TRUE(got.exited) << describe(got);
            if (p.must_fail && w.redirect[0] == '>') {
                EXPECT_NE(0, got.status) << describe(got);
            }
        }
    }
    if (!gate_works())
        return;
    // Under the lock, with 0 to 2 closed: the program finds none of them open.
    run_result locked = run_program(
        "/bin/sh",
        {.args = {"-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", gate, "fail", "unshare", private_queues,
                  "/bin/sh", "-c",
                  "for fd in 0 1 2; do [ -e /proc/self/fd/$fd ] && exit 1; done; exit 0"},
         .timeout_s = job_limit_s});
    EXPECT_TRUE(locked.exited && locked.status == 0) << describe(locked);
}
