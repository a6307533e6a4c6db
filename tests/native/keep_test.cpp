// postkeep and birthkeep: both halves timed, the queues going through libmurex's storage and
// back, and nothing left in the system or in the storage after a run.
#include "queue_runs.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>

using namespace testsupport;
using namespace queuetests;

namespace {

class KeepTest : public QueueProgramTest {
protected:
    // The files in the storage directory that the runs are given.
    std::vector<std::string> stored() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.file("persist").c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.emplace_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};

const std::vector<std::string> kArgumentRows[] = {{}, {"any", "words"}};

TEST_F(KeepTest, PostkeepTimesBothHalvesAndLeavesNothing)
{
    for (const auto &args : kArgumentRows) {
        SCOPED_TRACE(args.empty() ? "no argument" : "arguments");
        run_result r = run("postkeep", args);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(timing_lines(r.out, {"msgsnd", "msgrcv"}, true));
        EXPECT_TRUE(guard.made_since().empty());
        EXPECT_TRUE(stored().empty());
    }
}

// Stopped between the two halves, the messages are in storage and not in the queue.
TEST_F(KeepTest, PostkeepMovesTheMessagesIntoStorage)
{
    run_result r = run("postkeep", {}, fault_env("msgpersist 2 any kill"));
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    auto made = guard.made_since();
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(0u, made[0].messages);
    EXPECT_EQ(std::vector<std::string>{"queue-" + std::to_string(made[0].id)}, stored());
    // The magic, then per message its length, its type and a 4-byte body.
    EXPECT_EQ(8u + 1000 * (8 + 8 + 4),
              read_file(dir.file("persist/queue-" + std::to_string(made[0].id))).size());
}

TEST_F(KeepTest, PostkeepFailureEndsTheRunAndRemovesTheQueue)
{
    struct row {
        const char *fault;
        const char *report;
        std::vector<std::string> lines; // printed before the failure
    };
    const row rows[] = {
        {"msgsnd 500 any fail", "msgsnd: Input/output error", {}},
        // libmurex's store receives first: 1000 messages and the one that finds none.
        {"msgrcv 1500 any fail", "msgrcv: Input/output error", {"msgsnd"}},
        // Nothing came back from storage: the receives must not wait for ever.
        {"msgpersist 2 any fail", "msgrcv: No message of desired type", {"msgsnd"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.fault);
        run_result r = run("postkeep", {}, fault_env(c.fault));
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
        EXPECT_NE(std::string::npos, r.err.find(c.report)) << r.err;
        EXPECT_TRUE(timing_lines(r.out, c.lines, true));
        EXPECT_TRUE(guard.made_since().empty());
        guard.remove_made_since();
    }
}

TEST_F(KeepTest, BirthkeepTimesBothHalvesAndLeavesNothing)
{
    for (const auto &args : kArgumentRows) {
        SCOPED_TRACE(args.empty() ? "no argument" : "arguments");
        run_result r = run("birthkeep", args);
        EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(timing_lines(r.out, {"creation", "connection"}, true));
        EXPECT_TRUE(guard.made_since().empty());
        EXPECT_TRUE(stored().empty());
    }
}

// Stopped before the first queue comes back, every queue of the keys is made and stored.
TEST_F(KeepTest, BirthkeepStoresOneQueuePerKey)
{
    run_result r = run("birthkeep", {}, fault_env("msgpersist 1001 any kill"));
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    std::vector<key_t> made;
    std::vector<std::string> files;
    for (const auto &q : guard.made_since()) {
        made.push_back(q.key);
        files.push_back("queue-" + std::to_string(q.id));
    }
    std::vector<key_t> keys = program_keys();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(keys, made);
    std::vector<std::string> in_storage = stored();
    std::sort(files.begin(), files.end());
    std::sort(in_storage.begin(), in_storage.end());
    EXPECT_EQ(files, in_storage);
}

TEST_F(KeepTest, BirthkeepFailureRemovesTheQueuesMadeSoFar)
{
    run_result r = run("birthkeep", {}, fault_env("msgget 500 any fail"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited && r.status == 255) << describe(r);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("msgget\n: Input/output error")) << r.err;
    EXPECT_TRUE(guard.made_since().empty());
}

} // namespace
