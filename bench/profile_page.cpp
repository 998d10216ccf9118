// The profile page at device scale: a profile of 1M samples over 1472 tiles
// rendered into a page, which a headless browser then loads (time to the
// first drawing) and redraws after a zoom and after a pan. The goals: the
// first drawing within 1 s, a redraw within 16 ms (one frame at 60 Hz). The
// run ends with the medians against these goals and the machine's load,
// since a shared machine makes every figure noisy.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipu/package/compact_profile.hpp"
#include "measure.hpp"
#include "varnel/package_files.hpp"
#include "varnel/profile_page.hpp"
#include "varnel/testing/browser.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace {

using bench::load_average;
using bench::median;
using varnel::testing::Browser;
using varnel::testing::TempDir;

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint64_t kSamples = 1'000'000;
constexpr double kFirstDrawGoalMs = 1000;
constexpr double kRedrawGoalMs = 16;

struct Fixture {
    TempDir dir;
    // Read as profile-render reads it, so that rendering costs what the
    // command's rendering costs.
    std::optional<ipu::package::CompactProfile> profile;
    std::filesystem::path page;
    std::unique_ptr<Browser> browser;
    std::string why_not;

    Fixture() {
        const auto file = dir / "profile.bin";
        varnel::testing::write_synthetic_profile(file, kTiles, kSamples);
        auto read = varnel::read_package_file<ipu::package::CompactProfile>(file);
        if (!read.ok()) throw std::runtime_error(read.error().message());
        profile.emplace(read.take());
        auto html = varnel::render_profile_html(*profile);
        if (!html.ok()) throw std::runtime_error(html.error().message());
        page = dir / "profile.html";
        varnel::testing::write_file(page, html.value());
        browser = Browser::start(why_not, Browser::Options{.width = 1400, .height = 1000, .timeout = std::chrono::minutes(2)});
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Every measured time of the run, in milliseconds, for the closing summary.
struct Figures {
    std::vector<double> first_draw;
    std::vector<double> zoom;
    std::vector<double> zoom_framed;
    std::vector<double> pan;
    std::vector<double> pan_framed;
};

Figures& figures() {
    static Figures instance;
    return instance;
}

bool browser_ready(benchmark::State& state) {
    if (fixture().browser) return true;
    state.SkipWithError(("headless Chromium cannot start: " + fixture().why_not).c_str());
    return false;
}

void BM_RenderPage(benchmark::State& state) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto html = varnel::render_profile_html(*f.profile);
        bytes = html.value().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["pageMB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the start of navigation to the load event, which follows the page's
// inline script and so its first drawing of all four views. Each load is of
// a fresh copy of the page, as the browser may keep the compiled script of
// a page it has seen.
void BM_FirstDraw(benchmark::State& state) {
    if (!browser_ready(state)) return;
    auto& f = fixture();
    int copies = 0;
    for (auto _ : state) {
        const auto copy = f.dir / ("first-draw-" + std::to_string(++copies) + ".html");
        std::filesystem::copy_file(f.page, copy, std::filesystem::copy_options::overwrite_existing);
        f.browser->open(copy);
        const double ms = f.browser->evaluate("performance.getEntriesByType('navigation')[0].loadEventStart").get<double>();
        state.SetIterationTime(ms / 1000);
        figures().first_draw.push_back(ms);
    }
    if (!f.browser->errors().empty()) state.SkipWithError(f.browser->errors().front().c_str());
}
BENCHMARK(BM_FirstDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Times `action` (a script statement that changes the view and so redraws
// all four views before it returns) after `setup`; the second figure also
// waits for the frame that shows the result.
void measure_redraw(benchmark::State& state, const std::string& setup, const std::string& action,
                    std::vector<double>& times, std::vector<double>& framed_times) {
    auto& f = fixture();
    f.browser->open(f.page);
    for (auto _ : state) {
        auto measured = f.browser->evaluate(
            "(async () => { " + setup + " const start = performance.now(); " + action +
            " const drawn = performance.now();"
            " await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
            " return [drawn - start, performance.now() - start]; })()");
        const double ms = measured[0].get<double>();
        state.SetIterationTime(ms / 1000);
        times.push_back(ms);
        framed_times.push_back(measured[1].get<double>());
    }
    double framed = 0;
    for (auto ms : framed_times) framed += ms;
    state.counters["withFrameMs"] = framed / static_cast<double>(framed_times.size());
    if (!f.browser->errors().empty()) state.SkipWithError(f.browser->errors().front().c_str());
}

// One press of "+" from the full range: the click handler redraws the flame
// graph, overview, timeline and details before it returns.
void BM_ZoomRedraw(benchmark::State& state) {
    if (!browser_ready(state)) return;
    measure_redraw(state, "document.getElementById('reset').click();",
                   "document.getElementById('zoomIn').click();", figures().zoom, figures().zoom_framed);
}
BENCHMARK(BM_ZoomRedraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// From the view of one press of "+", the view moved later by a tenth of its
// span, as dragging a range of the same width on the overview does; timed
// around the page's own function that applies a view and redraws.
void BM_PanRedraw(benchmark::State& state) {
    if (!browser_ready(state)) return;
    measure_redraw(state,
                   "document.getElementById('reset').click(); document.getElementById('zoomIn').click();"
                   " const shift = (state.viewEnd - state.viewStart) / 10;",
                   "applyView(state.viewStart + shift, state.viewEnd + shift, false);", figures().pan,
                   figures().pan_framed);
}
BENCHMARK(BM_PanRedraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void print_goal(const char* what, const std::vector<double>& times, double goal_ms,
                const std::vector<double>* framed = nullptr) {
    if (times.empty()) {
        std::printf("%-22s not measured\n", what);
        return;
    }
    const double ms = median(times);
    std::printf("%-22s %8.1f ms median of %zu  (goal <= %.0f ms: %s)", what, ms, times.size(), goal_ms,
                ms <= goal_ms ? "met" : "MISSED");
    if (framed != nullptr && !framed->empty()) std::printf("; with its frame %.1f ms", median(*framed));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& f = figures();
    std::printf("\nprofile page, %llu samples over %u tiles:\n", static_cast<unsigned long long>(kSamples), kTiles);
    print_goal("first draw", f.first_draw, kFirstDrawGoalMs);
    print_goal("redraw after a zoom", f.zoom, kRedrawGoalMs, &f.zoom_framed);
    print_goal("redraw after a pan", f.pan, kRedrawGoalMs, &f.pan_framed);
    std::printf("load average (1, 5, 15 min): %s\n", load_average().c_str());
    return 0;
}
