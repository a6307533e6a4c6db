// The native programs under the failures a user meets: standard streams closed at start, a
// process and thread limit, a child killed part-way, a descriptor limit. A program may fail;
// it must not hang, must say what failed, and must leave no queue and no process behind.
// eventecho, which never ends by itself, meets the same failures in its own tests.
#include "queue_runs.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace testsupport;
using namespace queuetests;

namespace
{

using strings = std::vector<std::string>;

// One program under one failure, and how it must end: the exit status, and both outputs whole
// as regular expressions.
struct failure_row {
    const char *command; // the program and its arguments, split at blanks
    int status;
    std::string out;
    std::string err;
    strings conditions = {}; // limited_start's options; none: the program is started directly
    strings env = {};        // scripted faults
    bool queue_kept = false; // postrate's emptied queue, which a good run leaves for the next
};

// Without privileges a process limit holds. Each test process has a user of its own, so the
// limit counts only the processes of its own rows.
const uid_t limited_uid = 2000000 + getpid();

strings as_limited_user(int nproc)
{
    return {"--nproc=" + std::to_string(nproc), "--uid=" + std::to_string(limited_uid)};
}

// The sanitizers' leak check needs a thread of its own at exit, which a process limit denies.
strings without_leak_check()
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

strings words(const std::string &text)
{
    std::istringstream in(text);
    strings all;
    for (std::string w; in >> w;)
        all.push_back(w);
    return all;
}

std::string joined(const strings &parts)
{
    std::string all;
    for (const std::string &p : parts)
        all += " " + p;
    return all;
}

class FailureKinds : public QueueProgramTest
{
  protected:
    run_result run_row(const failure_row &row, const strings &conditions, const strings &env) const
    {
        strings command = words(row.command);
        run_options opts;
        std::string path = program_path(command[0]);
        if (!conditions.empty()) {
            opts.args = conditions;
            opts.args.push_back("--");
            opts.args.push_back(path);
            path = build_path("tests/limited_start");
        }
        opts.args.insert(opts.args.end(), command.begin() + 1, command.end());
        opts.env = env;
        opts.env.push_back("MUREX_PERSIST_DIR=" + dir.file("persist"));
        opts.env.push_back("MUREX_SANDBOX_LOG=" + dir.file("sandboxes"));
        opts.cwd = dir.path;
        opts.timeout_s = 30; // every row ends within a few seconds; a hang runs into this
        return run_program(path, opts);
    }

