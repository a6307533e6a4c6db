// eventecho only ends by a signal, so every test runs it in the background. It is started on
// port "0": the kernel picks a free port as it binds, so tests running in parallel never race
// for one, and the test finds the port again in the kernel's socket table through the inode of
// the listening socket that eventecho holds.
#include "fault_env.h"
#include "program_runner.h"
#include "temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace
{

struct listener {
    bool found = false;
    bool ipv6 = false;
    int port = 0;
    unsigned pending = 0; // connections waiting in the accept queue
};

std::set<unsigned long> socket_inodes(pid_t pid)
{
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return inodes;
    while (dirent *e = readdir(d)) {
        char target[64];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        unsigned long inode;
        if (n > 0 && (target[n] = '\0', sscanf(target, "socket:[%lu]", &inode) == 1))
            inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// The listening socket that process `pid` holds, from /proc/net/tcp and tcp6.
listener find_listener(pid_t pid)
{
    constexpr unsigned tcp_listen = 0x0A;
    std::set<unsigned long> held = socket_inodes(pid);
    for (bool ipv6 : {false, true}) {
        std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(table, line); // column titles
        while (std::getline(table, line)) {
            unsigned port, state, rx_queue;
            unsigned long inode;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (sscanf(line.c_str(),
                       " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%x %*x:%*x %*x %*u %*u %lu",
                       &port, &state, &rx_queue, &inode) == 4 &&
                state == tcp_listen && held.count(inode))
                return {true, ipv6, static_cast<int>(port), rx_queue};
        }
    }
    return {};
}

char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

bool descriptor_open(pid_t pid, int fd)
{
    return access(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), F_OK) ==
           0;
}

bool eventually(const std::function<bool()> &cond, double timeout_s = 10)
{
    for (int i = 0; i < timeout_s * 100; i++) {
        if (cond())
            return true;
        usleep(10000);
    }
    return cond();
}

// Closes the client socket on every path out of a test.
struct client {
    int fd = -1;
    client() = default;
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    client(client &&o) noexcept : fd(o.fd)
    {
        o.fd = -1;
    }
    ~client()
    {
        close_now();
    }
    void close_now()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

std::string loopback_host(const listener &l)
{
    return l.ipv6 ? "::1" : "127.0.0.1";
}

// A blocking connection to the server; fd stays -1 when it fails.
client connect_to(const listener &l)
{
    client c;
    sockaddr_storage addr{};
    socklen_t len;
    if (l.ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(l.port);
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(l.port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    c.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd >= 0 && connect(c.fd, reinterpret_cast<sockaddr *>(&addr), len) != 0)
        c.close_now();
    return c;
}

int local_port(const client &c)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(c.fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

bool send_all(const client &c, const std::string &data)
{
    for (size_t off = 0; off < data.size();) {
        ssize_t n = send(c.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += n;
    }
    return true;
}

// Closing with a zero linger time resets the connection instead of ending it.
void reset(client &c)
{
    linger lg{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c.close_now();
}

// Bytes without a period that divides the 512-byte reads, so a lost, repeated or swapped piece
// shows.
std::string payload(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto &ch : s) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 23);
    }
    return s;
}

std::string accepted_line(int fd, const std::string &host, int port)
{
    return "Accepted connection on descriptor " + std::to_string(fd) + " (host=" + host +
           ", port=" + std::to_string(port) + ")\n";
}

std::string closed_line(int fd)
{
    return "Closed connection on descriptor " + std::to_string(fd) + "\n";
}

struct echo_server {
    temp_dir dir;
    background bg;
    listener ear;

    ::testing::AssertionResult start(const std::string &path, std::vector<std::string> args,
                                     std::vector<std::string> env = {})
    {
        if (!start_program(bg, path, {.args = args, .env = env, .cwd = dir.path}))
            return ::testing::AssertionFailure() << "could not start " << path;
        if (!eventually([&] { return (ear = find_listener(bg.pid)).found; }))
            return ::testing::AssertionFailure() << "no listening socket\n"
                                                 << describe(stop_program(bg, SIGKILL));
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult start(std::vector<std::string> env = {})
    {
        return start(program_path("eventecho"), {"0"}, env);
    }

    // The descriptor named on the "Accepted connection" line of the client from `port`, or -1.
    int accepted_descriptor(int port)
    {
        std::string tail =
            " (host=" + loopback_host(ear) + ", port=" + std::to_string(port) + ")\n";
        if (!wait_for_output(bg, tail))
            return -1;
        size_t start = bg.out.rfind('\n', bg.out.find(tail));
        start = start == std::string::npos ? 0 : start + 1;
        int fd = -1;
        sscanf(bg.out.c_str() + start, "Accepted connection on descriptor %d (", &fd);
        return fd;
    }

    bool saw_closed(int fd)
    {
        return wait_for_output(bg, closed_line(fd));
    }

    // Still running when stopped: it must die of this signal, not of an abort of its own.
    run_result stop()
    {
        return stop_program(bg, SIGTERM);
    }
};

// Holds every passive address of one port, as eventecho resolves them, so it can bind none.
struct held_port {
    int port = 0;
    std::vector<int> fds;
    held_port()
    {
        int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t len = sizeof any;
        if (first < 0 || bind(first, reinterpret_cast<sockaddr *>(&any), len) != 0 ||
            getsockname(first, reinterpret_cast<sockaddr *>(&any), &len) != 0) {
            if (first >= 0)
                close(first);
            return;
        }
        fds.push_back(first);
        port = ntohs(any.sin_port);

        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo *list;
        if (getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &list) != 0)
            return;
        // An address that cannot be bound here (it overlaps the first) cannot be bound by
        // eventecho either.
        for (addrinfo *a = list; a; a = a->ai_next) {
            int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd >= 0 && bind(fd, a->ai_addr, a->ai_addrlen) == 0)
                fds.push_back(fd);
            else if (fd >= 0)
                close(fd);
        }
        freeaddrinfo(list);
    }
    ~held_port()
    {
        for (int fd : fds)
            close(fd);
    }
};

} // namespace

TEST(EventEchoCommandLine, WrongArgumentCountPrintsUsageAndExitsOne)
{
    const std::vector<std::string> rows[] = {{}, {"8000", "extra"}};
    for (const auto &args : rows) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        temp_dir dir;
        run_result r =
            run_program(program_path("eventecho"),
                        {.args = args, .argv0 = "eventecho", .cwd = dir.path, .timeout_s = 10});
        EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
        EXPECT_EQ("Usage: eventecho [port]\n", r.err);
        EXPECT_EQ("", r.out);
    }
}

TEST(EventEchoCommandLine, SetUpFailuresReportAndAbort)
{
    held_port held;
    ASSERT_NE(0, held.port);
    struct row {
        const char *name;
        std::string port;
        std::string err_start;
    } rows[] = {
        {"every address in use", std::to_string(held.port), "Could not bind\n"},
        {"unknown service", "no-such-service-here", "getaddrinfo: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        run_result r = run_program(program_path("eventecho"),
                                   {.args = {row.port}, .cwd = dir.path, .timeout_s = 10});
        EXPECT_EQ(SIGABRT, r.signal) << describe(r);
        EXPECT_EQ(0u, r.err.rfind(row.err_start, 0)) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_EQ("", r.out);
    }
}

// The second row cuts every write to standard output to 100 bytes: the copy must finish each
// piece rather than drop its rest.
TEST(EventEcho, CopiesAConnectionUnchangedBetweenItsStatusLines)
{
    struct row {
        const char *name;
        std::vector<std::string> env;
    } rows[] = {{"plain writes", {}}, {"short writes", with_faults("write 1+ any short=100")}};
    const std::string data = payload(1500, 1);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        echo_server srv;
        ASSERT_TRUE(srv.start(row.env));
        client c = connect_to(srv.ear);
        ASSERT_GE(c.fd, 0);
        int port = local_port(c);
        ASSERT_TRUE(send_all(c, data));
        c.close_now();
        ASSERT_TRUE(wait_for_output(srv.bg, "Closed connection")) << srv.bg.out << srv.bg.err;

        run_result r = srv.stop();
        EXPECT_EQ(SIGTERM, r.signal) << describe(r);
        int fd = -1;
        sscanf(r.out.c_str(), "Accepted connection on descriptor %d", &fd);
        EXPECT_EQ(accepted_line(fd, loopback_host(srv.ear), port) + data + closed_line(fd), r.out);
        EXPECT_EQ("", r.err);
    }
}

