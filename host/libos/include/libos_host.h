// The stand-in library OS's own controls, for the programs, tests and benchmarks that host the
// handler modules on plain Linux: thread set-up, descriptor tables, handle records over host
// descriptors or a caller's file system, mounts, reference bookkeeping, held-back signals and
// the message port of a process. The handlers themselves see only syscalls/shim.h.
#pragma once

#include "shim.h"

#include <stdint.h>

extern "C" {

// Makes tcb and thread the calling thread's records (either may be null); the caller keeps
// them alive while they are current.
void libos_set_current(tn_tcb *tcb, tn_thread *thread);
// The host's id of the calling thread, the natural tid of its control block.
uint32_t libos_host_tid(void);

// Descriptor tables. A new table admits descriptors 0 to 65535; a limit lowers that, so that
// an install can be made to fail. Freeing a table gives back every reference it holds.
tn_fd_table *libos_fd_table_new(void);
void libos_fd_table_set_limit(tn_fd_table *table, unsigned limit);
void libos_fd_table_free(tn_fd_table *table);
// What descriptor fd holds, without taking a reference (null when empty), and its flags.
tn_handle *libos_fd_peek(tn_fd_table *table, unsigned fd, int *flags);

// A handle over a host descriptor, which it takes over and closes with its last reference.
// The access mode follows the descriptor's open mode. Null (and fd left open) when fd is not
// an open descriptor. The caller holds the one reference.
tn_handle *libos_handle_from_host_fd(int fd);
// A handle of the caller's file system; data is the file system's own, never touched here.
tn_handle *libos_handle_new(tn_fs *fs, uint32_t acc_mode, void *data);
int libos_handle_host_fd(tn_handle *hdl); // -1 when not over a host descriptor
int libos_handle_refs(tn_handle *hdl);    // references held now, for tests

// The host file system: handles over host descriptors, dentries over host paths.
extern tn_fs libos_host_fs;

// Mounts: a lookup whose absolute path lies under point gives a dentry of fs instead of a host
// one. Paths handed to the operations are relative to point ("" for point itself).
struct libos_mount_ops {
    int (*lookup)(const char *path, int flags);                  // 0 or negated; absent: exists
    int (*permission)(const char *path, int mode, int real_ids); // 0 or negated; absent: 0
};
int libos_mount(const char *point, tn_fs *fs, const struct libos_mount_ops *ops);
void libos_unmount(const char *point);
// The path a dentry stands for (relative to its starting directory for host dentries made
// from a relative path).
const char *libos_dentry_path(tn_dentry *dent);

// Reference bookkeeping, per kind of counted record. taken counts references handed to
// callers (records made, looked up, or detached from a table); given_back counts references
// given back (put, close_handle); bad_puts counts gives back of a record holding no reference
// or unknown here, which are otherwise ignored. A handler that balances its references leaves
// taken and given_back equal over its call.
enum libos_ref_kind { libos_ref_handle, libos_ref_dentry, libos_ref_ipc_port, libos_ref_kinds };
struct libos_ref_counts {
    uint64_t taken;
    uint64_t given_back;
    uint64_t bad_puts;
    uint64_t live;       // records not yet freed
    uint64_t table_held; // references that descriptor tables hold
};
struct libos_ref_counts libos_ref_counts_of(enum libos_ref_kind kind);

// Held-back signals: signo's host handler calls handler at once, unless the thread's
// preemption count is above zero; then the signal waits for __handle_signal.
int libos_hold_back_signal(int signo, void (*handler)(int));
void libos_release_signal(int signo);
// Called at the start of every __handle_signal, for tests that watch the preemption counter.
void libos_watch_handle_signal(void (*watcher)(tn_tcb *tcb));

// The message port of this process, served by a helper thread, which answers empty messages
// and queues the others for get_rpc_msg. Start it in every process that is sent messages
// (again after a fork); stop it before the process ends.
int libos_ipc_start(void);
void libos_ipc_stop(void);
// get_rpc_msg gives -11 after waiting this long (milliseconds; negative: no limit, the start).
void libos_ipc_set_receive_limit(int milliseconds);
}