    // Runs every row with the table's own conditions and environment added to the row's.
    void expect_rows(const std::vector<failure_row> &rows, const strings &table_conditions = {},
                     const strings &table_env = {})
    {
        for (const failure_row &row : rows) {
            strings conditions = table_conditions, env = table_env;
            conditions.insert(conditions.end(), row.conditions.begin(), row.conditions.end());
            env.insert(env.end(), row.env.begin(), row.env.end());
            SCOPED_TRACE(row.command + joined(conditions) + joined(row.env));
            run_result r = run_row(row, conditions, env);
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

const std::string postrate_lines = "(time spent on 1000 (msgsnd|msgrcv): [0-9]+ microsecond\n){2}";
const std::string no_figures = "median = 0\\.000000, mean = 0\\.000000 \\(\\+/-0\\.000000\\)\n";
const std::string thread_denied = "pthread_create: Resource temporarily unavailable\n";
const std::string fork_denied = "fork: Resource temporarily unavailable\n";
const std::string rally_no_id = "signalrally: no partner id on the pipe\n";
const std::string storm_no_id = "spawnstorm: no partner id on the pipe\n";

// None of a program's own pipes, sockets or files may become a standard stream: the closed
// stream fails as a broken one would, and what the program prints there is lost, nothing more.
TEST_F(FailureKinds, ClosedStandardStreamsFailLikeBrokenOnes)
{
    const strings in_out = {"--close=0,1"};
    const strings three_passes = with_faults("fork 4+ any fail");
    expect_rows({
        {"signalrally", 0, "", "", in_out},
        {"signalrally", 0, "", "", {"--close=0,1,2"}},
        {"spawnstorm", 0, "", "", in_out},
        {"conduitrate 4", 0, "", "", in_out},
        {"clockspread /bin/true", 0, "", "", in_out, three_passes},
        {"postrate", 0, "", "", in_out, {}, true},
        {"postrate", 0, postrate_lines, "", {"--close=2"}, {}, true},
        {"queuebirth", 0, "", "", in_out},
        {"postkeep", 0, "", "", in_out},
        {"birthkeep", 0, "", "", in_out},
        {"cagemaker", 0, "", "", in_out},
        {"rootcalc", 0, "enter a float: sqrt\\(x\\) = nan\n", "", {"--close=0"}},
    });
}

// A thread or process that cannot be made is reported, and nothing waits for it.
TEST_F(FailureKinds, ProcessAndThreadLimitsOfAnUnprivilegedUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the programs as a user of their own";
    const std::string first_asleep = "(This is Function 1 - go to sleep\n)?";
    expect_rows(
        {
            {"twocounter", 1, "", thread_denied, as_limited_user(2)}, // the second thread
            {"twocounter", 1, "", thread_denied, as_limited_user(1)},
            {"napthreads", 1, "", thread_denied, as_limited_user(1)},
            {"napthreads", 1, first_asleep, thread_denied, as_limited_user(2)},
            {"greetthreads", 1, "parent: pid [0-9]+\n", thread_denied, as_limited_user(1)},
            {"mutexduel", 255, "Unable to spawn thread\n", "", as_limited_user(1)},
            {"signalrally", 255, "fork failed\n", rally_no_id, as_limited_user(2)},
            {"spawnstorm", 255, "fork failed\n", storm_no_id, as_limited_user(2)},
            {"conduitrate 4", 255, "fork failed\n", "", as_limited_user(2)}, // in the first pair
            {"conduitrate 4", 255, "fork failed\n", "", as_limited_user(4)}, // in the second
            {"clockspread /bin/true", 0, no_figures, "", as_limited_user(1)},
            {"postrate", 1, "", fork_denied, as_limited_user(1)},
            {"postrate reverse", 1, "", fork_denied, as_limited_user(1)},
            {"queuebirth", 255, "", fork_denied, as_limited_user(1)},
            {"dozemany -n 2", 1, "", fork_denied, as_limited_user(1)},
            {"idrush", 255, "fork failed\n", "", as_limited_user(1)},
        },
        {}, without_leak_check());
}

// The partner of a killed child sees the end of their pipe, and the run says who ended.
TEST_F(FailureKinds, KilledChild)
{
    auto conduitrate = [](const char *child, int pair, const char *ending) {
        return "conduitrate: " + std::string(child) + " child [0-9]+ of pair " +
               std::to_string(pair) + " " + ending + "\n";
    };
    const std::string echo_killed = conduitrate("echo", 1, "was killed by signal 9") +
                                    conduitrate("timing", 1, "ended with status 1");
    const std::string timing_killed = conduitrate("echo", 2, "ended with status 1") +
                                      conduitrate("timing", 2, "was killed by signal 9");
    const std::string partner_ended = "signalrally: partner [0-9]+ ended after [0-9]+ signals\n";
    const std::string spawnstorm_lines = "([0-9]+ time spent: [0-9]+ microsecond\n){62}";
    const std::string start_gone = start_pipe_gone + "\n";
    expect_rows({
        // The child made by the first fork, at its 5000th write: the echo child of pair 1.
        {"conduitrate 4", 1, "", echo_killed, {}, with_faults("write 5000 child=1 kill")},
        {"conduitrate 4", 1, "", timing_killed, {}, with_faults("write 5000 child=4 kill")},
        {"signalrally", 0, "[\\s\\S]*", partner_ended, {}, with_faults("write 100 child=1 kill")},
        // The second process, before it writes its id.
        {"signalrally", 0, "", rally_no_id, {}, with_faults("write 1 child=2 kill")},
        {"spawnstorm", 0, spawnstorm_lines, storm_no_id, {}, with_faults("write 1 child=2 kill")},
        {"postrate reverse", 1, "", start_gone, {}, with_faults("msgsnd 500 child kill")},
        {"queuebirth reverse", 255, "", start_gone, {}, with_faults("msgget 500 child kill")},
    });
}

TEST_F(FailureKinds, DescriptorLimit)
{
    const std::string no_pipe = "pipe: Too many open files\n";
    // The first of a pair has no pipe to read its partner's id from; its partner sees it end.
    const std::string no_id = "read: Bad file descriptor";
    const std::string alone = ": partner [0-9]+ ended after 0 signals";
    const std::string birthkeep_lines = "time spent on 1000 creation: [0-9]+ microsecond\n"
                                        "time spent on 1000 connection: [0-9]+ microsecond\n";
    // Its pipe results stay unexamined: it ends and prints a figure of no messages.
    const std::string throughput = "throughput for 2 processes to send 10000 message: .* "
                                   "bytes/second\n";
    expect_rows(
        {
            {"postrate", 1, "", no_pipe},
            {"queuebirth", 255, "", no_pipe},
            {"signalrally", 0, "", no_id + "\nsignalrally" + alone + "\n"},
            {"spawnstorm", 0, "", "((" + no_id + "|spawnstorm" + alone + ")\n){64}"},
            {"conduitrate 4", 0, throughput, ""},
            {"clockspread /bin/true", 0, no_figures, ""},
            {"postkeep", 0, postrate_lines, ""},
            {"birthkeep", 0, birthkeep_lines, ""},
            {"cagemaker", 0, "", ""},
        },
        {"--nofile=4"}); // one descriptor beyond the standard streams
}

} // namespace
