// getrlimit, setrlimit and uname: fixed limits that follow the library OS's stack size, limits
// that never change, and the identification record's bytes.
#include "linux_abi.h"
#include "shim.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
int shim_do_getrlimit(int resource, linux_rlimit *rlim);
int shim_do_setrlimit(int resource, const linux_rlimit *rlim);
int shim_do_uname(void *buf);
}

namespace
{

constexpr uint64_t no_limit = ~uint64_t(0);
constexpr uint64_t poison = 0xa5a5a5a5a5a5a5a5;

// Puts sys_stack_size back as it was before a test changed it.
class Limits : public ::testing::Test
{
  protected:
    uint64_t saved = sys_stack_size;
    void TearDown() override
    {
        sys_stack_size = saved;
    }
};

TEST_F(Limits, FixedLimitsAndTheStackSize)
{
    struct row {
        const char *name;
        int resource;
        uint64_t value; // 0: the stack size now
    } rows[] = {
        {"stack", 3, 0},
        {"resident set size", 5, no_limit},
        {"open files", 7, 1024},
        {"address space", 9, no_limit},
    };
    for (uint64_t stack : {uint64_t(8) << 20, uint64_t(123457), uint64_t(0), no_limit}) {
        sys_stack_size = stack; // read at each call, not once
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " with a stack of " + std::to_string(stack));
            linux_rlimit got{poison, poison};
            EXPECT_EQ(0, shim_do_getrlimit(r.resource, &got));
            uint64_t want = r.value ? r.value : stack;
            EXPECT_EQ(want, got.rlim_cur);
            EXPECT_EQ(want, got.rlim_max);
        }
    }
}

TEST_F(Limits, OtherResourcesAreNotImplemented)
{
    for (int resource : {0, 1, 2, 4, 6, 8, 10, 15, 16, 1000, -1, -3, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(resource);
        linux_rlimit got{poison, poison};
        EXPECT_EQ(-ENOSYS, shim_do_getrlimit(resource, &got));
        EXPECT_EQ(poison, got.rlim_cur);
        EXPECT_EQ(poison, got.rlim_max);
        EXPECT_EQ(-ENOSYS, shim_do_getrlimit(resource, nullptr)); // unknown before unwritable
    }
    for (int resource : {3, 5, 7, 9})
        EXPECT_EQ(-EFAULT, shim_do_getrlimit(resource, nullptr)) << resource;
}

// setrlimit refuses every change without even reading its record: a record on a page that
// cannot be read passes unharmed.
TEST_F(Limits, SetrlimitChangesNothing)
{
    long page = sysconf(_SC_PAGESIZE);
    void *unreadable = mmap(nullptr, size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, unreadable);
    linux_rlimit lower{16, 16}, none{no_limit, no_limit};
    const linux_rlimit *records[] = {&lower, &none, nullptr,
                                     static_cast<const linux_rlimit *>(unreadable)};
    for (int resource : {0, 3, 5, 7, 9, 15, -1, INT_MAX})
        for (const linux_rlimit *rec : records)
            EXPECT_EQ(-EPERM, shim_do_setrlimit(resource, rec)) << resource;
    munmap(unreadable, size_t(page));

    for (int resource : {3, 5, 7, 9}) {
        SCOPED_TRACE(resource);
        linux_rlimit got{};
        ASSERT_EQ(0, shim_do_getrlimit(resource, &got));
        EXPECT_EQ(resource == 7 ? 1024 : resource == 3 ? sys_stack_size : no_limit, got.rlim_cur);
    }
}

// The first five fields of Linux's utsname, each text followed by zero bytes to its end; the
// sixth keeps what it held.
TEST(Uname, FillsFiveFieldsAndLeavesTheSixth)
{
    constexpr size_t field = LINUX_UTS_FIELD;
    unsigned char record[6 * field + 8];
    memset(record, 0xa5, sizeof record);
    EXPECT_EQ(0, shim_do_uname(record));

    const char *const texts[] = {"Linux", "localhost", "3.10", "1", "x86_64"};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(texts[i]);
        std::string want(texts[i]);
        want.resize(field, '\0');
        EXPECT_EQ(want, std::string(reinterpret_cast<char *>(record) + i * field, field));
    }
    for (size_t i = 5 * field; i < sizeof record; i++)
        ASSERT_EQ(0xa5, record[i]) << "byte " << i;

    EXPECT_EQ(-EFAULT, shim_do_uname(nullptr));
}

} // namespace
