// postkeep and birthkeep: both halves timed, the queues going through libmurex's storage and
// back, and nothing left in the system or in the storage after a run.
#include "queue_runs.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <regex>

using namespace testsupport;
using namespace queuetests;

namespace
{

class KeepTest : public QueueProgramTest
{
  protected:
    // The queue a store file is named for: "queue-<boot>-<namespace>-<id>-<key>-<uid>-<gid>"
    // names it by identifier and key (hexadecimal).
    static std::string queue_named(const std::string &file)
    {
        static const std::regex name(
            "queue-[0-9a-f]{32}-[ni][0-9]+-([0-9]+-[0-9a-f]+)-[0-9]+-[0-9]+");
        std::smatch m;
        return std::regex_match(file, m, name) ? m[1].str() : "not a store: " + file;
    }
    static std::string queue_named(const queue_info &q)
    {
        char text[64];
        snprintf(text, sizeof text, "%d-%x", q.id, (unsigned)q.key);
        return text;
    }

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

TEST_F(KeepTest, BothHalvesTimedAndNothingLeft)
{
    struct row {
        const char *program;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {"postkeep", {"msgsnd", "msgrcv"}},
        {"birthkeep", {"creation", "connection"}},
    };
    // Arguments are not read.
    const std::vector<std::string> command_lines[] = {{}, {"any", "words"}};
    for (const row &c : rows) {
        for (const auto &args : command_lines) {
            SCOPED_TRACE(c.program + (" " + command_line(args)));
            run_result r = run(c.program, args);
            EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
            EXPECT_EQ("", r.err);
            EXPECT_TRUE(timing_lines(r.out, c.lines, true));
            EXPECT_TRUE(guard.made_since().empty());
            EXPECT_TRUE(stored().empty());
        }
    }
}

// Stopped between the two halves, the messages are in storage and not in the queue.
TEST_F(KeepTest, PostkeepMovesTheMessagesIntoStorage)
{
    run_result r = run("postkeep", {}, with_faults("msgpersist 2 any kill"));
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    auto made = guard.made_since();
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(0u, made[0].messages);
    std::vector<std::string> files = stored();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(queue_named(made[0]), queue_named(files[0]));
    // A 64-byte header, then per message a 24-byte head and its 4-byte body padded to 8.
    EXPECT_EQ(64u + 1000 * 32, read_file(dir.file("persist/" + files[0])).size());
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
        // libmurex's store copies the 1000 messages, then takes them out of the queue.
        {"msgrcv 2500 any fail", "msgrcv: Input/output error", {"msgsnd"}},
        // Nothing came back from storage: the receives must not wait for ever.
        {"msgpersist 2 any fail", "msgrcv: No message of desired type", {"msgsnd"}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.fault);
        run_result r = run("postkeep", {}, with_faults(c.fault));
        expect_failed_run(r, 1, {c.report}, c.lines);
        EXPECT_TRUE(guard.made_since().empty());
        guard.remove_made_since();
    }
}

// Stopped before the first queue comes back, every queue of the keys is made and stored.
TEST_F(KeepTest, BirthkeepStoresOneQueuePerKey)
{
    run_result r = run("birthkeep", {}, with_faults("msgpersist 1001 any kill"));
    EXPECT_EQ(SIGKILL, r.signal) << describe(r);
    auto made = guard.made_since();
    EXPECT_TRUE(one_queue_per_key(made));
    std::vector<std::string> files;
    for (const auto &q : made)
        files.push_back(queue_named(q));
    std::vector<std::string> in_storage;
    for (const auto &name : stored())
        in_storage.push_back(queue_named(name));
    std::sort(files.begin(), files.end());
    std::sort(in_storage.begin(), in_storage.end());
    EXPECT_EQ(files, in_storage);
}

TEST_F(KeepTest, BirthkeepFailureRemovesTheQueuesMadeSoFar)
{
    run_result r = run("birthkeep", {}, with_faults("msgget 500 any fail"));
    expect_failed_run(r, 255, {"msgget\n: Input/output error"});
    EXPECT_TRUE(guard.made_since().empty());
}

} // namespace
