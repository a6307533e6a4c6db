// The random byte source against a scripted platform: the published mix, the sequence of bytes
// handed out, and the lock with the caller's preemption and held-back signals.
#include "handler_fixture.h"
#include "random_sequence.h"
#include "scripted_pal.h"

#include <array>
#include <csignal>
#include <cstring>
#include <vector>

extern "C" int init_randgen(void);
extern "C" int getrand(void *buffer, uint64_t size);
extern "C" int shim_getrand(void *buffer, uint64_t size);

using random_sequence::hash64;
using random_sequence::low_bytes;

namespace
{

// Drawn while the program starts, before any test can seed the state.
std::array<unsigned char, 16> startup_draw;
const int startup_count = [] {
    startup_draw.fill(0xee);
    return getrand(startup_draw.data(), startup_draw.size());
}();

std::vector<unsigned char> bytes_of(uint64_t value)
{
    return low_bytes(value, 8);
}

class Entropy : public handler_test::libos_fixture
{
  protected:
    void SetUp() override
    {
        libos_fixture::SetUp();
        scripted::reset_pal();
        lock_enabled = true;
    }
    void TearDown() override
    {
        libos_watch_handle_signal(nullptr);
        lock_enabled = true;
        libos_fixture::TearDown();
    }

    // Seeds the state with seed; the events of seeding are then forgotten.
    void seed(uint64_t value, bool semaphore = true)
    {
        scripted::pal.random = bytes_of(value);
        scripted::pal.no_semaphore = !semaphore;
        ASSERT_EQ(0, init_randgen());
        scripted::pal.events.clear();
    }

