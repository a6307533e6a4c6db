// Load on eventecho: many loopback connections at once, each sending its own bytes, with every
// byte checked on eventecho's standard output and the server still running at the end.
//
// eventecho's standard output is a sequenced-packet socket: each write it makes arrives as one
// record, so every record is either a status line or one read's bytes of one connection, and a
// record is matched against the next expected bytes of each connection still receiving.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int default_connections = 1000;
constexpr int default_at_once = 100;
constexpr size_t default_bytes = 10 * 1024;
constexpr double time_limit_s = 60;
constexpr size_t record_room = 4096; // more than one read (512) or one status line

// data is what this connection sends; sent counts bytes the kernel has taken; received counts
// bytes already matched in eventecho's output; fd is -1 once closed or failed; connecting stays
// true while a nonblocking connect is pending.
struct connection {
    std::string data;
    int fd = -1;
    bool connecting = false;
    size_t sent = 0;
    size_t received = 0;
};

// sending and receiving hold indices into conns; started is both the count of connections begun
// and the index of the next one, and the counters feed the final PASS check.
struct load {
    int connections = default_connections;
    int at_once = default_at_once;
    size_t bytes = default_bytes;
    std::vector<connection> conns;
    std::vector<int> sending;   // indices of connections still connecting or sending
    std::vector<int> receiving; // indices whose bytes have not all come out of eventecho
    int started = 0;
    int accepted_lines = 0;
    int closed_lines = 0;
    int unmatched = 0;
    int ambiguous = 0;
    int client_errors = 0;
    std::string server_err;
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each step is invertible (xor with its own right shift, multiplication by an odd constant modulo
// 2^64), so distinct inputs always give distinct outputs.
uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Each connection's bytes come from its own generator, started from a scrambled seed so no
// connection's stream is a shifted copy of another's.
std::string distinct_bytes(size_t size, uint64_t seed)
{
    std::string s(size, '\0');
    uint64_t x = mix(seed) ^ (seed << 32);
    // Eight bytes per step, the last step copying only what is left: for size 10, i = 0 copies 8
    // bytes and i = 8 copies 2.
    for (size_t i = 0; i < size; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = mix(x);
        memcpy(&s[i], &z, std::min<size_t>(8, size - i));
    }
    return s;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 makes the kernel choose an unused port; getsockname reads it back, and the
// socket is closed so the server can bind it.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("free port");
        exit(1);
    }
    close(fd);
    return ntohs(a.sin_port);
}

pid_t start_server(const char *path, int port, int out_fd, int err_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        // perror after a failed execl goes to the error pipe, since standard error is already
        // redirected.
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::string port_text = std::to_string(port);
        execl(path, path, port_text.c_str(), static_cast<char *>(nullptr));
        perror("execl");
        _exit(127);
    }
    return pid;
}

// One connection that sends nothing shows when the server listens; it is counted with the rest.
bool wait_until_listening(int port)
{
    sockaddr_in a = loopback(port);
    // Up to 1000 tries, 10 ms apart, so about ten seconds before giving up.
    for (int i = 0; i < 1000; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(fd);
        if (rc == 0)
            return true;
        usleep(10000);
    }
    return false;
}

void start_connection(load &ld, int port)
{
    // Connection i gets seed i + 1, so connection 0 gets seed 1.
    int i = ld.started++;
    connection &c = ld.conns[i];
    c.data = distinct_bytes(ld.bytes, i + 1);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port);
    int rc = c.fd < 0 ? -1 : connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // EINPROGRESS means the nonblocking connect is still pending; pump_connection reads its
    // outcome from SO_ERROR once poll reports the socket writable. A failed connection joins
    // neither list, yet still counts in started.
    if (rc != 0 && errno != EINPROGRESS) {
        perror("connect");
        ld.client_errors++;
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        return;
    }
    c.connecting = rc != 0;
    ld.sending.push_back(i);
    ld.receiving.push_back(i);
}

// Dropping the connection from receiving stops run and finished waiting for its bytes; the
// caller's true return takes it out of sending.
void give_up(load &ld, int i)
{
    ld.client_errors++;
    close(ld.conns[i].fd);
    ld.conns[i].fd = -1;
    std::erase(ld.receiving, i);
}

