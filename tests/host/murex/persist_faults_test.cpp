// msgpersist when things go wrong part-way: killed at any call of a store or a load, an
// allocation or a write failing, another receiver taking a message meanwhile, two processes
// working on one queue at once. Every message ends up in the queue exactly once, in order.
#include "persist_model.h"

#include <cerrno>
#include <csignal>
#include <functional>
#include <shim_unistd.h>
#include <sys/wait.h>

using namespace testsupport;
using namespace murextest;

namespace
{

struct move_row {
    const char *name;
    messages stored; // by an earlier store
    messages queued; // in the queue when the call starts
    int cmd;
    // The queue's room while the call runs, 0 for the room it was made with; the room comes
    // back before the next call. With `loaded_first`, a load at that room ran to its end
    // before the queued messages came, so that the store flags what it could not send.
    msglen_t room = 0;
    bool loaded_first = false;
};

const messages earlier = {{7, "earlier one"}, {8, "earlier two"}};
// B takes more than the lowered room, so a load at that room cannot send it back.
constexpr msglen_t lowered_room = 64;
const messages with_wide = {{1, "A"}, {2, std::string(100, 'B')}, {3, "C"}};

const move_row moves[] = {
    {"store, nothing stored before", {}, mixed, MSGPERSIST_STORE},
    {"store behind an earlier store", earlier, mixed, MSGPERSIST_STORE},
    {"load", mixed, {}, MSGPERSIST_LOAD},
    {"load into a queue that holds others", mixed, earlier, MSGPERSIST_LOAD},
    {"load, an entry that cannot go back", with_wide, {}, MSGPERSIST_LOAD, lowered_room},
    {"load into a queue that holds others, an entry that cannot go back", with_wide, earlier,
     MSGPERSIST_LOAD, lowered_room},
    {"load again, the entry that could not go back still cannot",
     with_wide,
     {},
     MSGPERSIST_LOAD,
     lowered_room,
     true},
    {"store behind a store that keeps an entry", with_wide, earlier, MSGPERSIST_STORE, lowered_room,
     true},
};

struct failure_row {
    const char *name;
    messages stored;
    messages queued;
    int cmd;
    long allocations; // that the call makes at least
};

// 100-byte messages make the store's buffer grow part-way through, as the queue empties.
const failure_row failures[] = {
    {"store", earlier, numbered(50, 100), MSGPERSIST_STORE, 3},
    {"load", numbered(50, 100), earlier, MSGPERSIST_LOAD, 1},
};

class PersistFaultTest : public PersistTest
{
  protected:
    // A load with no fault: it finishes whatever was killed and leaves nothing stored. Gives
    // what the queue then holds.
    messages load_completes()
    {
        errno = 0;
        int r = msgpersist(msqid, MSGPERSIST_LOAD);
        EXPECT_TRUE(r >= 0 || errno == ENOENT) << r << " " << strerror(errno);
        EXPECT_TRUE(stored_files().empty());
        return take_all();
    }

    void expect_load_completes(const messages &expected)
    {
        EXPECT_EQ(expected, load_completes());
    }

    // Sets up the row's queue and store, and the model of them.
    persist_model begin(const move_row &c)
    {
        set_room(full_room);
        start_from(c.stored, {});
        persist_model m({}, c.stored, c.room ? c.room : full_room);
        if (c.loaded_first) {
            set_room(c.room);
            int r, error;
            EXPECT_TRUE(follow(m, msqid, MSGPERSIST_LOAD, r, error)) << ::testing::PrintToString(m);
        }
        send(c.queued);
        for (held &h : m.states)
            h.queue = h.queue + c.queued;
        set_room(m.room);
        return m;
    }

