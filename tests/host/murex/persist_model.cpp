#include "persist_model.h"

#include <algorithm>
#include <cerrno>
#include <shim_unistd.h>

namespace murextest
{

namespace
{

// Each message taken leaves one of its equals: the first, as a load sends them in order.
messages without(messages from, const messages &taken)
{
    for (const message &m : taken)
        if (auto at = std::find(from.begin(), from.end(), m); at != from.end())
            from.erase(at);
    return from;
}

messages from(const messages &m, size_t first)
{
    return messages(m.begin() + (ptrdiff_t)first, m.end());
}

// The kernel's rule for one more message without waiting.
bool fits(const messages &queue, const message &m, msglen_t room)
{
    size_t bytes = m.body.size();
    for (const message &q : queue)
        bytes += q.body.size();
    return bytes <= room && queue.size() + 1 <= room;
}

// Each state that a call killed while it finished a killed store can have left: the store
// took out some of the messages still at the queue's head.
void partly_recovered(const held &h, std::vector<held> &out)
{
    for (size_t taken = 0; taken < h.pending.size(); ++taken) {
        held part = h;
        part.pending = from(h.pending, taken);
        out.push_back(part);
    }
}

// The messages a load sends, in order, and what it then returns.
messages sends(const held &h, msglen_t room, int &error)
{
    messages queue = h.queue, sent;
    error = 0;
    for (const message &m : h.owed) {
        if (m.body.size() > room) {
            error = error ? error : EMSGSIZE; // stays stored; the rest still come back
            continue;
        }
        if (!fits(queue, m, room)) {
            error = error ? error : EAGAIN;
            break;
        }
        queue.push_back(m);
        sent.push_back(m);
    }
    return sent;
}

void dedupe(std::vector<held> &states)
{
    std::vector<held> unique;
    for (const held &h : states)
        if (std::find(unique.begin(), unique.end(), h) == unique.end())
            unique.push_back(h);
    states.swap(unique);
}

// Every state a call can leave from each state now. A call first puts into the store what a
// killed store left in the queue; `outcomes` adds what the call then leaves. Killed, it may
// also have stopped while doing the first, and returned nothing to look at.
template <typename F> void each_call(std::vector<held> &states, bool killed, F outcomes)
{
    std::vector<held> next;
    for (const held &before : states) {
        if (killed)
            partly_recovered(before, next);
        held h = before;
        h.pending.clear();
        outcomes(h, next);
    }
    for (held &h : next)
        if (killed) {
            h.result = h.error = 0;
            h.either_or_enoent = false;
        }
    states.swap(next);
    dedupe(states);
}

void print(const messages &m, std::ostream *os)
{
    *os << "[";
    for (size_t i = 0; i < m.size(); ++i) {
        *os << (i ? " " : "");
        PrintTo(m[i], os);
    }
    *os << "]";
}

} // namespace

bool operator==(const held &a, const held &b)
{
    return a.queue == b.queue && a.owed == b.owed && a.pending == b.pending &&
           a.result == b.result && a.error == b.error && a.either_or_enoent == b.either_or_enoent;
}

void PrintTo(const held &h, std::ostream *os)
{
    *os << "queue ";
    print(h.queue, os);
    *os << " owed ";
    print(h.owed, os);
    if (!h.pending.empty()) {
        *os << " still in the queue ";
        print(h.pending, os);
    }
}

persist_model::persist_model(const messages &queue, const messages &owed, msglen_t room)
    : states{held{queue, owed, {}}}, room(room)
{
}

void persist_model::store(bool killed)
{
    each_call(states, killed, [&](const held &h, std::vector<held> &next) {
        held done = {{}, h.owed + h.queue, {}, (int)h.queue.size()};
        if (killed) {
            next.push_back(h); // not yet written, or an empty queue
            // Written: from then on every message is stored, and some are taken out.
            for (size_t taken = 0; taken < h.queue.size(); ++taken)
                next.push_back({{}, done.owed, from(h.queue, taken)});
        }
        next.push_back(done);
    });
}

void persist_model::store_while_taken(const message *took)
{
    for (held &h : states) {
        messages rest = took ? without(h.queue, {*took}) : h.queue;
        h = {{}, h.owed + rest, {}, (int)rest.size()};
    }
    dedupe(states);
}

void persist_model::load(bool killed)
{
    each_call(states, killed, [&](const held &h, std::vector<held> &next) {
        int error;
        messages sent = sends(h, room, error);
        for (size_t n = killed ? 0 : sent.size(); n <= sent.size(); ++n) {
            messages part(sent.begin(), sent.begin() + (ptrdiff_t)n);
            held after = {h.queue + part, without(h.owed, part), {}};
            if (error) {
                after.result = -1;
                after.error = error;
            } else {
                after.result = (int)n;
                after.either_or_enoent = h.owed.empty();
            }
            next.push_back(after);
        }
    });
}

void persist_model::receive()
{
    for (held &h : states)
        if (!h.queue.empty())
            h.queue.erase(h.queue.begin());
}

bool persist_model::saw(const messages &queue)
{
    std::erase_if(states, [&](const held &h) { return h.pending + h.queue != queue; });
    return !states.empty();
}

bool persist_model::saw(const messages &queue, int result, int error)
{
    std::erase_if(states, [&](const held &h) {
        bool returned = (h.result == result && (result >= 0 || h.error == error)) ||
                        (h.either_or_enoent && result == -1 && error == ENOENT);
        return h.pending + h.queue != queue || !returned;
    });
    return !states.empty();
}

bool follow(persist_model &m, int msqid, int cmd, int &result, int &error)
{
    errno = 0;
    result = msgpersist(msqid, cmd);
    error = errno;
    cmd == MSGPERSIST_STORE ? m.store(false) : m.load(false);
    return m.saw(copy_of_queue(msqid), result, error);
}

bool follow_in_child(persist_model &m, int msqid, int cmd, const std::string &plan, int &status)
{
    status = persist_in_child(msqid, cmd, plan);
    if (!killed(status) && !finished(status))
        return false;
    cmd == MSGPERSIST_STORE ? m.store(killed(status)) : m.load(killed(status));
    return m.saw(copy_of_queue(msqid));
}

void PrintTo(const persist_model &m, std::ostream *os)
{
    *os << m.states.size() << " state(s) at room " << m.room << ":";
    for (const held &h : m.states) {
        *os << "\n  ";
        PrintTo(h, os);
    }
}

} // namespace murextest