// Clients that connect while the server is stopped wake its listener once; edge-triggered, that
// one wake-up must take all of them.
TEST(EventEcho, AcceptsEveryClientThatConnectedBeforeTheLoopWoke)
{
    constexpr int clients = 5;
    echo_server srv;
    ASSERT_TRUE(srv.start());
    ASSERT_EQ(0, kill(srv.bg.pid, SIGSTOP));
    ASSERT_TRUE(eventually([&] { return process_state(srv.bg.pid) == 'T'; }));

    std::vector<client> cs;
    std::vector<std::string> data;
    for (int k = 0; k < clients; k++) {
        cs.push_back(connect_to(srv.ear));
        ASSERT_GE(cs[k].fd, 0);
        data.push_back("client " + std::to_string(k) + ": " + payload(100, k + 10));
        ASSERT_TRUE(send_all(cs[k], data[k]));
    }
    ASSERT_TRUE(eventually([&] { return find_listener(srv.bg.pid).pending == clients; }));
    std::vector<int> ports, fds;
    for (auto &c : cs) {
        ports.push_back(local_port(c));
        c.close_now();
    }
    ASSERT_EQ(0, kill(srv.bg.pid, SIGCONT));

    for (int k = 0; k < clients; k++) {
        fds.push_back(srv.accepted_descriptor(ports[k]));
        ASSERT_NE(-1, fds[k]) << srv.bg.out;
    }
    for (int k = 0; k < clients; k++)
        ASSERT_TRUE(srv.saw_closed(fds[k])) << srv.bg.out;

    run_result r = srv.stop();
    EXPECT_EQ(SIGTERM, r.signal) << describe(r);
    EXPECT_EQ("", r.err);
    // All accepted in connecting order before any data is copied; then each client's bytes,
    // whole, ahead of its closing line.
    std::string head;
    for (int k = 0; k < clients; k++)
        head += accepted_line(fds[k], loopback_host(srv.ear), ports[k]);
    ASSERT_EQ(head, r.out.substr(0, head.size()));
    std::string rest = r.out.substr(head.size());
    size_t expected_size = 0;
    for (int k = 0; k < clients; k++) {
        SCOPED_TRACE("client " + std::to_string(k));
        size_t at = rest.find(data[k]);
        ASSERT_NE(std::string::npos, at);
        EXPECT_NE(std::string::npos, rest.find(closed_line(fds[k]), at + data[k].size()));
        expected_size += data[k].size() + closed_line(fds[k]).size();
    }
    EXPECT_EQ(expected_size, rest.size()) << rest;
}

