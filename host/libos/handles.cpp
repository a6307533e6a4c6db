// Handle records and the descriptor tables that hold them.
#include "libos_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace
{

struct host_handle {
    tn_handle pub; // first: the handlers see only this
    libos::counted count;
    int host_fd; // -1 when the handle is not over a host descriptor
    void *data;
};

constexpr unsigned table_slots = TN_FD_MAX + 1;

struct fd_slot {
    tn_handle *hdl;
    int flags;
};

host_handle *host_of(tn_handle *hdl)
{
    return reinterpret_cast<host_handle *>(hdl);
}

// The count of a record given back; null stays null, for the tally to see.
libos::counted *count_of(tn_handle *hdl)
{
    return hdl ? &host_of(hdl)->count : nullptr;
}

tn_handle *make_handle(tn_fs *fs, uint32_t acc_mode, int host_fd, void *data)
{
    auto *rec = new host_handle{{fs, acc_mode}, {}, host_fd, data};
    libos::ref_new(&rec->count, libos_ref_handle);
    return &rec->pub;
}

void free_handle(tn_handle *hdl)
{
    host_handle *rec = host_of(hdl);
    if (rec->host_fd >= 0)
        close(rec->host_fd);
    delete rec;
}

} // namespace

struct tn_fd_table {
    std::mutex lock;
    unsigned limit = table_slots;
    std::vector<fd_slot> slots; // grown on demand up to the limit
};

namespace
{

fd_slot *slot_at(tn_fd_table *table, unsigned fd)
{
    return fd < table->slots.size() ? &table->slots[fd] : nullptr;
}

tn_fd_table *table_or_current(tn_fd_table *table)
{
    return table ? table : libos::own_fd_table();
}

int install(tn_fd_table *table, unsigned fd, tn_handle *hdl, int flags)
{
    if (table->slots.size() <= fd)
        table->slots.resize(fd + 1, fd_slot{nullptr, 0});
    table->slots[fd] = {hdl, flags};
    libos::ref_table_take(&host_of(hdl)->count);
    return int(fd);
}

// A lookup hands the caller a new reference; a detach empties the slot and hands over the
// table's own.
tn_handle *take_from_slot(uint16_t fd, int *flags, tn_fd_table *table, bool detach)
{
    table = table_or_current(table);
    if (!table)
        return nullptr;
    std::lock_guard<std::mutex> hold(table->lock);
    fd_slot *slot = slot_at(table, fd);
    if (!slot || !slot->hdl)
        return nullptr;
    tn_handle *hdl = slot->hdl;
    if (flags)
        *flags = slot->flags;
    if (detach) {
        *slot = {nullptr, 0};
        libos::ref_table_to_caller(&host_of(hdl)->count);
    } else {
        libos::ref_take(&host_of(hdl)->count);
    }
    return hdl;
}

} // namespace

extern "C" {

tn_fd_table *libos_fd_table_new(void)
{
    return new tn_fd_table;
}

void libos_fd_table_set_limit(tn_fd_table *table, unsigned limit)
{
    std::lock_guard<std::mutex> hold(table->lock);
    table->limit = limit < table_slots ? limit : table_slots;
}

void libos_fd_table_free(tn_fd_table *table)
{
    if (!table)
        return;
    for (fd_slot &slot : table->slots)
        if (slot.hdl && libos::ref_table_put(&host_of(slot.hdl)->count))
            free_handle(slot.hdl);
    delete table;
}

tn_handle *libos_fd_peek(tn_fd_table *table, unsigned fd, int *flags)
{
    std::lock_guard<std::mutex> hold(table->lock);
    fd_slot *slot = slot_at(table, fd);
    if (slot && slot->hdl && flags)
        *flags = slot->flags;
    return slot ? slot->hdl : nullptr;
}

tn_handle *libos_handle_from_host_fd(int fd)
{
    int mode = fcntl(fd, F_GETFL);
    if (mode < 0)
        return nullptr;
    uint32_t acc = 0;
    switch (mode & O_ACCMODE) {
    case O_RDONLY:
        acc = TN_MAY_READ;
        break;
    case O_WRONLY:
        acc = TN_MAY_WRITE;
        break;
    case O_RDWR:
        acc = TN_MAY_READ | TN_MAY_WRITE;
        break;
    }
    return make_handle(&libos_host_fs, acc, fd, nullptr);
}

tn_handle *libos_handle_new(tn_fs *fs, uint32_t acc_mode, void *data)
{
    return make_handle(fs, acc_mode, -1, data);
}

int libos_handle_host_fd(tn_handle *hdl)
{
    return host_of(hdl)->host_fd;
}

int libos_handle_refs(tn_handle *hdl)
{
    return host_of(hdl)->count.refs;
}

tn_handle *get_fd_handle(uint16_t fd, int *flags, tn_fd_table *table)
{
    return take_from_slot(fd, flags, table, false);
}

tn_handle *detach_fd_handle(uint16_t fd, int *flags, tn_fd_table *table)
{
    return take_from_slot(fd, flags, table, true);
}

int set_new_fd_handle(tn_handle *hdl, int flags, tn_fd_table *table)
{
    table = table_or_current(table);
    if (!table || !hdl)
        return -EBADF;
    std::lock_guard<std::mutex> hold(table->lock);
    for (unsigned fd = 0; fd < table->limit; fd++) {
        fd_slot *slot = slot_at(table, fd);
        if (!slot || !slot->hdl)
            return install(table, fd, hdl, flags);
    }
    return -EMFILE;
}

int set_new_fd_handle_by_fd(uint16_t fd, tn_handle *hdl, int flags, tn_fd_table *table)
{
    table = table_or_current(table);
    if (!table || !hdl)
        return -EBADF;
    std::lock_guard<std::mutex> hold(table->lock);
    if (fd >= table->limit)
        return -EBADF;
    fd_slot *slot = slot_at(table, fd);
    if (slot && slot->hdl)
        return -EBUSY; // the caller detaches first
    return install(table, fd, hdl, flags);
}

void put_handle(tn_handle *hdl)
{
    if (libos::ref_put(count_of(hdl), libos_ref_handle))
        free_handle(hdl);
}

// The object behind a handle ends with its last reference, wherever that is given back, so
// closing a detached descriptor is giving back the reference the detach handed over.
void close_handle(tn_handle *hdl)
{
    put_handle(hdl);
}

} // extern "C"
