/*
 * Shared base for the handler tests. SetUp snapshots the library OS's reference counters, makes a
 * fresh descriptor table and sets it with the test's thread records as current. TearDown clears
 * the current records and frees the table, then fails the test if references were not balanced
 * since SetUp or any records are still live. ipc_peer_fixture also starts IPC and a peer program,
 * waits for the peer's "ready" line, and at the end sends it "quit" and expects a clean exit.
 */
#include "handler_fixture.h"

namespace handler_test
{

namespace
{

// Index k names libos_ref_kind k, so the order must follow that enumeration.
const char *const kind_names[libos_ref_kinds] = {"handle", "dentry", "IPC port"};

} // namespace

ref_snapshot::ref_snapshot()
{
    for (int k = 0; k < libos_ref_kinds; k++)
        at[k] = libos_ref_counts_of(libos_ref_kind(k));
}

::testing::AssertionResult ref_snapshot::balanced() const
{
    for (int k = 0; k < libos_ref_kinds; k++) {
        libos_ref_counts now = libos_ref_counts_of(libos_ref_kind(k));
        // Only the counts taken since the snapshot are compared, so activity before it does not
        // matter.
        uint64_t taken = now.taken - at[k].taken;
        uint64_t given = now.given_back - at[k].given_back;
        uint64_t bad = now.bad_puts - at[k].bad_puts;
        // Fails on the first kind where references taken and given back differ, or where any were
        // given back without being held.
        if (taken != given || bad != 0)
            return ::testing::AssertionFailure()
                   << kind_names[k] << " references: " << taken << " taken, " << given
                   << " given back, " << bad << " given back without being held";
    }
    return ::testing::AssertionSuccess();
}

int64_t ref_snapshot::table_held_change(libos_ref_kind kind) const
{
    // The unsigned difference cast to int64_t turns a drop into a negative value: a count falling
    // from 5 to 4 gives -1.
    return int64_t(libos_ref_counts_of(kind).table_held - at[kind].table_held);
}

int64_t ref_snapshot::live_change(libos_ref_kind kind) const
{
    return int64_t(libos_ref_counts_of(kind).live - at[kind].live);
}

void libos_fixture::SetUp()
{
    start = ref_snapshot();
    table = libos_fd_table_new();
    thread.fd_table = table;
    tcb.tid = libos_host_tid();
    libos_set_current(&tcb, &thread);
}

void libos_fixture::TearDown()
{
    libos_set_current(nullptr, nullptr);
    // The table is freed before the checks, so the references it held count as given back.
    libos_fd_table_free(table);
    EXPECT_TRUE(start.balanced());
    for (int k = 0; k < libos_ref_kinds; k++)
        EXPECT_EQ(0, start.live_change(libos_ref_kind(k))) << kind_names[k] << " records leaked";
}

void libos_fixture::install(tn_handle *hdl, int fd, int flags)
{
    // The fd given is expected back on success; put_handle then drops the caller's reference,
    // leaving the table as the only holder.
    ASSERT_EQ(fd, set_new_fd_handle_by_fd(uint16_t(fd), hdl, flags, table));
    put_handle(hdl);
}

void ipc_peer_fixture::SetUp()
{
    libos_fixture::SetUp();
    ASSERT_EQ(0, libos_ipc_start()); // where the peer's answers arrive
    libos_ipc_set_receive_limit(10000);
    ASSERT_TRUE(testsupport::start_program(peer, testsupport::build_path("tests/ipc_peer")));
    ASSERT_TRUE(testsupport::wait_for_output(peer, "ready\n"));
    peer_pid = uint32_t(peer.pid);
}

void ipc_peer_fixture::TearDown()
{
    if (peer.pid > 0) {
        // The peer is expected to exit with status 0 after "quit", which the check below verifies.
        ipc_pid_sendrpc_send(peer_pid, tcb.tid, "quit", 4);
        testsupport::run_result r = testsupport::stop_program(peer, 0);
        EXPECT_TRUE(r.exited && r.status == 0) << testsupport::describe(r);
    }
    libos_ipc_stop();
    libos_fixture::TearDown();
}

} // namespace handler_test
