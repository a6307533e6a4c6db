// The message-benchmark calls between this process and a second one, the stand-in's ipc_peer,
// which answers empty messages and echoes every other message to its sender.
#include "handler_fixture.h"

#include <climits>
#include <string>
#include <unistd.h>

extern "C" {
int shim_do_benchmark_rpc(uint32_t pid, int count, const void *buf, uint64_t size);
long shim_do_send_rpc(uint32_t pid, const void *buf, uint64_t size);
long shim_do_recv_rpc(uint32_t *sender, void *buf, uint64_t size);
}

namespace
{

constexpr uint64_t upper_half = uint64_t(1) << 32; // dropped from every size
constexpr uint32_t nobody = uint32_t(INT_MAX) - 7; // above any pid the kernel hands out
constexpr uint32_t poison = 0xa5a5a5a5;

class RpcProbe : public handler_test::ipc_peer_fixture
{
  protected:
    // The next message through shim_do_recv_rpc, or its error.
    std::string receive(uint64_t size, uint32_t *sender)
    {
        char buf[128];
        long n = EXPECT_REFS_BALANCED(shim_do_recv_rpc(sender, buf, size));
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

TEST_F(RpcProbe, SendsAndReceivesThroughAnotherProcess)
{
    ASSERT_EQ(uint32_t(getpid()), tcb.tid); // the peer answers the sender's id as a process id
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_send_rpc(peer_pid, "hello", 5)));
    uint32_t sender = poison;
    EXPECT_EQ("echo:hello", receive(64, &sender));
    EXPECT_EQ(peer_pid, sender);

    // Only the lower half of a size counts.
    EXPECT_EQ(0, shim_do_send_rpc(peer_pid, "hello world", upper_half + 5));
    EXPECT_EQ("echo:hello", receive(64, nullptr)); // taken all the same without a place
    EXPECT_EQ(0, shim_do_send_rpc(peer_pid, "abcdefgh", 8));
    sender = poison;
    EXPECT_EQ("echo", receive(upper_half + 4, &sender));
    EXPECT_EQ(peer_pid, sender);
}

TEST_F(RpcProbe, BenchmarkExchangesEmptyMessages)
{
    handler_test::ref_snapshot before;
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_benchmark_rpc(peer_pid, 200, "payload", 7)));
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_benchmark_rpc(peer_pid, 0, nullptr, 0)));
    EXPECT_EQ(0, EXPECT_REFS_BALANCED(shim_do_benchmark_rpc(peer_pid, 3, "x", upper_half + 1)));
    // The exchange's own refusals, with the port given back: a size that turns negative as an
    // int, and one past what a message carries.
    EXPECT_EQ(-EINVAL, EXPECT_REFS_BALANCED(shim_do_benchmark_rpc(peer_pid, 1, "x", 0x80000000)));
    std::string big(70000, 'b');
    EXPECT_EQ(-EMSGSIZE,
              EXPECT_REFS_BALANCED(shim_do_benchmark_rpc(peer_pid, 1, big.data(), big.size())));
    EXPECT_EQ(5u,
              libos_ref_counts_of(libos_ref_ipc_port).taken - before.at[libos_ref_ipc_port].taken);
    EXPECT_EQ(0, before.live_change(libos_ref_ipc_port));

    EXPECT_EQ(0, shim_do_send_rpc(peer_pid, "still", 5)); // the peer kept going
    EXPECT_EQ("echo:still", receive(64, nullptr));
}

TEST_F(RpcProbe, FailuresReachTheApplicationUnchanged)
{
    handler_test::ref_snapshot before;
    EXPECT_EQ(-ESRCH, EXPECT_REFS_BALANCED(shim_do_benchmark_rpc(nobody, 5, "x", 1)));
    EXPECT_EQ(before.at[libos_ref_ipc_port].taken,
              libos_ref_counts_of(libos_ref_ipc_port).taken); // no port to give back
    EXPECT_EQ(-ESRCH, shim_do_send_rpc(nobody, "x", 1));
    EXPECT_EQ(-EINVAL, shim_do_send_rpc(peer_pid, "x", 0xffffffff)); // -1 as an int

    // A failed receive leaves the sender place alone.
    uint32_t sender = poison;
    char buf[8];
    libos_ipc_set_receive_limit(50);
    EXPECT_EQ(-EAGAIN, shim_do_recv_rpc(&sender, buf, sizeof buf));
    EXPECT_EQ(-EINVAL, shim_do_recv_rpc(&sender, buf, upper_half - 1));
    libos_ipc_stop();
    EXPECT_EQ(-ENOTCONN, shim_do_recv_rpc(&sender, buf, sizeof buf));
    EXPECT_EQ(poison, sender);
    ASSERT_EQ(0, libos_ipc_start());
}

// The sender of a message is the sending thread's id, from its control block.
TEST_F(RpcProbe, SenderIsTheCallingThread)
{
    uint32_t me = uint32_t(getpid());
    for (uint32_t tid : {tcb.tid, uint32_t(4242)}) {
        SCOPED_TRACE(tid);
        tcb.tid = tid;
        ASSERT_EQ(0, shim_do_send_rpc(me, "self", 4));
        uint32_t sender = poison;
        EXPECT_EQ("self", receive(64, &sender));
        EXPECT_EQ(tid, sender);
    }
    tcb.tid = me;

    libos_set_current(nullptr, &thread); // no block, no id
    ASSERT_EQ(0, shim_do_send_rpc(me, "anonymous", 9));
    uint32_t sender = poison;
    EXPECT_EQ("anonymous", receive(64, &sender));
    EXPECT_EQ(0u, sender);
}

} // namespace
