// The calling thread's records, held-back signals and the library OS's global variables.
#include "libos_internal.h"

#include <atomic>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
uint64_t sys_stack_size = 8u << 20; // what the library OS gives each thread it starts
bool lock_enabled = true;
}

namespace
{

thread_local tn_tcb *cur_tcb;
thread_local tn_thread *cur_thread;

// Signals that arrived while the thread's preemption was off, one bit per number.
thread_local std::atomic<uint64_t> held_signals;

std::atomic<void (*)(int)> app_handlers[NSIG];
std::atomic<void (*)(tn_tcb *)> handle_signal_watcher;

uint64_t signal_bit(int signo)
{
    return uint64_t(1) << (signo - 1);
}

bool preemption_off(const tn_tcb *tcb)
{
    return tcb && (tcb->preempt & ~TN_PREEMPT_FLAG) != 0;
}

void on_host_signal(int signo)
{
    if (preemption_off(cur_tcb)) {
        held_signals.fetch_or(signal_bit(signo));
        return;
    }
    if (auto handler = app_handlers[signo].load())
        handler(signo);
}

} // namespace

namespace libos
{

tn_fd_table *own_fd_table()
{
    return cur_thread ? cur_thread->fd_table : nullptr;
}

} // namespace libos

extern "C" {

tn_tcb *current_tcb(void)
{
    return cur_tcb;
}

tn_thread *current_thread(void)
{
    return cur_thread;
}

void libos_set_current(tn_tcb *tcb, tn_thread *thread)
{
    cur_tcb = tcb;
    cur_thread = thread;
}

uint32_t libos_host_tid(void)
{
    return uint32_t(gettid());
}

int libos_hold_back_signal(int signo, void (*handler)(int))
{
    if (signo <= 0 || signo >= NSIG || signo > 64 || !handler)
        return -EINVAL;
    app_handlers[signo] = handler;
    struct sigaction act = {};
    act.sa_handler = on_host_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    return sigaction(signo, &act, nullptr) == 0 ? 0 : -errno;
}

void libos_release_signal(int signo)
{
    if (signo <= 0 || signo >= NSIG || signo > 64)
        return;
    signal(signo, SIG_DFL);
    app_handlers[signo] = nullptr;
}

void libos_watch_handle_signal(void (*watcher)(tn_tcb *tcb))
{
    handle_signal_watcher = watcher;
}

void __handle_signal(tn_tcb *tcb, int sig, void *context)
{
    (void)context;
    if (auto watcher = handle_signal_watcher.load())
        watcher(tcb);
    if (!tcb || tcb != cur_tcb)
        return; // only a thread itself can take what was held back from it
    uint64_t wanted = sig > 0 && sig <= 64 ? signal_bit(sig) : ~uint64_t(0);
    // A signal arriving meanwhile is held too, since the caller's preemption is still off.
    // Mostly nothing is held, which a plain read sees without an atomic write.
    while ((held_signals.load() & wanted) != 0) {
        uint64_t take = held_signals.fetch_and(~wanted) & wanted;
        for (int signo = 1; signo <= 64; signo++)
            if (take & signal_bit(signo))
                if (auto handler = app_handlers[signo].load())
                    handler(signo);
    }
}

} // extern "C"
