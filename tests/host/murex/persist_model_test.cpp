// msgpersist under seeded random sequences of sends, stores, loads, kills at a chosen write,
// the queue's room lowered and restored, and other receivers, checked after every step against
// a plain model of what queue and store hold. A sequence that goes astray prints its seed and
// its steps; MUREX_MODEL_SEED=N runs that one sequence alone.
#include "persist_model.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <shim_unistd.h>
#include <sstream>
#include <sys/wait.h>

using namespace murextest;

namespace
{

constexpr uint64_t sequences = 300;
constexpr int steps_each = 40;
constexpr size_t most_messages = 12; // alive at once: few, so that kills fall among the moves
// A lowered room leaves the larger messages out and fills up after a few of the smaller ones.
constexpr msglen_t lowered_rooms[] = {64, 128};

// splitmix64: the same sequence from a seed on every machine.
struct random_source {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n)
    {
        return size_t(next() % n);
    }
};

enum class step_kind { send, store, load, kill_store, kill_load, room, receive, take_in_store };

// How often each step comes, against the sum of the weights.
const struct {
    step_kind kind;
    int weight;
} step_mix[] = {
    {step_kind::send, 18},       {step_kind::store, 10},        {step_kind::load, 10},
    {step_kind::kill_store, 14}, {step_kind::kill_load, 20},    {step_kind::room, 12},
    {step_kind::receive, 6},     {step_kind::take_in_store, 6},
};

step_kind pick(random_source &r)
{
    int sum = 0;
    for (const auto &s : step_mix)
        sum += s.weight;
    int at = (int)r.below((size_t)sum);
    for (const auto &s : step_mix)
        if ((at -= s.weight) < 0)
            return s.kind;
    return step_kind::send;
}

class PersistModelTest : public PersistTest
{
  protected:
    random_source random{0};
    persist_model model{{}, {}, 0};
    persist_model before{{}, {}, 0}; // as the step that went astray found it
    std::ostringstream log;          // the steps so far
    long serial = 0;
    messages made, received;
    // Other processes touch the queue only between calls that ran to their end: one that
    // sends or receives while a killed call's move is unfinished can make that one message
    // lost or sent twice, as the library documents.
    bool settled = true;

    size_t alive() const
    {
        return made.size() - received.size();
    }

    // A body of a few bytes, or one past the lowered rooms; each names its message.
    message make_message()
    {
        ++serial;
        size_t size = random.below(4) ? 1 + random.below(24) : 65 + random.below(100);
        std::string body = "m" + std::to_string(serial) + ":";
        body.resize(size, char('a' + serial % 26));
        return {serial, body.substr(0, size)};
    }

    void send_some()
    {
        if (!settled || model.room != full_room)
            return;
        for (size_t n = 1 + random.below(3); n > 0 && alive() < most_messages; --n) {
            message m = make_message();
            send({m});
            made.push_back(m);
            for (held &h : model.states)
                h.queue.push_back(m);
            log << " " << m.type << "(" << m.body.size() << ")";
        }
    }

    // A call here in this process, run to its end.
    bool call(int cmd)
    {
        int r, error;
        bool ok = follow(model, msqid, cmd, r, error);
        log << " -> " << r << (r < 0 ? " " + std::string(strerrorname_np(error)) : "");
        settled = true;
        return ok;
    }

    // The call in a child killed before or right after its k-th write; a child that ends
    // first ran the call to its end. A call writes a few times, then once or twice for each
    // message it moves.
    bool killed_call(int cmd)
    {
        long k = 1 + (long)random.below(alive() + 4);
        const char *how = random.below(2) ? "kill" : "kill-after";
        int status;
        bool ok = follow_in_child(model, msqid, cmd, step("writes", k, how), status);
        log << " at write " << k << " " << how;
        settled = finished(status);
        if (settled)
            log << ": finished";
        else if (!killed(status))
            log << ": ended with status " << status;
        return ok;
    }

    bool change_room()
    {
        msglen_t room = model.room == full_room ? lowered_rooms[random.below(2)] : full_room;
        set_room(room);
        model.room = room;
        log << " " << room;
        return true;
    }

