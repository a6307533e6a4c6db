// What the stand-in's sources share: the counted-record bookkeeping and the host dentry.
#pragma once

#include "libos_host.h"

namespace libos
{

// Every counted record starts its private part with this.
struct counted {
    libos_ref_kind kind;
    int refs;
};

// A new record with one reference, handed to the caller.
void ref_new(counted *rec, libos_ref_kind kind);
// One more reference for a caller, or for a descriptor table.
void ref_take(counted *rec);
void ref_table_take(counted *rec);
// A table's reference handed over to the caller (detach).
void ref_table_to_caller(counted *rec);
// Gives one reference back (a caller's, or a table's); true when it was the last, so that the
// record is to be freed. A record unknown here or without references counts as a bad put and
// gives false.
bool ref_put(counted *rec, libos_ref_kind kind);
bool ref_table_put(counted *rec);

// The calling thread's descriptor table, or null.
tn_fd_table *own_fd_table();

} // namespace libos
