#pragma once
// The worker threads that read and write packages on every core.

#include <signal.h>

#include <oneapi/tbb/parallel_pipeline.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "ipu/base/signals.hpp"
#include "ipu/package/error.hpp"

namespace ipu::package {

// The signals that may be sent to the process: parallel work runs with them
// blocked in the calling thread. Worker threads take the signal mask of the
// thread that starts them and outlive the work, so they must take no such
// signal, or a signal that a command blocks later (the device commands block
// them all) would still reach the process through a worker, and a handler
// would run beside the thread it interrupts. A signal that arrives meanwhile
// (an interrupt, a termination request) is delivered as soon as the work is
// done. The signals of a fault (a bad access, a bad instruction) are left
// alone: blocking them would not hold them back.
inline sigset_t signals_but_faults() {
    sigset_t set;
    ::sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) ::sigdelset(&set, fault);
    return set;
}

// Takes items 0 to count - 1 through three stages, at most `tokens` of them
// under way at a time: `start(index)` makes each item in order, `work` turns
// it into its result on any core, and `take` receives the results in order,
// returning a fault to stop. Once a fault is met no item is started or
// worked on, and those already under way are dropped, so the fault returned
// is the first in order, the one a one-core run would meet.
template <class Start, class Work, class Take>
std::optional<PackageError> in_order_on_every_core(std::size_t count, std::size_t tokens, Start start, Work work,
                                                   Take take) {
    using Started = std::invoke_result_t<Start&, std::size_t>;
    using Worked = std::invoke_result_t<Work&, Started>;
    std::size_t next = 0;
    std::optional<PackageError> failure;
    std::atomic<bool> failed{false};
    const signals::Blocked blocked(signals_but_faults());
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Started>(tbb::filter_mode::serial_in_order,
                                        [&](tbb::flow_control& control) -> Started {
                                            if (next == count || failed.load()) {
                                                control.stop();
                                                return Started{};
                                            }
                                            return start(next++);
                                        }) &
            tbb::make_filter<Started, Worked>(tbb::filter_mode::parallel,
                                              [&](Started item) -> Worked {
                                                  if (failed.load()) return Worked{};
                                                  return work(std::move(item));
                                              }) &
            tbb::make_filter<Worked, void>(tbb::filter_mode::serial_in_order, [&](Worked result) {
                if (failure) return;
                failure = take(std::move(result));
                if (failure) failed.store(true);
            }));
    return failure;
}

}  // namespace ipu::package
