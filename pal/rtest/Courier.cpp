// Courier: passes five open handles (a pipe server, a UDP client and three files) to a copy of
// itself. Started without arguments it is the parent, which opens the handles, writes a record
// through each, starts the child and passes them all; with any argument it is the child, which
// receives the handles, names each one's type and reads the files back.
#include "pal.h"
#include "pal_lib.h"

namespace
{

constexpr int slot_count = 5;
constexpr int pipe_slot = 0;
constexpr int socket_slot = 1;
constexpr int first_file_slot = 2;
constexpr int record_size = 20;
constexpr int file_uri_size = 80;
constexpr PAL_FLG create_try = 0x40;
constexpr PAL_FLG file_share = 0600;

void close_slots(PAL_HANDLE *slots, int from, int to)
{
    for (int i = from; i < to; ++i)
        TnObjectClose(slots[i]);
}

// Fills the slots in order; false (after its message) once one fails to open, with the slots
// opened before it already closed.
bool open_slots(PAL_HANDLE *slots)
{
    slots[pipe_slot] = TnStreamOpen("pipe.srv:012", PAL_ACCESS_RDWR, 0, create_try, 0);
    if (!slots[pipe_slot]) {
        pal_printf("Parent: TnStreamOpen for pipe failed\n");
        return false;
    }
    slots[socket_slot] = TnStreamOpen("udp:127.0.0.1:8000", PAL_ACCESS_RDWR, 0, create_try, 0);
    if (!slots[socket_slot]) {
        pal_printf("Parent: TnStreamOpen for socket failed\n");
        close_slots(slots, 0, socket_slot);
        return false;
    }
    for (int slot = first_file_slot; slot < slot_count; ++slot) {
        char uri[file_uri_size];
        snprintf(uri, sizeof uri, "file:test_file_%d", slot - first_file_slot);
        slots[slot] = TnStreamOpen(uri, PAL_ACCESS_RDWR, file_share, create_try, 0);
        if (!slots[slot]) {
            pal_printf("Parent: TnStreamOpen failed\n");
            close_slots(slots, 0, slot);
            return false;
        }
        // A file left by an earlier run may be longer than the one record written below.
        TnStreamSetLength(slots[slot], 0);
    }
    return true;
}

// The record names the slot it went through, so the reader can tell the files apart.
bool write_records(PAL_HANDLE *slots)
{
    for (int slot = 0; slot < slot_count; ++slot) {
        char record[record_size];
        for (char &c : record)
            c = 0;
        snprintf(record, sizeof record, "%s%d", "Hello World", slot);
        if (TnStreamWrite(slots[slot], 0, record_size, record, nullptr) == 0) {
            pal_printf("Parent: TNStreamWrite failed\n");
            return false;
        }
        TnStreamFlush(slots[slot]);
    }
    return true;
}

int run_parent()
{
    pal_printf("Parent: Executing the program\n");
    pal_printf("Parent: Creating handles\n");
    PAL_HANDLE slots[slot_count];
    if (!open_slots(slots))
        return 0;
    if (!write_records(slots)) {
        close_slots(slots, 0, slot_count);
        return 0;
    }

    pal_printf("Parent: Forking child\n");
    PAL_STR args[] = {"Courier", "child", nullptr};
    PAL_HANDLE child = TnProcessCreate("file:Courier", 0, args);
    if (!child) {
        pal_printf("Parent: Failed creating process\n");
        TnProcessExit(1);
    }

    for (int slot = 0; slot < slot_count; ++slot) {
        pal_printf("Parent: Sending Handle %d\n", slot);
        if (!TnBestow(child, slots[slot])) {
            pal_printf("Send handle failed\n");
            close_slots(slots, slot, slot_count); // the ones before it belong to the child now
            return 0;
        }
        TnObjectClose(slots[slot]);
    }
    pal_printf("Parent: Finished execution\n");
    TnObjectClose(child);
    return 0;
}

void report_handle(int slot, PAL_HANDLE h)
{
    pal_printf("Child: Handle %d Type ", slot);
    switch (h->type) {
    case pal_type_pipesrv:
        pal_printf("Pipe\n");
        break;
    case pal_type_udp:
        pal_printf("Udp\n");
        break;
    case pal_type_file: {
        char data[record_size + 1] = {}; // the bytes read stay terminated
        if (TnStreamRead(h, 0, record_size, data, nullptr, 0) == 0)
            pal_printf("Couldn't read\n");
        else
            pal_printf("File Data: %s\n", data);
        break;
    }
    default:
        pal_printf("Unknown\n");
        break;
    }
}

int run_child()
{
    PAL_HANDLE parent = pal_control_addr()->parent_process;
    PAL_HANDLE slots[slot_count];
    for (int slot = 0; slot < slot_count; ++slot) {
        pal_printf("Child: Receiving Handle %d\n", slot);
        slots[slot] = TnReceiveHandle(parent);
        if (!slots[slot]) {
            pal_printf("Child: Failed receiving handle\n");
            TnProcessExit(1);
        }
    }
    pal_printf("Child: Reading the handles\n");
    for (int slot = 0; slot < slot_count; ++slot) {
        report_handle(slot, slots[slot]);
        TnObjectClose(slots[slot]);
    }
    pal_printf("Child: Finished execution\n\n");
    TnObjectClose(parent);
    return 0;
}

} // namespace

int main(int argc, char **, char **)
{
    // The parent gives its child one argument, which only has to be there.
    return argc == 1 ? run_parent() : run_child();
}
