// The native programs under the failures a user meets: standard streams closed at start, a
// process and thread limit, a child killed part-way, a descriptor limit. A program may fail;
// it must not hang, must say what failed, and must leave no queue and no process behind.
// eventecho, which never ends by itself, meets the same failures in its own tests.
#include "fault_shim.h"
#include "queue_runs.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <unistd.h>

using namespace testsupport;
using namespace queuetests;
using signals_test::with_faults;

namespace
{

// One program under one failure, and how it must end: the exit status, and both outputs whole
// as regular expressions.
struct failure_row {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    std::vector<std::string> conditions; // limited_start's options; none: started directly
    std::vector<std::string> env;        // scripted faults
    int status;
    std::string out;
    std::string err;
    bool queue_kept = false; // postrate's emptied queue, which a good run leaves for the next
};

// Without privileges a process limit holds. Each test process has its own user, so the limit
// counts only the processes of its own rows.
const uid_t limited_uid = 2000000 + getpid();

std::vector<std::string> as_limited_user(int nproc)
{
    return {"--nproc=" + std::to_string(nproc), "--uid=" + std::to_string(limited_uid)};
}

// The sanitizers' leak check needs a thread of its own at exit, which a process limit denies.
std::vector<std::string> without_leak_check()
{
    const char *asan = getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
}

int processes_of(uid_t uid)
{
    int found = 0;
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Uid:", 0) == 0 && std::stoul(line.substr(4)) == uid)
                found++;
    }
    if (proc)
        closedir(proc);
    return found;
}

class FailureKinds : public QueueProgramTest
{
  protected:
    run_result run_row(const failure_row &row) const
    {
        run_options opts;
        std::string path = program_path(row.program);
        if (!row.conditions.empty()) {
            opts.args = row.conditions;
            opts.args.push_back("--");
            opts.args.push_back(path);
            path = build_path("tests/limited_start");
        }
        opts.args.insert(opts.args.end(), row.args.begin(), row.args.end());
        opts.env = row.env;
        opts.env.push_back("MUREX_PERSIST_DIR=" + dir.file("persist"));
        opts.env.push_back("MUREX_SANDBOX_LOG=" + dir.file("sandboxes"));
        opts.cwd = dir.path;
        opts.timeout_s = 30; // every row ends within a few seconds; a hang runs into this
        return run_program(path, opts);
    }

    void expect_rows(const std::vector<failure_row> &rows)
    {
        for (const failure_row &row : rows) {
            SCOPED_TRACE(row.name);
            run_result r = run_row(row);
            EXPECT_FALSE(r.timed_out) << describe(r);
            EXPECT_TRUE(r.exited && r.status == row.status) << describe(r);
            EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << r.out;
            EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err))) << r.err;

            auto made = guard.made_since();
            if (row.queue_kept) {
                EXPECT_EQ(1u, made.size());
                EXPECT_TRUE(made.empty() || made[0].messages == 0);
            } else {
                EXPECT_TRUE(made.empty()) << made.size() << " queues left";
            }
            guard.remove_made_since();
            EXPECT_EQ(0, processes_of(limited_uid));
        }
    }
};

const std::string kPostrateLine = "time spent on 1000 (msgsnd|msgrcv): [0-9]+ microsecond\n";
const std::string kThreadDenied = "pthread_create: Resource temporarily unavailable\n";
const std::string kForkDenied = "fork: Resource temporarily unavailable\n";

