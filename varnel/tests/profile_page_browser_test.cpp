// The profile page in a real headless browser: pages rendered from small
// profiles are loaded and driven with real input events, and what they show
// (the statistics line, the details panel, tooltips and canvas pixels) is
// read back. Each test also checks that the page raised no script error and
// requested nothing but its own file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "profile_fixtures.hpp"
#include "varnel/profile_page.hpp"
#include "varnel/testing/browser.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace varnel::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using varnel::testing::Browser;
using varnel::testing::TempDir;

constexpr auto kCompute = ProfileStepKind::Compute;
constexpr auto kExchange = ProfileStepKind::Exchange;
constexpr auto kSync = ProfileStepKind::Synchronization;

// Physical tile 5 comes first in the file and second on the page.
//   tile 3: matmul 0..600 (compute), wait 600..1000 (compute marked
//           inactive: idle), exchange_a 1000..1200
//   tile 5: matmul 0..600, exchange_a 600..800, sync 800..1000
// The full end is 1200; the flame graph's total 2200: compute 1200,
// exchange 400, idle 400, synchronization 200.
ProfileReport small_profile() {
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    add_tile(report, 5,
             {{.phase = 1, .operation = "matmul", .kind = kCompute, .kernel = "mm_kernel",
               .metadata = {{"rows", "64"}}, .start = 1000, .end = 1600},
              {.phase = 1, .epoch = 1, .operation = "exchange_a", .kind = kExchange, .start = 1600, .end = 1800},
              {.phase = 2, .operation = "sync", .kind = kSync, .start = 1800, .end = 2000}});
    add_tile(report, 3,
             {{.phase = 1, .operation = "matmul", .kind = kCompute, .kernel = "mm_kernel",
               .metadata = {{"rows", "64"}}, .start = 500, .end = 1100},
              {.phase = 1, .operation = "wait", .kind = kCompute, .kernel = "mm_kernel",
               .metadata = {{"active", "false"}}, .start = 1100, .end = 1500},
              {.phase = 1, .epoch = 1, .operation = "exchange_a", .kind = kExchange, .start = 1500, .end = 1700}});
    return report;
}

struct Box {
    double left = 0;
    double top = 0;
    int width = 0;
    int height = 0;
};

class ProfilePage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        browser_ = Browser::start(why_not);
        if (!browser_) GTEST_SKIP() << "headless Chromium cannot start, so the page is not tested: " << why_not;
    }

    void TearDown() override {
        if (!browser_) return;
        EXPECT_THAT(browser_->errors(), IsEmpty()) << "script errors";
        for (const auto& url : browser_->requests()) {
            EXPECT_EQ(url.rfind("file://", 0), 0u) << "the page requested " << url;
        }
    }

    void load(const ProfileReport& report) {
        auto page = render_profile_html(report);
        ASSERT_TRUE(page.ok()) << page.error().message();
        const auto path = dir_ / ("page" + std::to_string(++pages_) + ".html");
        varnel::testing::write_file(path, page.value());
        browser_->open(path);
    }

    json eval(const std::string& expression) { return browser_->evaluate(expression); }

    std::string text_of(const std::string& selector) {
        return eval("document.querySelector(" + json(selector).dump() + ").textContent").get<std::string>();
    }

    // The details panel as label and value pairs, in order.
    std::vector<std::pair<std::string, std::string>> details() {
        auto items = eval(
            "Array.from(document.querySelectorAll('#details .detail'))"
            ".map((d) => [d.querySelector('strong').textContent, d.querySelector('.value').textContent])");
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& item : items) out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
        return out;
    }

    std::string detail(const std::string& label) {
        for (const auto& [name, value] : details()) {
            if (name == label) return value;
        }
        return "(missing)";
    }

    // A canvas brought into view, with its place in the viewport.
    Box canvas(const std::string& id) {
        auto box = eval("(() => { const c = document.getElementById('" + id +
                        "'); c.scrollIntoView({block: 'center'}); const r = c.getBoundingClientRect();"
                        " return [r.left, r.top, c.width, c.height]; })()");
        return {box[0].get<double>(), box[1].get<double>(), box[2].get<int>(), box[3].get<int>()};
    }

    std::string pixel(const std::string& id, int x, int y) {
        auto rgb = eval("Array.from(document.getElementById('" + id + "').getContext('2d').getImageData(" +
                        std::to_string(x) + ", " + std::to_string(y) + ", 1, 1).data)");
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>());
        return text;
    }

    // The tooltip's lines, empty when it is hidden.
    std::vector<std::string> tooltip() {
        auto lines = eval(
            "(() => { const t = document.getElementById('tooltip');"
            " return t.hidden ? [] : Array.from(t.children).map((c) => c.textContent); })()");
        return lines.get<std::vector<std::string>>();
    }

    std::pair<double, double> view() {
        auto v = eval("[state.viewStart, state.viewEnd]");
        return {v[0].get<double>(), v[1].get<double>()};
    }

    // Clicks an element found by a selector, at its centre.
    void click_element(const std::string& selector) {
        auto centre = eval("(() => { const e = document.querySelector(" + json(selector).dump() +
                           "); e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                           " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        browser_->click(centre[0].get<double>(), centre[1].get<double>());
    }

    // A point of the timeline at cycle `time` (in the current view) and row.
    std::pair<double, double> timeline_point(double time, int row) {
        const Box box = canvas("timeline");
        auto [start, end] = view();
        return {box.left + (time - start) * box.width / (end - start) + 0.5, box.top + row + 0.5};
    }

    std::unique_ptr<Browser> browser_;
    TempDir dir_;
    int pages_ = 0;
};

