// Moving messages between a queue and its store: the buffer a message is received into, the
// taking out of a store's messages once its file holds them, and the finishing of whatever a
// killed call left in the middle.
#pragma once

#include "store_file.h"

#include <cstdint>
#include <sys/types.h>

namespace murex
{

// The kernel's default largest message; a larger one grows the buffer.
constexpr uint64_t first_body_capacity = 8192;

// A message as msgrcv fills it: its type, then its body.
struct message_buffer {
    unsigned char *data = nullptr;
    uint64_t cap = 0;
};

// Body bytes the buffer takes.
uint64_t body_room(const message_buffer &b);
bool make_room(message_buffer &b, uint64_t body);

// msgrcv into the buffer, without waiting.
ssize_t receive(int msqid, message_buffer &b, long which, int flags);

// Takes the entries from `batch` to `end` out of the queue, where they are the oldest
// messages, each named in the header before it goes. Returns how many stay stored, or -1;
// `again` says when the queue changed under it so that it holds messages the store should have.
int take_out(int msqid, store_file &s, message_buffer &b, bool &again);

// Finishes what a killed call left: the one message it was moving, then the rest of a store.
bool recover(int msqid, store_file &s, message_buffer &b);

} // namespace murex
