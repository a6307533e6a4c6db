// msgpersist for plain Linux. A store copies the queue's messages into the queue's own store
// file and takes them out of the queue only once the file holds them all; a load sends them
// back in the order they were stored. Before a message moves, the header records which one and
// how many messages the queue then held, so that the next call, after a kill at any moment,
// can tell whether it moved and finish the work without losing or repeating it.
#include "queue_moves.h"
#include "shim_unistd.h"
#include "store_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

namespace
{

using namespace murex;

// Copies a store makes at most when other receivers keep changing the queue under it.
constexpr int passes = 8;

// Copies the first `count` messages of the queue onto the end of the store's data, leaving
// them in the queue. Fewer there by the end means another receiver took some: `again`.
bool copy_queue(int msqid, store_file &s, message_buffer &b, uint64_t count, bool &again)
{
    for (uint64_t i = 0; i < count;) {
        ssize_t n = receive(msqid, b, (long)i, MSG_COPY);
        if (n < 0 && errno == E2BIG) {
            if (!make_room(b, body_room(b) * 2))
                return false;
            continue;
        }
        if (n < 0)
            return (again = errno == ENOMSG);
        long type;
        memcpy(&type, b.data, sizeof type);
        if (!append_entry(s, type, b.data + sizeof(long), (uint64_t)n))
            return false;
        ++i;
    }
    return true;
}

// Writes the entries that `data` holds past `end` and makes them the store's: until the header
// takes the new end, the store is as it was.
bool commit(store_file &s, uint64_t end)
{
    // Bytes past `end` are a killed store's unfinished writing.
    if (s.size > end && ftruncate(s.fd, (off_t)end) != 0)
        return false;
    s.size = end;
    if (!write_at(s.fd, s.data + end, s.len - end, end))
        return false;
    s.head.end = s.len;
    s.head.batch = end;
    if (write_header(s))
        return true;
    s.head.end = s.head.batch = end;
    return false;
}

// One pass: copies what the queue holds, commits it, and only then takes it out.
int store_pass(int msqid, store_file &s, message_buffer &b, bool &again)
{
    msqid_ds ds;
    if (msgctl(msqid, IPC_STAT, &ds) != 0)
        return -1;
    uint64_t end = s.head.end;
    bool copied = copy_queue(msqid, s, b, ds.msg_qnum, again) && reserve_entry(s, body_room(b));
    if (copied && s.len == end)
        return 0;
    if (copied && commit(s, end))
        return take_out(msqid, s, b, again); // only now do the messages leave the queue
    int saved = errno;
    s.len = end;
    if (copied)
        (void)!ftruncate(s.fd, (off_t)end); // what it can: readers stop at `end` anyway
    errno = saved;
    return -1;
}

int store(int msqid, store_file &s, message_buffer &b)
{
    if (s.intact != s.head.end) {
        errno = EBADMSG; // nor is a damaged store written over
        return -1;
    }
    if (!recover(msqid, s, b) || !make_room(b, first_body_capacity))
        return -1;
    // Another receiver can only make the queue shift under a copy a few times; past that,
    // what stays in the queue is newer than all that was stored.
    int stored = 0;
    bool again = true;
    for (int pass = 0; again && pass < passes; ++pass) {
        again = false;
        int moved = store_pass(msqid, s, b, again);
        if (moved < 0)
            return -1;
        stored += moved;
    }
    return stored;
}

enum class outcome { sent, kept, stop };

// Sends one entry back into a queue that `ds` describes, naming it in the header first. An
// entry that cannot be sent stays stored, flagged kept, and `failure` says why; the others
// still come back.
outcome send_entry(int msqid, msqid_ds &ds, store_file &s, const entry_view &e, bool retry,
                   int &failure)
{
    store_header &h = s.head;
    const unsigned char *body = e.message + sizeof(long);
    int why = 0;
    if (e.head.type <= 0 || e.head.check != entry_check(e.head.length, e.head.type, body))
        why = EBADMSG;
    else if (e.head.length > ds.msg_qbytes)
        why = EMSGSIZE; // it would wait for room for ever
    if (!why) {
        if (!retry)
            h.sent = e.at;
        h.inflight = e.at;
        h.qnum = ds.msg_qnum;
        h.op = op_sending;
        if (!write_header(s))
            return outcome::stop;
        int r;
        do
            r = msgsnd(msqid, e.message, e.head.length, IPC_NOWAIT);
        while (r < 0 && errno == EINTR);
        // A kept entry owes its message until flagged gone, wherever it lies: one beyond
        // `sent` was flagged by a load killed before the header could pass it.
        if (r == 0 && e.head.flag == entry_kept && !write_flag(s, e.at, entry_gone))
            return outcome::stop; // the header still names it: the next call finishes it
        h.op = op_none;
        if (r == 0) {
            ++ds.msg_qnum;
            return outcome::sent;
        }
        if (errno != EINVAL)
            return outcome::stop; // EAGAIN: the queue is full, the rest waits for a later load
        why = EMSGSIZE;           // larger than this namespace lets a message be
    }
    if (!failure)
        failure = why;
    // Flagged before any header moves `sent` past it; a kill between the two leaves a kept
    // entry at or after `sent`, owed once like any other there.
    bool marked = retry || e.head.flag == entry_kept || write_flag(s, e.at, entry_kept);
    return marked ? outcome::kept : outcome::stop;
}

// Whether anything is still stored: a kept entry, or one not yet sent.
bool holds_any(const store_file &s)
{
    entry_view e;
    uint64_t at = header_size;
    for (; entry_at(s, at, e); at = e.next)
        if (e.head.flag != entry_gone && (at >= s.head.sent || e.head.flag == entry_kept))
            return true;
    return at < s.head.end;
}

int load(int msqid, store_file &s, message_buffer &b)
{
    if (!recover(msqid, s, b))
        return -1;
    store_header &h = s.head;
    int sent = 0;
    int failure = 0;
    uint64_t at = header_size;
    entry_view e;
    // Read once: each message sent makes the count one more.
    msqid_ds ds;
    if (msgctl(msqid, IPC_STAT, &ds) != 0)
        return -1;
    while (at < h.end) {
        if (!entry_at(s, at, e)) {
            failure = failure ? failure : EBADMSG; // nothing past a damaged entry is read
            break;
        }
        bool retry = at < h.sent;
        if (e.head.flag == entry_gone || (retry && e.head.flag != entry_kept)) {
            at = e.next;
            continue;
        }
        outcome o = send_entry(msqid, ds, s, e, retry, failure);
        if (o == outcome::stop) {
            failure = failure ? failure : errno;
            break;
        }
        sent += o == outcome::sent;
        at = e.next;
    }
    if (at > h.sent)
        h.sent = at;
    if (!write_header(s))
        return -1;
    if (!holds_any(s))
        unlink(s.path); // under its lock: whoever waits for it finds it gone
    if (failure) {
        errno = failure;
        return -1;
    }
    return sent;
}

} // namespace

extern "C" int msgpersist(int msqid, int cmd)
{
    if (cmd != MSGPERSIST_STORE && cmd != MSGPERSIST_LOAD) {
        errno = EINVAL;
        return -1;
    }
    msqid_ds ds;
    if (msgctl(msqid, IPC_STAT, &ds) != 0)
        return -1; // EINVAL for a queue that does not exist, EACCES for one not ours to read
    char path[PATH_MAX];
    if (!store_path(msqid, ds, path, sizeof path))
        return -1;
    store_file s;
    message_buffer b;
    int result = -1;
    if (open_store(path, cmd == MSGPERSIST_STORE, s))
        result = cmd == MSGPERSIST_STORE ? store(msqid, s, b) : load(msqid, s, b);
    int saved = errno;
    close_store(s);
    free(b.data);
    errno = saved;
    return result;
}
