/*
 * Lists System V message queues from the kernel's table and lets a guard remove the queues that
 * appeared during its life, matched by id against a snapshot taken when the guard was made.
 */
#include "msg_queues.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace testsupport
{

// /proc/sysvipc/msg lists every queue: key msqid perms cbytes qnum ...
std::vector<queue_info> list_queues()
{
    std::vector<queue_info> queues;
    std::ifstream in("/proc/sysvipc/msg");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream s(line);
        long long key;
        int id;
        unsigned perms;
        unsigned long cbytes, qnum;
        if (s >> key >> id >> perms >> cbytes >> qnum)
            queues.push_back({(key_t)key, id, qnum});
    }
    return queues;
}

// The lock member is constructed before this body runs, so the snapshot is taken while the lock is
// held.
queue_guard::queue_guard()
{
    for (const auto &q : list_queues())
        before.push_back(q.id);
}

queue_guard::~queue_guard()
{
    remove_made_since();
}

std::vector<queue_info> queue_guard::made_since() const
{
    std::vector<queue_info> made;
    for (const auto &q : list_queues())
        if (std::find(before.begin(), before.end(), q.id) == before.end())
            made.push_back(q);
    return made;
}

int queue_guard::remove_made_since()
{
    int removed = 0;
    // Only successful removals are counted; a queue that is already gone fails and is skipped.
    for (const auto &q : made_since())
        if (msgctl(q.id, IPC_RMID, nullptr) == 0)
            ++removed;
    return removed;
}

} // namespace testsupport
