// The child side of the handle-passing tests, on the platform layer alone. With the argument
// "receive" it takes handles from its parent until the parent closes the channel, uses each as
// its type says, and prints one line per handle, then "end".
#include "pal.h"

namespace {

const char *const type_names[PAL_HANDLE_TYPE_BOUND] = {
    "none", "file", "pipe", "pipesrv", "pipecli", "pipeprv", "dev", "dir", "tcp",
    "tcpsrv", "udp", "udpsrv", "process", "mcast", "thread", "semaphore", "event", "gipc",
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
    case pal_type_semaphore:
        pal_printf("%s:%s\n", name, TnObjectsWaitAny(1, &h, 0) == h ? "taken" : "busy");
        break;
    default:
        pal_printf("other:%s\n", name);
    }
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc != 2 || argv[1][0] != 'r')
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
