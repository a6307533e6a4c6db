// Throughput of the handler objects against the host's own calls: getrand against
// getrandom(2), and readv/writev through the handlers against direct readv/writev on a pipe
// and on a file. Each case is timed in several rounds; the median round is reported.
//   libos_handlers [directory for the scratch file]
#include "libos_host.h"
#include "linux_abi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

extern "C" {
int init_randgen(void);
int getrand(void *buffer, uint64_t size);
long shim_do_readv(int fd, const linux_iovec *vec, int count);
long shim_do_writev(int fd, const linux_iovec *vec, int count);
}

namespace {

constexpr int rounds = 9;             // odd, so the median is one round
constexpr double round_seconds = 0.2; // long against the clock's resolution and a call
constexpr int elements = 4;           // a vector of four 1 KiB buffers per call
constexpr size_t element_bytes = 1024;

using clock_type = std::chrono::steady_clock;

// Nanoseconds per call of op, the median of the rounds.
template <typename Op> double ns_per_call(Op op)
{
    std::vector<double> per_round;
    for (int r = 0; r < rounds; r++) {
        long calls = 0;
        auto start = clock_type::now();
        auto until = start + std::chrono::duration<double>(round_seconds);
        auto now = start;
        do {
            for (int i = 0; i < 64; i++) // the clock is read once per 64 calls
                if (!op()) {
                    fprintf(stderr, "libos_handlers: a call failed\n");
                    exit(1);
                }
            calls += 64;
            now = clock_type::now();
        } while (now < until);
        per_round.push_back(std::chrono::duration<double, std::nano>(now - start).count() /
                            double(calls));
    }
    std::sort(per_round.begin(), per_round.end());
    return per_round[rounds / 2];
}

void report(const char *what, double handler_ns, const char *host_name, double host_ns)
{
    printf("%-28s handler %9.1f ns/call   %-14s %9.1f ns/call   ratio %.3f\n", what,
           handler_ns, host_name, host_ns, handler_ns / host_ns);
}

void random_bytes(size_t size)
{
    std::vector<unsigned char> buf(size);
    double ours = ns_per_call([&] { return getrand(buf.data(), size) == int(size); });
    double host = ns_per_call([&] { return getrandom(buf.data(), size, 0) == ssize_t(size); });
    std::string what = "random " + std::to_string(size) + " B";
    report(what.c_str(), ours, "getrandom(2)", host);
    printf("%-28s handler %9.1f MB/s      getrandom(2)   %9.1f MB/s\n", "", size * 1e3 / ours,
           size * 1e3 / host);
}

struct vectors {
    std::vector<char> out = std::vector<char>(elements * element_bytes, 'x');
    std::vector<char> in = std::vector<char>(elements * element_bytes);
    linux_iovec ours_out[elements], ours_in[elements];
    iovec host_out[elements], host_in[elements];
    vectors()
    {
        for (int i = 0; i < elements; i++) {
            ours_out[i] = {out.data() + i * element_bytes, element_bytes};
            ours_in[i] = {in.data() + i * element_bytes, element_bytes};
            host_out[i] = {out.data() + i * element_bytes, element_bytes};
            host_in[i] = {in.data() + i * element_bytes, element_bytes};
        }
    }
};

constexpr long call_bytes = long(elements * element_bytes);

// One call writes 4 KiB and one reads them back, on descriptor pair (w, r) of the table and
// host descriptors (hw, hr); rewind, when given, brings a file back to its start.
void vectored(const char *what, int w, int r, int hw, int hr, bool rewind)
{
    vectors v;
    auto back = [&](int fd) { return !rewind || lseek(fd, 0, SEEK_SET) == 0; };
    double ours = ns_per_call([&] {
        return shim_do_writev(w, v.ours_out, elements) == call_bytes && back(hw) &&
               shim_do_readv(r, v.ours_in, elements) == call_bytes && back(hr);
    });
    double host = ns_per_call([&] {
        return writev(hw, v.host_out, elements) == call_bytes && back(hw) &&
               readv(hr, v.host_in, elements) == call_bytes && back(hr);
    });
    report(what, ours, "readv/writev", host);
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    tn_tcb tcb{};
    tcb.tid = libos_host_tid();
    tn_fd_table *table = libos_fd_table_new();
    tn_thread thread{table};
    libos_set_current(&tcb, &thread);
    if (init_randgen() != 0) {
        fprintf(stderr, "libos_handlers: init_randgen failed\n");
        return 1;
    }

    printf("median of %d rounds of %.1f s; vectors of %d x %zu B, written then read back\n",
           rounds, round_seconds, elements, element_bytes);
    random_bytes(16);
    random_bytes(4096);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        perror("pipe2");
        return 1;
    }
    std::string path = dir + "/libos_handlers.XXXXXX";
    int file = mkstemp(path.data());
    if (file < 0) {
        perror("mkstemp");
        return 1;
    }
    unlink(path.c_str()); // nothing left behind, whatever happens
    // The table's handles own duplicates; the direct calls use the originals.
    int installed[3] = {set_new_fd_handle(libos_handle_from_host_fd(dup(p[0])), 0, table),
                        set_new_fd_handle(libos_handle_from_host_fd(dup(p[1])), 0, table),
                        set_new_fd_handle(libos_handle_from_host_fd(dup(file)), 0, table)};
    vectored("pipe 4 KiB write+read", installed[1], installed[0], p[1], p[0], false);
    vectored("file 4 KiB write+read", installed[2], installed[2], file, file, true);

    libos_set_current(nullptr, nullptr);
    libos_fd_table_free(table);
    close(p[0]);
    close(p[1]);
    close(file);
    return 0;
}
