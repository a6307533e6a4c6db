// The library OS's own calls for benchmarks of messages between processes: an exchange of
// empty messages, sending one message and taking one. Each only hands over to the library OS's
// message services.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

// Applications pass 64-bit sizes; the message services take ints, so the upper half goes.
int message_size(uint64_t size)
{
    return int(uint32_t(size));
}

} // namespace

extern "C" int shim_do_benchmark_rpc(uint32_t pid, int count, const void *buf, uint64_t size)
{
    uint32_t dest = 0;
    tn_ipc_port *port = nullptr;
    int found = get_pid_port(pid, &dest, &port);
    if (found < 0)
        return found; // nothing taken, nothing sent

    int result = ipc_pid_nop_send(port, dest, count, buf, message_size(size));
    put_ipc_port(port);
    return result;
}

extern "C" long shim_do_send_rpc(uint32_t pid, const void *buf, uint64_t size)
{
    tn_tcb *tcb = current_tcb();
    uint32_t sender = tcb ? tcb->tid : 0; // a thread without a control block has no id
    return ipc_pid_sendrpc_send(pid, sender, buf, message_size(size));
}

extern "C" long shim_do_recv_rpc(uint32_t *sender, void *buf, uint64_t size)
{
    uint32_t from = 0;
    int received = get_rpc_msg(&from, buf, message_size(size));
    if (received < 0)
        return received; // the sender place stays as it was
    if (sender)
        *sender = from;
    return received;
}
