// The child side of the process tests, on the platform layer alone. With the argument
// "receive" it takes handles from its parent until the parent closes the channel, uses each as
// its type says, and prints one line per handle, then "end". With "dial URI" it opens the URI,
// writes "dialled" and a newline through it, and prints whether that worked. With "relay PATH"
// it writes "relayed" into the file PATH, starts a copy of itself to receive, passes it the
// file and returns at once, as the handle-passing programs do. With "hostid" it prints the host
// id of its control record.
#include "pal.h"
#include "pal_lib.h"

namespace
{

const char *const type_names[PAL_HANDLE_TYPE_BOUND] = {
    "none",   "file", "pipe",   "pipesrv", "pipecli", "pipeprv", "dev",       "dir",   "tcp",
    "tcpsrv", "udp",  "udpsrv", "process", "mcast",   "thread",  "semaphore", "event", "gipc",
};

constexpr int line_max = 63;

// Reads up to a newline, which is dropped; the result is a terminated string.
void read_line(PAL_HANDLE h, char *line)
{
    int len = 0;
    while (len < line_max) {
        PAL_NUM n = TnStreamRead(h, 0, 1, line + len, nullptr, 0);
        if (n == 0 || line[len] == '\n')
            break;
        ++len;
    }
    line[len] = '\0';
}

void answer(PAL_HANDLE h)
{
    TnStreamWrite(h, 0, 3, "ack", nullptr);
}

void use(PAL_HANDLE h)
{
    const char *name = h->type < PAL_HANDLE_TYPE_BOUND ? type_names[h->type] : "?";
    char line[line_max + 1] = {};
    char source[32] = {};
    switch (h->type) {
    case pal_type_file: {
        PAL_NUM n = TnStreamRead(h, 0, 20, line, nullptr, 0);
        line[n] = '\0';
        pal_printf("%s:%s\n", name, line);
        pal_printf("file-write:%d\n", int(TnStreamWrite(h, 20, 5, "child", nullptr)));
        break;
    }
    case pal_type_pipesrv:
    case pal_type_tcpsrv: {
        PAL_HANDLE conn = TnStreamWaitForClient(h);
        if (conn) {
            read_line(conn, line);
            answer(conn);
            TnObjectClose(conn);
        }
        pal_printf("%s:%s\n", name, line);
        break;
    }
    case pal_type_udpsrv: {
        PAL_NUM n = TnStreamRead(h, 0, line_max, line, source, sizeof source);
        line[n] = '\0';
        TnStreamWrite(h, 0, 3, "ack", source);
        pal_printf("%s:%s from %s\n", name, line, source);
        break;
    }
    case pal_type_pipe:
    case pal_type_pipecli:
    case pal_type_tcp:
        read_line(h, line);
        answer(h);
        pal_printf("%s:%s\n", name, line);
        break;
    case pal_type_udp:
        pal_printf("%s:sent %d\n", name, int(TnStreamWrite(h, 0, 10, "from-child", nullptr)));
        break;
    case pal_type_semaphore: // the sender gives it back while we wait
        pal_printf("%s:%s\n", name, TnObjectsWaitAny(1, &h, 10000000) == h ? "taken" : "busy");
        break;
    default:
        pal_printf("other:%s\n", name);
    }
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

int dial(const char *uri)
{
    PAL_HANDLE h = TnStreamOpen(uri, PAL_ACCESS_RDWR, 0, 0, 0);
    bool ok = h && TnStreamWrite(h, 0, 8, "dialled\n", nullptr) == 8;
    pal_printf("dial:%s\n", ok ? "ok" : "failed");
    TnObjectClose(h);
    return 0;
}

int relay(const char *self, const char *path)
{
    char uri[256];
    snprintf(uri, sizeof uri, "file:%s", path);
    PAL_HANDLE file = TnStreamOpen(uri, PAL_ACCESS_RDWR, 0600, PAL_CREATE_TRY, 0);
    if (!file || TnStreamWrite(file, 0, 7, "relayed", nullptr) != 7)
        return 3;
    snprintf(uri, sizeof uri, "file:%s", self);
    PAL_STR args[] = {"quern_peer", "receive", nullptr};
    PAL_HANDLE child = TnProcessCreate(uri, 0, args);
    if (!child)
        return 4;
    bool passed = TnBestow(child, file);
    TnObjectClose(file);
    TnObjectClose(child);
    pal_printf("relay:%s\n", passed ? "passed" : "failed");
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 3 && same(argv[1], "dial"))
        return dial(argv[2]);
    if (argc == 3 && same(argv[1], "relay"))
        return relay(argv[0], argv[2]);
    if (argc == 2 && same(argv[1], "hostid")) {
        pal_printf("%llu\n", static_cast<unsigned long long>(pal_control_addr()->host_id));
        return 0;
    }
    if (argc != 2 || !same(argv[1], "receive"))
        return 2;
    PAL_HANDLE parent = pal_control_addr()->parent_process;
    for (PAL_HANDLE h; (h = TnReceiveHandle(parent));) {
        use(h);
        TnObjectClose(h);
    }
    pal_printf("end\n");
    TnObjectClose(parent);
    return 0;
}
