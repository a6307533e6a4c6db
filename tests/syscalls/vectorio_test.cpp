// readv and writev against a scripted file system: the order of their checks, and transfers
// that come up short, empty or failing. Each case runs for both twins.
#include "handler_fixture.h"
#include "linux_abi.h"
#include "scripted_fs.h"

#include <cstdint>
#include <vector>

extern "C" long shim_do_readv(int fd, const linux_iovec *vec, int count);
extern "C" long shim_do_writev(int fd, const linux_iovec *vec, int count);

namespace
{

struct twin {
    const char *name;
    long (*call)(int, const linux_iovec *, int);
    const char *op;
    uint32_t bit, other_bit;
    tn_fs *fs_without_op;
};

const twin twins[] = {
    {"readv", shim_do_readv, "read", TN_MAY_READ, TN_MAY_WRITE, &scripted::fs_no_read},
    {"writev", shim_do_writev, "write", TN_MAY_WRITE, TN_MAY_READ, &scripted::fs_no_write},
};

class VectorIo : public handler_test::libos_fixture
{
  protected:
    void SetUp() override
    {
        libos_fixture::SetUp();
        scripted::reset_fs();
    }
    // A handle of fs with the access bits, installed at fd.
    void open_at(int fd, tn_fs *fs, uint32_t bits)
    {
        install(libos_handle_new(fs, bits, nullptr), fd);
    }
};

char buffers[3][16];
const linux_iovec three_tens[] = {{buffers[0], 10}, {buffers[1], 10}, {buffers[2], 10}};

TEST_F(VectorIo, ChecksInOrder)
{
    enum handle_kind { not_open, usual, other_bit_only, no_fs, no_handle_ops, no_op };
    struct row {
        const char *name;
        handle_kind kind;
        int fd;
        bool null_vector;
        int count;
        long expected;
    } rows[] = {
        {"null vector before a closed descriptor", not_open, 3, true, 0, -22},
        {"null vector before a negative descriptor", usual, -1, true, 3, -22},
        {"descriptor not open", not_open, 3, false, 3, -9},
        {"negative descriptor", usual, -1, false, 3, -9},
        {"descriptor past the table", usual, 65536, false, 3, -9},
        // 65539 cut to 16 bits would be descriptor 3, which is open.
        {"descriptor past the table, not cut down", usual, 65539, false, 3, -9},
        {"open only the other way", other_bit_only, 3, false, 3, -13},
        {"open only the other way, nothing asked", other_bit_only, 3, false, 0, -13},
        {"no file system", no_fs, 3, false, 3, -13},
        {"no handle operations", no_handle_ops, 3, false, 3, -13},
        {"no such operation", no_op, 3, false, 0, -13},
        {"count 0", usual, 3, false, 0, 0},
        {"negative count", usual, 3, false, -1, 0},
    };
    for (const twin &t : twins)
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << t.name << ": " << r.name);
            TearDown();
            SetUp();
            switch (r.kind) {
            case not_open:
                break;
            case usual:
                open_at(3, &scripted::fs_full, t.bit);
                break;
            case other_bit_only:
                open_at(3, &scripted::fs_full, t.other_bit);
                break;
            case no_fs:
                open_at(3, nullptr, t.bit | t.other_bit);
                break;
            case no_handle_ops:
                open_at(3, &scripted::fs_no_handle_ops, t.bit);
                break;
            case no_op:
                open_at(3, t.fs_without_op, t.bit);
                break;
            }
            const linux_iovec *vec = r.null_vector ? nullptr : three_tens;
            EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(t.call(r.fd, vec, r.count)));
            EXPECT_TRUE(scripted::fs.calls.empty());
        }
}

// A transfer shorter than its element, nothing included, ends the call: the object had no more
// for now, and a further element would wait, or take or leave bytes out of order.
TEST_F(VectorIo, AShortTransferEndsTheCall)
{
    struct row {
        const char *name;
        std::vector<uint64_t> lengths;
        std::vector<int> results; // of the operation, call by call
        long expected;
        std::vector<int> called; // the elements handed to the operation, in order
    } rows[] = {
        {"all whole", {10, 10, 10}, {10, 10, 10}, 30, {0, 1, 2}},
        {"short middle stops", {10, 10, 10}, {10, 4, 10}, 14, {0, 1}},
        {"short first stops", {10, 10, 10}, {4}, 4, {0}},
        {"end of data at once", {10, 10, 10}, {0}, 0, {0}},
        {"end of data after data", {10, 10, 10}, {10, 0}, 10, {0, 1}},
        {"failure after data drops the error", {10, 10, 10}, {10, -11}, 10, {0, 1}},
        {"failure at once", {10, 10, 10}, {-11}, -11, {0}},
        {"short before a failure", {10, 10, 10}, {3, -4}, 3, {0}},
        {"empty elements are passed over", {0, 10, 0, 10}, {10, 10}, 20, {1, 3}},
        {"only empty elements", {0, 0}, {}, 0, {}},
    };
    for (const twin &t : twins)
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << t.name << ": " << r.name);
            TearDown();
            SetUp();
            tn_handle *hdl = libos_handle_new(&scripted::fs_full, t.bit, nullptr);
            install(hdl, 5);
            std::vector<linux_iovec> vec;
            for (size_t i = 0; i < r.lengths.size(); i++)
                vec.push_back({buffers[i % 3], r.lengths[i]});
            scripted::fs.results.assign(r.results.begin(), r.results.end());
            EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(t.call(5, vec.data(), int(vec.size()))));
            ASSERT_EQ(r.called.size(), scripted::fs.calls.size());
            for (size_t i = 0; i < r.called.size(); i++) {
                EXPECT_EQ(t.op, scripted::fs.calls[i].op);
                EXPECT_EQ(hdl, scripted::fs.calls[i].target);
                EXPECT_EQ(vec[r.called[i]].iov_base, scripted::fs.calls[i].buf);
                EXPECT_EQ(vec[r.called[i]].iov_len, scripted::fs.calls[i].len);
            }
        }
}

