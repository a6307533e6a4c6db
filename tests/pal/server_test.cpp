// Server: the TCP stream server on the loopback address, driven by real clients.
//
// Each test runs its own server on a port that the kernel had free, so tests run side by side.
// The server is single-threaded and the clients wait for each line before the next step, so its
// whole output is known at every step: each wait is for the whole transcript so far, and the
// final output must equal it. Every run has the fault preload under it, which reports a handle
// closed twice on standard error.
#include "fault_env.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace
{

constexpr double wait_s = 10;

sockaddr_in loopback(int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(uint16_t(port));
    return sin;
}

struct socket_fd {
    int fd = -1;
    socket_fd() = default;
    explicit socket_fd(int f) : fd(f) {}
    socket_fd(socket_fd &&o) noexcept : fd(o.fd)
    {
        o.fd = -1;
    }
    socket_fd(const socket_fd &) = delete;
    socket_fd &operator=(const socket_fd &) = delete;
    ~socket_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A port that nothing on the loopback address holds right now.
int free_port()
{
    socket_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin = loopback(0);
    socklen_t len = sizeof sin;
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
        return -1;
    return ntohs(sin.sin_port);
}

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Connects to the server, trying again while it is not yet listening.
socket_fd connect_client(int port)
{
    double deadline = now_s() + wait_s;
    sockaddr_in sin = loopback(port);
    for (;;) {
        socket_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (s.fd >= 0 && connect(s.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0)
            return s;
        if (now_s() > deadline)
            return socket_fd();
        usleep(10000);
    }
}

bool send_all(const socket_fd &s, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(s.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// True once the server has closed its end of the connection.
bool closed_by_server(const socket_fd &s)
{
    double deadline = now_s() + wait_s;
    for (;;) {
        double left = deadline - now_s();
        if (left <= 0)
            return false;
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, int(left * 1000) + 1) <= 0)
            continue;
        char c;
        ssize_t n = recv(s.fd, &c, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Ends a client and waits until the server has taken it out of its set.
bool end_client(const socket_fd &s)
{
    return shutdown(s.fd, SHUT_WR) == 0 && closed_by_server(s);
}

struct running_server {
    temp_dir dir;
    background bg;
    int port = free_port();
    std::string transcript; // everything the server has printed so far

    bool start()
    {
        return port > 0 &&
               start_program(
                   bg, program_path("Server"),
                   {.args = {std::to_string(port)}, .env = with_faults(), .cwd = dir.path});
    }

    // Adds to what the server must have printed, and waits until it has.
    bool expect(const std::string &more)
    {
        transcript += more;
        return wait_for_output(bg, transcript, wait_s);
    }

    run_result stop()
    {
        return stop_program(bg, SIGTERM, wait_s);
    }
};

// The run must end by our signal with exactly the transcript printed.
void expect_stopped_after(running_server &srv)
{
    run_result r = srv.stop();
    EXPECT_FALSE(r.exited) << describe(r);
    EXPECT_EQ(SIGTERM, r.signal) << describe(r);
    EXPECT_EQ(srv.transcript, r.out);
    EXPECT_EQ("", r.err);
}

TEST(Server, StartFailuresEndItWithTheirMessage)
{
    int port = free_port();
    ASSERT_GT(port, 0);
    socket_fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin = loopback(port);
    ASSERT_EQ(0, bind(holder.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
    ASSERT_EQ(0, listen(holder.fd, 1));
    int free = free_port();

    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *fault;
        int status;
        const char *out;
        std::string err = ""; // what the preload finds left open when main returns
    };
    const row rows[] = {
        {"no port", {}, "", 0, "specify the port to open\n"},
        {"port in use", {std::to_string(port)}, "", 255, "TnStreamOpen failed\n"},
        {"not a port", {"http"}, "", 255, "TnStreamOpen failed\n"},
        {"port out of range", {"65536"}, "", 255, "TnStreamOpen failed\n"},
        {"no receive buffer",
         {std::to_string(free)},
         "TnVirtualMemoryAlloc 1 parent fail",
         255,
         "TnVirtualMemoryAlloc failed\n",
         // the server stream is left to the end of the process
         "pal_fault: left open: tcp.srv:127.0.0.1:" + std::to_string(free) + "\n"},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.name);
        temp_dir dir;
        run_options opts{
            .args = rw.args, .env = with_faults(rw.fault), .cwd = dir.path, .timeout_s = 30};
        run_result r = run_program(program_path("Server"), opts);
        ASSERT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(rw.status, r.status) << describe(r);
        EXPECT_EQ(rw.out, r.out);
        EXPECT_EQ(rw.err, r.err);
    }
}

TEST(Server, PrintsWhatTheFirstConnectionSendsBehindSlotOne)
{
    running_server srv;
    ASSERT_TRUE(srv.start());
    socket_fd c = connect_client(srv.port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(srv.expect("[1] receive new connection\n")) << srv.bg.out;
    ASSERT_TRUE(send_all(c, "hello\n"));
    ASSERT_TRUE(srv.expect("[1] hello\n")) << srv.bg.out;
    ASSERT_TRUE(end_client(c));
    expect_stopped_after(srv);
}

TEST(Server, HoldsSevenConnectionsAndRejectsAnEighthUntilOneEnds)
{
    running_server srv;
    ASSERT_TRUE(srv.start());
    std::vector<socket_fd> clients;
    for (int i = 1; i <= 7; ++i) {
        clients.push_back(connect_client(srv.port));
        ASSERT_GE(clients.back().fd, 0);
        srv.transcript += "[" + std::to_string(i) + "] receive new connection\n";
    }
    // All seven were waiting to be accepted at once; the kernel hands them over in order.
    ASSERT_TRUE(srv.expect("")) << srv.bg.out;

    socket_fd eighth = connect_client(srv.port);
    ASSERT_GE(eighth.fd, 0);
    ASSERT_TRUE(srv.expect("[ ] connection rejected\n")) << srv.bg.out;
    EXPECT_TRUE(closed_by_server(eighth));

    ASSERT_TRUE(end_client(clients[2]));
    socket_fd ninth = connect_client(srv.port);
    ASSERT_GE(ninth.fd, 0);
    ASSERT_TRUE(srv.expect("[7] receive new connection\n")) << srv.bg.out;
    ASSERT_TRUE(send_all(ninth, "ninth\n"));
    ASSERT_TRUE(srv.expect("[7] ninth\n")) << srv.bg.out;
    ASSERT_TRUE(send_all(clients[6], "seventh\n"));
    ASSERT_TRUE(srv.expect("[3] seventh\n")) << srv.bg.out;
    expect_stopped_after(srv);
}

TEST(Server, TheLastConnectionMovesIntoTheSlotOfOneThatEnds)
{
    running_server srv;
    ASSERT_TRUE(srv.start());
    std::vector<socket_fd> clients;
    for (int i = 1; i <= 3; ++i) {
        clients.push_back(connect_client(srv.port));
        ASSERT_GE(clients.back().fd, 0);
        ASSERT_TRUE(srv.expect("[" + std::to_string(i) + "] receive new connection\n"))
            << srv.bg.out;
    }
    ASSERT_TRUE(end_client(clients[0]));
    ASSERT_TRUE(send_all(clients[2], "third\n"));
    ASSERT_TRUE(srv.expect("[1] third\n")) << srv.bg.out;
    ASSERT_TRUE(send_all(clients[1], "second\n"));
    ASSERT_TRUE(srv.expect("[2] second\n")) << srv.bg.out;
    socket_fd fourth = connect_client(srv.port);
    ASSERT_GE(fourth.fd, 0);
    ASSERT_TRUE(srv.expect("[3] receive new connection\n")) << srv.bg.out;
    ASSERT_TRUE(send_all(fourth, "fourth\n"));
    ASSERT_TRUE(srv.expect("[3] fourth\n")) << srv.bg.out;

    // The last slot itself ending moves nothing.
    ASSERT_TRUE(end_client(fourth));
    ASSERT_TRUE(send_all(clients[2], "still one\n"));
    ASSERT_TRUE(srv.expect("[1] still one\n")) << srv.bg.out;
    expect_stopped_after(srv);
}

TEST(Server, ReadsAtMost4095BytesAtATime)
{
    running_server srv;
    ASSERT_TRUE(srv.start());
    socket_fd c = connect_client(srv.port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(srv.expect("[1] receive new connection\n")) << srv.bg.out;
    // Letters only, so that a slot prefix can never be part of the data.
    std::string data;
    for (size_t i = 0; i < 9000; ++i)
        data += char('a' + i % 26);
    data += '\n';
    ASSERT_TRUE(send_all(c, data));
    ASSERT_TRUE(wait_for_output(srv.bg, data.substr(data.size() - 8), wait_s)) << srv.bg.out;
    ASSERT_TRUE(end_client(c));
    run_result r = srv.stop();
    EXPECT_EQ(SIGTERM, r.signal) << describe(r);
    EXPECT_EQ("", r.err);

    std::string rest = r.out.substr(srv.transcript.size());
    std::string joined;
    int pieces = 0;
    const std::string prefix = "[1] ";
    for (size_t pos = 0; pos < rest.size();) {
        ASSERT_EQ(prefix, rest.substr(pos, prefix.size())) << "at " << pos;
        size_t next = rest.find('[', pos + prefix.size());
        size_t end = next == std::string::npos ? rest.size() : next;
        EXPECT_LE(end - pos - prefix.size(), 4095u);
        joined += rest.substr(pos + prefix.size(), end - pos - prefix.size());
        ++pieces;
        pos = end;
    }
    EXPECT_GE(pieces, 3);
    EXPECT_EQ(data, joined);
}

// Sends 'a's on the connection until told to stop or `most` bytes are out, never blocked for
// long, so that it always notices the stop; counts what it has sent.
void flood(const socket_fd &s, const std::atomic<bool> &stop, std::atomic<size_t> &sent,
           size_t most)
{
    const std::string chunk(65536, 'a');
    while (!stop && sent < most) {
        pollfd p{s.fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = send(s.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        sent += n > 0 ? size_t(n) : 0;
    }
}

size_t count_of(const std::string &text, const std::string &what, size_t from, size_t to)
{
    size_t n = 0;
    for (size_t at = text.find(what, from); at < to; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A client that sends without pause has data ready at every wait; another client's line must
// still come out within a few of the server's reads, not once the flood is over.
TEST(Server, AFloodingClientDoesNotHoldUpAnother)
{
    constexpr size_t flood_max = size_t(64) << 20;
    constexpr size_t backlog = size_t(256) << 10; // some 64 reads of 4095 bytes
    constexpr size_t most_reads_between = 3;
    running_server srv;
    ASSERT_TRUE(srv.start());
    // One page of output pipe: while we do not read, the server stops at its next line, and
    // its reads after our line was sent all show after what we have read by then.
    ASSERT_GE(fcntl(srv.bg.out_fd, F_SETPIPE_SZ, 4096), 4096);
    socket_fd flooder = connect_client(srv.port);
    ASSERT_GE(flooder.fd, 0);
    ASSERT_TRUE(srv.expect("[1] receive new connection\n")) << srv.bg.out;
    socket_fd other = connect_client(srv.port);
    ASSERT_GE(other.fd, 0);
    ASSERT_TRUE(srv.expect("[2] receive new connection\n")) << srv.bg.out;

    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread flooding(flood, std::cref(flooder), std::cref(stop), std::ref(sent), flood_max);
    // The server, held up by its output, falls behind the flood by a backlog of many reads.
    double until = now_s() + wait_s;
    while (sent < backlog && now_s() < until)
        usleep(1000);
    bool behind = sent >= backlog;
    size_t mark = srv.bg.out.size();
    bool printed =
        behind && send_all(other, "ping\n") && wait_for_output(srv.bg, "[2] ping\n", wait_s);
    stop = true;
    flooding.join();
    ASSERT_TRUE(behind) << sent << " bytes sent";
    ASSERT_TRUE(printed) << "the line did not come out while the flood went on";
    size_t line = srv.bg.out.find("[2] ping\n", mark);
    EXPECT_LE(count_of(srv.bg.out, "[1] ", mark, line), most_reads_between);

    run_result r = srv.stop();
    EXPECT_EQ(SIGTERM, r.signal) << describe(r);
    EXPECT_EQ("", r.err);
}

TEST(Server, DataIsPrintedUpToItsFirstZeroByte)
{
    running_server srv;
    ASSERT_TRUE(srv.start());
    socket_fd c = connect_client(srv.port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(srv.expect("[1] receive new connection\n")) << srv.bg.out;
    ASSERT_TRUE(send_all(c, std::string("abc\0def\n", 8)));
    ASSERT_TRUE(srv.expect("[1] abc")) << srv.bg.out;
    // Once the server has closed the connection, it has printed all it will of that data.
    ASSERT_TRUE(end_client(c));
    expect_stopped_after(srv);
}

} // namespace
