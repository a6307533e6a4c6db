// msgpersist across IPC namespaces. Every fresh namespace hands out the same queue identifiers
// (0 first), and the store directory is shared by all of them, so each store must belong to one
// queue of one namespace. postkeep runs in namespaces of its own through `unshare --ipc`, beside
// a queue that a child of the test holds in another.
#include "persist_fixture.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <shim_unistd.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;
using namespace murextest;

namespace
{

constexpr int held = 5;
constexpr char unshare_path[] = "/usr/bin/unshare";

// How this machine refuses new IPC namespaces (they need CAP_SYS_ADMIN); empty when it does not.
std::string namespaces_refused()
{
    run_options opts;
    opts.args = {"--ipc", "true"};
    opts.timeout_s = 30;
    run_result r = run_program(unshare_path, opts);
    return r.exited && r.status == 0 ? "" : describe(r);
}

// Whether the kernel gives IPC namespaces numbers of their own that it never hands out again;
// otherwise a new namespace may take the inode number of one that has ended.
bool namespaces_numbered()
{
    int fd = open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC);
    uint64_t id = 0;
    bool numbered = fd >= 0 && ioctl(fd, _IOR(0xb7, 0xd, uint64_t), &id) == 0;
    if (fd >= 0)
        close(fd);
    return numbered;
}

bool postkeep_ran(const run_result &r)
{
    static const std::regex lines("time spent on 1000 msgsnd: [0-9]+ microsecond\n"
                                  "time spent on 1000 msgrcv: [0-9]+ microsecond\n");
    return r.exited && r.status == 0 && r.err.empty() && std::regex_match(r.out, lines);
}

// A line from `fd` within the time limit; empty at end of file or time out.
std::string read_line(int fd, int limit_ms = 20000)
{
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, limit_ms) == 1 && read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void send_numbered(int msqid, int n)
{
    for (long i = 1; i <= n; ++i) {
        struct {
            long type;
            long body;
        } m{i, i * 1000};
        msgsnd(msqid, &m, sizeof m.body, IPC_NOWAIT);
    }
}

// Receives everything; true when it is exactly the `n` numbered messages, in order.
bool received_numbered(int msqid, int n)
{
    struct {
        long type;
        long body;
    } m;
    for (long i = 1; i <= n; ++i)
        if (msgrcv(msqid, &m, sizeof m.body, 0, IPC_NOWAIT) != sizeof m.body || m.type != i ||
            m.body != i * 1000)
            return false;
    return msgrcv(msqid, &m, sizeof m.body, 0, IPC_NOWAIT) < 0;
}

class NamespaceTest : public ::testing::Test
{
  protected:
    temp_dir dir;
    std::string store_dir = dir.file("store");

    void SetUp() override
    {
        std::string refused = namespaces_refused();
        if (!refused.empty())
            GTEST_SKIP() << "this machine makes no IPC namespaces (unshare --ipc): " << refused;
        setenv("MUREX_PERSIST_DIR", store_dir.c_str(), 1);
    }

    run_result postkeep_in_own_namespace() const
    {
        run_options opts;
        opts.args = {"--ipc", program_path("postkeep")};
        opts.env = {"MUREX_PERSIST_DIR=" + store_dir};
        opts.timeout_s = 60;
        return run_program(unshare_path, opts);
    }

    std::map<std::string, std::string> stored_files() const
    {
        return files_in(store_dir);
    }
};

// A queue of a namespace of its own: the first one there, with its numbered messages stored.
// Reports "stored <id>" on `out`; then, unless told to stop, dies as a killed run would.
int store_in_new_namespace(int out)
{
    if (unshare(CLONE_NEWIPC) != 0)
        return -1;
    int msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    send_numbered(msqid, held);
    int stored = msgpersist(msqid, MSGPERSIST_STORE);
    dprintf(out, "stored %d %d\n", msqid, stored);
    return msqid;
}