// Returns true when the connection is done sending (all sent and closed, or failed).
bool pump_connection(load &ld, int i)
{
    connection &c = ld.conns[i];
    if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            fprintf(stderr, "connect: %s\n", strerror(err));
            give_up(ld, i);
            return true;
        }
        c.connecting = false;
    }
    while (c.sent < c.data.size()) {
        ssize_t n = send(c.fd, c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL);
        // EAGAIN leaves the connection in sending, to be polled for POLLOUT again.
        if (n < 0 && errno == EAGAIN)
            return false;
        if (n <= 0) {
            perror("send");
            give_up(ld, i);
            return true;
        }
        c.sent += n;
    }
    // Closing once everything is sent lets eventecho read end of file and print its closed line.
    close(c.fd);
    c.fd = -1;
    return true;
}

bool starts_with(const char *rec, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(rec, prefix, n) == 0;
}

void take_record(load &ld, const char *rec, size_t len)
{
    int owner = -1, matches = 0;
    // A record is credited only if it equals the next unmatched bytes of exactly one receiving
    // connection: a 512-byte record matching connection 3 at offset 1024 moves its received count
    // to 1536.
    for (int i : ld.receiving) {
        const connection &c = ld.conns[i];
        if (c.received + len <= c.data.size() &&
            memcmp(c.data.data() + c.received, rec, len) == 0) {
            owner = i;
            matches++;
        }
    }
    // An ambiguous record is credited to nobody, so its connection never reaches its full size and
    // stays in receiving until the time limit.
    if (matches > 1) {
        ld.ambiguous++;
        return;
    }
    if (matches == 1) {
        connection &c = ld.conns[owner];
        c.received += len;
        if (c.received == c.data.size())
            std::erase(ld.receiving, owner);
        return;
    }
    // Status lines are checked only after no data matched; len is at least 1 here because
    // drain_output passes only positive lengths.
    if (rec[len - 1] == '\n' && starts_with(rec, len, "Accepted connection on descriptor "))
        ld.accepted_lines++;
    else if (rec[len - 1] == '\n' && starts_with(rec, len, "Closed connection on descriptor "))
        ld.closed_lines++;
    else
        ld.unmatched++;
}

void drain_output(load &ld, int out_fd)
{
    char rec[record_room];
    for (;;) {
        // On a sequenced-packet socket each recv returns one whole record, and record_room is
        // larger than any record, so none is cut; MSG_DONTWAIT makes recv fail with EAGAIN once
        // the socket is empty, which ends the drain.
        ssize_t n = recv(out_fd, rec, sizeof rec, MSG_DONTWAIT);
        if (n <= 0)
            return;
        take_record(ld, rec, n);
    }
}

void drain_errors(load &ld, int err_fd)
{
    char buf[4096];
    ssize_t n;
    // The pipe was made with O_NONBLOCK, so read returns -1 when it is empty and 0 at end of file
    // after the server has exited.
    while ((n = read(err_fd, buf, sizeof buf)) > 0)
        ld.server_err.append(buf, n);
}

bool finished(const load &ld)
{
    // The probe connection adds one status line of each kind.
    return ld.started == ld.connections && ld.sending.empty() && ld.receiving.empty() &&
           ld.closed_lines >= ld.connections + 1 - ld.client_errors;
}

