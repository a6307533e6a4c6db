// Load on Server: a few hundred loopback connections, one after another on each of up to seven
// client threads, each sending one numbered line and ending. A client opens its next connection
// only after the server has closed the last one, so the server never holds more than seven.
//
// Server's standard output is a sequenced-packet socket: each of its prints arrives as one
// record, so every record is either an announcement or one read's data, and each line sent must
// come back exactly once as "[slot] line N\n" with a slot from 1 to 7.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int default_connections = 500;
constexpr int slot_max = 7; // the server's limit of connections at once
constexpr double time_limit_s = 60;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0)
{
    return std::chrono::duration<double>(steady::now() - t0).count();
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("free port");
        exit(1);
    }
    close(fd);
    return ntohs(a.sin_port);
}

pid_t start_server(const char *path, int port, int out_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        std::string port_text = std::to_string(port);
        execl(path, path, port_text.c_str(), static_cast<char *>(nullptr));
        perror("execl");
        _exit(127);
    }
    return pid;
}

struct client_stats {
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<int> errors{0};
};

// Connects, trying again while the server is not yet listening.
int connect_to(int port, steady::time_point deadline)
{
    sockaddr_in a = loopback(port);
    while (steady::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        int err = errno;
        close(fd);
        if (err != ECONNREFUSED)
            return -1;
        usleep(1000);
    }
    return -1;
}

// True once the server has closed its end.
bool wait_closed(int fd, steady::time_point deadline)
{
    for (;;) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now())
                    .count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool one_connection(int port, int number, steady::time_point deadline, bool send_line = true)
{
    int fd = connect_to(port, deadline);
    if (fd < 0)
        return false;
    std::string line = send_line ? "line " + std::to_string(number) + "\n" : "";
    bool ok = (line.empty() ||
               send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) &&
              shutdown(fd, SHUT_WR) == 0 && wait_closed(fd, deadline);
    close(fd);
    return ok;
}

void client_loop(client_stats &st, int connections, int port, steady::time_point deadline)
{
    for (int i; (i = st.next++) < connections;) {
        if (one_connection(port, i, deadline))
            ++st.done;
        else
            ++st.errors;
    }
}

struct findings {
    int announced = 0;
    int rejected = 0;
    int unmatched = 0;
    int bad_slot = 0;
    std::map<int, int> seen; // line number -> times printed
};

// Parses a record and checks that it is exactly what the server prints for those numbers.
bool matches(const std::string &rec, const char *format, int *slot, int *number = nullptr)
{
    int n = number ? sscanf(rec.c_str(), format, slot, number) : sscanf(rec.c_str(), format, slot);
    if (n != (number ? 2 : 1))
        return false;
    char again[64];
    if (number)
        snprintf(again, sizeof again, format, *slot, *number);
    else
        snprintf(again, sizeof again, format, *slot);
    return rec == again;
}

void take_record(findings &f, const std::string &rec)
{
    int slot = 0, number = 0;
    if (rec == "[ ] connection rejected\n") {
        ++f.rejected;
    } else if (matches(rec, "[%d] receive new connection\n", &slot)) {
        ++f.announced;
        f.bad_slot += slot < 1 || slot > slot_max;
    } else if (matches(rec, "[%d] line %d\n", &slot, &number)) {
        ++f.seen[number];
        f.bad_slot += slot < 1 || slot > slot_max;
    } else {
        ++f.unmatched;
    }
}

void drain(findings &f, int out_fd)
{
    char rec[8192];
    for (;;) {
        ssize_t n = recv(out_fd, rec, sizeof rec, MSG_DONTWAIT);
        if (n <= 0)
            return;
        take_record(f, std::string(rec, size_t(n)));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s SERVER [connections [at-once]]\n", argv[0]);
        return 2;
    }
    int connections = argc > 2 ? atoi(argv[2]) : default_connections;
    int at_once = argc > 3 ? atoi(argv[3]) : slot_max;
    if (connections <= 0 || at_once <= 0 || at_once > slot_max) {
        fprintf(stderr, "connections must be positive and at-once from 1 to %d\n", slot_max);
        return 2;
    }

    int out[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) != 0) {
        perror("socketpair");
        return 1;
    }
    int port = free_port();
    pid_t server = start_server(argv[1], port, out[1]);
    close(out[1]);
    if (server < 0) {
        perror("fork");
        return 1;
    }

    client_stats st;
    findings f;
    auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                        std::chrono::duration<double>(time_limit_s));
    // One empty connection first, so that the timing starts with the server listening; it is
    // announced like the others and sends nothing.
    bool probe_ok = one_connection(port, -1, deadline, false);
    auto t0 = steady::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < at_once; ++i)
        clients.emplace_back(client_loop, std::ref(st), connections, port, deadline);
    // The server's output is read all along: a full socket would stall its prints and with them
    // the connections that the clients wait on.
    std::atomic<bool> stop_reading{false};
    std::thread reader([&] {
        while (!stop_reading) {
            pollfd p{out[0], POLLIN, 0};
            poll(&p, 1, 10);
            drain(f, out[0]);
        }
    });
    for (std::thread &t : clients)
        t.join();
    double elapsed = seconds_since(t0);

    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    stop_reading = true;
    reader.join();
    drain(f, out[0]);
    close(out[0]);

    int once = 0, missing = 0, repeated = 0;
    for (int i = 0; i < connections; ++i) {
        auto it = f.seen.find(i);
        int times = it == f.seen.end() ? 0 : it->second;
        once += times == 1;
        missing += times == 0;
        repeated += times > 1;
    }
    bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    bool ok = probe_ok && st.errors == 0 && once == connections && f.announced == connections + 1 &&
              f.rejected == 0 && f.unmatched == 0 && f.bad_slot == 0 && stopped;

    printf("Server load: %d connections, up to %d at once, one line each\n", connections, at_once);
    printf("  lines printed once %d, missing %d, repeated %d; announcements %d (one the probe's), "
           "rejections %d\n",
           once, missing, repeated, f.announced, f.rejected);
    printf("  unmatched records %d, slots out of 1-%d %d, client errors %d\n", f.unmatched,
           slot_max, f.bad_slot, st.errors.load());
    printf("  Server still running at the end: %s\n", stopped ? "yes" : "no");
    printf("  %.3f s: %.0f connections/s\n", elapsed, connections / elapsed);
    printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
