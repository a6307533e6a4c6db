// Bestow: starts a copy of itself, then passes it a pipe server, a UDP server and a file, feeding
// each a record (through a new client of each server, straight into the file). The copy, started
// with the one argument "Child", receives the three handles and reads one record from each.
// Without a formatter, it carries its own byte compare and fill.
#include "pal.h"

extern "C" {

// Byte by byte and stopping at the first difference, so that comparing a string against a
// longer constant never reads past the string's terminating zero.
int memcmp(const void *s1, const void *s2, int n)
{
    const auto *a = static_cast<const unsigned char *>(s1);
    const auto *b = static_cast<const unsigned char *>(s2);
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] - b[i];
    return 0;
}

void *memset(void *dst, int c, int n)
{
    auto *p = static_cast<unsigned char *>(dst);
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(c);
    return dst;
}

} // extern "C"

namespace
{

constexpr int record_size = 20;
constexpr int handle_count = 3;
constexpr PAL_NUM file_length = 4096;
constexpr PAL_FLG create_try = 0x40;
constexpr PAL_FLG file_share = 0600;
constexpr char child_word[] = "Child";

// "Hello World" and zero bytes up to the record's size.
constexpr char record[record_size] = "Hello World";

PAL_HANDLE open_stream(PAL_STR uri, PAL_FLG share, PAL_FLG create)
{
    return TnStreamOpen(uri, PAL_ACCESS_RDWR, share, create, 0);
}

// Passes a server to the child, then connects to it as a client and sends the record, which
// waits in the server until the child reads it.
void pass_server(PAL_HANDLE child, PAL_STR server_uri, PAL_STR client_uri)
{
    PAL_HANDLE server = open_stream(server_uri, 0, create_try);
    if (!server)
        return;
    pal_printf("Send Handle OK\n");
    bool passed = TnBestow(child, server);
    TnObjectClose(server);
    if (!passed)
        return;
    PAL_HANDLE client = open_stream(client_uri, 0, 0);
    if (!client)
        return;
    TnStreamWrite(client, 0, record_size, record, nullptr);
    TnObjectClose(client);
}

// The record is in the file before the child gets it.
void pass_file(PAL_HANDLE child)
{
    PAL_HANDLE file = open_stream("file:to_send.tmp", file_share, create_try);
    if (!file)
        return;
    pal_printf("Send Handle OK\n");
    TnStreamWrite(file, 0, record_size, record, nullptr);
    TnStreamSetLength(file, file_length);
    TnBestow(child, file);
    TnObjectClose(file);
}

int run_parent()
{
    PAL_STR args[] = {"Bestow", child_word, nullptr};
    PAL_HANDLE child = TnProcessCreate("file:Bestow", 0, args);
    if (!child)
        return 0;
    pass_server(child, "pipe.srv:1", "pipe:1");
    pass_server(child, "udp.srv:127.0.0.1:8000", "udp:127.0.0.1:8000");
    pass_file(child);
    TnObjectClose(child);
    return 0;
}

// Reads one record from a received handle and prints it. The buffer has room for a terminating
// zero beyond the bytes a read may bring.
void read_record(PAL_HANDLE h)
{
    char buffer[record_size + 1];
    char uri[record_size]; // the sender's address; wanted by the read, never looked at
    memset(buffer, 0, sizeof buffer);
    switch (h->type) {
    case pal_type_pipesrv:
        if (PAL_HANDLE conn = TnStreamWaitForClient(h)) {
            if (TnStreamRead(conn, 0, record_size, buffer, nullptr, 0) != 0)
                pal_printf("Receive Pipe Handle: %s\n", buffer);
            TnObjectClose(conn);
        }
        break;
    case pal_type_udpsrv:
        if (TnStreamRead(h, 0, record_size, buffer, uri, sizeof uri) != 0)
            pal_printf("Receive Socket Handle: %s\n", buffer);
        break;
    case pal_type_file:
        if (TnStreamRead(h, 0, record_size, buffer, nullptr, 0) != 0)
            pal_printf("Receive File Handle: %s\n", buffer);
        break;
    default:
        break;
    }
}

int run_child()
{
    PAL_HANDLE handles[handle_count];
    for (PAL_HANDLE &h : handles) {
        h = TnReceiveHandle(pal_control_addr()->parent_process);
        if (h)
            pal_printf("Receive Handle OK\n");
    }
    for (PAL_HANDLE h : handles) {
        if (!h)
            continue;
        read_record(h);
        TnObjectClose(h);
    }
    // The channel to the parent is left to the end of the process.
    return 0;
}

bool is_child(int argc, char **argv)
{
    return argc == 2 && memcmp(argv[1], child_word, sizeof child_word) == 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    return is_child(argc, argv) ? run_child() : run_parent();
}