TEST_F(ProfilePage, PayloadRoundTripsIntoThePage) {
    ProfileReport report = small_profile();
    add_tile(report, 9,
             {{.phase = 4, .operation = "</script><!--<b>x</b> & ünïcødé ✓ __PROFILE_JSON__", .kind = kExchange,
               .kernel = "k\"e\\r\nnel", .metadata = {{"", ""}, {"note", "a'b"}}, .start = 7, .end = 9}});
    load(report);
    auto payload = render_profile_payload(report);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(json::parse(eval("JSON.stringify(DATA)").get<std::string>()), json::parse(payload.value()));
    // The texts reach the page's views unchanged.
    click_element("#search");
    browser_->insert_text("</SCRIPT>");
    EXPECT_EQ(detail("Selected samples"), "1");
    EXPECT_EQ(detail("Longest owner"), "tile 9 </script><!--<b>x</b> & ünïcødé ✓ __PROFILE_JSON__");
    auto [x, y] = timeline_point(1, 2);
    browser_->move(x, y);
    EXPECT_THAT(tooltip(), ElementsAre("tile 9", "k\"e\\r\nnel", "exchange phase 4 epoch 0", "range 0 / 2", "note: a'b"));
}

TEST_F(ProfilePage, StatisticsLine) {
    struct Case {
        std::uint64_t clock_hz;
        std::string expected;
    };
    const Case cases[] = {
        {0, "2 tiles, 6 samples, 0 / 1 200 range, clock unknown"},
        {999'999, "2 tiles, 6 samples, 0 / 1 200 range, 999999 Hz"},
        {1'250'000, "2 tiles, 6 samples, 0 / 1 200 range, 1.3 MHz"},
        {1'330'000'000, "2 tiles, 6 samples, 0 / 1 200 range, 1.33 GHz"},
    };
    for (const auto& c : cases) {
        ProfileReport report = small_profile();
        report.clock_hz = c.clock_hz;
        load(report);
        EXPECT_EQ(text_of("#stats"), c.expected);
    }
    ProfileReport big;
    add_tile(big, 0, {{.operation = "long", .start = 0, .end = 1'234'567}});
    add_tile(big, 1, {});
    load(big);
    EXPECT_EQ(text_of("#stats"), "2 tiles, 1 samples, 0 / 1 234 567 range, clock unknown");
}

TEST_F(ProfilePage, DocumentStructure) {
    load(small_profile());
    EXPECT_EQ(eval("document.title"), "IPU Profile");
    EXPECT_EQ(eval("document.documentElement.lang"), "en");
    EXPECT_EQ(eval("Array.from(document.getElementById('kind').options).map((o) => o.value + '=' + o.text)"),
              json({"all=all", "compute=compute", "exchange=exchange", "synchronization=synchronization",
                    "idle=idle"}));
    EXPECT_EQ(eval("['zoomOut', 'zoomIn', 'reset'].map((id) => document.getElementById(id).textContent + '|' +"
                   " document.getElementById(id).title)"),
              json({"-|Zoom out (-)", "+|Zoom in (+ or =)",
                    "reset|Reset zoom and selection (0 or Esc); undo zoom (right click)"}));
    EXPECT_EQ(eval("Array.from(document.querySelectorAll('.section-title')).map((e) => e.textContent)"),
              json({"Flamegraph", "Tilewise Timeline"}));
    EXPECT_EQ(eval("document.getElementById('search').placeholder"), "operation");
    // One pixel row per tile, in physical tile order; a wide enough canvas.
    const Box timeline = canvas("timeline");
    EXPECT_EQ(timeline.height, 2);
    EXPECT_GE(timeline.width, 1024);
    EXPECT_EQ(canvas("overview").height, 96);
    EXPECT_THAT(details(), ElementsAre(std::pair<std::string, std::string>{"Selected samples", "6"},
                                       std::pair<std::string, std::string>{"Selected total", "2 200"},
                                       std::pair<std::string, std::string>{"Operations", "4"},
                                       std::pair<std::string, std::string>{"Longest range", "0 / 600"},
                                       std::pair<std::string, std::string>{"Longest owner", "tile 3 matmul"}));
}

TEST_F(ProfilePage, InactiveComputeIsShownAsIdle) {
    load(small_profile());
    const Box timeline = canvas("timeline");
    // Row 0 is tile 3: matmul in compute red, then the inactive step in white.
    const int matmul_x = timeline.width * 300 / 1200;
    const int wait_x = timeline.width * 800 / 1200;
    const int exchange_x = timeline.width * 1100 / 1200;
    EXPECT_EQ(pixel("timeline", matmul_x, 0), "#b00020");
    EXPECT_EQ(pixel("timeline", wait_x, 0), "#ffffff");
    EXPECT_EQ(pixel("timeline", exchange_x, 0), "#006b3f");
    EXPECT_EQ(pixel("timeline", timeline.width * 900 / 1200, 1), "#8a6500");

    // In the flame graph's first level: compute 1200, exchange 400, idle
    // 400 (white), synchronization 200, all out of 2200.
    const Box flame = canvas("flame");
    const double w = flame.width;
    EXPECT_EQ(pixel("flame", static_cast<int>(w * 600 / 2200), 18 + 24 + 3), "#b00020");
    EXPECT_EQ(pixel("flame", static_cast<int>(w * 1400 / 2200), 18 + 24 + 3), "#006b3f");
    EXPECT_EQ(pixel("flame", static_cast<int>(w * 1700 / 2200), 18 + 24 + 3), "#ffffff");
    EXPECT_EQ(pixel("flame", static_cast<int>(w * 2100 / 2200), 18 + 24 + 3), "#8a6500");
    browser_->move(flame.left + w * 1700 / 2200, flame.top + 18 + 24 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("idle", "400 total", "18.18% shown", "idle"));

    // The kind filter selects it as idle: the fifth choice, by keyboard.
    eval("document.getElementById('kind').focus()");
    for (int i = 0; i < 4; ++i) browser_->key("ArrowDown");
    ASSERT_EQ(eval("document.getElementById('kind').value"), "idle");
    browser_->key("+");  // the selection has the keyboard: no zoom
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    EXPECT_EQ(detail("Selected samples"), "1");
    EXPECT_EQ(detail("Longest owner"), "tile 3 wait");
    EXPECT_EQ(pixel("timeline", matmul_x, 0), "#9b9b9b");
    EXPECT_EQ(pixel("timeline", wait_x, 0), "#ffffff");
}

TEST_F(ProfilePage, SearchIsTrimmedAndCaseInsensitive) {
    load(small_profile());
    click_element("#search");
    browser_->insert_text("  MatMul ");
    EXPECT_EQ(detail("Selected samples"), "2");
    EXPECT_EQ(detail("Selected total"), "1 200");
    EXPECT_EQ(detail("Operations"), "1");
    // Keys typed into the field neither zoom nor reset.
    browser_->key("+");
    browser_->key("0");
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    EXPECT_EQ(eval("document.getElementById('search').value"), "  MatMul +0");
    EXPECT_EQ(detail("Selected samples"), "0");
}

TEST_F(ProfilePage, NothingMatches) {
    load(small_profile());
    click_element("#search");
    browser_->insert_text("zzz");
    const Box flame = canvas("flame");
    EXPECT_EQ(flame.height, 18 + 24 + 8);
    EXPECT_EQ(pixel("flame", flame.width / 2, 18 + 10), "#ffffff");  // no root bar
    EXPECT_THAT(details(), ElementsAre(std::pair<std::string, std::string>{"Selected samples", "0"},
                                       std::pair<std::string, std::string>{"Selected total", "0"},
                                       std::pair<std::string, std::string>{"Operations", "0"},
                                       std::pair<std::string, std::string>{"Longest range", "none"},
                                       std::pair<std::string, std::string>{"Longest owner", "none"}));
    const Box timeline = canvas("timeline");
    EXPECT_EQ(pixel("timeline", timeline.width * 300 / 1200, 0), "#9b9b9b");
    EXPECT_EQ(pixel("timeline", timeline.width * 900 / 1200, 1), "#9b9b9b");
    // The caption is drawn in the secondary colour where the root would be.
    auto caption = eval(
        "(() => { const d = document.getElementById('flame').getContext('2d').getImageData(0, 0, 120, 18).data;"
        " let dark = 0; for (let i = 0; i < d.length; i += 4) if (d[i] < 128) dark++; return dark; })()");
    EXPECT_GT(caption.get<int>(), 20);
}

TEST_F(ProfilePage, ZeroCycleSamplesNeverMatch) {
    ProfileReport report;
    add_tile(report, 0, {{.operation = "a", .start = 10, .end = 10}, {.operation = "b", .start = 20, .end = 20}});
    load(report);
    EXPECT_EQ(canvas("flame").height, 50);
    const Box timeline = canvas("timeline");
    browser_->click(timeline.left + timeline.width * 10 / 20.0 + 0.5, timeline.top + 0.5);
    EXPECT_EQ(detail("Active tiles"), "0");
}

TEST_F(ProfilePage, EmptyProfileLoads) {
    load(ProfileReport{});
    EXPECT_EQ(text_of("#stats"), "0 tiles, 0 samples, 0 / 1 range, clock unknown");
    EXPECT_EQ(canvas("timeline").height, 1);
    EXPECT_EQ(canvas("flame").height, 50);
    EXPECT_EQ(detail("Selected samples"), "0");
    EXPECT_EQ(detail("Longest owner"), "none");
    const Box timeline = canvas("timeline");
    browser_->click(timeline.left + 100, timeline.top + 0.5);
    browser_->key("+");
    EXPECT_EQ(detail("Active tiles"), "0");
}

TEST_F(ProfilePage, ZoomButtonsKeysAndUndo) {
    load(small_profile());
    click_element("#zoomIn");
    EXPECT_EQ(view(), (std::pair<double, double>{156, 1044}));  // 1200 / 1.35 around the middle
    click_element("#zoomIn");
    const auto twice = view();
    EXPECT_NEAR(twice.second - twice.first, 1200 / 1.35 / 1.35, 1);

    // Zoomed in, the first matmul sample starts off screen.
    const Box timeline = canvas("timeline");
    EXPECT_EQ(pixel("timeline", 2, 0), "#b00020");

    browser_->click(timeline.left + 10, timeline.top + 0.5, Browser::Button::Right);
    EXPECT_EQ(view(), (std::pair<double, double>{156, 1044}));
    browser_->click(timeline.left + 10, timeline.top + 0.5, Browser::Button::Right);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    browser_->click(timeline.left + 10, timeline.top + 0.5, Browser::Button::Right);  // nothing left to undo
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));

    // Keys act on the window; "-" zooms out again, clamped to the profile.
    browser_->key("=");
    EXPECT_EQ(view(), (std::pair<double, double>{156, 1044}));
    browser_->key("+");
    browser_->key("-");
    EXPECT_EQ(view(), (std::pair<double, double>{156, 1044}));
    browser_->key("-");
    EXPECT_EQ(view(), (std::pair<double, double>{1, 1199}));  // views are whole cycles: 888 * 1.35 = 1198.8
    browser_->key("-");
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    browser_->key("+");
    browser_->key("Escape");
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));

    // With a selected time, zooming keeps that time where it is.
    browser_->click(timeline.left + timeline.width * 0.25, timeline.top + 0.5);
    ASSERT_EQ(detail("Offset"), "300");
    browser_->key("+");
    auto [start, end] = view();
    EXPECT_NEAR((300 - start) / (end - start), 0.25, 0.01);
    browser_->key("0");
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    EXPECT_EQ(detail("Offset"), "(missing)");

    // Shift and the wheel zoom around the pointer; the wheel alone does not.
    browser_->wheel(timeline.left + timeline.width * 0.5, timeline.top + 0.5, -100);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    browser_->wheel(timeline.left + timeline.width * 0.5, timeline.top + 0.5, -100, Browser::kShift);
    EXPECT_EQ(view(), (std::pair<double, double>{100, 1100}));
    browser_->wheel(timeline.left + timeline.width * 0.5, timeline.top + 0.5, 100, Browser::kShift);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
}

