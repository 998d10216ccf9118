#pragma once
// The worker threads that read and write packages on every core.

#include <pthread.h>
#include <signal.h>

namespace ipu::package {

// Blocks the signals that may be sent to the process in the calling thread
// while it lives. Parallel work runs inside one: worker threads take the
// signal mask of the thread that starts them and outlive the work, so they
// must take no such signal, or a signal that a command blocks later (the
// device commands block them all) would still reach the process through a
// worker, and a handler would run beside the thread it interrupts. A signal
// that arrives meanwhile (an interrupt, a termination request) is delivered
// as soon as the work is done. The signals of a fault (a bad access, a bad
// instruction) are left alone: blocking them would not hold them back.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        ::sigfillset(&set);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&set, fault);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace ipu::package
