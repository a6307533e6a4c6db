/* The library OS's extensions that applications reach through libmurex: persistent System V
 * message queues and sandboxes. Programs include this header and the library is built from it,
 * so the records a program hands over and the records the library reads are one declaration. */
#ifndef SHIM_UNISTD_H
#define SHIM_UNISTD_H

#include <stddef.h>
#include <sys/socket.h>
#ifndef __cplusplus
#include <assert.h> /* static_assert in C */
#endif

/* One network rule of a sandbox: traffic between the local and the remote address is allowed.
 * An address that is absent has length 0 and a null pointer. */
struct net_sb_rule {
    int l_addrlen;
    struct sockaddr *l_addr;
    int r_addrlen;
    struct sockaddr *r_addr;
};

/* The network rules of a sandbox: `nrules` consecutive rules starting at `rules`. */
struct net_sb {
    int nrules;
    struct net_sb_rule *rules;
};

/* The library OS reads these records at fixed offsets (x86-64). */
static_assert(sizeof(struct net_sb) == 16 && offsetof(struct net_sb, rules) == 8, "net_sb layout");
static_assert(sizeof(struct net_sb_rule) == 32 && offsetof(struct net_sb_rule, l_addr) == 8 &&
                  offsetof(struct net_sb_rule, r_addrlen) == 16 &&
                  offsetof(struct net_sb_rule, r_addr) == 24,
              "net_sb_rule layout");

/* msgpersist commands. */
enum {
    MSGPERSIST_STORE = 0, /* move the queue's messages to stable storage */
    MSGPERSIST_LOAD = 1,  /* put the stored messages back into the same queue, oldest first */
};

/* sandbox_create flags. */
enum {
    SANDBOX_FS = 1,  /* the file system is confined to the sandbox root */
    SANDBOX_NET = 2, /* the network is confined to the rules */
    SANDBOX_RPC = 4, /* messages between processes stay inside the sandbox */
};

/* Most rules one sandbox takes. */
enum { NET_SB_MAX_RULES = 256 };

#ifdef __cplusplus
extern "C" {
#endif

/* Stores or loads the messages of queue `msqid`. The store belongs to that one queue: it is
 * kept in a file of its own in the directory named by MUREX_PERSIST_DIR (default
 * /var/tmp/murex-<uid>), locked while a call works on it. A store takes the messages out of the
 * queue only once the file holds them all; a second store before a load adds to what is kept;
 * a load sends them back, oldest first. A call killed at any moment is finished by the next.
 * Returns the number of messages moved, or -1 with errno set: EINVAL for an unknown command or
 * queue, ENOENT for a load with nothing stored, EBADMSG for a damaged store or entry, EAGAIN
 * when the queue had no room for every stored message, EMSGSIZE when an entry is larger than
 * the queue takes, ENOMEM, or the error of a failed system call (ENOSYS when the kernel cannot
 * copy a message out of a queue). Whatever a load could not send stays stored; the rest comes
 * back. */
int msgpersist(int msqid, int cmd);

/* Asks for a sandbox rooted at the directory `path`, with `flags` and the network rules `sb`
 * (null for none). The request is appended as text to the file named by MUREX_SANDBOX_LOG
 * (default /var/tmp/murex-<uid>/sandboxes). Returns 0, or -1 with errno set: EINVAL for a
 * malformed request, or the error met on the root or the record. */
int sandbox_create(int flags, const char *path, struct net_sb *sb);

#ifdef __cplusplus
}
#endif

#endif /* SHIM_UNISTD_H */
