// The handler objects against the host's own calls, side by side:
//   getrand against getrandom(2), and against its mix alone (the same hash chain in a plain
//   loop, with no lock), at 16 B and 4 KiB;
//   readv/writev through the handlers with n elements against n plain write() and read() calls
//   on the same pipe and file (the handler makes one call per element), and against one
//   writev() and readv() call.
//   libos_handlers [directory for the scratch file]
#include "libos_host.h"
#include "linux_abi.h"
#include "random_sequence.h"
#include "rounds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace
{

constexpr size_t element_bytes = 1024;
const int element_counts[] = {1, 4, 16};

void report(const char *what, const bench::side_by_side &t, const char *theirs)
{
    printf("%-30s ours %9.1f ns   %-22s %9.1f ns   ratio %.3f\n", what, t.ours_ns, theirs,
           t.theirs_ns, t.ratio());
}

// The state handed out and advanced as getrand does it, without its lock.
uint64_t mix_state = 0x0123456789abcdef;

int mix_alone(unsigned char *out, size_t size)
{
    size_t n = 0;
    for (; size - n >= 8; n += 8) {
        memcpy(out + n, &mix_state, 8);
        mix_state = random_sequence::hash64(mix_state);
    }
    if (n < size) {
        memcpy(out + n, &mix_state, size - n);
        mix_state = random_sequence::hash64(mix_state);
    }
    return int(size);
}

void random_bytes(size_t size)
{
    std::vector<unsigned char> buf(size);
    auto ours = [&] { return getrand(buf.data(), size) == int(size); };
    std::string what = "getrand " + std::to_string(size) + " B";
    bench::side_by_side host =
        bench::compare(ours, [&] { return getrandom(buf.data(), size, 0) == ssize_t(size); });
    report(what.c_str(), host, "getrandom(2)");
    printf("%-30s ours %9.1f MB/s getrandom(2) %9.1f MB/s   bytes/s: %.1f x getrandom(2)\n", "",
           size * 1e3 / host.ours_ns, size * 1e3 / host.theirs_ns, host.theirs_ns / host.ours_ns);
    bench::side_by_side mix =
        bench::compare(ours, [&] { return mix_alone(buf.data(), size) == int(size); });
    report(what.c_str(), mix, "mix alone");
}

struct vectors {
    int n;
    std::vector<char> out, in;
    std::vector<linux_iovec> ours_out, ours_in;
    std::vector<iovec> host_out, host_in;
    explicit vectors(int count) : n(count), out(count * element_bytes, 'x'), in(out.size())
    {
        for (int i = 0; i < n; i++) {
            ours_out.push_back({out.data() + i * element_bytes, element_bytes});
            ours_in.push_back({in.data() + i * element_bytes, element_bytes});
            host_out.push_back({out.data() + i * element_bytes, element_bytes});
            host_in.push_back({in.data() + i * element_bytes, element_bytes});
        }
    }
    long bytes() const
    {
        return long(out.size());
    }
};

// One pass writes the vector and reads it back, on descriptor pair (w, r) of the table and
// host descriptors (hw, hr); rewind, when set, brings a file back to its start.
void vectored(const char *object, int w, int r, int hw, int hr, bool rewind)
{
    auto back = [&](int fd) { return !rewind || lseek(fd, 0, SEEK_SET) == 0; };
    for (int n : element_counts) {
        vectors v(n);
        auto ours = [&] {
            return shim_do_writev(w, v.ours_out.data(), n) == v.bytes() && back(hw) &&
                   shim_do_readv(r, v.ours_in.data(), n) == v.bytes() && back(hr);
        };
        auto plain = [&] {
            for (const iovec &e : v.host_out)
                if (write(hw, e.iov_base, e.iov_len) != ssize_t(e.iov_len))
                    return false;
            if (!back(hw))
                return false;
            for (const iovec &e : v.host_in)
                if (read(hr, e.iov_base, e.iov_len) != ssize_t(e.iov_len))
                    return false;
            return back(hr);
        };
        auto vectored_host = [&] {
            return writev(hw, v.host_out.data(), n) == v.bytes() && back(hw) &&
                   readv(hr, v.host_in.data(), n) == v.bytes() && back(hr);
        };
        std::string what = std::string(object) + " " + std::to_string(n) + " x 1 KiB w+r";
        std::string n_calls = std::to_string(n) + " write()+" + std::to_string(n) + " read()";
        report(what.c_str(), bench::compare(ours, plain), n_calls.c_str());
        report(what.c_str(), bench::compare(ours, vectored_host), "writev()+readv()");
    }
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

    printf("medians of %d rounds of %.1f s each, the two sides in turn; ratio: ours / theirs\n",
           bench::rounds, bench::round_seconds);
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
    vectored("pipe", installed[1], installed[0], p[1], p[0], false);
    vectored("file", installed[2], installed[2], file, file, true);

    libos_set_current(nullptr, nullptr);
    libos_fd_table_free(table);
    close(p[0]);
    close(p[1]);
    close(file);
    return 0;
}
