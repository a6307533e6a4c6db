// libquern's semaphores and waits on sets of handles: the holder limit, taking and giving back
// a free place without a system call, waiting on a semaphore together with streams, and every
// ready handle of a set getting its turn.
#include "quern_test_util.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <vector>

using namespace quern_test;

namespace
{

constexpr PAL_NUM short_wait = 20000;   // long enough to see nothing is ready, in microseconds
constexpr PAL_NUM long_wait = 10000000; // far longer than any wait that is to end

PAL_HANDLE open_stream(const std::string &uri)
{
    return TnStreamOpen(uri.c_str(), PAL_ACCESS_RDWR, 0, PAL_CREATE_TRY, 0);
}

// Both ends of one pipe connection; the server is only needed to make it.
struct connection {
    owned server, near, far;
    explicit connection(const std::string &name)
        : server(open_stream("pipe.srv:" + name)), near(open_stream("pipe:" + name)),
          far(server ? TnStreamWaitForClient(server.get()) : nullptr)
    {
    }
    bool ok() const
    {
        return server && near && far;
    }
};

// Places that waits with no time can take, up to `most`.
int free_places(PAL_HANDLE s, int most = 16)
{
    int n = 0;
    while (n < most && TnObjectsWaitAny(1, &s, 0) == s)
        ++n;
    return n;
}

TEST(QuernSemaphore, NeverAdmitsMoreThanItsHolders)
{
    struct row {
        const char *name;
        PAL_NUM initial, max;
        int taken_first;
        std::vector<PAL_NUM> releases;
        int places_after;
    } rows[] = {
        {"a lock released twice", 0, 1, 1, {1, 1}, 1},
        {"a free lock released", 0, 1, 0, {1}, 1},
        {"a lock released by three at once", 0, 1, 1, {3}, 1},
        {"two holders, both back and more", 0, 2, 2, {5}, 2},
        {"two holders, one taken when made", 1, 2, 0, {1, 1}, 2},
        {"released by the most a count holds", 0, 2, 1, {~PAL_NUM(0)}, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        owned sem{TnSemaphoreCreate(r.initial, r.max)};
        ASSERT_TRUE(sem);
        EXPECT_EQ(r.taken_first, free_places(sem.get(), r.taken_first));
        for (PAL_NUM count : r.releases)
            TnSemaphoreRelease(sem.get(), count);
        EXPECT_EQ(r.places_after, free_places(sem.get()));
    }
}

std::atomic<int> trapped{0};

void on_sigsys(int, siginfo_t *, void *context)
{
    trapped++;
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Every system call but the process's end traps, and is counted instead of made.
bool trap_system_calls()
{
    struct sigaction sa {
    };
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return sigaction(SIGSYS, &sa, nullptr) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// The random byte source takes and frees its lock around every draw: while nobody else holds
// it, that must cost no system call.
TEST(QuernSemaphore, AFreePlaceIsTakenAndGivenBackWithoutASystemCall)
{
    owned sem{TnSemaphoreCreate(0, 1)};
    ASSERT_TRUE(sem);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!trap_system_calls())
            _exit(2);
        getppid(); // the trap is working: this one is counted
        int seen = trapped;
        PAL_HANDLE h = sem.get();
        bool all_taken = true;
        for (int i = 0; i < 1000; ++i) {
            all_taken = all_taken && TnObjectsWaitAny(1, &h, NO_TIMEOUT) == h;
            TnSemaphoreRelease(h, 1);
        }
        // Straight to the kernel: a sanitizer's leak check at _exit would need system calls.
        syscall(SYS_exit_group, seen != 1 ? 3 : !all_taken ? 4 : trapped != 1 ? 5 : 0);
    }
    // 3: the trap did not work; 4: a place was not taken; 5: system calls were made.
    EXPECT_EQ(0, wait_child(pid));
}

TEST(QuernSemaphore, WaitsTogetherWithStreams)
{
    owned sem{TnSemaphoreCreate(1, 1)}; // held
    connection c("sem-with-stream");
    ASSERT_TRUE(sem && c.ok());
    PAL_HANDLE s = sem.get();
    PAL_HANDLE set[2] = {c.far.get(), s};
    EXPECT_EQ(nullptr, TnObjectsWaitAny(2, set, short_wait));

    ASSERT_EQ(4u, write_text(c.near.get(), "data"));
    EXPECT_EQ(c.far.get(), TnObjectsWaitAny(2, set, long_wait));
    EXPECT_EQ("data", read_bytes(c.far.get(), 4));

    // Given back while we wait: the wait wakes and takes it.
    std::thread releaser([&] {
        usleep(50000);
        TnSemaphoreRelease(s, 1);
    });
    EXPECT_EQ(s, TnObjectsWaitAny(2, set, long_wait));
    releaser.join();
    EXPECT_EQ(0, free_places(s));

    // Both ready: each in turn, and the semaphore taken once.
    TnSemaphoreRelease(s, 1);
    ASSERT_EQ(4u, write_text(c.near.get(), "more"));
    PAL_HANDLE first = TnObjectsWaitAny(2, set, long_wait);
    PAL_HANDLE second = TnObjectsWaitAny(2, set, long_wait);
    EXPECT_NE(nullptr, first);
    EXPECT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(0, free_places(s));
}

// Holders waiting on the semaphore alone sleep differently from those that wait on it with a
// stream; a release must wake either kind, and never let two in.
TEST(QuernSemaphore, OneHolderAtATimeWhicheverWayItIsAwaited)
{
    connection idle("sem-idle");
    ASSERT_TRUE(idle.ok());
    struct row {
        const char *name;
        std::vector<bool> with_stream; // one thread each
    } rows[] = {
        {"all on the semaphore alone", {false, false, false, false}},
        {"half of them with a stream", {false, true, false, true}},
    };
    constexpr int rounds = 2000;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        owned sem{TnSemaphoreCreate(0, 1)};
        ASSERT_TRUE(sem);
        std::atomic<int> inside{0}, most_inside{0}, failed_waits{0};
        long counter = 0; // guarded by the semaphore alone
        auto work = [&](bool with_stream) {
            PAL_HANDLE set[2] = {sem.get(), idle.far.get()};
            for (int i = 0; i < rounds; ++i) {
                if (TnObjectsWaitAny(with_stream ? 2 : 1, set, long_wait) != sem.get()) {
                    failed_waits++;
                    return;
                }
                int now = ++inside;
                int seen = most_inside.load();
                while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                }
                long v = counter;
                std::this_thread::yield();
                counter = v + 1;
                --inside;
                TnSemaphoreRelease(sem.get(), 1);
            }
        };
        std::vector<std::thread> pool;
        for (bool with_stream : r.with_stream)
            pool.emplace_back(work, with_stream);
        for (auto &t : pool)
            t.join();
        EXPECT_EQ(0, failed_waits.load());
        EXPECT_EQ(1, most_inside.load());
        EXPECT_EQ(long(r.with_stream.size()) * rounds, counter);
    }
}

