// The datagram socket routines, linked with the suite's sock_optimize as a benchmark links them.
#include "datagramlib.h"
#include "program_runner.h"
#include "sock_optimize.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr u_long held_port = 4464;

struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

sockaddr_in local_address(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    return addr;
}

int buffer_size(int fd, int option)
{
    int size = 0;
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, option, &size, &len);
    return size;
}

std::string text_of(const sockaddr_in &addr)
{
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// The lowest descriptor number not in use: a limit at it leaves no room for one more.
void leave_no_descriptor_free()
{
    int spare = dup(0);
    close(spare);
    rlimit limit = {(rlim_t)spare, (rlim_t)spare};
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Global symbol names of the delivered object that nm lists with these options.
std::set<std::string> symbols_of_datagramlib(const std::vector<std::string> &options)
{
    testsupport::run_options opts;
    opts.args = options;
    opts.args.push_back(testsupport::build_path("obj/datagramlib.o"));
    opts.timeout_s = 30;
    testsupport::run_result r = testsupport::run_program("/usr/bin/nm", opts);
    EXPECT_TRUE(r.exited && r.status == 0) << testsupport::describe(r);
    std::set<std::string> names;
    for (const std::string &line : testsupport::lines_of(r.out)) {
        std::string name = line.substr(line.find_last_of(' ') + 1);
        // The sanitizer build adds its own bookkeeping symbols.
        if (name.rfind("__asan", 0) != 0 && name.rfind("__ubsan", 0) != 0 &&
            name.rfind("__odr_asan", 0) != 0 && name.rfind("__sanitizer", 0) != 0)
            names.insert(name);
    }
    return names;
}

} // namespace

// C benchmarks link the object too: it must name its routines unmangled and need nothing of
// the C++ runtime.
TEST(DatagramlibObject, ExportsTheRoutinesForCCallers)
{
    const std::set<std::string> exported = {"udp_connect", "udp_done", "udp_server"};
    EXPECT_EQ(exported, symbols_of_datagramlib({"--extern-only", "--defined-only"}));
    std::set<std::string> needed = symbols_of_datagramlib({"--undefined-only"});
    EXPECT_TRUE(needed.count("sock_optimize"));
    EXPECT_TRUE(needed.count("pmap_unset"));
    for (const std::string &name : needed) {
        SCOPED_TRACE(name);
        EXPECT_NE(0u, name.rfind("_Z", 0));
        EXPECT_NE(0u, name.rfind("__cxa", 0));
        EXPECT_NE(0u, name.rfind("__gxx", 0));
    }
}

// 70000 is 4464 in 16 bits. rdwr reaches sock_optimize as given: each bit asked for grows
// its own buffer and only that one.
TEST(UdpServer, BindsTheLow16BitsOfProgOnEveryAddress)
{
    fd_guard plain(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(plain.fd, 0);
    const int default_rcv = buffer_size(plain.fd, SO_RCVBUF);
    const int default_snd = buffer_size(plain.fd, SO_SNDBUF);
    struct row {
        const char *name;
        int rdwr;
        bool larger_rcv, larger_snd;
    };
    const row rows[] = {
        {"no tuning", 0, false, false},
        {"read", SOCK_OPT_READ, true, false},
        {"write", SOCK_OPT_WRITE, false, true},
        {"both", SOCK_OPT_READ | SOCK_OPT_WRITE, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fd_guard server(udp_server(70000, r.rdwr));
        sockaddr_in addr = local_address(server.fd);
        EXPECT_EQ(AF_INET, addr.sin_family);
        EXPECT_EQ(held_port, ntohs(addr.sin_port));
        EXPECT_EQ(htonl(INADDR_ANY), addr.sin_addr.s_addr);
        int type = 0;
        socklen_t len = sizeof type;
        getsockopt(server.fd, SOL_SOCKET, SO_TYPE, &type, &len);
        EXPECT_EQ(SOCK_DGRAM, type);
        EXPECT_EQ(r.larger_rcv, buffer_size(server.fd, SO_RCVBUF) > default_rcv);
        EXPECT_EQ(r.larger_snd, buffer_size(server.fd, SO_SNDBUF) > default_snd);
    }
}

// Each failing step ends the process with its own status and the C library's message.
TEST(DatagramSockets, AFailingStepEndsTheProcessWithItsStatus)
{
    fd_guard holder(udp_server(held_port, 0));
    EXPECT_EXIT(udp_server(held_port, 0), testing::ExitedWithCode(2),
                "^bind: Address already in use\n");
    EXPECT_EXIT(udp_connect("no..such..host", held_port, 0), testing::ExitedWithCode(2),
                "^no\\.\\.such\\.\\.host: ");
    // Sending to the limited broadcast address needs SO_BROADCAST, so the connect is refused.
    EXPECT_EXIT(udp_connect("255.255.255.255", held_port, 0), testing::ExitedWithCode(4),
                "^connect: ");
    EXPECT_EXIT(
        {
            leave_no_descriptor_free();
            udp_server(0, 0);
        },
        testing::ExitedWithCode(1), "^socket: Too many open files\n");
    EXPECT_EXIT(
        {
            leave_no_descriptor_free();
            udp_connect("localhost", held_port, 0);
        },
        testing::ExitedWithCode(1), "^socket: ");
}

// The client finds the server by name and port (given with bits above 16, which drop), and
// the datagram arrives from the client's own address.
TEST(DatagramSockets, ADatagramSentThroughUdpConnectArrivesAtUdpServer)
{
    fd_guard server(udp_server(0, SOCK_OPT_READ));
    ASSERT_GE(server.fd, 0);
    const u_long port = ntohs(local_address(server.fd).sin_port);
    struct row {
        const char *host;
        u_long prog;
    };
    const row rows[] = {{"localhost", port}, {"127.0.0.1", port + 0x10000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        fd_guard client(udp_connect(r.host, r.prog, SOCK_OPT_WRITE));
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ASSERT_EQ(0, getpeername(client.fd, (sockaddr *)&peer, &len));
        EXPECT_EQ("127.0.0.1:" + std::to_string(port), text_of(peer));

        const std::string message = std::string("datagram to ") + r.host;
        ASSERT_EQ((ssize_t)message.size(), send(client.fd, message.data(), message.size(), 0));
        pollfd p = {server.fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000)) << "nothing arrived within 10 s";
        char buf[256];
        sockaddr_in from{};
        len = sizeof from;
        ssize_t got = recvfrom(server.fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
        ASSERT_GE(got, 0);
        EXPECT_EQ(message, std::string(buf, (size_t)got));
        EXPECT_EQ(text_of(local_address(client.fd)), text_of(from));
    }
}
