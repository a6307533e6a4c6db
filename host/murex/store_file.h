// A queue's store file: where it lies, how it is held, and how its entries are read and marked.
#pragma once

#include "store_format.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/msg.h>

namespace murex
{

// The store of one queue, opened and locked. `data` holds the file from its start up to the
// header's `end` (less when the file is shorter); a store appends its new entries to it.
struct store_file {
    int fd = -1;
    char path[PATH_MAX];
    store_header head{};
    unsigned char *data = nullptr;
    uint64_t len = 0;
    uint64_t cap = 0;
    uint64_t size = 0;   // of the file when it was read
    uint64_t intact = 0; // entries from header_size up to here can be walked; `end` when whole
};

// One entry of `data`, read with every bound checked.
struct entry_view {
    uint64_t at;
    uint64_t next;
    entry_head head;
    const unsigned char *message; // type, then body, as msgsnd takes them
};

// Fills `out` with the path of the store of queue `msqid`. The name carries the boot, the IPC
// namespace and the queue's identifier, key and creator, so that no other queue, not even one
// that is given the same identifier later or in another namespace, ever receives the store.
bool store_path(int msqid, const msqid_ds &ds, char *out, size_t size);

// Opens the store at `path` and takes its lock; without `create`, a missing store is ENOENT.
// Reads it into `s`: a damaged header is EBADMSG.
bool open_store(const char *path, bool create, store_file &s);
// Gives back the lock and the memory.
void close_store(store_file &s);

// The entry starting at `at`, if a whole one does (before `intact`, always).
bool entry_at(const store_file &s, uint64_t at, entry_view &e);
// Largest body among the entries from `from` to `end`.
uint64_t longest_body(const store_file &s, uint64_t from);

bool write_header(store_file &s);
bool write_flag(store_file &s, uint64_t at, entry_flag flag);
// Writes `n` bytes at `at`; a short write goes on, a failed one sets errno.
bool write_at(int fd, const void *bytes, size_t n, uint64_t at);

// Makes `data` hold at least `need` bytes, doubling its size from `first`; what it held stays.
bool grow(unsigned char *&data, uint64_t &cap, uint64_t need, uint64_t first);
// Makes room in `data` for one more entry with a body of `length` bytes, so that appending it
// later cannot fail.
bool reserve_entry(store_file &s, uint64_t length);
// Appends an entry to `data` (not yet to the file).
bool append_entry(store_file &s, int64_t type, const void *body, uint64_t length);

} // namespace murex
