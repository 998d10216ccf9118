// The profile page at device scale: a profile of 1M samples over 1472 tiles
// rendered into a page, which a headless browser then loads (time to the
// first drawing) and redraws after a zoom.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "ipu/package/profile.hpp"
#include "varnel/package_files.hpp"
#include "varnel/profile_page.hpp"
#include "varnel/testing/browser.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace {

using varnel::testing::Browser;
using varnel::testing::TempDir;

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint64_t kSamples = 1'000'000;

struct Fixture {
    TempDir dir;
    std::optional<ipu::package::ProfileReport> profile;
    std::filesystem::path page;
    std::unique_ptr<Browser> browser;
    std::string why_not;

    Fixture() {
        const auto file = dir / "profile.bin";
        varnel::testing::write_synthetic_profile(file, kTiles, kSamples);
        auto read = varnel::read_package_file<ipu::package::ProfileReport>(file);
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
// inline script and so its first drawing of all four views.
void BM_FirstDraw(benchmark::State& state) {
    auto& f = fixture();
    if (!f.browser) {
        state.SkipWithError(("headless Chromium cannot start: " + f.why_not).c_str());
        return;
    }
    for (auto _ : state) {
        f.browser->open(f.page);
        const double ms = f.browser->evaluate("performance.getEntriesByType('navigation')[0].loadEventStart").get<double>();
        state.SetIterationTime(ms / 1000);
    }
    if (!f.browser->errors().empty()) state.SkipWithError(f.browser->errors().front().c_str());
}
BENCHMARK(BM_FirstDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One press of "+" from the full range: the click handler redraws the flame
// graph, overview, timeline and details before it returns; the second
// figure also waits for the frame that shows it.
void BM_ZoomRedraw(benchmark::State& state) {
    auto& f = fixture();
    if (!f.browser) {
        state.SkipWithError(("headless Chromium cannot start: " + f.why_not).c_str());
        return;
    }
    f.browser->open(f.page);
    double framed = 0;
    for (auto _ : state) {
        auto times = f.browser->evaluate(
            "(async () => { document.getElementById('reset').click();"
            " const button = document.getElementById('zoomIn'); const start = performance.now();"
            " button.click(); const drawn = performance.now();"
            " await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
            " return [drawn - start, performance.now() - start]; })()");
        state.SetIterationTime(times[0].get<double>() / 1000);
        framed += times[1].get<double>();
    }
    state.counters["withFrameMs"] = framed / static_cast<double>(state.iterations());
    if (!f.browser->errors().empty()) state.SkipWithError(f.browser->errors().front().c_str());
}
BENCHMARK(BM_ZoomRedraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