    // The call in a child with `plan` armed; the model follows it, killed or run to its end,
    // and must allow what the queue then holds.
    void call_in_child(persist_model &m, int cmd, const std::string &plan, bool &was_killed)
    {
        persist_model before = m;
        int status;
        bool ok = follow_in_child(m, msqid, cmd, plan, status);
        ASSERT_TRUE(killed(status) || finished(status)) << status;
        was_killed = killed(status);
        EXPECT_TRUE(ok) << "the queue holds " << ::testing::PrintToString(in_queue())
                        << "\nbefore, the model allowed " << ::testing::PrintToString(before);
    }

    // The room back and a load with no fault: it finishes whatever was killed, sends every
    // message the model says, and leaves nothing stored.
    void expect_load_completes(persist_model &m)
    {
        persist_model before = m;
        set_room(full_room);
        m.room = full_room;
        int r, error;
        EXPECT_TRUE(follow(m, msqid, MSGPERSIST_LOAD, r, error))
            << "the load returned " << r << " (" << strerror(error) << "), the queue holds "
            << ::testing::PrintToString(in_queue()) << "\nbefore, the model allowed "
            << ::testing::PrintToString(before);
        EXPECT_TRUE(stored_files().empty());
    }

    struct before {
        messages queue;
        std::map<std::string, std::string> files;
    };

    // The row's call from its start, with the n-th of its `calls` failing with `error`; `b`
    // says how queue and store stood. False when the call made fewer such calls, and then
    // succeeded; otherwise it reported the error.
    bool fails_at(const failure_row &c, const char *calls, long n, int error, before &b)
    {
        start_from(c.stored, c.queued);
        b = {in_queue(), stored_files()};
        arm(step(calls, n, "fail=" + std::to_string(error)));
        errno = 0;
        int r = msgpersist(msqid, c.cmd);
        int reported = errno;
        disarm();
        if (counted() < n) {
            EXPECT_GE(r, 0);
            return false;
        }
        EXPECT_EQ(-1, r);
        EXPECT_EQ(error, reported);
        return true;
    }
};

// Killed before its first move, a call has not happened; from then on, the next call finishes
// it. Never anything in between: every message once, in order, also when the store holds an
// entry that the room did not let back when the call was killed.
TEST_F(PersistFaultTest, KillAtAnyCallThenALoadGivesEveryMessageOnceInOrder)
{
    for (const move_row &c : moves) {
        long points = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(c.name + (" killed after call " + std::to_string(n)));
            persist_model m = begin(c);
            bool was_killed = false;
            ASSERT_NO_FATAL_FAILURE(
                call_in_child(m, c.cmd, step("any", n, "kill-after"), was_killed));
            expect_load_completes(m);
            take_all();
            if (!was_killed)
                break;
            points = n;
        }
        EXPECT_GT(points, 10) << c.name; // the calls really were reached
    }
}

// A killed call of each row is followed by a load, with the room given back, killed too.
const move_row twice[] = {
    {"a store, then the load that finishes it", {{1, "s"}}, {{2, "q"}, {2, "q"}}, MSGPERSIST_STORE},
    {"a load at a lowered room, then the load that sends what it could not",
     with_wide,
     {},
     MSGPERSIST_LOAD,
     lowered_room},
    {"the same into a queue that holds others", with_wide, earlier, MSGPERSIST_LOAD, lowered_room},
};

// Gives `attempt` a plan that kills before, then one that kills right after, the n-th write,
// for n = 1, 2, ... until the call it arms runs to its end (`attempt` returns whether it was
// killed): a kill can fall between any two writes, or between a write and the move it names.
void at_every_write(const std::function<bool(const std::string &plan)> &attempt)
{
    bool done = false;
    for (long n = 1; !done && !::testing::Test::HasFatalFailure(); ++n)
        for (const char *how : {"kill", "kill-after"})
            done = !attempt(step("writes", n, how)) || done;
}

