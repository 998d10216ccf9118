#pragma once
// The worker threads that read and write packages on every core.

#include <pthread.h>
#include <signal.h>

namespace ipu::package {

// Blocks every signal in the calling thread while it lives. Parallel work
// runs inside one: worker threads take the signal mask of the thread that
// starts them and outlive the work, so they must take no signals, or a
// signal that a command blocks later (the device commands block them all)
// would still reach the process through a worker. Signals that arrive
// meanwhile wait until the work is done.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace ipu::package
