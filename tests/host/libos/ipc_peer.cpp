// A process of the suite with a message port: it answers every message with "echo:" and the
// message, sent to the sender's process, until it receives "quit".
#include "libos_host.h"

#include <cstdio>
#include <string>

int main()
{
    tn_tcb tcb{};
    tcb.tid = libos_host_tid();
    libos_set_current(&tcb, nullptr);
    if (libos_ipc_start() != 0) {
        fprintf(stderr, "ipc_peer: no port\n");
        return 1;
    }
    libos_ipc_set_receive_limit(30000); // the test is gone by then
    printf("ready\n");
    fflush(stdout);
    int status = 0;
    for (;;) {
        uint32_t sender = 0;
        char buf[512];
        int n = get_rpc_msg(&sender, buf, sizeof buf);
        if (n < 0) {
            fprintf(stderr, "ipc_peer: receive gave %d\n", n);
            status = 2;
            break;
        }
        std::string text(buf, size_t(n));
        if (text == "quit")
            break;
        // The sender's main thread, whose id is its process's.
        std::string answer = "echo:" + text;
        int sent = ipc_pid_sendrpc_send(sender, tcb.tid, answer.data(), int(answer.size()));
        if (sent != 0) {
            fprintf(stderr, "ipc_peer: send gave %d\n", sent);
            status = 3;
            break;
        }
    }
    libos_ipc_stop();
    return status;
}