void run(load &ld, int port, int out_fd, int err_fd)
{
    std::vector<pollfd> fds;
    auto t0 = std::chrono::steady_clock::now();
    while (!finished(ld) && seconds_since(t0) < time_limit_s) {
        // A connection counts until all its bytes have come out of eventecho; counting only
        // the ones still sending would let finished ones pile up in the accept queue.
        while (ld.started < ld.connections && static_cast<int>(ld.receiving.size()) < ld.at_once)
            start_connection(ld, port);
        fds.clear();
        fds.push_back({out_fd, POLLIN, 0});
        fds.push_back({err_fd, POLLIN, 0});
        for (int i : ld.sending)
            fds.push_back({ld.conns[i].fd, POLLOUT, 0});
        // The 100 ms timeout brings the loop back to check the time limit and start more
        // connections even when nothing is ready.
        poll(fds.data(), fds.size(), 100);
        drain_output(ld, out_fd);
        drain_errors(ld, err_fd);
        // fds[k] belongs to sending[k - 2]; finished entries are marked -1 instead of erased so
        // that this mapping holds until the erase after the loop.
        for (size_t k = 2; k < fds.size(); k++) {
            int i = ld.sending[k - 2];
            // Any revents, including POLLERR or POLLHUP, reaches pump_connection, which finds the
            // failure through SO_ERROR or send.
            if (fds[k].revents && pump_connection(ld, i))
                ld.sending[k - 2] = -1;
        }
        std::erase(ld.sending, -1);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 5) {
        fprintf(stderr, "usage: %s EVENTECHO [connections [at-once [bytes]]]\n", argv[0]);
        return 2;
    }
    load ld;
    if (argc > 2)
        ld.connections = atoi(argv[2]);
    if (argc > 3)
        ld.at_once = atoi(argv[3]);
    if (argc > 4)
        ld.bytes = strtoul(argv[4], nullptr, 10);
    // atoi returns 0 for text that is not a number, so such arguments are rejected here too.
    if (ld.connections <= 0 || ld.at_once <= 0 || ld.bytes == 0) {
        fprintf(stderr, "connections, at-once and bytes must be positive\n");
        return 2;
    }
    // conns is sized once, before any index into it is stored.
    ld.conns.resize(ld.connections);
    signal(SIGPIPE, SIG_IGN);

    int out[2], err[2];
    // Close-on-exec keeps the reading ends out of the server; dup2 clears that flag on the copies
    // made at descriptors 1 and 2.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) != 0 ||
        pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("socketpair/pipe");
        return 1;
    }
    int port = free_port();
    pid_t server = start_server(argv[1], port, out[1], err[1]);
    // With the parent's write ends closed, the error pipe reads end of file once the server exits,
    // which ends the final drain_errors.
    close(out[1]);
    close(err[1]);
    if (server < 0 || !wait_until_listening(port)) {
        fprintf(stderr, "eventecho did not start listening on port %d\n", port);
        if (server > 0)
            kill(server, SIGKILL), waitpid(server, nullptr, 0);
        return 1;
    }

    auto t0 = std::chrono::steady_clock::now();
    run(ld, port, out[0], err[0]);
    double elapsed = seconds_since(t0);

    // Checked before SIGTERM is sent: WNOHANG makes waitpid return 0 while the child is still
    // running.
    bool running = waitpid(server, nullptr, WNOHANG) == 0;
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    drain_errors(ld, err[0]);

    // Computed in size_t: the defaults give 1000 × 10240 = 10,240,000 bytes.
    size_t total = static_cast<size_t>(ld.connections) * ld.bytes;
    size_t arrived = 0;
    for (const auto &c : ld.conns)
        arrived += c.received;
    // Accepted and closed lines must each be exactly one more than the connections, for the probe,
    // and any client error fails the run.
    bool ok = running && arrived == total && ld.receiving.empty() && ld.unmatched == 0 &&
              ld.ambiguous == 0 && ld.client_errors == 0 && ld.server_err.empty() &&
              ld.accepted_lines == ld.connections + 1 && ld.closed_lines == ld.connections + 1;

    printf("eventecho load: %d connections, up to %d at once, %zu bytes each\n", ld.connections,
           ld.at_once, ld.bytes);
    printf("  %zu of %zu bytes arrived in order; %d accepted and %d closed lines "
           "(one probe connection included)\n",
           arrived, total, ld.accepted_lines, ld.closed_lines);
    printf("  unmatched records %d, ambiguous records %d, client errors %d\n", ld.unmatched,
           ld.ambiguous, ld.client_errors);
    printf("  eventecho still running at the end: %s; stopped by signal %d\n",
           running ? "yes" : "NO", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (!ld.server_err.empty())
        printf("  eventecho standard error:\n%s", ld.server_err.c_str());
    // MB here means 10^6 bytes, and elapsed covers only run, not the server's start.
    printf("  %.3f s: %.1f MB/s, %.0f connections/s\n", elapsed, total / elapsed / 1e6,
           ld.connections / elapsed);
    printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
