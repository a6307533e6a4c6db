/* What a handler module may use of the library OS, and nothing more.
 *
 * A handler module includes this header, linux_abi.h, pal_errstring.h and the platform layer's
 * pal.h, and no other header: it is linked into the library OS, which has no C library. It may
 * read and write only the record fields declared here; every record is the library OS's own and
 * may carry more behind what is shown. It reaches the library OS only through the services and
 * variables below and the platform layer only through pal.h.
 *
 * References: a service that hands a record to its caller (get_fd_handle, detach_fd_handle,
 * path_lookupat, path_startat, get_pid_port) hands over one counted reference, which the caller
 * gives back exactly once with the matching put (close_handle for a detached handle). A
 * descriptor table holds its own reference for every descriptor installed in it.
 *
 * Results: services give a non-negative result or a negated Linux error number; a handler
 * returns what it gives the application in the same form.
 *
 * Usable from C and C++, hosted or freestanding: it needs only the compiler's own headers. */
#ifndef TESSARIN_SHIM_H
#define TESSARIN_SHIM_H

#include <stddef.h>
#include <stdint.h>

#include "pal.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* Thread control block: one per thread of the library OS; a thread may have none. */
typedef struct tn_tcb {
    /* Bit 31 is a flag outside the count; the count is the word with bit 31 cleared. While the
     * count is above zero, signals for the thread are held back. Only its own thread changes
     * it. */
    uint64_t preempt;
    uint32_t tid;
    int32_t pal_errno; /* the last platform error number of this thread */
} tn_tcb;

#define TN_PREEMPT_FLAG ((uint64_t)1 << 31)

typedef struct tn_fd_table tn_fd_table; /* descriptors 0 to TN_FD_MAX, each with int flags */

#define TN_FD_MAX 65535

/* Thread record: a thread may have none. */
typedef struct tn_thread {
    tn_fd_table *fd_table;
} tn_thread;

typedef struct tn_handle tn_handle;
typedef struct tn_dentry tn_dentry;

/* Operations of a file system on an open handle. Each may be absent. read and write move up to
 * count bytes and give the bytes moved or a negated error; hstat fills the Linux x86-64 stat
 * record at statbuf and gives 0 or a negated error. */
typedef struct tn_handle_ops {
    int (*read)(tn_handle *hdl, void *buf, size_t count);
    int (*write)(tn_handle *hdl, const void *buf, size_t count);
    int (*hstat)(tn_handle *hdl, void *statbuf);
} tn_handle_ops;

/* Operations of a file system on a path entry. Each may be absent. */
typedef struct tn_entry_ops {
    int (*stat)(tn_dentry *dent, void *statbuf);
} tn_entry_ops;

/* File-system record. Either table may be absent. */
typedef struct tn_fs {
    const tn_handle_ops *hops;
    const tn_entry_ops *eops;
} tn_fs;

/* Access mode bits of a handle. */
#define TN_MAY_WRITE 2u
#define TN_MAY_READ 4u

/* Handle record: an open object. fs may be absent. */
struct tn_handle {
    tn_fs *fs;
    uint32_t acc_mode; /* TN_MAY_READ and TN_MAY_WRITE */
};

/* Path entry: fs is always present. */
struct tn_dentry {
    tn_fs *fs;
};

/* Lock record: semaphore null means the lock is off; owner is the holder's thread id or 0. */
typedef struct tn_lock {
    PAL_HANDLE sem;
    uint32_t owner;
} tn_lock;

typedef struct tn_ipc_port tn_ipc_port; /* the way to another process's messages */

/* The calling thread's records, or null where the thread has none. */
tn_tcb *current_tcb(void);
tn_thread *current_thread(void);

/* Descriptors. A null table means the calling thread's (none if it has no thread record). */
tn_handle *get_fd_handle(uint16_t fd, int *flags, tn_fd_table *table);
tn_handle *detach_fd_handle(uint16_t fd, int *flags, tn_fd_table *table);
/* Installs hdl at the lowest free descriptor, or at fd, with the table's own reference: the
 * descriptor, or a negated error (full table, fd beyond the table's limit or taken). */
int set_new_fd_handle(tn_handle *hdl, int flags, tn_fd_table *table);
int set_new_fd_handle_by_fd(uint16_t fd, tn_handle *hdl, int flags, tn_fd_table *table);
/* Closes a detached descriptor's handle, using the reference that the detach handed over; the
 * object itself ends when its last reference goes. */
void close_handle(tn_handle *hdl);
void put_handle(tn_handle *hdl);

/* Path lookup flag: follow a symbolic link in the last component too. */
#define TN_LOOKUP_FOLLOW 0x100
/* Looks path up from start (null: the current directory; an absolute path ignores it):
 * 0 and a counted dentry in *found, or a negated error. */
int path_lookupat(tn_dentry *start, const char *path, int flags, tn_dentry **found);
/* Directory descriptor to start a relative lookup from (-100: the current directory):
 * non-negative and a counted dentry in *dir, or a negated error. */
int path_startat(int dirfd, tn_dentry **dir);
/* 0 when the caller may access dent in mode (4 read, 2 write, 1 search or execute, 0 existence),
 * else a negated error. real_ids 1 checks the real user and group ids, as access does; 0 checks
 * the effective ones. The dentry reference stays the caller's. */
int permission(tn_dentry *dent, int mode, int real_ids);
void put_dentry(tn_dentry *dent);

/* The positive Linux error number for a platform error number. */
int convert_pal_errno(int64_t pal_errno);

/* Messages between processes. get_pid_port: >= 0, a counted port and the destination id of
 * process pid, or a negated error. ipc_pid_nop_send: count empty messages, each carrying size
 * bytes of buf and each answered, exchanged over port; 0 or a negated error.
 * ipc_pid_sendrpc_send: one message to process pid from thread sender; 0 or a negated error.
 * get_rpc_msg: waits for the next message sent to this process and copies up to size bytes of
 * it: the bytes copied and the sender's id, or a negated error. */
int get_pid_port(uint32_t pid, uint32_t *dest, tn_ipc_port **port);
void put_ipc_port(tn_ipc_port *port);
int ipc_pid_nop_send(tn_ipc_port *port, uint32_t dest, int count, const void *buf, int size);
int ipc_pid_sendrpc_send(uint32_t pid, uint32_t sender, const void *buf, int size);
int get_rpc_msg(uint32_t *sender, void *buf, int size);

/* Delivers the signals held back from tcb's thread while its preemption was off; sig 0 and a
 * null context: every held signal. Called by the thread itself. */
void __handle_signal(tn_tcb *tcb, int sig, void *context);

#if !__STDC_HOSTED__
void *memcpy(void *dst, const void *src, size_t n);
#endif

extern uint64_t sys_stack_size; /* bytes of stack the library OS gives each thread */
extern bool lock_enabled;       /* false: lock records do nothing */

#ifdef __cplusplus
}
#endif

#if __STDC_HOSTED__
#include <string.h> /* memcpy: a hosted build, the stand-in's or a test's, has the C library's */
#endif

/* The calling thread's descriptor table, or null when it has no thread record. */
static inline tn_fd_table *current_fd_table(void)
{
    tn_thread *thread = current_thread();
    return thread ? thread->fd_table : (tn_fd_table *)0;
}

/* Whether a handler's int descriptor argument names a slot of a descriptor table. A handler
 * refuses one that does not, instead of cutting it down to another descriptor's slot. */
static inline bool fd_in_table(int fd)
{
    return fd >= 0 && fd <= TN_FD_MAX;
}

#endif