// None of a program's own pipes, sockets or files may become a standard stream: the closed
// stream fails as a broken one would, and what the program prints there is lost, nothing more.
TEST_F(FailureKinds, ClosedStandardStreamsFailLikeBrokenOnes)
{
    const std::vector<std::string> in_out = {"--close=0,1"};
    const std::vector<std::string> three_passes = with_faults({"FAKE_FORKS_ALLOWED=3"});
    expect_rows({
        {"signalrally, input and output", "signalrally", {}, in_out, {}, 0, "", ""},
        {"signalrally, all three", "signalrally", {}, {"--close=0,1,2"}, {}, 0, "", ""},
        {"spawnstorm", "spawnstorm", {}, in_out, {}, 0, "", ""},
        {"conduitrate", "conduitrate", {"4"}, in_out, {}, 0, "", ""},
        {"clockspread", "clockspread", {"/bin/true"}, in_out, three_passes, 0, "", ""},
        {"postrate, input and output", "postrate", {}, in_out, {}, 0, "", "", true},
        {"postrate, error",
         "postrate",
         {},
         {"--close=2"},
         {},
         0,
         "(" + kPostrateLine + "){2}",
         "",
         true},
        {"queuebirth", "queuebirth", {}, in_out, {}, 0, "", ""},
        {"postkeep", "postkeep", {}, in_out, {}, 0, "", ""},
        {"birthkeep", "birthkeep", {}, in_out, {}, 0, "", ""},
        {"cagemaker", "cagemaker", {}, in_out, {}, 0, "", ""},
        {"rootcalc, input",
         "rootcalc",
         {},
         {"--close=0"},
         {},
         0,
         "enter a float: sqrt\\(x\\) = nan\n",
         ""},
    });
}

// A thread or process that cannot be made is reported, and nothing waits for it.
TEST_F(FailureKinds, ProcessAndThreadLimitsOfAnUnprivilegedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the programs as a user of their own";
    const std::vector<std::string> env = without_leak_check();
    expect_rows({
        {"twocounter, second thread",
         "twocounter",
         {},
         as_limited_user(2),
         env,
         1,
         "",
         kThreadDenied},
        {"twocounter, first thread",
         "twocounter",
         {},
         as_limited_user(1),
         env,
         1,
         "",
         kThreadDenied},
        {"napthreads, first thread",
         "napthreads",
         {},
         as_limited_user(1),
         env,
         1,
         "",
         kThreadDenied},
        {"napthreads, second thread",
         "napthreads",
         {},
         as_limited_user(2),
         env,
         1,
         "(This is Function 1 - go to sleep\n)?",
         kThreadDenied},
        {"greetthreads",
         "greetthreads",
         {},
         as_limited_user(1),
         env,
         1,
         "parent: pid [0-9]+\n",
         kThreadDenied},
        {"mutexduel",
         "mutexduel",
         {},
         as_limited_user(1),
         env,
         255,
         "Unable to spawn thread\n",
         ""},
        {"signalrally",
         "signalrally",
         {},
         as_limited_user(2),
         env,
         255,
         "fork failed\n",
         "signalrally: no partner id on the pipe\n"},
        {"spawnstorm",
         "spawnstorm",
         {},
         as_limited_user(2),
         env,
         255,
         "fork failed\n",
         "spawnstorm: no partner id on the pipe\n"},
        {"conduitrate, first pair",
         "conduitrate",
         {"4"},
         as_limited_user(2),
         env,
         255,
         "fork failed\n",
         ""},
        {"conduitrate, second pair",
         "conduitrate",
         {"4"},
         as_limited_user(4),
         env,
         255,
         "fork failed\n",
         ""},
        {"clockspread",
         "clockspread",
         {"/bin/true"},
         as_limited_user(1),
         env,
         0,
         "median = 0\\.000000, mean = 0\\.000000 \\(\\+/-0\\.000000\\)\n",
         ""},
        {"postrate", "postrate", {}, as_limited_user(1), env, 1, "", kForkDenied},
        {"postrate, reverse", "postrate", {"reverse"}, as_limited_user(1), env, 1, "", kForkDenied},
        {"queuebirth", "queuebirth", {}, as_limited_user(1), env, 255, "", kForkDenied},
        {"dozemany", "dozemany", {"-n", "2"}, as_limited_user(1), env, 1, "", kForkDenied},
        {"idrush", "idrush", {}, as_limited_user(1), env, 255, "fork failed\n", ""},
    });
}