    bool receive_one()
    {
        if (!settled)
            return true;
        messages got = take_all(1);
        if (got.empty())
            return model.saw({});
        received.push_back(got.front());
        model.receive();
        log << " " << got.front().type;
        return model.saw(in_queue());
    }

    // A store during which another receiver takes the message of a chosen type at its n-th
    // call; too late, and the store has it.
    bool store_while_taking()
    {
        if (!settled)
            return true;
        messages queue = in_queue();
        if (queue.empty())
            return true;
        const message chosen = queue[random.below(queue.size())];
        long n = 1 + (long)random.below(4 * queue.size() + 12);
        arm(step("any", n, "take=" + std::to_string(msqid) + ":" + std::to_string(chosen.type)));
        errno = 0;
        int r = msgpersist(msqid, MSGPERSIST_STORE);
        int error = errno;
        disarm();
        bool took = taken() > 0;
        if (took)
            received.push_back(chosen);
        model.store_while_taken(took ? &chosen : nullptr);
        log << " type " << chosen.type << " at call " << n << (took ? " taken" : " not taken")
            << " -> " << r;
        return model.saw(in_queue(), r, error);
    }

    bool take_step(step_kind kind)
    {
        switch (kind) {
        case step_kind::send:
            log << "send";
            send_some();
            return true;
        case step_kind::store:
            log << "store";
            return call(MSGPERSIST_STORE);
        case step_kind::load:
            log << "load";
            return call(MSGPERSIST_LOAD);
        case step_kind::kill_store:
            log << "store";
            return killed_call(MSGPERSIST_STORE);
        case step_kind::kill_load:
            log << "load";
            return killed_call(MSGPERSIST_LOAD);
        case step_kind::room:
            log << "room";
            return change_room();
        case step_kind::receive:
            log << "receive";
            return receive_one();
        case step_kind::take_in_store:
            log << "store while a receiver takes";
            return store_while_taking();
        }
        return false;
    }

    // The room back, one load to its end, and the queue emptied: every message made is then
    // in the hands of a receiver exactly once, and nothing is left stored.
    bool drain()
    {
        log << "room " << full_room << "\nload";
        set_room(full_room);
        model.room = full_room;
        if (!call(MSGPERSIST_LOAD))
            return false;
        if (!stored_files().empty()) {
            log << ": a store file is left";
            return false;
        }
        for (const message &m : take_all())
            received.push_back(m);
        for (const message &m : made) {
            long times = std::count(received.begin(), received.end(), m);
            if (times != 1) {
                log << ": message " << m.type << " received " << times << " times";
                return false;
            }
        }
        return true;
    }

    // One sequence from a fresh queue and store; false, with the steps in `log`, when the
    // queue ever held what no state of the model allows.
    bool run(uint64_t seed)
    {
        start_from({}, {});
        set_room(full_room);
        random = {seed};
        model = persist_model({}, {}, full_room);
        log.str("");
        serial = 0;
        made.clear();
        received.clear();
        settled = true;
        for (int i = 0; i < steps_each; ++i) {
            before = model;
            if (!take_step(pick(random)))
                return false;
            log << "\n";
        }
        before = model;
        return drain();
    }
};

TEST_F(PersistModelTest, RandomSequencesLoseAndRepeatNothing)
{
    const char *only = getenv("MUREX_MODEL_SEED");
    uint64_t first = only ? strtoull(only, nullptr, 10) : 1;
    uint64_t last = only ? first : sequences;
    std::vector<uint64_t> failed;
    for (uint64_t seed = first; seed <= last; ++seed) {
        if (run(seed))
            continue;
        if (failed.empty()) {
            ADD_FAILURE() << "seed " << seed << ", steps:\n"
                          << log.str() << "\nthe queue holds "
                          << ::testing::PrintToString(in_queue())
                          << "\nbefore the last step the model allowed "
                          << ::testing::PrintToString(before);
        }
        failed.push_back(seed);
    }
    std::ostringstream seeds;
    for (uint64_t seed : failed)
        seeds << " " << seed;
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << (last - first + 1)
                                << " sequences failed, seeds" << seeds.str();
    disarm();
    set_room(full_room);
}

} // namespace
