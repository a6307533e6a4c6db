// dup, dup2 and dup3 on the stand-in's descriptor table: what they install with which flags,
// what they close, and what they refuse.
#include "handler_fixture.h"
#include "scripted_fs.h"

extern "C" int shim_do_dup(int oldfd);
extern "C" int shim_do_dup2(int oldfd, int newfd);
extern "C" int shim_do_dup3(int oldfd, int newfd, int flags);

namespace
{

class FdCopy : public handler_test::libos_fixture
{
  protected:
    tn_handle *a = nullptr, *b = nullptr;

    // a at descriptor 0 with flags 7, b at descriptor 5 with flags 1; the table holds the only
    // references.
    void SetUp() override
    {
        libos_fixture::SetUp();
        a = libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr);
        b = libos_handle_new(&scripted::fs_full, TN_MAY_WRITE, nullptr);
        install(a, 0, 7);
        install(b, 5, 1);
    }

    int flags_at(int fd)
    {
        int flags = -1;
        at(fd, &flags);
        return flags;
    }
};

TEST_F(FdCopy, DupInstallsAtTheLowestFreeWithTheOldFlags)
{
    handler_test::ref_snapshot before;
    EXPECT_EQ(1, EXPECT_REFS_BALANCED(shim_do_dup(0)));
    EXPECT_EQ(a, at(1));
    EXPECT_EQ(7, flags_at(1));
    EXPECT_EQ(2, libos_handle_refs(a)); // one per descriptor
    EXPECT_EQ(2, EXPECT_REFS_BALANCED(shim_do_dup(5)));
    EXPECT_EQ(b, at(2));
    EXPECT_EQ(1, flags_at(2));
    EXPECT_EQ(2, before.table_held_change());
}

TEST_F(FdCopy, RefusalsLeaveTheTableAsItWas)
{
    libos_fd_table_set_limit(table, 6); // descriptors 0 to 5, all but 1 to 4 taken below
    install(libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr), 1);
    install(libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr), 2);
    install(libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr), 3);
    install(libos_handle_new(&scripted::fs_full, TN_MAY_READ, nullptr), 4);
    struct row {
        const char *name;
        int (*call)();
        int expected;
    } rows[] = {
        {"dup of a closed descriptor", [] { return shim_do_dup(9); }, -9},
        {"dup of a negative descriptor", [] { return shim_do_dup(-1); }, -9},
        // 65536 cut to 16 bits would be descriptor 0, which is open.
        {"dup past the table", [] { return shim_do_dup(65536); }, -9},
        {"dup into a full table", [] { return shim_do_dup(0); }, -24},
        {"dup2 of a closed descriptor", [] { return shim_do_dup2(9, 5); }, -9},
        {"dup2 of a descriptor past the table", [] { return shim_do_dup2(65536, 5); }, -9},
        {"dup2 onto a descriptor past the table", [] { return shim_do_dup2(0, 65541); }, -9},
        {"dup2 onto a negative descriptor", [] { return shim_do_dup2(0, -1); }, -9},
        {"dup3 of a closed descriptor", [] { return shim_do_dup3(9, 5, 0); }, -9},
        {"dup3 onto a descriptor past the table", [] { return shim_do_dup3(0, 65541, 0); }, -9},
        {"dup2 of a closed descriptor onto itself", [] { return shim_do_dup2(9, 9); }, -9},
        {"dup3 onto itself", [] { return shim_do_dup3(0, 0, 0); }, -22},
        {"dup3 of a closed descriptor onto itself", [] { return shim_do_dup3(9, 9, 0); }, -22},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        handler_test::ref_snapshot before;
        EXPECT_EQ(r.expected, EXPECT_REFS_BALANCED(r.call()));
        EXPECT_EQ(0, before.table_held_change());
        EXPECT_EQ(0, before.live_change());
        EXPECT_EQ(b, at(5));
        EXPECT_EQ(1, flags_at(5));
        EXPECT_EQ(7, flags_at(0));
    }
}

TEST_F(FdCopy, DupWithoutThreadRecordFindsNothing)
{
    libos_set_current(&tcb, nullptr);
    EXPECT_EQ(-9, shim_do_dup(0));
    EXPECT_EQ(-9, shim_do_dup2(0, 5));
    EXPECT_EQ(-9, shim_do_dup3(0, 5, 0));
    libos_set_current(&tcb, &thread);
    EXPECT_EQ(b, at(5));
}

TEST_F(FdCopy, Dup2AndDup3CloseWhatTheNewDescriptorHeld)
{
    struct row {
        const char *name;
        int (*call)();
        int flags; // of the new descriptor
    } rows[] = {
        {"dup2", [] { return shim_do_dup2(0, 5); }, 0},
        {"dup3 with close-on-exec", [] { return shim_do_dup3(0, 5, 0x80000); }, 0x80000},
        {"dup3 with flags it passes on untested", [] { return shim_do_dup3(0, 5, 0x12345); },
         0x12345},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        handler_test::ref_snapshot before;
        EXPECT_EQ(5, EXPECT_REFS_BALANCED(r.call()));
        EXPECT_EQ(a, at(5));
        EXPECT_EQ(r.flags, flags_at(5));
        EXPECT_EQ(-1, before.live_change()); // b had no other reference: it is gone
        EXPECT_EQ(2, libos_handle_refs(a));
    }
}

TEST_F(FdCopy, Dup2OntoAFreeDescriptor)
{
    EXPECT_EQ(9, EXPECT_REFS_BALANCED(shim_do_dup2(5, 9)));
    EXPECT_EQ(b, at(9));
    EXPECT_EQ(0, flags_at(9));
    EXPECT_EQ(9, EXPECT_REFS_BALANCED(shim_do_dup3(0, 9, 1))); // and onto that one again
    EXPECT_EQ(a, at(9));
    EXPECT_EQ(1, libos_handle_refs(b));
}

// Duplicating an open descriptor onto itself changes nothing, as on Linux; the object is not
// closed on the way.
TEST_F(FdCopy, Dup2OntoItselfKeepsTheDescriptor)
{
    handler_test::ref_snapshot before;
    EXPECT_EQ(5, EXPECT_REFS_BALANCED(shim_do_dup2(5, 5)));
    EXPECT_EQ(b, at(5));
    EXPECT_EQ(1, flags_at(5));
    EXPECT_EQ(1, libos_handle_refs(b));
    EXPECT_EQ(0, before.live_change());
}

// When the handle cannot be installed, the new descriptor stays closed: its former object was
// closed first.
TEST_F(FdCopy, FailedInstallLeavesTheNewDescriptorClosed)
{
    libos_fd_table_set_limit(table, 3);
    handler_test::ref_snapshot before;
    EXPECT_EQ(-24, EXPECT_REFS_BALANCED(shim_do_dup2(0, 5)));
    EXPECT_EQ(nullptr, at(5));
    EXPECT_EQ(-1, before.live_change());
    EXPECT_EQ(-24, EXPECT_REFS_BALANCED(shim_do_dup3(0, 4, 0)));
    EXPECT_EQ(1, libos_handle_refs(a));
}

} // namespace
