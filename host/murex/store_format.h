// The layout of a queue's store file, one declaration for the library and its tests.
//
// A store is a header and then entries, oldest first, up to the header's `end`. Every entry is
// padded to 8 bytes, so each entry head, each flag word and the header lie on 8-byte boundaries
// within one page: a write of one of them reaches the page cache whole or not at all, whatever
// moment a kill picks.
#pragma once

#include <cstdint>

namespace murex
{

constexpr char store_magic[8] = {'M', 'U', 'R', 'E', 'X', 'Q', '2', '\n'};

// What the entry at `inflight` was in the middle of when the header was written.
enum store_op : uint32_t {
    op_none = 0,
    op_removing = 1, // being taken out of the queue after the store was written
    op_sending = 2,  // being sent back into the queue
};

struct store_header {
    char magic[8];
    uint64_t end;      // just past the last entry of the store
    uint64_t sent;     // entries before this one are back in the queue, unless flagged kept
    uint64_t batch;    // entries from here to `end` are still in the queue as well
    uint64_t inflight; // the entry that `op` names
    uint64_t qnum;     // the queue's message count just before that entry moved
    uint32_t op;
    uint32_t unused;
    uint64_t reserved;
};
static_assert(sizeof(store_header) == 64, "one aligned block");

enum entry_flag : uint32_t {
    entry_plain = 0,
    entry_kept = 1, // a load could not send it; it stays stored, wherever `sent` lies, until sent
    entry_gone = 2, // no longer stored: sent back after being kept, or taken by another receiver
};

struct entry_head {
    uint32_t flag;
    uint32_t check;  // entry_check over length, type and body
    uint64_t length; // of the body
    int64_t type;    // the body follows: type and body lie together as msgsnd takes them
};
static_assert(sizeof(entry_head) == 24, "type and body at a fixed place");

constexpr uint64_t header_size = sizeof(store_header);

// Bytes an entry takes; the caller has checked that `length` fits the store.
constexpr uint64_t entry_size(uint64_t length)
{
    return sizeof(entry_head) + ((length + 7) & ~uint64_t{7});
}

// FNV-1a over length, type and body: tells a damaged entry from one that was written whole.
uint32_t entry_check(uint64_t length, int64_t type, const void *body);

} // namespace murex
