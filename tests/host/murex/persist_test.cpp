// msgpersist: messages go into storage and come back into the same queue in order, with their
// types and bodies; a store that cannot be made or loaded loses nothing.
#include "msg_queues.h"
#include "temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <shim_unistd.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

struct sent {
    long type;
    std::string body;
};

class MsgpersistTest : public ::testing::Test {
protected:
    queue_guard guard;
    temp_dir dir;
    int msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);

    void SetUp() override
    {
        ASSERT_GE(msqid, 0);
        setenv("MUREX_PERSIST_DIR", dir.file("store").c_str(), 1);
    }

    std::string store_file() const { return dir.file("store/queue-" + std::to_string(msqid)); }

    void send(const std::vector<sent> &messages)
    {
        for (const auto &m : messages) {
            std::vector<char> buf(sizeof(long) + m.body.size());
            memcpy(buf.data(), &m.type, sizeof(long));
            memcpy(buf.data() + sizeof(long), m.body.data(), m.body.size());
            ASSERT_EQ(0, msgsnd(msqid, buf.data(), m.body.size(), IPC_NOWAIT));
        }
    }

    // Everything in the queue, oldest first, taken out.
    std::vector<sent> take_all()
    {
        std::vector<sent> got;
        std::vector<char> buf(sizeof(long) + 8192);
        for (;;) {
            ssize_t n = msgrcv(msqid, buf.data(), 8192, 0, IPC_NOWAIT);
            if (n < 0)
                break;
            long type;
            memcpy(&type, buf.data(), sizeof type);
            got.push_back({type, std::string(buf.data() + sizeof(long), (size_t)n)});
        }
        return got;
    }

    unsigned long messages_in_queue() const
    {
        msqid_ds ds{};
        msgctl(msqid, IPC_STAT, &ds);
        return ds.msg_qnum;
    }

    void set_room(msglen_t bytes) const
    {
        msqid_ds ds{};
        ASSERT_EQ(0, msgctl(msqid, IPC_STAT, &ds));
        ds.msg_qbytes = bytes;
        ASSERT_EQ(0, msgctl(msqid, IPC_SET, &ds));
    }
};

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool operator==(const sent &a, const sent &b)
{
    return a.type == b.type && a.body == b.body;
}

void PrintTo(const sent &m, std::ostream *os)
{
    *os << "{" << m.type << ", " << m.body.size() << " bytes}";
}

const std::vector<sent> kMixed = {
    {3, ""}, {1, "a"}, {2, "ten bytes!"}, {1, std::string(4000, 'x')}, {5, std::string("\0\n\\", 3)},
};

TEST_F(MsgpersistTest, RoundTripKeepsOrderTypesAndBodies)
{
    send(kMixed);
    EXPECT_EQ(5, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(0u, messages_in_queue());
    EXPECT_TRUE(exists(store_file()));

    EXPECT_EQ(5, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_FALSE(exists(store_file()));
    EXPECT_EQ(kMixed, take_all());
}

TEST_F(MsgpersistTest, SecondStoreKeepsTheFirstAhead)
{
    send({kMixed[0], kMixed[1]});
    EXPECT_EQ(2, msgpersist(msqid, MSGPERSIST_STORE));
    send({kMixed[2]});
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_STORE)); // twice for one queue, as with equal keys

    EXPECT_EQ(3, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ(std::vector<sent>(kMixed.begin(), kMixed.begin() + 3), take_all());
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD)); // nothing stored any more
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(MsgpersistTest, EmptyQueueRoundTrip)
{
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_TRUE(exists(store_file()));
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_FALSE(exists(store_file()));
}

TEST_F(MsgpersistTest, BadRequestsChangeNothing)
{
    int gone = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(0, msgctl(gone, IPC_RMID, nullptr));
    struct row {
        const char *name;
        int queue;
        int cmd;
        int error;
    };
    const row rows[] = {
        {"command 2", msqid, 2, EINVAL},
        {"command -1", msqid, -1, EINVAL},
        {"removed queue, store", gone, MSGPERSIST_STORE, EINVAL},
        {"removed queue, load", gone, MSGPERSIST_LOAD, EINVAL},
        {"negative queue", -1, MSGPERSIST_STORE, EINVAL},
        {"load with nothing stored", msqid, MSGPERSIST_LOAD, ENOENT},
    };
    send({kMixed[1]});
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(-1, msgpersist(c.queue, c.cmd));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(1u, messages_in_queue());
        EXPECT_FALSE(exists(store_file()));
    }
}

TEST_F(MsgpersistTest, DamagedStoreIsRefusedAndKept)
{
    send({kMixed[1], kMixed[2]});
    ASSERT_EQ(2, msgpersist(msqid, MSGPERSIST_STORE));
    std::string whole = read_file(store_file());
    const std::string damaged[] = {
        whole.substr(0, whole.size() - 1), // cut short
        "NOTMUREX" + whole.substr(8),      // someone else's file
        whole.substr(0, 8) + std::string(16, '\0'), // a message of type 0
    };
    for (const auto &text : damaged) {
        SCOPED_TRACE(text.size());
        ASSERT_TRUE(write_file(store_file(), text));
        errno = 0;
        EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD));
        EXPECT_EQ(EBADMSG, errno);
        send({kMixed[0]});
        EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_STORE)); // nor is it written over
        EXPECT_EQ(text, read_file(store_file()));
        EXPECT_EQ(std::vector<sent>{kMixed[0]}, take_all());
    }
}

TEST_F(MsgpersistTest, LoadIntoAFullQueueKeepsTheRestStored)
{
    std::vector<sent> hundreds;
    for (long i = 1; i <= 10; ++i)
        hundreds.push_back({i, std::string(100, (char)('a' + i))});
    send(hundreds);
    ASSERT_EQ(10, msgpersist(msqid, MSGPERSIST_STORE));

    set_room(450);
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(4u, messages_in_queue());
    EXPECT_TRUE(exists(store_file()));

    set_room(16384);
    EXPECT_EQ(6, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ(hundreds, take_all());
    EXPECT_FALSE(exists(store_file()));
}

TEST_F(MsgpersistTest, StoreThatCannotBeWrittenPutsTheMessagesBack)
{
    ASSERT_EQ(0, mkdir(dir.file("store").c_str(), 0700));
    // Where the new store file would be written, a directory stands.
    ASSERT_EQ(0, mkdir((store_file() + ".new").c_str(), 0700));
    send(kMixed);
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_FALSE(exists(store_file()));
    EXPECT_EQ(kMixed, take_all());
}

TEST_F(MsgpersistTest, StorageDirectoryThatCannotBeMadeIsAnError)
{
    ASSERT_TRUE(write_file(dir.file("plain"), ""));
    setenv("MUREX_PERSIST_DIR", dir.file("plain/store").c_str(), 1);
    send({kMixed[2]});
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(std::vector<sent>{kMixed[2]}, take_all());
}

TEST_F(MsgpersistTest, WithoutASettingTheCallersDirectoryUnderVarTmpServes)
{
    unsetenv("MUREX_PERSIST_DIR");
    std::string base = "/var/tmp/murex-" + std::to_string(geteuid());
    bool had_base = exists(base);
    std::string file = base + "/queue-" + std::to_string(msqid);
    send({kMixed[1]});
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_TRUE(exists(file));
    struct stat st{};
    EXPECT_EQ(0, lstat(base.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077);
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(std::vector<sent>{kMixed[1]}, take_all());
    unlink(file.c_str());
    if (!had_base)
        rmdir(base.c_str());
}

} // namespace
