// Server: a TCP stream server on the loopback address. It keeps up to seven connections at once
// in one set of handles with the server's own, waits on all of them from one thread, and prints
// whatever a connection sends behind the connection's slot number, until it is stopped.
#include "pal.h"
#include "pal_lib.h"

namespace
{

constexpr int slot_max = 8; // the server in slot 0 and seven connections
constexpr int uri_size = 60;
constexpr PAL_NUM buffer_size = 4096;
constexpr PAL_NUM read_max = buffer_size - 1; // room for the zero that ends the text
constexpr PAL_FLG create_try = 0x40;
constexpr PAL_FLG read_write = PAL_PROT_READ | PAL_PROT_WRITE;

int slot_of(PAL_HANDLE *slots, int count, PAL_HANDLE h)
{
    int slot = 0;
    while (slot < count && slots[slot] != h)
        ++slot;
    return slot;
}

void accept_client(PAL_HANDLE *slots, int *count)
{
    PAL_HANDLE conn = TnStreamWaitForClient(slots[0]);
    if (!conn)
        return;
    if (*count == slot_max) {
        pal_printf("[ ] connection rejected\n");
        TnObjectClose(conn);
        return;
    }
    pal_printf("[%d] receive new connection\n", *count);
    slots[(*count)++] = conn;
}

// An ended connection gives its slot to the one in the last slot, so the set stays packed.
void serve_client(PAL_HANDLE *slots, int *count, PAL_HANDLE conn, char *buffer)
{
    int slot = slot_of(slots, *count, conn);
    int n = int(TnStreamRead(conn, 0, read_max, buffer, nullptr, 0));
    if (n == 0) {
        --*count;
        TnObjectClose(conn);
        if (slot != *count)
            slots[slot] = slots[*count];
        return;
    }
    buffer[n] = '\0';
    pal_printf("[%d] %s", slot, buffer);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc < 2) {
        pal_printf("specify the port to open\n");
        return 0;
    }
    char uri[uri_size];
    snprintf(uri, sizeof uri, "tcp.srv:127.0.0.1:%s", argv[1]);
    PAL_HANDLE server = TnStreamOpen(uri, PAL_ACCESS_RDWR, 0, create_try, 0);
    if (!server) {
        pal_printf("TnStreamOpen failed\n");
        return -1;
    }
    auto *buffer = static_cast<char *>(TnVirtualMemoryAlloc(nullptr, buffer_size, 0, read_write));
    if (!buffer) {
        pal_printf("TnVirtualMemoryAlloc failed\n");
        return -1;
    }

    PAL_HANDLE slots[slot_max] = {server};
    int count = 1;
    for (;;) {
        PAL_HANDLE ready = TnObjectsWaitAny(PAL_NUM(count), slots, NO_TIMEOUT);
        if (!ready)
            continue;
        if (ready == server)
            accept_client(slots, &count);
        else
            serve_client(slots, &count, ready, buffer);
    }
}
