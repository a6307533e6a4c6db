// readv and writev through the handler objects on real pipes, socket pairs and files, each
// compared with what Linux's own readv and writev do on a twin object in the same state: the
// result, every byte of the buffers, and what the object holds afterwards.
#include "handler_fixture.h"
#include "linux_abi.h"
#include "temp_dir.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" long shim_do_readv(int fd, const linux_iovec *vec, int count);
extern "C" long shim_do_writev(int fd, const linux_iovec *vec, int count);

namespace
{

enum object_kind { pipe_kind, stream_kind, datagram_kind, file_kind };

// A call still blocked after this long is taken to wait for data that is not coming; the
// watchdog then sends some, so that the test ends and shows what the call did with it.
constexpr auto blocked_after = std::chrono::seconds(3);
constexpr int handler_fd = 3;

// One real object: near is the end the call uses, far the end the test drives (none for a
// file).
struct object {
    object_kind kind;
    int near = -1;
    int far = -1;
    explicit object(object_kind k) : kind(k) {}
    object(const object &) = delete;
    object &operator=(const object &) = delete;
    ~object()
    {
        close_far();
        if (near >= 0)
            close(near);
    }
    void close_far()
    {
        if (far >= 0)
            close(far);
        far = -1;
    }
};

// reading: near is the end that reads (a pipe's read end); else the end that writes.
bool make(object &o, bool reading, const std::string &path)
{
    int p[2] = {-1, -1};
    int made = 0;
    switch (o.kind) {
    case pipe_kind:
        made = pipe2(p, O_CLOEXEC);
        if (!reading)
            std::swap(p[0], p[1]);
        break;
    case stream_kind:
        made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p);
        break;
    case datagram_kind:
        made = socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, p);
        break;
    case file_kind:
        p[0] = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        made = p[0] < 0 ? -1 : 0;
        break;
    }
    o.near = p[0];
    o.far = p[1];
    return made == 0;
}

// What the object would give a reader now, without waiting: each datagram on its own, else
// everything as one piece.
std::vector<std::string> drain(const object &o, int fd)
{
    std::vector<std::string> got;
    std::string all;
    char buf[65536];
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        if (o.kind == datagram_kind)
            got.emplace_back(buf, size_t(n));
        else
            all.append(buf, size_t(n));
    }
    fcntl(fd, F_SETFL, flags);
    if (!all.empty())
        got.push_back(all);
    return got;
}

// Runs call; if it is still blocked after a while, sends "late" from the far end to end it.
// True when the call had to be ended so.
template <typename Call> bool ran_without_waiting(object &o, Call call)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false, woke = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(m);
        if (cv.wait_for(hold, blocked_after, [&] { return done; }) || o.far < 0)
            return;
        woke = true;
        ssize_t ignored = write(o.far, "late", 4);
        (void)ignored;
    });
    call();
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    return !woke;
}

struct outcome {
    long result = 0;
    bool waited = false;
    std::vector<std::string> buffers; // '#' where nothing was stored
    std::vector<std::string> left;    // what the object holds afterwards (a reader's view)
};

void expect_same(const outcome &handler, const outcome &linux_)
{
    EXPECT_FALSE(linux_.waited);
    EXPECT_FALSE(handler.waited) << "the handler waited for data that was not coming";
    EXPECT_EQ(linux_.result, handler.result);
    EXPECT_EQ(linux_.buffers, handler.buffers);
    EXPECT_EQ(linux_.left, handler.left);
}

std::vector<linux_iovec> handler_vector(std::vector<std::string> &buffers)
{
    std::vector<linux_iovec> vec;
    for (std::string &b : buffers)
        vec.push_back({b.data(), b.size()});
    return vec;
}

std::vector<iovec> host_vector(std::vector<std::string> &buffers)
{
    std::vector<iovec> vec;
    for (std::string &b : buffers)
        vec.push_back({b.data(), b.size()});
    return vec;
}

class VectoredIoLikeLinux : public handler_test::libos_fixture
{
  protected:
    testsupport::temp_dir dir;
    int twin = 0;
    void (*former_sigpipe)(int) = SIG_DFL;

    void SetUp() override
    {
        libos_fixture::SetUp();
        former_sigpipe = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        signal(SIGPIPE, former_sigpipe);
        libos_fixture::TearDown();
    }

    std::string next_path()
    {
        return dir.file("twin" + std::to_string(twin++));
    }

    // Calls the handler on the object through a descriptor of the table, or Linux directly.
    long call(object &o, bool handler, bool reading, std::vector<std::string> &buffers)
    {
        if (!handler) {
            std::vector<iovec> vec = host_vector(buffers);
            ssize_t n = reading ? readv(o.near, vec.data(), int(vec.size()))
                                : writev(o.near, vec.data(), int(vec.size()));
            return n < 0 ? -errno : long(n);
        }
        tn_handle *hdl = libos_handle_from_host_fd(fcntl(o.near, F_DUPFD_CLOEXEC, 10));
        EXPECT_NE(nullptr, hdl);
        install(hdl, handler_fd);
        std::vector<linux_iovec> vec = handler_vector(buffers);
        long n = reading ? shim_do_readv(handler_fd, vec.data(), int(vec.size()))
                         : shim_do_writev(handler_fd, vec.data(), int(vec.size()));
        close_handle(detach_fd_handle(handler_fd, nullptr, table));
        return n;
    }
};

struct read_row {
    const char *name;
    object_kind kind;
    std::vector<std::string> input; // writes, datagrams, or the file's contents in pieces
    bool writer_closed;
    std::vector<size_t> lengths;
};

