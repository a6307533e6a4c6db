// msgpersist: messages go into the store of their own queue and come back into it in order,
// with their types and bodies; an entry that cannot come back, or a damaged store, holds up
// nothing else and is never read past its stored data.
#include "persist_fixture.h"
#include "store_format.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <shim_unistd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace murextest;

namespace
{

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string boot_id()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    in >> id;
    return std::regex_replace(id, std::regex("-"), "");
}

TEST_F(PersistTest, RoundTripKeepsOrderTypesAndBodies)
{
    send(mixed);
    EXPECT_EQ(6, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_TRUE(in_queue().empty());
    EXPECT_EQ(1u, stored_files().size());

    EXPECT_EQ(6, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_TRUE(stored_files().empty());
    EXPECT_EQ(mixed, take_all());
}

TEST_F(PersistTest, SecondStoreKeepsTheFirstAhead)
{
    send({mixed[0], mixed[1]});
    EXPECT_EQ(2, msgpersist(msqid, MSGPERSIST_STORE));
    send({mixed[3]});
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_STORE)); // twice for one queue, as with equal keys

    EXPECT_EQ(3, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ((messages{mixed[0], mixed[1], mixed[3]}), take_all());
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD)); // nothing stored any more
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(PersistTest, EmptyQueueRoundTrip)
{
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(1u, stored_files().size());
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_TRUE(stored_files().empty());
}

TEST_F(PersistTest, BadRequestsChangeNothing)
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
    send({mixed[1]});
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(-1, msgpersist(c.queue, c.cmd));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(messages{mixed[1]}, in_queue());
        EXPECT_TRUE(stored_files().empty());
    }
}

// The name holds the boot, the IPC namespace, and the queue's identifier, key and creator: each
// queue has a store of its own, and no queue made later under the same identifier meets it.
TEST_F(PersistTest, StoreIsNamedForItsQueueAlone)
{
    key_t key = (key_t)(0x4d580000 | (getpid() & 0xffff));
    int keyed = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(keyed, 0) << strerror(errno);
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(0, msgpersist(keyed, MSGPERSIST_STORE));
    auto files = stored_files();
    ASSERT_EQ(2u, files.size());
    std::string ids = std::to_string(geteuid()) + "-" + std::to_string(getegid());
    const std::string names[] = {
        "queue-" + boot_id() + "-[ni][0-9]+-" + std::to_string(msqid) + "-0-" + ids,
        "queue-" + boot_id() + "-[ni][0-9]+-" + std::to_string(keyed) + "-" +
            (std::stringstream() << std::hex << (unsigned)key).str() + "-" + ids,
    };
    for (const auto &name : names) {
        int matching = 0;
        for (const auto &f : files)
            matching += std::regex_match(f.first, std::regex(name));
        EXPECT_EQ(1, matching) << name;
    }
    EXPECT_EQ(0, msgpersist(keyed, MSGPERSIST_LOAD));
    EXPECT_EQ(0, msgpersist(msqid, MSGPERSIST_LOAD));
    msgctl(keyed, IPC_RMID, nullptr);
}

TEST_F(PersistTest, LoadIntoAFullQueueKeepsTheRestStored)
{
    messages hundreds = numbered(10, 100);
    send(hundreds);
    ASSERT_EQ(10, msgpersist(msqid, MSGPERSIST_STORE));

    set_room(450);
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(4u, in_queue().size());
    EXPECT_EQ(1u, stored_files().size());

    set_room(16384);
    EXPECT_EQ(6, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ(hundreds, take_all());
    EXPECT_TRUE(stored_files().empty());
}

// A body larger than the queue takes can never be sent back: it stays stored and the report
// says so, while the others come back around it.
TEST_F(PersistTest, EntryThatCannotBeSentStaysStoredWhileTheRestComeBack)
{
    const messages three = {{1, "before"}, {2, std::string(6000, 'L')}, {3, "after"}};
    send(three);
    ASSERT_EQ(3, msgpersist(msqid, MSGPERSIST_STORE));

    set_room(4096);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        errno = 0;
        EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD));
        EXPECT_EQ(EMSGSIZE, errno);
        EXPECT_EQ(pass ? messages{} : (messages{three[0], three[2]}), take_all());
        EXPECT_EQ(1u, stored_files().size());
    }
    set_room(16384);
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_EQ(messages{three[1]}, take_all());
    EXPECT_TRUE(stored_files().empty());
}

// Three entries A, B, C of 32 bytes each at 64, 96 and 128; the store ends at 160.
struct damage_row {
    const char *name;
    void (*damage)(std::string &file);
    messages back;      // what a load sends back of A, B, C
    bool store_refused; // a damaged store is not added to
};

template <typename T> void put(std::string &file, size_t at, T value)
{
    memcpy(&file[at], &value, sizeof value);
}

constexpr size_t entry_b = murex::header_size + 32;

const messages abc = {{1, "A"}, {2, "BB"}, {3, "CCC"}};