TEST_F(ProfilePage, DragZoomsPastTheThresholdOnly) {
    load(small_profile());
    const Box timeline = canvas("timeline");
    const double y = timeline.top + 0.5;
    const double per_cycle = timeline.width / 1200.0;

    // 6 px is still a click: it selects a time and leaves the view alone.
    browser_->drag(timeline.left + 300 * per_cycle, y, timeline.left + 300 * per_cycle + 6, y);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    EXPECT_NE(detail("Offset"), "(missing)");

    // A longer drag zooms to the dragged range and swallows its click.
    browser_->key("0");
    browser_->drag(timeline.left + 600 * per_cycle + 0.5, y, timeline.left + 300 * per_cycle + 0.5, y + 1);
    EXPECT_EQ(view(), (std::pair<double, double>{300, 600}));
    EXPECT_EQ(detail("Offset"), "(missing)");
    EXPECT_THAT(tooltip(), IsEmpty());
    // The overview frames the view and shades the rest.
    const Box overview = canvas("overview");
    EXPECT_EQ(pixel("overview", overview.width * 450 / 1200, 1), "#0057ff");
    EXPECT_EQ(pixel("overview", overview.width / 4 + 1, 1), "#0057ff");
    EXPECT_NE(pixel("overview", overview.width * 900 / 1200, 5), "#ffffff");

    // Dragging on the overview works on the whole range.
    browser_->drag(overview.left + overview.width * 0.5, overview.top + 50, overview.left + overview.width * 0.75,
                   overview.top + 50);
    auto [start, end] = view();
    EXPECT_NEAR(start, 600, 1);
    EXPECT_NEAR(end, 900, 1);
    browser_->click(overview.left + 10, overview.top + 50, Browser::Button::Right);
    EXPECT_EQ(view(), (std::pair<double, double>{300, 600}));
}

