// Benchmark datagram sockets.
#include "datagramlib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>

namespace
{

// The exit statuses tell a caller's script which step failed; 3 is not used.
constexpr int socket_failed = 1;
constexpr int bind_or_lookup_failed = 2;
constexpr int connect_failed = 4;

constexpr int udp_protocol = 17;
constexpr u_long mapped_version = 1;

[[noreturn]] void fail(const char *what, int status)
{
    perror(what);
    exit(status);
}

// Tuned before any address is attached, as buffer sizes must be.
int new_udp_socket(int rdwr)
{
    int sock = socket(AF_INET, SOCK_DGRAM, udp_protocol);
    if (sock < 0)
        fail("socket", socket_failed);
    sock_optimize(sock, rdwr);
    return sock;
}

// prog doubles as the port: only its low 16 bits are one.
sockaddr_in address_of(in_addr host, u_long prog)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr = host;
    addr.sin_port = htons((uint16_t)prog);
    return addr;
}

// The resolver's reason goes with the name: errno says nothing about a failed lookup.
[[noreturn]] void fail_lookup(const char *host)
{
    fprintf(stderr, "%s: %s\n", host, hstrerror(h_errno));
    exit(bind_or_lookup_failed);
}

} // namespace

extern "C" int udp_server(u_long prog, int rdwr)
{
    int sock = new_udp_socket(rdwr);
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    sockaddr_in addr = address_of(any, prog);
    if (bind(sock, (sockaddr *)&addr, sizeof addr) < 0)
        fail("bind", bind_or_lookup_failed);
    return sock;
}

extern "C" int udp_connect(const char *host, u_long prog, int rdwr)
{
    int sock = new_udp_socket(rdwr);
    hostent *entry = gethostbyname(host);
    if (!entry)
        fail_lookup(host);
    in_addr peer{};
    size_t length = (size_t)entry->h_length; // 4: this lookup gives IPv4 entries
    memcpy(&peer, entry->h_addr_list[0], length < sizeof peer ? length : sizeof peer);
    sockaddr_in addr = address_of(peer, prog);
    if (connect(sock, (sockaddr *)&addr, sizeof addr) < 0)
        fail("connect", connect_failed);
    return sock;
}

// The program number is widened as an int is, sign and all.
extern "C" void udp_done(int prog)
{
    pmap_unset((u_long)prog, mapped_version);
}
