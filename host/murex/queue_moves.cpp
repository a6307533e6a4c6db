// Moving a store's messages out of their queue, and finishing a move that a kill cut short.
#include "queue_moves.h"

#include <cerrno>
#include <cstring>

namespace murex
{

namespace
{

bool same_message(const entry_view &e, const unsigned char *message, ssize_t n)
{
    return (uint64_t)n == e.head.length && memcmp(e.message, message, sizeof(long) + n) == 0;
}

// Whether the message at `index` (0 the oldest) is the entry's; the buffer holds any entry.
bool holds_at(int msqid, message_buffer &b, long index, const entry_view &e)
{
    ssize_t n = index < 0 ? -1 : receive(msqid, b, index, MSG_COPY);
    return n >= 0 && same_message(e, b.data, n);
}

// The entry was being taken out of a queue of `qnum` messages when a kill came. One message
// fewer: it went. Otherwise the head tells, and it is still there when the head is the entry.
// Only another process moving messages meanwhile could mislead either test.
bool was_taken(int msqid, message_buffer &b, const entry_view &e, uint64_t qnum, bool &ok)
{
    msqid_ds ds;
    if (!(ok = msgctl(msqid, IPC_STAT, &ds) == 0))
        return false;
    return ds.msg_qnum + 1 == qnum || !holds_at(msqid, b, 0, e);
}

// The entry was being sent into a queue of `qnum` messages when a kill came: it arrived when
// the queue has grown and ends with it.
bool was_sent(int msqid, message_buffer &b, const entry_view &e, uint64_t qnum, bool &ok)
{
    msqid_ds ds;
    if (!(ok = msgctl(msqid, IPC_STAT, &ds) == 0))
        return false;
    return ds.msg_qnum != qnum && holds_at(msqid, b, (long)ds.msg_qnum - 1, e);
}

// The queue's head was not the entry `from`: another receiver took it, and perhaps more of the
// store. The entries before the one received are flagged gone. A message that matches none
// (one the copy missed as the queue shifted, or a newer one) is older than every message left
// in the queue: it joins the store at its end, and the caller copies the rest again.
bool skip_taken(store_file &s, const entry_view &from, const unsigned char *got, ssize_t n,
                int &stored, bool &again)
{
    store_header &h = s.head;
    entry_view e;
    uint64_t match = h.end;
    for (uint64_t at = from.at; got && entry_at(s, at, e); at = e.next)
        if (same_message(e, got, n)) {
            match = at;
            break;
        }
    // A kill between these flags and the header that moves `batch` can lose or repeat only
    // the message just received, and only because another receiver took from the queue.
    for (uint64_t at = from.at; at < match && entry_at(s, at, e); at = e.next)
        if (!write_flag(s, at, entry_gone))
            return false;
    h.batch = match < h.end && entry_at(s, match, e) ? e.next : h.end;
    if (match < h.end || !got) {
        stored += match < h.end;
        return true;
    }
    long type;
    memcpy(&type, got, sizeof type);
    uint64_t at = s.len;
    if (!append_entry(s, type, got + sizeof(long), (uint64_t)n) ||
        !write_at(s.fd, s.data + at, s.len - at, at))
        return false;
    h.end = h.batch = s.len;
    ++stored;
    again = true;
    return true;
}

} // namespace

uint64_t body_room(const message_buffer &b)
{
    return b.cap - sizeof(long);
}

bool make_room(message_buffer &b, uint64_t body)
{
    return grow(b.data, b.cap, sizeof(long) + body, sizeof(long) + first_body_capacity);
}

// Never waits: the caller's queue is the caller's business, and no call here may hang on it.
ssize_t receive(int msqid, message_buffer &b, long which, int flags)
{
    ssize_t n;
    do
        n = msgrcv(msqid, b.data, body_room(b), which, flags | IPC_NOWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

int take_out(int msqid, store_file &s, message_buffer &b, bool &again)
{
    store_header &h = s.head;
    int stored = 0;
    entry_view e;
    msqid_ds ds;
    // The count is read again only when the queue turns out to have changed under this call:
    // otherwise each message taken makes it one less.
    bool counted = false;
    while (h.batch < h.end && entry_at(s, h.batch, e)) {
        if (!counted && msgctl(msqid, IPC_STAT, &ds) != 0)
            return -1;
        counted = true;
        h.inflight = e.at;
        h.qnum = ds.msg_qnum;
        h.op = op_removing;
        if (!write_header(s))
            return -1;
        ssize_t n = receive(msqid, b, 0, 0);
        if (n >= 0 && same_message(e, b.data, n)) {
            h.batch = e.next;
            ++stored;
            --ds.msg_qnum;
            continue;
        }
        counted = false;
        // Nothing left, or a head larger than every entry: none of them is in the queue now.
        if (n < 0 && errno != ENOMSG && errno != E2BIG)
            return -1;
        if (!skip_taken(s, e, n < 0 ? nullptr : b.data, n, stored, again))
            return -1;
    }
    h.op = op_none;
    h.batch = h.end;
    return write_header(s) ? stored : -1;
}

bool recover(int msqid, store_file &s, message_buffer &b)
{
    store_header &h = s.head;
    if (h.op == op_none && h.batch == h.end)
        return true;
    if (s.intact != h.end) {
        errno = EBADMSG; // a damaged store is not worked on
        return false;
    }
    uint64_t longest = longest_body(s, header_size);
    if (!make_room(b, longest) || !reserve_entry(s, body_room(b)))
        return false;
    entry_view e;
    if (h.op != op_none && entry_at(s, h.inflight, e)) {
        bool ok = true;
        if (h.op == op_removing) {
            h.batch = was_taken(msqid, b, e, h.qnum, ok) ? e.next : e.at;
        } else if (was_sent(msqid, b, e, h.qnum, ok)) {
            // A kept entry, sent after all, is owed no more; flagged first, as the header
            // still names it should a kill come between the two.
            if (e.head.flag == entry_kept)
                ok = ok && write_flag(s, e.at, entry_gone);
            if (e.at >= h.sent)
                h.sent = e.next;
        } else if (e.at >= h.sent) {
            h.sent = e.at;
        }
        if (!ok)
            return false;
        h.op = op_none;
        if (!write_header(s))
            return false;
    }
    bool again = false;
    return h.batch == h.end || take_out(msqid, s, b, again) >= 0;
}

} // namespace murex