// A reset connection is closed after "epoll error" and gets no closing line; its descriptor is
// free again, so the next client is given the same number.
TEST(EventEcho, ResetByPeerIsAnEpollErrorWithoutClosingLine)
{
    echo_server srv;
    ASSERT_TRUE(srv.start());
    client first = connect_to(srv.ear);
    ASSERT_GE(first.fd, 0);
    int first_port = local_port(first);
    int first_fd = srv.accepted_descriptor(first_port);
    ASSERT_NE(-1, first_fd) << srv.bg.out;
    reset(first);
    ASSERT_TRUE(eventually([&] { return !descriptor_open(srv.bg.pid, first_fd); }));

    client second = connect_to(srv.ear);
    ASSERT_GE(second.fd, 0);
    int second_port = local_port(second);
    ASSERT_TRUE(send_all(second, "after the reset\n"));
    second.close_now();
    ASSERT_TRUE(wait_for_output(srv.bg, "Closed connection")) << srv.bg.out;

    run_result r = srv.stop();
    EXPECT_EQ(SIGTERM, r.signal) << describe(r);
    EXPECT_EQ("epoll error\n", r.err);
    std::string host = loopback_host(srv.ear);
    EXPECT_EQ(accepted_line(first_fd, host, first_port) +
                  accepted_line(first_fd, host, second_port) + "after the reset\n" +
                  closed_line(first_fd),
              r.out);
}

