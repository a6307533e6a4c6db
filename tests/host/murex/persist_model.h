// A plain model of what a queue and its store hold, as a caller of msgpersist relies on it: a
// store moves the whole queue behind what is stored, a load sends the stored messages back in
// order, passing over one larger than the queue takes and stopping at a full queue. A call
// killed part-way may have left any of several states, which the next call finishes; the model
// keeps each of them, and what the queue is then seen to hold tells them apart. Every message
// lies in exactly one place in every state, so a real run that matches no state has lost or
// repeated one.
#pragma once

#include "persist_fixture.h"

#include <ostream>
#include <string>
#include <sys/msg.h>
#include <vector>

namespace murextest
{

struct held {
    messages queue;   // in the queue and owed by the store no more
    messages owed;    // stored, in the order a load sends them back
    messages pending; // stored, but still at the queue's head: a killed store left them there
    // What the call that led here returned, when it ran to its end.
    int result = 0;
    int error = 0;
    bool either_or_enoent = false; // nothing was stored: 0, or -1 with ENOENT when no file is
};

bool operator==(const held &a, const held &b);
void PrintTo(const held &h, std::ostream *os);

struct persist_model {
    std::vector<held> states;
    msglen_t room;

    persist_model(const messages &queue, const messages &owed, msglen_t room);

    // A store; with `killed`, every state it can leave behind when cut short.
    void store(bool killed);
    // A store that ran to its end while another receiver took `took` (null: nothing) from the
    // queue.
    void store_while_taken(const message *took);
    void load(bool killed);
    // Another receiver takes the message at the queue's head.
    void receive();

    // Keeps the states whose queue is `queue`; false when none is left.
    bool saw(const messages &queue);
    // The same, of a call that ran to its end and returned `result` with errno `error`.
    bool saw(const messages &queue, int result, int error);
};

void PrintTo(const persist_model &m, std::ostream *os);

// msgpersist(msqid, cmd) here, run to its end, and the model after it: false when no state
// allows what it returned and what the queue then holds.
bool follow(persist_model &m, int msqid, int cmd, int &result, int &error);
// The same in a forked child with `plan` armed (persist_in_child), killed or run to its end;
// `status` is the child's wait status. False too when the child ended in any other way, and
// then the model is left as it was.
bool follow_in_child(persist_model &m, int msqid, int cmd, const std::string &plan, int &status);

} // namespace murextest
