// Messages between two processes of the suite through the stand-in's message services.
#include "handler_fixture.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Adds a receive that returns either the message text or "error N" for a negative result, so a
// failed receive shows up as a mismatched string in the expectation.
class Ipc : public handler_test::ipc_peer_fixture
{
  protected:
    std::string receive(int size, uint32_t *sender)
    {
        // One byte more than is offered to get_rpc_msg, so the vector is never empty and data()
        // points at storage even when size is 0.
        std::vector<char> buf(size_t(size) + 1);
        int n = get_rpc_msg(sender, buf.data(), size);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf.data(), size_t(n));
    }
};

TEST_F(Ipc, ExchangesEmptyMessagesOverACountedPort)
{
    uint32_t dest = 0;
    tn_ipc_port *port = nullptr;
    ASSERT_EQ(0, get_pid_port(peer_pid, &dest, &port));
    EXPECT_EQ(peer_pid, dest);
    // A send with data and one with none both succeed on the port that get_pid_port handed out.
    EXPECT_EQ(0, ipc_pid_nop_send(port, dest, 200, "payload", 7));
    EXPECT_EQ(0, ipc_pid_nop_send(port, dest, 0, nullptr, 0));
    // The destination must be the process the port belongs to; dest + 1 is refused.
    EXPECT_EQ(-EINVAL, ipc_pid_nop_send(port, dest + 1, 1, nullptr, 0));
    EXPECT_EQ(-EINVAL, ipc_pid_nop_send(port, dest, 1, "x", -1));
    EXPECT_EQ(-EMSGSIZE, ipc_pid_nop_send(port, dest, 1, std::string(70000, 'x').data(), 70000));
    put_ipc_port(port);
}

TEST_F(Ipc, SendsAndReceivesMessages)
{
    uint32_t me = uint32_t(getpid());
    ASSERT_EQ(me, tcb.tid); // the peer answers the sender's id as a process id
    uint32_t sender = 0;
    ASSERT_EQ(0, ipc_pid_sendrpc_send(peer_pid, tcb.tid, "hello", 5));
    EXPECT_EQ("echo:hello", receive(64, &sender));
    EXPECT_EQ(peer_pid, sender);

    std::string big(65536, 'b');
    ASSERT_EQ(0, ipc_pid_sendrpc_send(peer_pid, tcb.tid, "abcdefgh", 8));
    EXPECT_EQ("echo", receive(4, nullptr)); // cut to the buffer; the sender place may be null
    ASSERT_EQ(0, ipc_pid_sendrpc_send(peer_pid, tcb.tid, "", 0));
    EXPECT_EQ("echo:", receive(64, &sender));

    // big holds 65536 bytes, and the string's terminating null makes byte 65537 readable, so only
    // the length check is exercised.
    EXPECT_EQ(-EMSGSIZE, ipc_pid_sendrpc_send(peer_pid, tcb.tid, big.data(), 65537));
    EXPECT_EQ(-EINVAL, ipc_pid_sendrpc_send(peer_pid, tcb.tid, "x", -1));
    EXPECT_EQ(-EINVAL, get_rpc_msg(&sender, nullptr, 4));
}

TEST_F(Ipc, ProcessesWithoutAPortAreNotReached)
{
    uint32_t nobody = uint32_t(INT_MAX) - 7; // above any pid the kernel hands out
    uint32_t dest = 0;
    tn_ipc_port *port = nullptr;
    EXPECT_EQ(-ESRCH, EXPECT_REFS_BALANCED(get_pid_port(nobody, &dest, &port)));
    EXPECT_EQ(nullptr, port);
    EXPECT_EQ(-ESRCH, ipc_pid_sendrpc_send(nobody, tcb.tid, "x", 1));

    // A short receive limit, so the empty receive below gives up with -EAGAIN instead of waiting.
    libos_ipc_set_receive_limit(50);
    uint32_t sender = 0;
    EXPECT_EQ(-EAGAIN, get_rpc_msg(&sender, &dest, 4)); // nothing came
    libos_ipc_stop();
    EXPECT_EQ(-ENOTCONN, get_rpc_msg(&sender, &dest, 4));
    // The port is started again so that it is up for whatever runs after this test.
    ASSERT_EQ(0, libos_ipc_start());
}

// A child made by fork has a copy of the parent's port without its helper thread; starting the
// port again gives it one of its own, and the parent's keeps working.
TEST_F(Ipc, ForkedChildStartsAPortOfItsOwn)
{
    int ready[2];
    // The child writes to this pipe only after starting its port, so the parent never sends to a
    // child that has no port yet.
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit statuses 10, 11 and 12 tell apart a failed start, a wrong message and a failed
        // readiness write.
        int status = libos_ipc_start() == 0 ? 0 : 10;
        if (write(ready[1], "r", 1) != 1)
            _exit(12);
        libos_ipc_set_receive_limit(10000);
        char buf[16];
        uint32_t sender = 0;
        int n = get_rpc_msg(&sender, buf, sizeof buf);
        // tcb is the child's copy of the parent's, so tcb.tid here is the parent's id, the
        // expected sender.
        if (status == 0 && !(n == 4 && memcmp(buf, "ping", 4) == 0 && sender == tcb.tid))
            status = 11;
        libos_ipc_stop();
        // _exit skips the exit handlers and stdio flushes that the child copied from the test
        // process.
        _exit(status);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file: poll
    // returns 1 but read returns 0, so up is false.
    close(ready[1]);
    pollfd started = {ready[0], POLLIN, 0};
    char byte;
    bool up = poll(&started, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    EXPECT_TRUE(up);
    if (up) {
        EXPECT_EQ(0, ipc_pid_sendrpc_send(uint32_t(child), tcb.tid, "ping", 4));
    }

    int status = -1;
    // Polls every 10 ms. After 10000 ms the child is killed and reaped, which leaves a signalled
    // status that fails the check below.
    for (int waited_ms = 0; waitpid(child, &status, WNOHANG) == 0; waited_ms += 10) {
        if (waited_ms >= 10000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    uint32_t sender = 0;
    ASSERT_EQ(0, ipc_pid_sendrpc_send(peer_pid, tcb.tid, "still", 5));
    EXPECT_EQ("echo:still", receive(64, &sender));
}

} // namespace
