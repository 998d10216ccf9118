#pragma once
// A main for benchmarks whose goals are ratios between two of their runs:
// the runs are reported as usual, then each named ratio of real times is
// printed, so that one run of the benchmark gives its goal figures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
    std::string label;
    std::string numerator;    // run names as printed, e.g. "BM_Query/10000000/iterations:3"
    std::string denominator;
    double goal = 0;          // at most this; 0 when there is none
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (!run.error_occurred) real_ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }

    void print(const std::vector<Ratio>& ratios) const {
        for (const auto& ratio : ratios) {
            const auto top = real_ms_.find(ratio.numerator);
            const auto bottom = real_ms_.find(ratio.denominator);
            if (top == real_ms_.end() || bottom == real_ms_.end() || bottom->second == 0) continue;
            const double value = top->second / bottom->second;
            if (ratio.goal > 0) {
                std::printf("%-40s %6.2f  (goal <= %.2f: %s)\n", ratio.label.c_str(), value, ratio.goal,
                            value <= ratio.goal ? "met" : "missed");
            } else {
                std::printf("%-40s %6.2f\n", ratio.label.c_str(), value);
            }
        }
    }

private:
    std::map<std::string, double> real_ms_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print(ratios);
    return 0;
}

}  // namespace bench