TEST(EventEcho, FailedCopyToOutputAborts)
{
    echo_server srv;
    ASSERT_TRUE(
        srv.start("/bin/sh", {"-c", "exec \"$0\" 0 >/dev/full", program_path("eventecho")}));
    client c = connect_to(srv.ear);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(send_all(c, "lost\n"));
    c.close_now();

    // It ends by itself: signal 0 only checks that it is there before the bounded wait.
    run_result r = stop_program(srv.bg, 0);
    EXPECT_EQ(SIGABRT, r.signal) << describe(r);
    EXPECT_EQ("write: No space left on device\n", r.err);
}

// limited_start sets up the failure and becomes eventecho, so the server keeps its process.
std::vector<std::string> limited(const std::string &condition)
{
    return {condition, "--", program_path("eventecho"), "0"};
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A standard stream closed at start fails as a broken one. Without standard output the first
// copy fails and aborts; the listening socket must not take descriptor 1, where the first status
// line would go into it. With input and error closed the server works as ever.
TEST(EventEcho, ClosedStandardStreamsFailLikeBrokenOnes)
{
    struct row {
        const char *name;
        const char *closed;
        bool copies; // serves the client; otherwise ends by itself
        int signal;
        const char *err;
    } rows[] = {
        {"output", "--close=1", false, SIGABRT, "write: Bad file descriptor\n"},
        {"input and error", "--close=0,2", true, SIGTERM, ""},
    };
    const std::string data = "through closed streams\n";
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        echo_server srv;
        ASSERT_TRUE(srv.start(build_path("tests/limited_start"), limited(c.closed)));
        client peer = connect_to(srv.ear);
        ASSERT_GE(peer.fd, 0);
        int port = local_port(peer);
        ASSERT_TRUE(send_all(peer, data));
        peer.close_now();
        if (c.copies) {
            ASSERT_TRUE(wait_for_output(srv.bg, "Closed connection")) << srv.bg.out;
        }

        // Signal 0 only checks that a server ending by itself is there before the bounded wait.
        run_result r = stop_program(srv.bg, c.copies ? SIGTERM : 0);
        EXPECT_EQ(c.signal, r.signal) << describe(r);
        EXPECT_EQ(c.err, r.err);
        int fd = -1;
        sscanf(r.out.c_str(), "Accepted connection on descriptor %d", &fd);
        EXPECT_EQ(c.copies
                      ? accepted_line(fd, loopback_host(srv.ear), port) + data + closed_line(fd)
                      : "",
                  r.out);
    }
}

// Out of descriptors, eventecho stops accepting. The listener is edge-triggered and no new
// client comes to wake it, so it must take the waiting connections itself once others leave.
TEST(EventEcho, AtTheDescriptorLimitWaitingClientsAreServedOnceOthersLeave)
{
    constexpr int clients = 60; // a limit of 32 leaves room for fewer than 30 connections
    echo_server srv;
    ASSERT_TRUE(srv.start(build_path("tests/limited_start"), limited("--nofile=32")));
    std::vector<client> cs;
    for (int k = 0; k < clients; k++) {
        cs.push_back(connect_to(srv.ear));
        ASSERT_GE(cs[k].fd, 0) << k;
    }
    // Every connection accepted or waiting, and some waiting: the limit has been met.
    auto accepted = [&] {
        wait_for_output(srv.bg, "", 0); // only collects what has arrived
        return count_of(srv.bg.out, "Accepted connection");
    };
    ASSERT_TRUE(eventually([&] {
        size_t taken = accepted();
        return taken < clients && taken + find_listener(srv.bg.pid).pending == clients;
    })) << srv.bg.out
        << srv.bg.err;

    for (int k = 0; k < clients; k++) {
        ASSERT_TRUE(send_all(cs[k], "client " + std::to_string(k) + "\n"));
        cs[k].close_now();
    }
    EXPECT_TRUE(eventually([&] {
        accepted();
        return count_of(srv.bg.out, "Closed connection") == clients;
    })) << srv.bg.out
        << srv.bg.err;

    run_result r = srv.stop();
    EXPECT_EQ(SIGTERM, r.signal) << describe(r);
    EXPECT_EQ(size_t(clients), count_of(r.out, "Accepted connection"));
    for (int k = 0; k < clients; k++)
        EXPECT_NE(std::string::npos, r.out.find("client " + std::to_string(k) + "\n")) << k;
    std::vector<std::string> errors = lines_of(r.err);
    EXPECT_FALSE(errors.empty());
    for (const std::string &line : errors)
        EXPECT_EQ("accept: Too many open files", line);
}