TEST_F(NamespaceTest, PostkeepInAnotherNamespaceLeavesAQueueWithTheSameIdentifierItsStore)
{
    int to_child[2], from_child[2];
    ASSERT_EQ(0, pipe2(to_child, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(from_child, O_CLOEXEC));
    pid_t holder = start_child([&] {
        close(to_child[1]);
        int msqid = store_in_new_namespace(from_child[1]);
        char go;
        if (msqid < 0 || read(to_child[0], &go, 1) != 1)
            _exit(1); // the namespace ends, and its queue with it
        int back = msgpersist(msqid, MSGPERSIST_LOAD);
        dprintf(from_child[1], "back %d %d\n", back, received_numbered(msqid, held));
        _exit(0);
    });
    close(to_child[0]);
    close(from_child[1]);
    EXPECT_EQ("stored 0 5", read_line(from_child[0])); // the first identifier of a namespace

    EXPECT_TRUE(postkeep_ran(postkeep_in_own_namespace()));
    EXPECT_EQ(1, write(to_child[1], "g", 1));
    EXPECT_EQ("back 5 1", read_line(from_child[0]));
    close(to_child[1]);
    close(from_child[0]);
    EXPECT_EQ(0, wait_child(holder));
    EXPECT_TRUE(stored_files().empty());
}

// A run killed between store and load leaves its store behind, and its namespace (with the
// queue) ends. The next namespace's first queue gets the same identifier: it must not receive
// that store, which stays as it was.
TEST_F(NamespaceTest, StoreLeftByAKilledRunIsNotFedToTheNextQueueWithItsIdentifier)
{
    if (!namespaces_numbered())
        GTEST_SKIP() << "this kernel tells IPC namespaces apart by inode number only, which a new "
                        "namespace may reuse (NS_GET_ID is missing)";
    int from_child[2];
    ASSERT_EQ(0, pipe2(from_child, O_CLOEXEC));
    int killed = in_child([&] {
        if (store_in_new_namespace(from_child[1]) >= 0)
            raise(SIGKILL);
    });
    close(from_child[1]);
    EXPECT_EQ("stored 0 5", read_line(from_child[0]));
    close(from_child[0]);
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    auto left = stored_files();
    ASSERT_EQ(1u, left.size());

    EXPECT_TRUE(postkeep_ran(postkeep_in_own_namespace()));
    EXPECT_EQ(left, stored_files());
}

// Eight at once, each in a namespace of its own and so each with queue 0, sharing one
// directory; each of the eight runs ten times in a row, so that stores and loads overlap.
TEST_F(NamespaceTest, EightPostkeepRunsInNamespacesOfTheirOwnAtOnce)
{
    constexpr int runs = 8, rounds = 10;
    run_options opts;
    opts.args = {"-c",
                 "for i in 1 2 3 4 5 6 7 8; do (\n"
                 "  for j in 1 2 3 4 5 6 7 8 9 10; do\n"
                 "    \"$1\" --ipc \"$2\" >out.$i.$j 2>>err.$i; echo $? >>status.$i\n"
                 "  done) &\n"
                 "done\n"
                 "wait\n",
                 "sh", unshare_path, program_path("postkeep")};
    opts.env = {"MUREX_PERSIST_DIR=" + store_dir};
    opts.cwd = dir.path;
    opts.timeout_s = 120;
    run_result all = run_program("/bin/sh", opts);
    ASSERT_TRUE(all.exited && all.status == 0) << describe(all);
    for (int i = 1; i <= runs; ++i) {
        SCOPED_TRACE(i);
        std::string n = std::to_string(i);
        std::string statuses;
        for (int j = 1; j <= rounds; ++j)
            statuses += "0\n";
        EXPECT_EQ(statuses, read_file(dir.file("status." + n)));
        EXPECT_EQ("", read_file(dir.file("err." + n)));
        for (int j = 1; j <= rounds; ++j) {
            run_result r;
            r.exited = true;
            r.status = 0;
            r.out = read_file(dir.file("out." + n + "." + std::to_string(j)));
            EXPECT_TRUE(postkeep_ran(r)) << j << ": " << r.out;
        }
    }
    EXPECT_TRUE(stored_files().empty());
}

} // namespace
