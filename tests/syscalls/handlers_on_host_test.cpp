// Handler objects linked with the stand-in library OS and libquern, on real files, pipes,
// threads, the wall clock and delays.
#include "handler_fixture.h"
#include "linux_abi.h"
#include "random_sequence.h"
#include "temp_dir.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
int init_randgen(void);
int getrand(void *buffer, uint64_t size);
long shim_do_readv(int fd, const linux_iovec *vec, int count);
long shim_do_writev(int fd, const linux_iovec *vec, int count);
int shim_do_dup(int oldfd);
int shim_do_dup2(int oldfd, int newfd);
int shim_do_dup3(int oldfd, int newfd, int flags);
int shim_do_gettimeofday(linux_timeval *tv, void *tz);
int shim_do_time(int64_t *tloc);
int shim_do_clock_gettime(int clock_id, linux_timespec *ts);
int shim_do_nanosleep(const linux_timespec *req, linux_timespec *rem);
}

namespace
{

class OnHost : public handler_test::libos_fixture
{
  protected:
    testsupport::temp_dir dir;

    // Installs a host descriptor at fd; the table's handle then owns it.
    int put_host(int host_fd, int fd)
    {
        tn_handle *hdl = libos_handle_from_host_fd(host_fd);
        EXPECT_NE(nullptr, hdl);
        install(hdl, fd);
        return host_fd;
    }
    // Closes a descriptor of the table, as close would.
    void close_fd(int fd)
    {
        if (tn_handle *hdl = detach_fd_handle(uint16_t(fd), nullptr, table))
            close_handle(hdl);
    }
};

linux_iovec element(const char *text)
{
    return {const_cast<char *>(text), strlen(text)};
}

TEST_F(OnHost, VectoredIoOnAFile)
{
    std::string path = dir.file("data");
    int host = put_host(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), 3);
    linux_iovec out[] = {element("abc"), element(""), element("defgh")};
    EXPECT_EQ(8, shim_do_writev(3, out, 3));
    EXPECT_EQ("abcdefgh", testsupport::read_file(path));

    ASSERT_EQ(0, lseek(host, 0, SEEK_SET));
    char first[3], second[10];
    linux_iovec in[] = {{first, sizeof first}, {second, sizeof second}, {second, 4}};
    EXPECT_EQ(8, shim_do_readv(3, in, 3)); // the short second read and the empty third
    EXPECT_EQ("abc", std::string(first, 3));
    EXPECT_EQ("defgh", std::string(second, 5));

    put_host(open(path.c_str(), O_RDONLY | O_CLOEXEC), 4);
    EXPECT_EQ(-13, shim_do_writev(4, out, 3));
    EXPECT_EQ(-9, shim_do_readv(7, in, 1));
}

TEST_F(OnHost, VectoredIoOnAPipe)
{
    auto former = signal(SIGPIPE, SIG_IGN); // a write without reader fails instead of ending us
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    put_host(p[0], 0);
    put_host(p[1], 1);
    linux_iovec out[] = {element("one "), element("two "), element("three")};
    EXPECT_EQ(13, shim_do_writev(1, out, 3));
    EXPECT_EQ(-13, shim_do_writev(0, out, 3)); // the read end
    EXPECT_EQ(-13, shim_do_readv(1, out, 3));  // the write end

    // Without a writer the reads past the data find the end instead of waiting.
    close_fd(1);
    char buf[3][8] = {};
    linux_iovec in[] = {{buf[0], 4}, {buf[1], 8}, {buf[2], 8}};
    EXPECT_EQ(13, shim_do_readv(0, in, 3));
    EXPECT_EQ("one ", std::string(buf[0], 4));
    EXPECT_EQ("two thre", std::string(buf[1], 8));
    EXPECT_EQ("e", std::string(buf[2], 1));
    EXPECT_EQ(0, shim_do_readv(0, in, 3));

    int q[2];
    ASSERT_EQ(0, pipe2(q, O_CLOEXEC));
    close(q[0]);
    put_host(q[1], 2);
    EXPECT_EQ(-32, shim_do_writev(2, out, 3)); // the first write fails: nothing moved
    signal(SIGPIPE, former);
}

// The host descriptor behind a handle stays open while any descriptor of the table refers to
// it, and a descriptor that dup2 replaces lets its object go.
TEST_F(OnHost, DuplicatesRealDescriptors)
{
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    put_host(p[0], 0);
    put_host(p[1], 1);
    std::string path = dir.file("data");
    int file = put_host(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), 2);

    ASSERT_EQ(3, shim_do_dup(1));
    linux_iovec first[] = {element("via dup")};
    EXPECT_EQ(7, shim_do_writev(3, first, 1));

    ASSERT_EQ(2, shim_do_dup2(1, 2));
    errno = 0;
    EXPECT_EQ(-1, fcntl(file, F_GETFD)); // the file was closed
    EXPECT_EQ(EBADF, errno);
    linux_iovec second[] = {element(", dup2")};
    EXPECT_EQ(6, shim_do_writev(2, second, 1));

    ASSERT_EQ(7, shim_do_dup3(0, 7, O_CLOEXEC));
    int flags = 0;
    EXPECT_EQ(at(0), at(7, &flags));
    EXPECT_EQ(O_CLOEXEC, flags);

    close_fd(1);
    close_fd(3);
    EXPECT_EQ(0, fcntl(p[1], F_GETFD) & ~FD_CLOEXEC); // descriptor 2 still holds the write end
    close_fd(2);
    close_fd(0);
    char got[32] = {};
    linux_iovec in[] = {{got, 10}, {got + 10, 20}};
    EXPECT_EQ(13, shim_do_readv(7, in, 2));
    EXPECT_EQ("via dup, dup2", std::string(got, 13));
    EXPECT_EQ("", testsupport::read_file(path));
}

