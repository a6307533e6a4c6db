/*
 * Datagram sockets for network benchmarks: a UDP socket bound to a port on every local IPv4
 * address, a UDP socket connected to a named host and port, and removal of a program's
 * port-mapper registration. The routines never return a failure: a failing step prints the
 * C library's message and ends the process with status 1 (socket), 2 (bind or host lookup)
 * or 4 (connect).
 */
#ifndef TEMPOKIT_DATAGRAMLIB_H
#define TEMPOKIT_DATAGRAMLIB_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The port is the low 16 bits of prog; rdwr goes to sock_optimize unchanged. */
int udp_server(u_long prog, int rdwr);
int udp_connect(const char *host, u_long prog, int rdwr);
/* Removes version 1 of program prog from the port mapper, whatever the mapper answers. */
void udp_done(int prog);

/*
 * Tunes a new socket for the traffic rdwr describes. Provided by another module of the
 * benchmark suite; it leaves the descriptor open.
 */
void sock_optimize(int sock, int rdwr);

#ifdef __cplusplus
}
#endif

#endif