TEST(QuernWait, EveryReadyHandleGetsItsTurn)
{
    connection a("turn-a"), b("turn-b"), c("turn-c");
    owned sem{TnSemaphoreCreate(0, 2)};
    // Places enough for every wait below, so that both stay ready throughout.
    owned roomy{TnSemaphoreCreate(0, 64)}, other{TnSemaphoreCreate(0, 64)};
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && sem && roomy && other);
    for (connection *k : {&a, &b, &c})
        ASSERT_EQ(1u, write_text(k->near.get(), "x")); // never read: ready throughout
    PAL_HANDLE A = a.far.get(), B = b.far.get(), C = c.far.get(), S = sem.get();
    PAL_HANDLE R = roomy.get(), O = other.get();

    struct row {
        const char *name;
        std::vector<PAL_HANDLE> set;
        std::vector<PAL_HANDLE> given;
    } rows[] = {
        {"three streams", {A, B, C}, {A, B, C, A, B, C, A}},
        {"an empty slot passed over", {A, nullptr, C}, {C, A, C, A}},
        {"a semaphore takes its turn while it has places", {A, S, C}, {S, C, A, S, C, A, C, A}},
        {"a set without the last one given starts at its first", {B, C}, {B, C, B}},
        // The place given last decides, not the first place that names the same handle.
        {"a stream named twice", {A, A, C}, {A, A, C, A, A, C, A}},
        {"a semaphore named twice", {R, R, O}, {R, R, O, R, R, O, R, R, O}},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<PAL_HANDLE> given;
        for (size_t i = 0; i < r.given.size(); ++i)
            given.push_back(TnObjectsWaitAny(r.set.size(), r.set.data(), long_wait));
        EXPECT_EQ(r.given, given);
    }
}

} // namespace