// Lengths that add up past the largest signed 64-bit count are refused before anything moves,
// after the descriptor and access checks, as Linux orders them.
TEST_F(VectorIo, RefusesAVectorLongerThanACountCanHold)
{
    constexpr uint64_t top = uint64_t(INT64_MAX);
    constexpr uint64_t half = uint64_t(1) << 62;
    struct row {
        const char *name;
        std::vector<uint64_t> lengths;
        uint32_t bits; // 0: the descriptor is not open
        long expected;
    } rows[] = {
        {"one element of 2^63", {top + 1}, 1, -22},
        {"all ones", {~uint64_t(0)}, 1, -22},
        {"two halves", {half, half}, 1, -22},
        {"past the top in the last element", {10, top - 10, 1}, 1, -22},
        {"the top itself is allowed", {top}, 1, 0x7ffff000},
        {"the top in pieces is allowed", {top - 10, 10}, 1, 0x7ffff000},
        {"descriptor checked first", {top + 1}, 0, -9},
        {"access checked first", {top + 1}, 2, -13},
    };
    for (const twin &t : twins)
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << t.name << ": " << r.name);
            TearDown();
            SetUp();
            if (r.bits)
                open_at(4, &scripted::fs_full, r.bits == 1 ? t.bit : t.other_bit);
            std::vector<linux_iovec> vec;
            for (uint64_t len : r.lengths)
                vec.push_back({buffers[0], len}); // never touched by the scripted operations
            EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(t.call(4, vec.data(), int(vec.size()))));
            if (r.expected < 0) {
                EXPECT_TRUE(scripted::fs.calls.empty());
            }
        }
    // Only the elements counted are added up.
    TearDown();
    SetUp();
    open_at(4, &scripted::fs_full, TN_MAY_READ);
    const linux_iovec counted_one[] = {{buffers[0], 10}, {buffers[1], top}};
    EXPECT_EQ(10, shim_do_readv(4, counted_one, 1));
}

// A total of 2^31 bytes or more would turn negative in the int result: one call moves at most
// 0x7ffff000 bytes, as Linux does, and asks the file system for no more than that.
TEST_F(VectorIo, StopsBeforeTheTotalOutgrowsTheResult)
{
    constexpr uint64_t gib = uint64_t(1) << 30;
    constexpr uint64_t most = 0x7ffff000;
    struct row {
        const char *name;
        std::vector<uint64_t> lengths;
        std::vector<uint64_t> asked;
    } rows[] = {
        {"three of 1 GiB", {gib, gib, gib}, {gib, most - gib}},
        {"one of 4 GiB and 5", {(uint64_t(1) << 32) + 5, 8}, {most}},
        {"just below", {most - 8, 8, 8}, {most - 8, 8}},
    };
    for (const twin &t : twins)
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << t.name << ": " << r.name);
            TearDown();
            SetUp();
            open_at(4, &scripted::fs_full, t.bit);
            std::vector<linux_iovec> vec;
            for (uint64_t len : r.lengths)
                vec.push_back({buffers[0], len}); // never touched by the scripted operations
            EXPECT_EQ(long(most), t.call(4, vec.data(), int(vec.size())));
            std::vector<uint64_t> asked;
            for (const scripted::fs_call &c : scripted::fs.calls)
                asked.push_back(c.len);
            EXPECT_EQ(r.asked, asked);
        }
}

TEST_F(VectorIo, UsesTheCallingThreadsTable)
{
    open_at(3, &scripted::fs_full, TN_MAY_READ | TN_MAY_WRITE);
    libos_set_current(&tcb, nullptr); // no thread record: no table to look in
    EXPECT_EQ(-9, shim_do_readv(3, three_tens, 1));
    EXPECT_EQ(-9, shim_do_writev(3, three_tens, 1));
    libos_set_current(&tcb, &thread);
    EXPECT_EQ(10, shim_do_writev(3, three_tens, 1));
}

} // namespace
