#pragma once
// Holding signals back from the calling thread for a while.

#include <pthread.h>
#include <signal.h>

namespace ipu::signals {

// Adds `set` to the calling thread's blocked signals while it lives, then
// restores the mask it found: a signal blocked before stays blocked, and one
// that arrived meanwhile is delivered then.
class Blocked {
public:
    explicit Blocked(const sigset_t& set) { ::pthread_sigmask(SIG_BLOCK, &set, &previous_); }
    ~Blocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace ipu::signals