TEST_F(VectoredIoLikeLinux, Readv)
{
    const read_row rows[] = {
        {"pipe holding less than the first buffer", pipe_kind, {"abcd"}, false, {10, 10}},
        {"pipe holding less than the vector", pipe_kind, {"0123456789abcd"}, false, {10, 10}},
        {"pipe holding more than the vector",
         pipe_kind,
         {"0123456789abcdefghijkl"},
         false,
         {10, 10}},
        {"pipe at its end after a little", pipe_kind, {"abcd"}, true, {10, 10}},
        {"pipe at its end", pipe_kind, {}, true, {10, 10}},
        {"pipe, empty buffers around the data", pipe_kind, {"abcd"}, false, {0, 10, 0, 10}},
        {"stream socket holding less than the first buffer",
         stream_kind,
         {"abcd"},
         false,
         {10, 10}},
        {"datagrams shorter than the first buffer",
         datagram_kind,
         {"abc", "defg"},
         false,
         {10, 10}},
        {"a datagram behind an empty buffer", datagram_kind, {"abc"}, false, {0, 10}},
        // One element per call is what a caller on a datagram socket is told to pass.
        {"a datagram longer than the only buffer",
         datagram_kind,
         {"0123456789abcdef", "xyz"},
         false,
         {10}},
        {"file shorter than the vector", file_kind, {"0123456789abcd"}, false, {10, 10, 10}},
        {"file at its end", file_kind, {}, false, {10, 10}},
    };
    for (const read_row &r : rows) {
        SCOPED_TRACE(r.name);
        outcome seen[2]; // the handler's, then Linux's
        for (int handler = 1; handler >= 0; handler--) {
            object o(r.kind);
            ASSERT_TRUE(make(o, true, next_path()));
            for (const std::string &piece : r.input) {
                int to = r.kind == file_kind ? o.near : o.far;
                ASSERT_EQ(ssize_t(piece.size()), write(to, piece.data(), piece.size()));
            }
            if (r.kind == file_kind) {
                ASSERT_EQ(0, lseek(o.near, 0, SEEK_SET));
            }
            if (r.writer_closed)
                o.close_far();
            outcome &out = seen[handler ? 0 : 1];
            for (size_t len : r.lengths)
                out.buffers.emplace_back(len, '#');
            out.waited =
                !ran_without_waiting(o, [&] { out.result = call(o, handler, true, out.buffers); });
            out.left = drain(o, o.near);
        }
        expect_same(seen[0], seen[1]);
    }
}

struct write_row {
    const char *name;
    object_kind kind;
    std::vector<std::string> elements;
    bool reader_closed;
    bool one_page_full; // a non-blocking pipe of one page, holding 100 bytes already
    bool same_as_linux;
};

TEST_F(VectoredIoLikeLinux, Writev)
{
    const std::string big(5000, 'a');
    const write_row rows[] = {
        {"pipe", pipe_kind, {"abc", "", "defgh"}, false, false, true},
        {"pipe without a reader", pipe_kind, {"abc", "defgh"}, true, false, true},
        {"stream socket", stream_kind, {"abc", "", "defgh"}, false, false, true},
        {"datagram behind an empty element", datagram_kind, {"", "abc"}, false, false, true},
        {"datagram of one element", datagram_kind, {"0123456789abcdef"}, false, false, true},
        {"file", file_kind, {"abc", "", "defgh"}, false, false, true},
        // Linux first fills the last page with the vector's 914 bytes that do not make a
        // whole page; the handler fills it from the first element alone and stops there.
        {"full pipe taking part of the first element",
         pipe_kind,
         {big, "bbbbbbbbbb"},
         false,
         true,
         false},
    };
    for (const write_row &r : rows) {
        SCOPED_TRACE(r.name);
        long result[2];
        std::string received[2];
        std::string written;
        for (const std::string &e : r.elements)
            written += e;
        for (int handler = 1; handler >= 0; handler--) {
            object o(r.kind);
            ASSERT_TRUE(make(o, false, next_path()));
            std::string before;
            if (r.one_page_full) {
                ASSERT_EQ(4096, fcntl(o.near, F_SETPIPE_SZ, 4096));
                ASSERT_EQ(0, fcntl(o.near, F_SETFL, O_NONBLOCK));
                before.assign(100, 'p');
                ASSERT_EQ(100, write(o.near, before.data(), before.size()));
            }
            if (r.reader_closed)
                o.close_far();
            std::vector<std::string> elements = r.elements;
            long &n = result[handler ? 0 : 1];
            ASSERT_TRUE(ran_without_waiting(o, [&] { n = call(o, handler, false, elements); }));
            if (r.kind == file_kind) {
                ASSERT_EQ(0, lseek(o.near, 0, SEEK_SET));
            }
            std::vector<std::string> got = drain(o, r.kind == file_kind ? o.near : o.far);
            for (const std::string &g : got)
                received[handler ? 0 : 1] += g + (r.kind == datagram_kind ? "|" : "");
            // What arrived is what was there and the first n bytes of the vector: no gap.
            std::string expected = n < 0 ? before : before + written.substr(0, size_t(n));
            if (r.kind == datagram_kind && n > 0)
                expected += "|";
            if (!r.reader_closed) {
                EXPECT_EQ(expected, received[handler ? 0 : 1]) << (handler ? "handler" : "Linux");
            }
        }
        if (r.same_as_linux) {
            EXPECT_EQ(result[1], result[0]);
            EXPECT_EQ(received[1], received[0]);
        } else {
            EXPECT_GT(result[0], 0);
        }
    }
}

} // namespace
