/* What the rdwr argument of sock_optimize asks for; the two may be combined. */
#ifndef HOST_SUITE_SOCK_OPTIMIZE_H
#define HOST_SUITE_SOCK_OPTIMIZE_H

#include "datagramlib.h"

enum {
    SOCK_OPT_READ = 1,  /* a larger receive buffer */
    SOCK_OPT_WRITE = 2, /* a larger send buffer */
};

#endif