// Two threads drawing at once get disjoint stretches of one sequence: every state is handed
// out exactly once and each thread sees its own in order.
TEST(OnHostRandom, ThreadsDrawDisjointStretches)
{
    ASSERT_EQ(0, init_randgen()); // real random bits and a real semaphore
    constexpr int draws = 20000;
    std::vector<uint64_t> got[2];
    uint64_t preempt_after[2] = {1, 1};
    std::atomic<int> ready{0};
    auto draw = [&](int k) {
        tn_tcb tcb{};
        tcb.tid = libos_host_tid();
        libos_set_current(&tcb, nullptr);
        got[k].reserve(draws);
        ready++;
        while (ready < 2) {
        } // both draw at once
        for (int i = 0; i < draws; i++) {
            unsigned char b[8];
            if (getrand(b, sizeof b) != 8)
                break;
            uint64_t v = 0;
            for (int j = 7; j >= 0; j--)
                v = v << 8 | b[j];
            got[k].push_back(v);
        }
        libos_set_current(nullptr, nullptr);
        preempt_after[k] = tcb.preempt;
    };
    std::thread one(draw, 0), two(draw, 1);
    one.join();
    two.join();
    EXPECT_EQ(0u, preempt_after[0]);
    EXPECT_EQ(0u, preempt_after[1]);
    ASSERT_EQ(size_t(draws), got[0].size());
    ASSERT_EQ(size_t(draws), got[1].size());

    std::set<uint64_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    ASSERT_EQ(size_t(2 * draws), all.size()) << "a state was handed out twice";
    std::set<uint64_t> successors;
    for (uint64_t v : all)
        successors.insert(random_sequence::hash64(v));
    std::vector<uint64_t> firsts;
    for (uint64_t v : all)
        if (!successors.count(v))
            firsts.push_back(v);
    ASSERT_EQ(1u, firsts.size()) << "the draws are not one stretch of the sequence";
    std::map<uint64_t, int> position;
    uint64_t v = firsts[0];
    for (int i = 0; i < 2 * draws; i++, v = random_sequence::hash64(v))
        position[v] = i;
    for (const auto &mine : got) {
        int last = -1;
        for (uint64_t value : mine) {
            ASSERT_TRUE(position.count(value)) << "a state outside the stretch";
            ASSERT_LT(last, position[value]);
            last = position[value];
        }
    }
}

// The three time handlers read the host's wall clock; the bound only allows for a loaded
// machine between the readings.
TEST(OnHostTime, HandlersReadTheWallClock)
{
    tn_tcb tcb{};
    libos_set_current(&tcb, nullptr);
    timeval before{};
    gettimeofday(&before, nullptr);
    linux_timeval tv{};
    linux_timespec ts{};
    int64_t seconds = 0;
    EXPECT_EQ(0, shim_do_gettimeofday(&tv, nullptr));
    EXPECT_EQ(0, shim_do_clock_gettime(1, &ts));
    EXPECT_EQ(0, shim_do_time(&seconds));
    libos_set_current(nullptr, nullptr);
    EXPECT_LE(before.tv_sec, tv.tv_sec);
    EXPECT_LT(tv.tv_sec, before.tv_sec + 60);
    EXPECT_LE(tv.tv_sec, ts.tv_sec);
    EXPECT_LE(ts.tv_sec, seconds);
    EXPECT_LT(seconds, before.tv_sec + 60);
    EXPECT_TRUE(tv.tv_usec >= 0 && tv.tv_usec < 1000000);
    EXPECT_TRUE(ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000 && ts.tv_nsec % 1000 == 0);
}

void on_wake(int) {}

// A real delay passes in full; one cut short by a signal reports the time left.
TEST(OnHostTime, NanosleepOnRealDelays)
{
    linux_timespec rem{-7, -7};
    linux_timespec brief{0, 2000000};
    EXPECT_EQ(0, shim_do_nanosleep(&brief, &rem));
    EXPECT_EQ(-7, rem.tv_sec); // untouched

    struct sigaction wake = {}, former = {};
    wake.sa_handler = on_wake; // no SA_RESTART: the signal must cut the delay short
    sigemptyset(&wake.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &wake, &former));
    const linux_timespec minute{60, 0};
    std::atomic<bool> done{false};
    int result = 0;
    std::thread sleeper([&] {
        result = shim_do_nanosleep(&minute, &rem);
        done = true;
    });
    // Signal until the delay notices, in case one lands before the delay began.
    for (int tries = 0; !done && tries < 2000; tries++) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        usleep(10000);
    }
    sleeper.join();
    sigaction(SIGUSR1, &former, nullptr);
    EXPECT_EQ(-EINTR, result);
    EXPECT_TRUE(rem.tv_sec >= 0 && rem.tv_sec <= 60) << rem.tv_sec;
    EXPECT_TRUE(rem.tv_nsec >= 0 && rem.tv_nsec < 1000000000 && rem.tv_nsec % 1000 == 0);
    EXPECT_GT(rem.tv_sec * 1000000000 + rem.tv_nsec, 0);
}

} // namespace
