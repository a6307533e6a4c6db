/*
 * Supports the msgpersist tests with `message` comparison, printing and list building.
 * `PersistTest` gives each test a private queue, records the queue's default byte room, and points
 * `MUREX_PERSIST_DIR` at a temporary store directory. `start_from` empties the queue and the
 * store, stores the given messages through msgpersist, and then queues the others behind them.
 * Queue contents are read either destructively or with `MSG_COPY`. Both share one static receive
 * buffer.
 */
#include "persist_fixture.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <shim_unistd.h>
#include <unistd.h>

using namespace testsupport;

namespace murextest
{

bool operator==(const message &a, const message &b)
{
    return a.type == b.type && a.body == b.body;
}

// Only the size and first 12 bytes of a body are shown, so 4000-byte bodies stay readable.
void PrintTo(const message &m, std::ostream *os)
{
    *os << "{" << m.type << ", " << m.body.size() << " bytes";
    if (!m.body.empty())
        *os << " from '" << m.body.substr(0, 12) << "'";
    *os << "}";
}

messages operator+(messages a, const messages &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

messages numbered(int n, size_t size, long first_type)
{
    messages m;
    // For example, numbered(2, 4, 1) gives {1, "0:aa"} and {2, "1:bb"}; the fill letter cycles
    // every 26 messages.
    for (int i = 0; i < n; ++i) {
        std::string body = std::to_string(i) + ":";
        body.resize(size, (char)('a' + i % 26));
        m.push_back({first_type + i, body.substr(0, size)});
    }
    return m;
}

// Covers an empty body, repeated messages, a large body, and bytes such as NUL and newline.
const messages mixed = {
    {3, ""},
    {1, "a"},
    {1, "a"},
    {2, "ten bytes!"},
    {1, std::string(4000, 'x')},
    {5, std::string("\0\n\\", 3)},
};

void PersistTest::SetUp()
{
    msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(msqid, 0);
    msqid_ds ds{};
    ASSERT_EQ(0, msgctl(msqid, IPC_STAT, &ds));
    // `set_room` can later put this room back.
    full_room = ds.msg_qbytes;
    store_dir = dir.file("store");
    // Forked children inherit it too.
    setenv("MUREX_PERSIST_DIR", store_dir.c_str(), 1);
}

void PersistTest::TearDown()
{
    disarm();
}

void PersistTest::send(const messages &m) const
{
    for (const auto &one : m) {
        std::vector<char> buf(sizeof(long) + one.body.size());
        memcpy(buf.data(), &one.type, sizeof(long));
        memcpy(buf.data() + sizeof(long), one.body.data(), one.body.size());
        // `msgsnd`'s size counts the body only, not the leading type.
        ASSERT_EQ(0, msgsnd(msqid, buf.data(), one.body.size(), IPC_NOWAIT)) << strerror(errno);
    }
}

namespace
{

constexpr size_t largest_body = 65536;

// One buffer for every look at the queue: a fresh one each time would leave the sanitizer's
// quarantine large, and every fork of the tests slow to copy it.
struct {
    long type;
    char body[largest_body];
} receive_buffer;

messages receive_all(int msqid, int flags, size_t most = SIZE_MAX)
{
    messages got;
    // Without `MSG_COPY`, type 0 takes the front message each time. With it, `i` is the index of
    // the message copied and the queue is left as it is. The loop stops at the first failure, such
    // as an empty queue or an index past the end, or after `most` messages.
    for (long i = 0; got.size() < most; ++i) {
        bool copy = flags & MSG_COPY;
        ssize_t n = msgrcv(msqid, &receive_buffer, largest_body, copy ? i : 0, IPC_NOWAIT | flags);
        if (n < 0)
            return got;
        got.push_back({receive_buffer.type, std::string(receive_buffer.body, (size_t)n)});
    }
    return got;
}

} // namespace

messages PersistTest::take_all(size_t most) const
{
    return receive_all(msqid, 0, most);
}

messages copy_of_queue(int msqid)
{
    return receive_all(msqid, MSG_COPY);
}

messages PersistTest::in_queue() const
{
    return copy_of_queue(msqid);
}

void PersistTest::set_room(msglen_t bytes) const
{
    msqid_ds ds{};
    ASSERT_EQ(0, msgctl(msqid, IPC_STAT, &ds));
    ds.msg_qbytes = bytes;
    ASSERT_EQ(0, msgctl(msqid, IPC_SET, &ds));
}

std::map<std::string, std::string> files_in(const std::string &dir)
{
    std::map<std::string, std::string> files;
    // A missing directory gives an empty map; names starting with '.' are skipped, including "."
    // and "..".
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                files[e->d_name] = read_file(dir + "/" + e->d_name);
        closedir(d);
    }
    return files;
}

std::map<std::string, std::string> PersistTest::stored_files() const
{
    return files_in(store_dir);
}

std::string PersistTest::store_file() const
{
    auto files = stored_files();
    EXPECT_EQ(1u, files.size());
    // With no file there, it gives a path that does not exist.
    return files.empty() ? store_dir + "/none" : store_dir + "/" + files.begin()->first;
}

void PersistTest::start_from(const messages &stored, const messages &queued)
{
    // The queue and store are emptied first so that each case starts from nothing.
    take_all();
    for (const auto &f : stored_files())
        unlink((store_dir + "/" + f.first).c_str());
    send(stored);
    if (!stored.empty()) {
        // msgpersist is expected to report storing every message sent.
        ASSERT_EQ((int)stored.size(), msgpersist(msqid, MSGPERSIST_STORE));
    }
    send(queued);
}

} // namespace murextest
