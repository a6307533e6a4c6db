// What every handler test stands on: the calling thread with a control block, a thread record
// and a descriptor table of the stand-in library OS, and the reference tally, which must show
// every reference taken during a test given back exactly once by its end.
#pragma once

#include "libos_host.h"
#include "program_runner.h"

#include <gtest/gtest.h>

namespace handler_test
{

// The tally of all three kinds at one moment, and what changed since.
struct ref_snapshot {
    libos_ref_counts at[libos_ref_kinds];
    ref_snapshot();
    // Taken equals given back and nothing was given back twice, for every kind.
    ::testing::AssertionResult balanced() const;
    // The references that descriptor tables hold now, less those they held then.
    int64_t table_held_change(libos_ref_kind kind = libos_ref_handle) const;
    int64_t live_change(libos_ref_kind kind = libos_ref_handle) const;
};

class libos_fixture : public ::testing::Test
{
  protected:
    tn_tcb tcb{};
    tn_thread thread{};
    tn_fd_table *table = nullptr;
    ref_snapshot start;

    void SetUp() override;
    // Frees the table and checks that no reference of any kind leaked or was given back twice.
    void TearDown() override;

    // Installs hdl at fd with flags and gives the caller's reference to the table.
    void install(tn_handle *hdl, int fd, int flags = 0);
    tn_handle *at(int fd, int *flags = nullptr)
    {
        return libos_fd_peek(table, unsigned(fd), flags);
    }
};

// A second process of the suite, the stand-in's ipc_peer, which answers empty messages and
// echoes every other message to its sender; this process's own message port is started.
class ipc_peer_fixture : public libos_fixture
{
  protected:
    testsupport::background peer;
    uint32_t peer_pid = 0;

    void SetUp() override;
    // Asks the peer to quit, checks that it ended cleanly, then stops this process's port.
    void TearDown() override;
};

} // namespace handler_test

// A handler call that must give back every reference it takes.
#define EXPECT_REFS_BALANCED(call)                                                                 \
    [&] {                                                                                          \
        handler_test::ref_snapshot probe_;                                                         \
        auto result_ = (call);                                                                     \
        EXPECT_TRUE(probe_.balanced()) << #call;                                                   \
        return result_;                                                                            \
    }()