const damage_row damages[] = {
    {"body of B changed", [](std::string &f) { f[entry_b + 24] ^= 1; }, {abc[0], abc[2]}, false},
    {"type of B 0, its check made to match",
     [](std::string &f) {
         put<int64_t>(f, entry_b + 16, 0);
         put<uint32_t>(f, entry_b + 4, murex::entry_check(2, 0, "BB"));
     },
     {abc[0], abc[2]},
     false},
    {"length of B past the end",
     [](std::string &f) { put<uint64_t>(f, entry_b + 8, 1000); },
     {abc[0]},
     true},
    {"length of B all ones",
     [](std::string &f) { put<uint64_t>(f, entry_b + 8, ~0ull); },
     {abc[0]},
     true},
    // The header also says where a store's messages still in the queue start: past the file
    // that cannot be checked, and before the end it cannot be.
    {"end past the file", [](std::string &f) { put<uint64_t>(f, 8, 4096); }, {}, true},
    {"end inside B", [](std::string &f) { put<uint64_t>(f, 8, entry_b + 8); }, {}, true},
    {"end inside the header", [](std::string &f) { put<uint64_t>(f, 8, 8); }, {}, true},
    {"sent inside A", [](std::string &f) { put<uint64_t>(f, 16, 72); }, {}, true},
    {"a move in flight at the end",
     [](std::string &f) {
         put<uint64_t>(f, 32, 160);
         put<uint32_t>(f, 48, murex::op_sending);
     },
     {},
     true},
    {"unknown move", [](std::string &f) { put<uint32_t>(f, 48, 7); }, {}, true},
    {"someone else's file", [](std::string &f) { f.replace(0, 8, "NOTMUREX"); }, {}, true},
    {"shorter than its header", [](std::string &f) { f.resize(40); }, {}, true},
};

TEST_F(PersistTest, DamagedStoreSendsWhatIsWholeAndKeepsTheRest)
{
    const message d = {4, "DDDD"};
    for (const damage_row &c : damages) {
        SCOPED_TRACE(c.name);
        start_from(abc, {});
        std::string file = store_file();
        std::string text = read_file(file);
        ASSERT_EQ(160u, text.size());
        c.damage(text);
        ASSERT_TRUE(write_file(file, text));

        send({d});
        errno = 0;
        int stored = msgpersist(msqid, MSGPERSIST_STORE);
        if (c.store_refused) {
            EXPECT_EQ(-1, stored);
            EXPECT_EQ(EBADMSG, errno);
            EXPECT_EQ(text, read_file(file));
            EXPECT_EQ(messages{d}, take_all());
        } else {
            EXPECT_EQ(1, stored);
        }
        errno = 0;
        EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_LOAD));
        EXPECT_EQ(EBADMSG, errno);
        EXPECT_EQ(c.store_refused ? c.back : c.back + messages{d}, take_all());
        EXPECT_TRUE(exists(file)); // what could not come back stays stored
    }
}

// A store cut short anywhere, as a power loss may leave it: a load sends the whole entries
// before the cut, in order, and never reads past the bytes the file holds.
TEST_F(PersistTest, LoadOfAStoreCutAtEveryLengthReadsNothingPastIt)
{
    // Every kind of body but the large one, whose thousands of cut points inside it show
    // nothing more.
    messages kept = mixed;
    kept.erase(kept.begin() + 4);
    start_from(kept, {});
    std::string file = store_file();
    std::string whole = read_file(file);
    size_t before = 0;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(write_file(file, whole.substr(0, cut)));
        errno = 0;
        int r = msgpersist(msqid, MSGPERSIST_LOAD);
        int error = errno;
        messages back = take_all();
        ASSERT_LE(back.size(), kept.size());
        EXPECT_EQ(messages(kept.begin(), kept.begin() + back.size()), back);
        EXPECT_GE(back.size(), before);
        before = back.size();
        if (cut == whole.size()) {
            EXPECT_EQ(5, r);
        } else {
            EXPECT_EQ(-1, r);
            // Empty, the file is what a store killed before its first write leaves.
            EXPECT_EQ(cut == 0 ? ENOENT : EBADMSG, error);
            EXPECT_EQ(cut != 0, exists(file));
        }
    }
    EXPECT_FALSE(exists(file));
}

TEST_F(PersistTest, StoreThatCannotBeWrittenLeavesTheQueue)
{
    ASSERT_EQ(0, msgpersist(msqid, MSGPERSIST_STORE));
    std::string file = store_file();
    // Where the store file lies, a directory stands.
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
    send(mixed);
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(mixed, take_all());
    rmdir(file.c_str());
}

TEST_F(PersistTest, StorageDirectoryThatCannotBeMadeIsAnError)
{
    ASSERT_TRUE(write_file(dir.file("plain"), ""));
    setenv("MUREX_PERSIST_DIR", dir.file("plain/store").c_str(), 1);
    send({mixed[3]});
    errno = 0;
    EXPECT_EQ(-1, msgpersist(msqid, MSGPERSIST_STORE));
    EXPECT_EQ(ENOTDIR, errno);
    EXPECT_EQ(messages{mixed[3]}, take_all());
}

TEST_F(PersistTest, WithoutASettingTheCallersDirectoryUnderVarTmpServes)
{
    unsetenv("MUREX_PERSIST_DIR");
    store_dir = "/var/tmp/murex-" + std::to_string(geteuid());
    bool had_base = exists(store_dir);
    auto before = stored_files();
    send({mixed[1]});
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_STORE));
    std::string made;
    for (const auto &f : stored_files())
        if (!before.count(f.first))
            made = store_dir + "/" + f.first;
    EXPECT_NE("", made);
    struct stat st {
    };
    EXPECT_EQ(0, lstat(store_dir.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077);
    EXPECT_EQ(1, msgpersist(msqid, MSGPERSIST_LOAD));
    EXPECT_FALSE(exists(made));
    EXPECT_EQ(messages{mixed[1]}, take_all());
    if (!made.empty())
        unlink(made.c_str());
    if (!had_base)
        rmdir(store_dir.c_str());
}

} // namespace
