// Counted references of handles, dentries and IPC ports, with the tally that lets a test see a
// reference leaked or given back twice.
#include "libos_internal.h"

#include <mutex>
#include <unordered_set>

namespace
{

std::mutex refs_lock; // guards everything below and every record's count
std::unordered_set<const libos::counted *> live_records;
libos_ref_counts tally[libos_ref_kinds];

bool known(const libos::counted *rec)
{
    return rec && live_records.count(rec) && rec->refs > 0;
}

} // namespace

namespace libos
{

void ref_new(counted *rec, libos_ref_kind kind)
{
    std::lock_guard<std::mutex> hold(refs_lock);
    rec->kind = kind;
    rec->refs = 1;
    live_records.insert(rec);
    tally[kind].live++;
    tally[kind].taken++;
}

void ref_take(counted *rec)
{
    std::lock_guard<std::mutex> hold(refs_lock);
    rec->refs++;
    tally[rec->kind].taken++;
}

void ref_table_take(counted *rec)
{
    std::lock_guard<std::mutex> hold(refs_lock);
    rec->refs++;
    tally[rec->kind].table_held++;
}

void ref_table_to_caller(counted *rec)
{
    std::lock_guard<std::mutex> hold(refs_lock);
    tally[rec->kind].table_held--;
    tally[rec->kind].taken++;
}

static bool drop(counted *rec, libos_ref_kind kind, bool from_table)
{
    std::lock_guard<std::mutex> hold(refs_lock);
    // The kind is the put's own, not read from a record that may be gone already.
    if (!known(rec) || rec->kind != kind) {
        tally[kind].bad_puts++;
        return false;
    }
    if (from_table)
        tally[kind].table_held--;
    else
        tally[kind].given_back++;
    if (--rec->refs > 0)
        return false;
    live_records.erase(rec);
    tally[kind].live--;
    return true;
}

bool ref_put(counted *rec, libos_ref_kind kind)
{
    return drop(rec, kind, false);
}

bool ref_table_put(counted *rec)
{
    return drop(rec, libos_ref_handle, true);
}

} // namespace libos

extern "C" libos_ref_counts libos_ref_counts_of(libos_ref_kind kind)
{
    std::lock_guard<std::mutex> hold(refs_lock);
    return tally[kind];
}