TEST_F(ProfilePage, TimeSelectionAndActivity) {
    load(small_profile());
    const Box timeline = canvas("timeline");
    const double per_cycle = timeline.width / 1200.0;
    // At cycle 700: tile 3 runs the idle wait, tile 5 exchange_a.
    browser_->click(timeline.left + 700 * per_cycle + 0.5, timeline.top + 1.5);
    const auto items = details();
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"Offset", "700"}));
    EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"Active tiles", "2"}));
    EXPECT_EQ(items[2],
              (std::pair<std::string, std::string>{"Active kinds", "compute 0, exchange 1, synchronization 0, idle 1"}));
    EXPECT_EQ(items[3], (std::pair<std::string, std::string>{"Top active ops", "exchange_a (1)wait (1)"}));
    EXPECT_EQ(items[4], (std::pair<std::string, std::string>{"Top kernels", "mm_kernel (1)"}));
    EXPECT_EQ(items[5], (std::pair<std::string, std::string>{"Top metadata", "active: false (1)"}));
    EXPECT_EQ(items[6].first, "Selected samples");
    // The marker is drawn in both rows.
    const int marker = static_cast<int>(std::floor(700 * per_cycle));
    EXPECT_EQ(pixel("timeline", marker, 0), "#0057ff");
    EXPECT_EQ(pixel("timeline", marker, 1), "#0057ff");

    // A click within ceil(2 * 1200 / width) cycles clears it, one further
    // away moves it.
    browser_->click(timeline.left + 701 * per_cycle + 0.5, timeline.top + 0.5);
    EXPECT_EQ(detail("Offset"), "(missing)");
    browser_->click(timeline.left + 700 * per_cycle + 0.5, timeline.top + 0.5);
    browser_->click(timeline.left + 710 * per_cycle + 0.5, timeline.top + 0.5);
    EXPECT_EQ(detail("Offset"), "710");
    // Clicking the overview selects on the full range; outside clears.
    const Box overview = canvas("overview");
    browser_->click(overview.left + overview.width * 0.1 + 0.5, overview.top + 40);
    EXPECT_EQ(detail("Offset"), "120");
    EXPECT_EQ(detail("Top metadata"), "rows: 64 (2)");

    // The tooltip of the sample under the pointer, and none past the rows.
    browser_->move(timeline.left + 100 * per_cycle, timeline.top + 0.5);
    EXPECT_THAT(tooltip(), ElementsAre("tile 3", "mm_kernel", "compute phase 1 epoch 0", "range 0 / 600", "rows: 64"));
    browser_->move(timeline.left + 900 * per_cycle, timeline.top + 1.5);
    EXPECT_THAT(tooltip(), ElementsAre("tile 5", "sync", "synchronization phase 2 epoch 0", "range 800 / 1 000", ""));
    browser_->move(timeline.left + 100 * per_cycle, timeline.top + 30);
    EXPECT_THAT(tooltip(), IsEmpty());
}

