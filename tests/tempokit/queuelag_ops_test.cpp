// queuelag's queue operations and request protocol, called directly: the rule that moves the
// sending queue on, what each server leaves behind, and the failures that end a process.
#include "msg_queues.h"
#include "queuelag.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace
{

// Keys of these tests, apart from the small keys that the measuring modes use.
constexpr int base_key = 0x51a70000;

// Collects a child within the time limit; a child still running then is killed. Gives the exit
// status, or -1 when the child did not exit by itself.
int wait_child(pid_t pid, double timeout_s = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A conversation with a server in a child process, as in the fork modes; the caller is the
// client and ends the conversation by closing its ends.
struct conversation {
    int pipes[4];
    pid_t server;
};

conversation start_conversation(const std::function<void(int *)> &serve)
{
    conversation c;
    if (pipe(c.pipes) < 0 || pipe(c.pipes + 2) < 0)
        abort();
    c.server = fork();
    if (c.server == 0) {
        wire_server(c.pipes);
        serve(c.pipes);
        _exit(0);
    }
    wire_client(c.pipes);
    return c;
}

int end_conversation(conversation &c)
{
    close(c.pipes[0]);
    close(c.pipes[1]);
    return wait_child(c.server);
}

const queue_info *find_queue(const std::vector<queue_info> &queues, int id)
{
    for (const queue_info &q : queues)
        if (q.id == id)
            return &q;
    return nullptr;
}

} // namespace

TEST(SendQ, MovesToAFreshQueueAtEveryMultipleOf5000)
{
    const struct {
        int n;
        bool replaced;
    } cases[] = {{1, false}, {4999, false}, {5000, true}, {10000, true}, {-5000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        queue_guard guard;
        int first = create_q(IPC_PRIVATE);
        ASSERT_GE(first, 0);
        int cell = first;
        send_q(&cell, c.n);
        std::vector<queue_info> made = guard.made_since();
        ASSERT_EQ(1u, made.size()) << "a replaced queue is removed";
        EXPECT_EQ(cell, made[0].id);
        EXPECT_EQ(c.replaced, cell != first);
        EXPECT_EQ(IPC_PRIVATE, made[0].key);
        EXPECT_EQ(1u, made[0].messages) << "the message goes to the queue now in the cell";
    }
}

TEST(SendReceiveQ, ReceivesFromTheQueueItHasJustMovedTo)
{
    queue_guard guard;
    int first = create_q(IPC_PRIVATE);
    ASSERT_GE(first, 0);
    int cell = first;
    send_receive_q(&cell, 5000);
    std::vector<queue_info> made = guard.made_since();
    ASSERT_EQ(1u, made.size());
    EXPECT_NE(first, cell);
    EXPECT_EQ(cell, made[0].id);
    EXPECT_EQ(0u, made[0].messages);
}

// Requests alternate between the two creation clients; the one that opens gets the identifier
// of the queue that the server made for its key.
TEST(CreateServer, KeepsOnlyTheLatestQueueAndRemovesTheLastWhenTheClientEnds)
{
    for (int requests : {0, 3}) {
        SCOPED_TRACE(testing::Message() << requests << " requests");
        queue_guard guard;
        conversation c = start_conversation(create_server);
        for (int i = 0; i < requests; ++i) {
            int key = base_key + 2 + i;
            int id = i % 2 ? client_create_open_q(c.pipes, key) : client_create_q(c.pipes, key);
            std::vector<queue_info> made = guard.made_since();
            ASSERT_EQ(1u, made.size()) << "the previous request's queue is removed";
            EXPECT_EQ(id, made[0].id);
            EXPECT_EQ(key, made[0].key);
        }
        EXPECT_EQ(0, end_conversation(c));
        EXPECT_TRUE(guard.made_since().empty());
    }
}

// A fresh IPC namespace hands out identifier 0 to its first queue, which must be removed like
// any other. The whole conversation runs in a child inside such a namespace.
TEST(CreateServer, RemovesAQueueWhoseIdentifierIsZero)
{
    enum { ok, no_namespace, not_zero, server_failed, left_behind };
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
            _exit(no_namespace);
        conversation c = start_conversation(create_server);
        int id = client_create_q(c.pipes, base_key);
        if (id != 0)
            _exit(not_zero);
        if (end_conversation(c) != 0)
            _exit(server_failed);
        _exit(msgget(base_key, 0) < 0 ? ok : left_behind);
    }
    int status = wait_child(pid);
    if (status == no_namespace)
        GTEST_SKIP() << "no new IPC namespace may be made here";
    EXPECT_EQ(ok, status) << "0 ok, 2 first identifier not 0, 3 server failed, 4 queue left";
}

TEST(SendServer, SendsForEachRequestAndLeavesItsLastQueueToTheCaller)
{
    queue_guard guard;
    int first = create_q(IPC_PRIVATE);
    ASSERT_GE(first, 0);
    conversation c = start_conversation([first](int *pipes) {
        int id = first;
        send_server(pipes, &id);
    });

    client_send_q(c.pipes, 1);
    std::vector<queue_info> made = guard.made_since();
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(first, made[0].id);
    EXPECT_EQ(1u, made[0].messages) << "sent before the reply, received by nobody";

    client_send_receive_q(c.pipes, 5000);
    EXPECT_EQ(0, end_conversation(c));
    made = guard.made_since();
    ASSERT_EQ(1u, made.size()) << "the first queue goes, the new one stays";
    EXPECT_NE(first, made[0].id);
    EXPECT_EQ(0u, made[0].messages) << "the client took the message from the new queue";
    EXPECT_EQ(nullptr, find_queue(made, first));
}

namespace
{

// The server is gone: its end of the reply pipe is closed, while the request still fits into
// the request pipe.
void ask_a_server_that_has_ended()
{
    int request[2], reply[2];
    if (pipe(request) < 0 || pipe(reply) < 0)
        abort();
    close(reply[1]);
    int pipes[4] = {reply[0], request[1], -1, -1};
    client_create_q(pipes, base_key);
}

} // namespace

TEST(QueuelagDeathTest, AClientWaitingForAReplyEndsOnEndOfFile)
{
    EXPECT_EXIT(ask_a_server_that_has_ended(), testing::ExitedWithCode(1), "^read: ");
}

TEST(QueuelagDeathTest, ReceivingOnIdentifierMinusOneEndsTheProcess)
{
    EXPECT_EXIT(receive_q(-1), testing::ExitedWithCode(1), "^msgrcv: ");
}
