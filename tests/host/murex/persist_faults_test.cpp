// msgpersist when things go wrong part-way: killed at any call of a store or a load, an
// allocation or a write failing, another receiver taking a message meanwhile, two processes
// working on one queue at once. Every message ends up in the queue exactly once, in order.
#include "persist_fixture.h"

#include <cerrno>
#include <csignal>
#include <shim_unistd.h>
#include <sys/wait.h>

using namespace testsupport;
using namespace murextest;

namespace
{

bool killed(int status)
{
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool finished(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct move_row {
    const char *name;
    messages stored; // by an earlier store
    messages queued; // in the queue when the call starts
    int cmd;
};

const messages earlier = {{7, "earlier one"}, {8, "earlier two"}};

const move_row moves[] = {
    {"store, nothing stored before", {}, mixed, MSGPERSIST_STORE},
    {"store behind an earlier store", earlier, mixed, MSGPERSIST_STORE},
    {"load", mixed, {}, MSGPERSIST_LOAD},
    {"load into a queue that holds others", mixed, earlier, MSGPERSIST_LOAD},
};

// What a load leaves in the queue when the call ran to its end, and when it never ran: a
// load puts the stored messages behind those in the queue, a store behind those stored.
messages when_done(const move_row &c)
{
    return c.cmd == MSGPERSIST_STORE ? c.stored + c.queued : c.queued + c.stored;
}

messages when_not_run(const move_row &c)
{
    return c.queued + c.stored;
}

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
// it. Never anything in between: every message once, in one order or the other.
TEST_F(PersistFaultTest, KillAtAnyCallThenALoadGivesEveryMessageOnceInOrder)
{
    for (const move_row &c : moves) {
        long points = 0;
        bool done = false;
        for (long n = 1;; ++n) {
            SCOPED_TRACE(c.name + (" killed after call " + std::to_string(n)));
            start_from(c.stored, c.queued);
            int status = persist_in_child(msqid, c.cmd, step("any", n, "kill-after"));
            ASSERT_TRUE(killed(status) || finished(status)) << status;
            messages after = load_completes();
            if (done || after != when_not_run(c)) {
                EXPECT_EQ(when_done(c), after);
            }
            done = done || after == when_done(c);
            if (finished(status))
                break;
            points = n;
        }
        EXPECT_GT(points, 20) << c.name; // the calls really were reached
    }
}

// A load finishing a killed store is killed too, at each of its calls; one more load then
// finishes both, just as it would have finished the store alone.
TEST_F(PersistFaultTest, KillDuringTheLoadThatFinishesAKilledStore)
{
    const move_row c = {"store", {{1, "s"}}, {{2, "q"}, {2, "q"}}, MSGPERSIST_STORE};
    for (long n = 1;; ++n) {
        start_from(c.stored, c.queued);
        int store = persist_in_child(msqid, MSGPERSIST_STORE, step("any", n, "kill-after"));
        ASSERT_TRUE(killed(store) || finished(store)) << store;
        if (finished(store))
            break;
        messages alone = load_completes();
        EXPECT_TRUE(alone == when_done(c) || alone == when_not_run(c)) << n;
        if (alone != when_done(c))
            continue; // the store never began to move: the load is a plain one
        for (long m = 1;; ++m) {
            SCOPED_TRACE("store killed after call " + std::to_string(n) + ", load after call " +
                         std::to_string(m));
            start_from(c.stored, c.queued);
            persist_in_child(msqid, MSGPERSIST_STORE, step("any", n, "kill-after"));
            int load = persist_in_child(msqid, MSGPERSIST_LOAD, step("any", m, "kill-after"));
            ASSERT_TRUE(killed(load) || finished(load)) << load;
            expect_load_completes(alone);
            if (finished(load))
                break;
        }
    }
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
