// Opening the socket streams: named local pipes, UDP and TCP, as servers and clients.
#include "quern.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

// Pipe names live in the abstract socket name space, scoped by this process family's
// instance so that unrelated runs using the same names never meet.
socklen_t pipe_address(const char *name, sockaddr_un *sun)
{
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    int n = snprintf(sun->sun_path + 1, sizeof sun->sun_path - 1, "quern/%s/%s", quern_instance(),
                     name);
    if (n < 0 || size_t(n) >= sizeof sun->sun_path - 1)
        return 0;
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(n));
}

sockaddr_in inet_address(const quern_uri &u)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = u.address;
    sin.sin_port = htons(u.port);
    return sin;
}

struct socket_plan {
    int family;
    int type;
    bool server;  // bind (and listen for streams) rather than connect
    PAL_IDX code; // the handle's type code
};

socket_plan plan_for(quern_uri_kind kind)
{
    switch (kind) {
    case uri_pipe_server:
        return {AF_UNIX, SOCK_STREAM, true, pal_type_pipesrv};
    case uri_pipe:
        return {AF_UNIX, SOCK_STREAM, false, pal_type_pipecli};
    case uri_udp_server:
        return {AF_INET, SOCK_DGRAM, true, pal_type_udpsrv};
    case uri_udp:
        return {AF_INET, SOCK_DGRAM, false, pal_type_udp};
    case uri_tcp_server:
        return {AF_INET, SOCK_STREAM, true, pal_type_tcpsrv};
    case uri_tcp:
        return {AF_INET, SOCK_STREAM, false, pal_type_tcp};
    default:
        return {-1, -1, false, pal_type_none};
    }
}

} // namespace

PAL_HANDLE quern_open_socket(const quern_uri &u)
{
    socket_plan plan = plan_for(u.kind);
    if (plan.family < 0)
        return nullptr;

    sockaddr_un sun;
    sockaddr_in sin = inet_address(u);
    const sockaddr *addr = reinterpret_cast<const sockaddr *>(&sin);
    socklen_t addr_len = sizeof sin;
    if (plan.family == AF_UNIX) {
        addr_len = pipe_address(u.path, &sun);
        if (addr_len == 0)
            return nullptr;
        addr = reinterpret_cast<const sockaddr *>(&sun);
    }

    int fd = socket(plan.family, plan.type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    bool ok;
    if (plan.server) {
        // A TCP server may take its port back while old connections linger in TIME_WAIT;
        // datagram servers get no such option, which would let two of them share a port.
        int one = 1;
        if (plan.family == AF_INET && plan.type == SOCK_STREAM)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok = bind(fd, addr, addr_len) == 0 &&
             (plan.type != SOCK_STREAM || listen(fd, SOMAXCONN) == 0);
    } else {
        ok = connect(fd, addr, addr_len) == 0;
    }
    if (!ok) {
        close(fd);
        return nullptr;
    }
    return quern_new_handle(plan.code, fd);
}