    // The next 8 bytes handed out, as a number.
    uint64_t next_state()
    {
        unsigned char b[8];
        EXPECT_EQ(8, getrand(b, 8));
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = v << 8 | b[i];
        return v;
    }
};

TEST_F(Entropy, MixesByThePublishedHash)
{
    struct row {
        uint64_t key, mixed;
    } rows[] = {
        {0, 0x77cfa1eef01bca90},
        {1, 0x5bca7c69b794f8ce},
        {0x0123456789abcdef, 0x2a7c7e105d89d273},
        {~uint64_t(0), 0x1f89206e3f8ec794},
        {0xdeadbeefcafef00d, 0x0013507e221131a3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.key);
        EXPECT_EQ(r.mixed, hash64(r.key)); // the tests' own copy, used below
        seed(r.key);
        unsigned char out[16];
        ASSERT_EQ(16, getrand(out, sizeof out));
        EXPECT_EQ(bytes_of(r.key), std::vector<unsigned char>(out, out + 8));
        EXPECT_EQ(bytes_of(r.mixed), std::vector<unsigned char>(out + 8, out + 16));
    }
}

TEST_F(Entropy, HandsOutZerosBeforeSeeding)
{
    ASSERT_EQ(16, startup_count);
    std::vector<unsigned char> expected = bytes_of(0);
    std::vector<unsigned char> mixed = bytes_of(hash64(0));
    expected.insert(expected.end(), mixed.begin(), mixed.end());
    EXPECT_EQ(expected, std::vector<unsigned char>(startup_draw.begin(), startup_draw.end()));
}

// Every call fills every byte it is asked for: a remainder of 1 to 7 bytes comes from the low
// bytes of the state, which then advances once more.
TEST_F(Entropy, FillsEveryByteAskedFor)
{
    constexpr uint64_t s0 = 0x1122334455667788;
    const uint64_t s1 = hash64(s0), s2 = hash64(s1), s3 = hash64(s2);
    struct row {
        const char *name;
        std::vector<uint64_t> sizes; // one call each
        std::vector<unsigned char> bytes;
        uint64_t next; // the state handed out after the calls
    };
    auto cat = [](std::vector<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> all;
        for (auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const row rows[] = {
        {"nothing", {0}, {}, s0},
        {"8", {8}, bytes_of(s0), s1},
        {"16", {16}, cat({bytes_of(s0), bytes_of(s1)}), s2},
        {"12", {12}, cat({bytes_of(s0), low_bytes(s1, 4)}), s2},
        {"3", {3}, low_bytes(s0, 3), s1},
        {"13", {13}, cat({bytes_of(s0), low_bytes(s1, 5)}), s2},
        {"1 then 7", {1, 7}, cat({low_bytes(s0, 1), low_bytes(s1, 7)}), s2},
        {"4 then 4", {4, 4}, cat({low_bytes(s0, 4), low_bytes(s1, 4)}), s2},
        {"6 then 2 then 8", {6, 2, 8}, cat({low_bytes(s0, 6), low_bytes(s1, 2), bytes_of(s2)}), s3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        seed(s0);
        // One byte off alignment, with guards on both sides.
        unsigned char buf[1 + 32 + 8];
        memset(buf, 0xa5, sizeof buf);
        size_t at = 1;
        for (uint64_t size : r.sizes) {
            EXPECT_EQ(int(size), shim_getrand(buf + at, size));
            at += size;
        }
        EXPECT_EQ(r.bytes, std::vector<unsigned char>(buf + 1, buf + at));
        EXPECT_EQ(0xa5, buf[0]);
        for (size_t i = at; i < sizeof buf; i++)
            ASSERT_EQ(0xa5, buf[i]) << "byte " << i << " past the request written";
        EXPECT_EQ(r.next, next_state());
    }
}

TEST_F(Entropy, SeedsFromThePlatformAndMakesTheLock)
{
    scripted::pal.random = bytes_of(42);
    ASSERT_EQ(0, init_randgen());
    ASSERT_EQ(2u, scripted::pal.events.size());
    EXPECT_EQ("random", scripted::pal.events[0].what);
    EXPECT_EQ(8u, scripted::pal.events[0].arg);
    EXPECT_EQ("semaphore", scripted::pal.events[1].what);
    EXPECT_EQ(uint64_t(0) << 32 | 1, scripted::pal.events[1].arg); // free, one holder
    EXPECT_EQ(42u, next_state());
}

// A short seed read fails with -13 and leaves the lock off; the bytes placed stay in the state.
TEST_F(Entropy, ShortSeedLeavesTheLockOff)
{
    seed(0x1111111111111111, false); // a state to overwrite, and no lock yet
    scripted::pal.random = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(-13, init_randgen());
    EXPECT_EQ((std::vector<std::string>{"random"}), scripted::event_names());
    EXPECT_EQ(0x1107060504030201u, next_state());
    EXPECT_EQ((std::vector<std::string>{"random"}), scripted::event_names()); // unlocked
}

TEST_F(Entropy, NoSemaphoreFromThePlatformLeavesTheLockOff)
{
    seed(5, false);
    uint64_t before = tcb.preempt;
    EXPECT_EQ(5u, next_state());
    EXPECT_TRUE(scripted::pal.events.empty());
    EXPECT_EQ(before, tcb.preempt);
}

// The watcher sees the preemption word whenever held-back signals are to be delivered.
std::vector<uint64_t> handle_signal_words;
void watch(tn_tcb *tcb)
{
    handle_signal_words.push_back(tcb ? tcb->preempt : ~uint64_t(0));
    scripted::pal.events.push_back({"handle_signal", 0, tcb ? tcb->preempt : ~uint64_t(0)});
}

// The lock is taken with preemption raised by one and freed before held-back signals are
// delivered; the flag bit 31 is carried through untouched.
TEST_F(Entropy, HoldsTheLockWithPreemptionOff)
{
    struct row {
        const char *name;
        uint64_t preempt;  // before the call
        int waits_failing; // nulls from the wait before it gives the semaphore
        bool delivers;     // the call lowers the count to zero
    } rows[] = {
        {"count 0", 0, 0, true},          {"flag alone", TN_PREEMPT_FLAG, 0, true},
        {"count 2", 2, 0, false},         {"flag and count 1", TN_PREEMPT_FLAG | 1, 0, false},
        {"waits given null", 0, 2, true},
    };
    libos_watch_handle_signal(watch);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        seed(7);
        handle_signal_words.clear();
        tcb.preempt = r.preempt;
        scripted::pal.waits_failing = r.waits_failing;
        EXPECT_EQ(7u, next_state());

        std::vector<std::string> expected(size_t(r.waits_failing + 1), "wait");
        expected.push_back("release");
        if (r.delivers)
            expected.push_back("handle_signal");
        EXPECT_EQ(expected, scripted::event_names());
        for (const scripted::pal_event &e : scripted::pal.events)
            EXPECT_EQ(r.preempt + 1, e.preempt) << e.what;
        if (r.delivers) {
            EXPECT_EQ(std::vector<uint64_t>{r.preempt + 1}, handle_signal_words);
        }
        EXPECT_EQ(r.preempt, tcb.preempt);
    }
}

TEST_F(Entropy, LocksDoNothingWhileDisabled)
{
    libos_watch_handle_signal(watch);
    seed(9);
    lock_enabled = false;
    tcb.preempt = TN_PREEMPT_FLAG | 1;
    EXPECT_EQ(9u, next_state());
    EXPECT_TRUE(scripted::pal.events.empty());
    EXPECT_EQ(TN_PREEMPT_FLAG | 1, tcb.preempt);
    lock_enabled = true; // read afresh on every call
    EXPECT_EQ(hash64(9), next_state());
    EXPECT_EQ((std::vector<std::string>{"wait", "release"}), scripted::event_names());
}

TEST_F(Entropy, ThreadWithoutControlBlockStillTakesTheLock)
{
    libos_watch_handle_signal(watch);
    seed(11);
    libos_set_current(nullptr, &thread);
    uint64_t v = next_state();
    libos_set_current(&tcb, &thread);
    EXPECT_EQ(11u, v);
    EXPECT_EQ((std::vector<std::string>{"wait", "release"}), scripted::event_names());
    for (const scripted::pal_event &e : scripted::pal.events)
        EXPECT_EQ(~uint64_t(0), e.preempt);
    EXPECT_EQ(0u, tcb.preempt);
}

int deliveries;
void on_usr1(int)
{
    deliveries++;
    scripted::pal.events.push_back({"delivered", 0, current_tcb()->preempt});
}

// A signal that arrives while the lock is being taken waits until the lock is free again.
TEST_F(Entropy, DeliversHeldBackSignalsAfterRelease)
{
    ASSERT_EQ(0, libos_hold_back_signal(SIGUSR1, on_usr1));
    libos_watch_handle_signal(watch);
    seed(13);
    deliveries = 0;
    scripted::pal.on_wait = [] { raise(SIGUSR1); };
    EXPECT_EQ(13u, next_state());
    libos_release_signal(SIGUSR1);

    EXPECT_EQ((std::vector<std::string>{"wait", "release", "handle_signal", "delivered"}),
              scripted::event_names());
    EXPECT_EQ(1, deliveries);
    EXPECT_EQ(1u, scripted::pal.events.back().preempt); // delivered before the count drops
    EXPECT_EQ(0u, tcb.preempt);
}

} // namespace
