// udp_done against the machine's port mapper (rpcbind, which ./suite test starts).
#include "datagramlib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <unistd.h>

namespace
{

constexpr u_long version = 1;

// A number of the range set aside for programs that register on the fly, unique to this
// process so that a run elsewhere on the machine cannot collide with it.
int transient_program(int offset)
{
    return 0x40000000 + (int)((getpid() & 0xffff) << 4) + offset;
}

u_short mapped_port(int prog, u_int protocol)
{
    sockaddr_in mapper{};
    mapper.sin_family = AF_INET;
    mapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_getport(&mapper, (u_long)prog, version, protocol);
}

// Registers a program and removes it again however the test ends.
struct registration {
    int prog;
    explicit registration(int p) : prog(p) {}
    registration(const registration &) = delete;
    registration &operator=(const registration &) = delete;
    ~registration()
    {
        pmap_unset((u_long)prog, version);
    }
    bool set(u_int protocol, u_short port)
    {
        return pmap_set((u_long)prog, version, (int)protocol, (int)port);
    }
};

} // namespace

// libtirpc's pmap_set never frees the address it converts from text (the library is built
// without frame pointers, so the report shows only the converting function). The leak
// checker of the sanitizer build is told about that one allocation site.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:__rpc_uaddr2taddr_af\n";
}

TEST(UdpDone, RemovesTheProgramsRegistration)
{
    registration reg(transient_program(1));
    ASSERT_TRUE(reg.set(IPPROTO_UDP, 4464)) << "no port mapper: is rpcbind running?";
    ASSERT_TRUE(reg.set(IPPROTO_TCP, 4465));
    ASSERT_EQ(4464, mapped_port(reg.prog, IPPROTO_UDP));
    ASSERT_EQ(4465, mapped_port(reg.prog, IPPROTO_TCP));

    udp_done(reg.prog);
    EXPECT_EQ(0, mapped_port(reg.prog, IPPROTO_UDP));
    EXPECT_EQ(0, mapped_port(reg.prog, IPPROTO_TCP));
}

TEST(UdpDone, ReturnsWhenThereIsNoRegistrationAndLeavesOthersAlone)
{
    registration other(transient_program(2));
    ASSERT_TRUE(other.set(IPPROTO_UDP, 4466)) << "no port mapper: is rpcbind running?";
    const int unregistered = transient_program(3);
    ASSERT_EQ(0, mapped_port(unregistered, IPPROTO_UDP));

    udp_done(unregistered);
    EXPECT_EQ(0, mapped_port(unregistered, IPPROTO_UDP));
    EXPECT_EQ(4466, mapped_port(other.prog, IPPROTO_UDP));
}
