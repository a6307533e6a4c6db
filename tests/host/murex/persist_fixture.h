// Shared by the msgpersist tests: messages with their types and bodies, a private queue and a
// store directory of the test's own, and ways to set up and look at both.
#pragma once

#include "call_plan.h"
#include "msg_queues.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <sys/msg.h>
#include <vector>

namespace murextest
{

struct message {
    long type;
    std::string body;
};
using messages = std::vector<message>;

bool operator==(const message &a, const message &b);
void PrintTo(const message &m, std::ostream *os);
messages operator+(messages a, const messages &b);

// `n` messages of `size` bytes with distinct bodies, of types `first_type`, +1, ...
messages numbered(int n, size_t size, long first_type = 1);

// Every file of a directory with its contents.
std::map<std::string, std::string> files_in(const std::string &dir);

// What queue `msqid` holds, looked at without taking anything.
messages copy_of_queue(int msqid);

// Empty, short, equal neighbours, large and binary bodies.
extern const messages mixed;

class PersistTest : public ::testing::Test
{
  protected:
    testsupport::queue_guard guard;
    testsupport::temp_dir dir;
    int msqid = -1;
    msglen_t full_room = 0; // as the queue was made
    std::string store_dir;

    void SetUp() override;
    void TearDown() override;

    void send(const messages &m) const;
    messages take_all(size_t most = SIZE_MAX) const;
    messages in_queue() const; // looks without taking
    void set_room(msglen_t bytes) const;
    // Every file of the store directory with its contents.
    std::map<std::string, std::string> stored_files() const;
    // The path of the one store file there is.
    std::string store_file() const;
    // Empties queue and storage, then stores `stored` and leaves `queued` in the queue.
    void start_from(const messages &stored, const messages &queued);
};

} // namespace murextest