TEST_F(ProfilePage, FlameFocusParentAndDetailLinks) {
    load(small_profile());
    const Box flame = canvas("flame");
    const double w = flame.width;
    const auto row = [&](int depth) { return flame.top + 18 + depth * 24 + 10; };

    // Root, then kind, kernel, phase and operation: five levels for matmul.
    EXPECT_EQ(flame.height, 18 + 5 * 24 + 8);
    browser_->move(flame.left + 20, row(0));
    EXPECT_THAT(tooltip(), ElementsAre("profile", "2 200 total", "100.00% shown"));
    browser_->move(flame.left + 20, row(1));
    EXPECT_THAT(tooltip(), ElementsAre("compute", "1 200 total", "54.55% shown", "compute"));
    browser_->move(flame.left + 20, row(2));
    EXPECT_THAT(tooltip(), ElementsAre("mm_kernel", "1 200 total", "54.55% shown", "compute"));
    browser_->move(flame.left + 20, row(3));
    EXPECT_THAT(tooltip(), ElementsAre("phase 1 epoch 0", "1 200 total", "54.55% shown", "compute"));
    // Exchange has no kernel: straight from the kind to the phase.
    browser_->move(flame.left + w * 1400 / 2200, row(2));
    EXPECT_THAT(tooltip(), ElementsAre("phase 1 epoch 1", "400 total", "18.18% shown", "exchange"));
    EXPECT_EQ(pixel("flame", 20, 18 + 3), "#73808f");

    // Clicking the root does nothing; clicking the operation focuses it and
    // adds its metadata as a further level.
    browser_->click(flame.left + 20, row(0));
    EXPECT_EQ(detail("Selected samples"), "6");
    browser_->click(flame.left + 20, row(4));
    EXPECT_EQ(detail("Selected samples"), "2");
    const Box focused = canvas("flame");
    EXPECT_EQ(focused.height, 18 + 2 * 24 + 8);
    EXPECT_EQ(pixel("flame", 20, 18 + 3), "#b00020");  // the root has the focus's kind
    browser_->move(focused.left + 20, focused.top + 18 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("matmul", "1 200 total", "100.00% shown", "compute"));
    browser_->move(focused.left + 20, focused.top + 18 + 24 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("rows: 64", "1 200 total", "100.00% shown", "compute"));
    // Idle and other samples are grey in the timeline now.
    const Box timeline = canvas("timeline");
    EXPECT_EQ(pixel("timeline", timeline.width * 300 / 1200, 0), "#b00020");
    EXPECT_EQ(pixel("timeline", timeline.width * 1100 / 1200, 0), "#9b9b9b");

    // Right clicks walk up: operation, phase, kernel, kind, whole profile.
    const std::vector<std::string> parents = {"phase 1 epoch 0", "mm_kernel", "compute", "profile"};
    for (const auto& label : parents) {
        browser_->click(flame.left + 20, flame.top + 18 + 10, Browser::Button::Right);
        const Box now = canvas("flame");
        browser_->move(now.left + 20, now.top + 18 + 10);
        ASSERT_FALSE(tooltip().empty());
        EXPECT_EQ(tooltip()[0], label);
    }
    EXPECT_EQ(detail("Selected samples"), "6");

    // A kernel link of the details panel: that kernel's phases and
    // operations under a grey root.
    browser_->click(timeline.left + timeline.width * 300 / 1200 + 0.5, timeline.top + 0.5);
    EXPECT_EQ(detail("Top kernels"), "mm_kernel (2)");
    click_element("#details .detail-link[data-profile-focus='{\"kernel\":\"mm_kernel\"}']");
    EXPECT_EQ(detail("Selected samples"), "3");
    const Box by_kernel = canvas("flame");
    EXPECT_EQ(pixel("flame", 20, 18 + 3), "#73808f");
    browser_->move(by_kernel.left + 20, by_kernel.top + 18 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("mm_kernel", "1 600 total", "100.00% shown"));
    browser_->move(by_kernel.left + 20, by_kernel.top + 18 + 24 + 10);
    EXPECT_EQ(tooltip()[0], "phase 1 epoch 0");
    // An operation link focuses that operation alone; a search clears it.
    click_element("#details .detail-link[data-profile-focus='{\"operation\":\"matmul\"}']");
    EXPECT_EQ(detail("Selected samples"), "2");
    click_element("#search");
    browser_->insert_text("a");
    EXPECT_EQ(detail("Selected samples"), "5");  // all but "sync"
}

TEST_F(ProfilePage, PageWrittenByTheCommand) {
    auto bytes = varnel::testing::encode_profile(small_profile());
    varnel::testing::write_file(dir_ / "small.prof", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto run = varnel::testing::run_varnel(
        {"profile-render", (dir_ / "small.prof").string(), "-o", (dir_ / "command.html").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    browser_->open(dir_ / "command.html");
    EXPECT_EQ(text_of("#stats"), "2 tiles, 6 samples, 0 / 1 200 range, 1.33 GHz");
    EXPECT_EQ(detail("Longest owner"), "tile 3 matmul");
}

}  // namespace
}  // namespace varnel::test