// One more load finishes both killed calls: every message once, in order, and nothing left
// stored.
TEST_F(PersistFaultTest, KillDuringTheLoadThatFinishesAKilledCall)
{
    for (const move_row &c : twice)
        at_every_write([&](const std::string &first) {
            bool first_killed = false;
            at_every_write([&](const std::string &second) {
                SCOPED_TRACE(std::string(c.name) + ": " + first + ", then " + second);
                persist_model m = begin(c);
                bool second_killed = false;
                call_in_child(m, c.cmd, first, first_killed);
                set_room(full_room);
                m.room = full_room;
                call_in_child(m, MSGPERSIST_LOAD, second, second_killed);
                expect_load_completes(m);
                take_all();
                return second_killed;
            });
            return first_killed;
        });
}

// Every allocation happens before the first message moves: a failed one leaves the queue and
// the store exactly as they were, and says so.
TEST_F(PersistFaultTest, FailedAllocationLeavesQueueAndStoreAsTheyWere)
{
    for (const failure_row &c : failures) {
        long failed = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(c.name + (" with allocation " + std::to_string(n) + " failing"));
            before b;
            if (!fails_at(c, "alloc", n, ENOMEM, b))
                break;
            failed = n;
            EXPECT_EQ(b.queue, in_queue());
            EXPECT_EQ(b.files, stored_files());
        }
        EXPECT_GE(failed, c.allocations) << c.name;
    }
}

// A failed write while the store is being written leaves queue and store as they were. Once
// it is written, only the marks that name each moving message are; should one fail, the
// call says so and the next finishes the move: every message once, in order.
TEST_F(PersistFaultTest, FailedWriteLosesNothing)
{
    for (const failure_row &c : failures) {
        bool moving = false;
        long as_it_was = 0;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(c.name + (" with write " + std::to_string(n) + " failing"));
            before b;
            if (!fails_at(c, "writes", n, ENOSPC, b))
                break;
            bool unchanged = in_queue() == b.queue && stored_files() == b.files;
            if (c.cmd == MSGPERSIST_STORE) {
                EXPECT_TRUE(unchanged || n > 2) << "the store's own writes";
                EXPECT_FALSE(moving && unchanged) << "a failure after the first move";
                moving = moving || !unchanged;
                as_it_was += unchanged;
            }
            // Unchanged, the store has not happened.
            expect_load_completes(c.cmd == MSGPERSIST_STORE && !unchanged ? c.stored + c.queued
                                                                          : c.queued + c.stored);
        }
        if (c.cmd == MSGPERSIST_STORE) {
            EXPECT_GE(as_it_was, 2);
        }
    }
}

// Another receiver takes one message at each moment of a store: it has that message, and the
// store all the others, in order.
TEST_F(PersistFaultTest, ReceiverTakingAMessageDuringAStoreGetsItAlone)
{
    const messages queued = numbered(6, 20);
    for (long n = 1;; ++n) {
        SCOPED_TRACE("taken before call " + std::to_string(n));
        start_from({}, queued);
        arm(step("any", n, "take=" + std::to_string(msqid) + ":3"));
        int r = msgpersist(msqid, MSGPERSIST_STORE);
        disarm();
        bool reached = counted() >= n;
        EXPECT_EQ((long)queued.size() - taken(), r);
        messages rest = queued;
        if (taken())
            rest.erase(rest.begin() + 2);
        expect_load_completes(rest);
        if (!reached)
            break;
    }
}

// Two processes store and load the same queue over and over at once; the lock keeps each call
// whole, so the messages end as they began.
TEST_F(PersistFaultTest, TwoProcessesStoringAndLoadingAtOnceLoseAndRepeatNothing)
{
    const messages queued = numbered(40, 30);
    start_from({}, queued);
    auto worker = [this] {
        for (int i = 0; i < 150; ++i) {
            msgpersist(msqid, MSGPERSIST_STORE);
            msgpersist(msqid, MSGPERSIST_LOAD);
        }
    };
    pid_t a = start_child(worker), b = start_child(worker);
    int first = wait_child(a, 120), second = wait_child(b, 120);
    EXPECT_TRUE(finished(first) && finished(second)) << first << " " << second;
    expect_load_completes(queued);
}

} // namespace