// The partner of a killed child sees the end of their pipe, and the run says who ended.
TEST_F(FailureKinds, KilledChild)
{
    auto killed = [](const char *child_and_write) {
        return with_faults({std::string("FAKE_KILL_CHILD=") + child_and_write});
    };
    const std::string pair_1 = " child [0-9]+ of pair 1 ";
    const std::string pair_2 = " child [0-9]+ of pair 2 ";
    expect_rows({
        {"conduitrate, echo child part-way",
         "conduitrate",
         {"4"},
         {},
         killed("1,5000"),
         1,
         "",
         "conduitrate: echo" + pair_1 + "was killed by signal 9\n" + "conduitrate: timing" +
             pair_1 + "ended with status 1\n"},
        {"conduitrate, timing child part-way",
         "conduitrate",
         {"4"},
         {},
         killed("4,5000"),
         1,
         "",
         "conduitrate: echo" + pair_2 + "ended with status 1\n" + "conduitrate: timing" + pair_2 +
             "was killed by signal 9\n"},
        {"signalrally, first process part-way",
         "signalrally",
         {},
         {},
         killed("1,100"),
         0,
         "[\\s\\S]*",
         "signalrally: partner [0-9]+ ended after [0-9]+ signals\n"},
        {"signalrally, second process before its id",
         "signalrally",
         {},
         {},
         killed("2,1"),
         0,
         "",
         "signalrally: no partner id on the pipe\n"},
        {"spawnstorm, a second process before its id",
         "spawnstorm",
         {},
         {},
         killed("2,1"),
         0,
         "([0-9]+ time spent: [0-9]+ microsecond\n){62}",
         "spawnstorm: no partner id on the pipe\n"},
        {"postrate, reverse: sender part-way",
         "postrate",
         {"reverse"},
         {},
         fault_env("msgsnd 500 child kill"),
         1,
         "",
         kStartPipeGone + "\n"},
        {"queuebirth, reverse: creator part-way",
         "queuebirth",
         {"reverse"},
         {},
         fault_env("msgget 500 child kill"),
         255,
         "",
         kStartPipeGone + "\n"},
    });
}

TEST_F(FailureKinds, DescriptorLimit)
{
    const std::vector<std::string> one_spare = {"--nofile=4"}; // one beyond the standard streams
    const std::string no_pipe = "pipe: Too many open files\n";
    expect_rows({
        {"postrate", "postrate", {}, one_spare, {}, 1, "", no_pipe},
        {"queuebirth", "queuebirth", {}, one_spare, {}, 255, "", no_pipe},
        {"signalrally",
         "signalrally",
         {},
         one_spare,
         {},
         0,
         "",
         "read: Bad file descriptor\nsignalrally: partner [0-9]+ ended after 0 signals\n"},
        {"spawnstorm",
         "spawnstorm",
         {},
         one_spare,
         {},
         0,
         "",
         "((read: Bad file descriptor|spawnstorm: partner [0-9]+ ended after 0 signals)\n){64}"},
        // Its pipe results stay unexamined: it ends and prints a figure of no messages.
        {"conduitrate",
         "conduitrate",
         {"4"},
         one_spare,
         {},
         0,
         "throughput for 2 processes to send 10000 message: .* bytes/second\n",
         ""},
        {"clockspread",
         "clockspread",
         {"/bin/true"},
         one_spare,
         {},
         0,
         "median = 0\\.000000, mean = 0\\.000000 \\(\\+/-0\\.000000\\)\n",
         ""},
        {"postkeep", "postkeep", {}, one_spare, {}, 0, "(" + kPostrateLine + "){2}", ""},
        {"birthkeep",
         "birthkeep",
         {},
         one_spare,
         {},
         0,
         "time spent on 1000 creation: [0-9]+ microsecond\n"
         "time spent on 1000 connection: [0-9]+ microsecond\n",
         ""},
        {"cagemaker", "cagemaker", {}, one_spare, {}, 0, "", ""},
    });
}

} // namespace
