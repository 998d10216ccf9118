// The profile page in a real headless browser: pages rendered from small
// profiles are loaded and driven with real input events, and what they show
// (the statistics line, the details panel, tooltips, canvas pixels, the texts
// drawn on the canvases and the page state) is read back. Each test also
// checks that the page raised no script error and requested nothing but its
// own file. The tests of one process share one browser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <tuple>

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

// A text drawn on a canvas with fillText, and the fill colour it had.
struct Drawn {
    std::string text;
    double x = 0;
    double y = 0;
    std::string colour;
};

// Records every fillText of every canvas in `__texts`.
constexpr const char* kTextRecorder = R"(
globalThis.__texts = [];
const fillText = CanvasRenderingContext2D.prototype.fillText;
CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
  globalThis.__texts.push({ canvas: this.canvas.id, text: String(text), x, y, colour: String(this.fillStyle) });
  return fillText.call(this, text, x, y, ...rest);
};
)";

enum class Axis { Timeline, Overview };

// The page's Math.round for the non-negative values it rounds.
double js_round(double value) { return std::floor(value + 0.5); }

// Set (to anything but empty) where the page tests must run: a browser
// that does not start is then a failure, not a skip.
bool browser_required() {
    const char* required = std::getenv("VARNEL_REQUIRE_BROWSER");
    return required != nullptr && *required != '\0';
}

class ProfilePage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = Browser::start(why_not_);
        if (shared_) shared_->add_startup_script(kTextRecorder);
    }

    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override {
        if (!shared_) {
            // A developer's machine may lack a browser; CI must not pass
            // without ever running the page.
            if (browser_required()) FAIL() << "headless Chromium is required but cannot start: " << why_not_;
            GTEST_SKIP() << "headless Chromium cannot start, so the page is not tested: " << why_not_;
        }
        browser_ = shared_.get();
        errors_before_ = browser_->errors().size();
        requests_before_ = browser_->requests().size();
    }

    void TearDown() override {
        if (!browser_) return;
        if (resized_) browser_->resize(Browser::Options{}.width, Browser::Options{}.height);
        const auto& errors = browser_->errors();
        EXPECT_THAT(std::vector<std::string>(errors.begin() + static_cast<std::ptrdiff_t>(errors_before_), errors.end()),
                    IsEmpty())
            << "script errors";
        const auto& requests = browser_->requests();
        for (std::size_t i = requests_before_; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].rfind("file://", 0), 0u) << "the page requested " << requests[i];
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

    std::optional<double> selected_time() {
        auto time = eval("state.time");
        if (time.is_null()) return std::nullopt;
        return time.get<double>();
    }

    static std::string id_of(Axis axis) { return axis == Axis::Timeline ? "timeline" : "overview"; }

    // The whole canvas column (from 0) whose click selects `time`, or -1.
    // Clicks carry whole CSS pixels and the canvases start at whole pixels,
    // so this is the page's own arithmetic on the column.
    int column_for(Axis axis, double time, double full_end) {
        const Box box = canvas(id_of(axis));
        auto [start, end] = axis == Axis::Timeline ? view() : std::pair<double, double>{0, full_end};
        for (int x = 0; x < box.width; ++x) {
            if (js_round(start + x * (end - start) / box.width) == time) return x;
        }
        return -1;
    }

    void click_column(Axis axis, int x, double y = 0.5, Browser::Button button = Browser::Button::Left) {
        const Box box = canvas(id_of(axis));
        EXPECT_EQ(box.left, std::floor(box.left)) << "clicks land on whole pixels only";
        browser_->click(box.left + x, box.top + y, button);
    }

    // The texts drawn on a canvas since the page was loaded or the record
    // was last cleared, in drawing order.
    std::vector<Drawn> drawn(const std::string& id) {
        auto list = eval("__texts.filter((t) => t.canvas === " + json(id).dump() + ")");
        std::vector<Drawn> out;
        for (const auto& t : list) {
            out.push_back({t["text"].get<std::string>(), t["x"].get<double>(), t["y"].get<double>(),
                           t["colour"].get<std::string>()});
        }
        return out;
    }

    void forget_drawn() { eval("__texts.length = 0"); }

    // The labels drawn in one row of the flame graph (depth 0 is the root).
    std::vector<Drawn> flame_labels(int depth) {
        std::vector<Drawn> row;
        for (auto& t : drawn("flame")) {
            if (t.y == 18 + depth * 24 + 10.5) row.push_back(std::move(t));
        }
        return row;
    }

    // The number of pixels of a canvas area whose red, green and blue values
    // all satisfy `condition` (a script expression over v).
    int count_pixels(const std::string& id, int x, int y, int width, int height, const std::string& condition) {
        return eval("(() => { const d = document.getElementById('" + id + "').getContext('2d').getImageData(" +
                    std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) + ", " +
                    std::to_string(height) +
                    ").data; let n = 0; const ok = (v) => " + condition +
                    "; for (let i = 0; i < d.length; i += 4) if (ok(d[i]) && ok(d[i + 1]) && ok(d[i + 2])) n++;"
                    " return n; })()")
            .get<int>();
    }

    // Chooses a kind with the keyboard, as a user does on the closed
    // selection; each step fires a change.
    void choose_kind(const std::string& kind) {
        eval("document.getElementById('kind').focus()");
        for (int i = 0; i < 5 && eval("document.getElementById('kind').value") != kind; ++i) browser_->key("ArrowDown");
        ASSERT_EQ(eval("document.getElementById('kind').value"), kind);
    }

    // Runs `check` without filters, after searching for `query` (which
    // selects `selected` samples), and after choosing the exchange kind too.
    template <typename Check>
    void under_filters(const std::string& query, const std::string& selected, Check check) {
        check();
        click_element("#search");
        browser_->insert_text(query);
        ASSERT_EQ(detail("Selected samples"), selected);
        check();
        choose_kind("exchange");
        ASSERT_EQ(detail("Selected samples"), "0");
        check();
    }

    void resize(int width, int height) {
        resized_ = true;
        browser_->resize(width, height);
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

    static inline std::unique_ptr<Browser> shared_;
    static inline std::string why_not_;
    Browser* browser_ = nullptr;
    std::size_t errors_before_ = 0;
    std::size_t requests_before_ = 0;
    bool resized_ = false;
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

// Decimals are rounded to nearest on the exact binary value, ties to even:
// 1.25 and 1.125 are exact ties, while the values nearest to 1.15 and 1.005
// lie just below them and those nearest to 1.05, 1.35 and 1.135 just above.
TEST_F(ProfilePage, StatisticsLineAndDecimals) {
    struct Case {
        std::uint64_t clock_hz;
        std::string clock;
    };
    const Case cases[] = {
        {0, "clock unknown"},          {999'999, "999999 Hz"},          {1'000'000, "1.0 MHz"},
        {1'250'000, "1.2 MHz"},        {1'350'000, "1.4 MHz"},          {1'150'000, "1.1 MHz"},
        {1'050'000, "1.1 MHz"},        {999'999'999, "1000.0 MHz"},     {1'125'000'000, "1.12 GHz"},
        {1'135'000'000, "1.14 GHz"},   {1'005'000'000, "1.00 GHz"},     {1'330'000'000, "1.33 GHz"},
    };
    for (const auto& c : cases) {
        ProfileReport report = small_profile();
        report.clock_hz = c.clock_hz;
        load(report);
        EXPECT_EQ(text_of("#stats"), "2 tiles, 6 samples, 0 / 1 200 range, " + c.clock) << c.clock_hz;
    }
    ProfileReport big;
    add_tile(big, 0, {{.operation = "long", .start = 0, .end = 1'234'567}});
    add_tile(big, 1, {});
    load(big);
    EXPECT_EQ(text_of("#stats"), "2 tiles, 1 samples, 0 / 1 234 567 range, clock unknown");

    // A node with 1 of 800 cycles holds exactly 0.125 % of them.
    ProfileReport shares;
    add_tile(shares, 0,
             {{.operation = "most", .kind = kCompute, .start = 0, .end = 799},
              {.operation = "one", .kind = kExchange, .start = 799, .end = 800}});
    load(shares);
    const Box flame = canvas("flame");
    browser_->move(flame.left + flame.width * 799.0 / 800 + 0.5, flame.top + 18 + 24 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("exchange", "1 total", "0.12% shown", "exchange"));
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
    // So does the flame graph, with no focus and no search: the idle step
    // alone, under its kind.
    const auto texts = drawn("flame");
    ASSERT_FALSE(texts.empty());
    const auto caption = std::find_if(texts.rbegin(), texts.rend(), [](const Drawn& t) { return t.y < 18; });
    ASSERT_NE(caption, texts.rend());
    EXPECT_EQ(caption->text, "400 total shown");
    const Box filtered = canvas("flame");
    browser_->move(filtered.left + 20, filtered.top + 18 + 24 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("idle", "400 total", "100.00% shown", "idle"));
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
    // The caption alone is drawn, in the secondary colour, above where the
    // root would be.
    const auto texts = drawn("flame");
    ASSERT_FALSE(texts.empty());
    const Drawn& caption = texts.back();
    EXPECT_EQ(caption.text, "No samples match");
    EXPECT_EQ(caption.colour, "#303030");
    EXPECT_LT(caption.y, 18);
    EXPECT_GT(count_pixels("flame", 0, 0, 120, 18, "v < 128"), 20);
    forget_drawn();
    click_element("#reset");
    EXPECT_THAT(drawn("flame"), ::testing::Contains(::testing::Field(&Drawn::text, "2 200 total shown")));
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

    // Shift and the wheel zoom by 1.2 around the time under the pointer,
    // which keeps its place in the view; the wheel alone does not zoom. The
    // overview's times are on the full range.
    browser_->wheel(timeline.left + timeline.width / 4, timeline.top + 0.5, -100);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    struct Turn {
        Axis axis;
        double at;  // the pointer's place, as a share of the canvas width
        double delta;
    };
    const Turn turns[] = {
        {Axis::Timeline, 0.25, -100},  // [0, 1200] to [50, 1050] around 300
        {Axis::Overview, 0.75, -100},  // around 900
        {Axis::Timeline, 0.1, 100},
    };
    for (const auto& turn : turns) {
        const auto before = view();
        const Box box = canvas(id_of(turn.axis));
        const int column = static_cast<int>(box.width * turn.at);
        const auto range = turn.axis == Axis::Timeline ? before : std::pair<double, double>{0, 1200};
        const double anchor = js_round(range.first + column * (range.second - range.first) / box.width);
        const double span = before.second - before.first;
        browser_->wheel(box.left + column, box.top + 0.5, turn.delta, Browser::kShift);
        const auto after = view();
        const double new_span = turn.delta < 0 ? span / 1.2 : span * 1.2;
        SCOPED_TRACE(::testing::Message() << id_of(turn.axis) << " at " << anchor << " from " << before.first
                                          << ".." << before.second << " to " << after.first << ".." << after.second);
        EXPECT_NEAR(after.second - after.first, new_span, 1);
        EXPECT_NEAR((anchor - after.first) / (after.second - after.first), (anchor - before.first) / span, 0.003);
    }
    // Zooming out past the profile shifts the view back inside.
    browser_->wheel(timeline.left + timeline.width / 2, timeline.top + 0.5, 100, Browser::kShift);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
}

TEST_F(ProfilePage, DragZoomsPastTheThresholdOnly) {
    load(small_profile());
    const std::pair<double, double> full{0, 1200};

    // A drag of at most 6 px across and at most 6 px up or down is a click:
    // it selects the time where it ends and leaves the view alone. A longer
    // one zooms to the dragged times and swallows its click, and zooms
    // nowhere when both times are the same. The overview is tall enough to
    // drag up and down within it.
    struct Case {
        Axis axis;
        int dx;
        int dy;
        bool zooms;
    };
    const Case cases[] = {
        {Axis::Timeline, 6, 0, false}, {Axis::Timeline, 7, 0, true},  {Axis::Timeline, -7, 0, true},
        {Axis::Overview, 6, 0, false}, {Axis::Overview, -6, 0, false}, {Axis::Overview, 7, 0, true},
        {Axis::Overview, 0, 6, false}, {Axis::Overview, 0, -6, false}, {Axis::Overview, 0, 7, true},
        {Axis::Overview, 0, -7, true}, {Axis::Overview, 4, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << id_of(c.axis) << " by " << c.dx << ", " << c.dy);
        browser_->key("0");
        const Box box = canvas(id_of(c.axis));
        const int x = box.width / 3;
        const double y = c.axis == Axis::Timeline ? 0.5 : 40;
        const double from = js_round(x * 1200.0 / box.width);
        const double to = js_round((x + c.dx) * 1200.0 / box.width);
        browser_->drag(box.left + x, box.top + y, box.left + x + c.dx, box.top + y + c.dy);
        if (!c.zooms) {
            EXPECT_EQ(view(), full);
            EXPECT_EQ(selected_time(), to);
        } else {
            EXPECT_EQ(selected_time(), std::nullopt);
            const std::pair<double, double> zoomed{std::min(from, to), std::max(from, to)};
            EXPECT_EQ(view(), from == to ? full : zoomed);
        }
    }

    const Box timeline = canvas("timeline");
    const double y = timeline.top + 0.5;
    const double per_cycle = timeline.width / 1200.0;
    // A zoom drag also hides the tooltip that its first move showed.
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

    // A cancelled pointer drops its drag, so moving on and releasing zooms
    // nothing. Browsers cancel a pointer themselves (a touch that turns into
    // a scroll); here the event is sent as the browser sends it.
    browser_->key("0");
    const Box now = canvas("timeline");
    browser_->press(now.left + 100, now.top + 0.5);
    eval("document.getElementById('timeline').dispatchEvent(new PointerEvent('pointercancel',"
         " {pointerId: 1, pointerType: 'mouse', bubbles: true}))");
    browser_->move(now.left + 400, now.top + 0.5);
    browser_->release(now.left + 400, now.top + 0.5);
    EXPECT_EQ(view(), full);

    // The same range dragged again is recorded once more, then not again:
    // the view equals the last recorded one. Two undos reach the full range.
    load(small_profile());
    const Box strip = canvas("overview");
    for (int i = 0; i < 3; ++i) {
        browser_->drag(strip.left + strip.width / 4, strip.top + 40, strip.left + strip.width / 2, strip.top + 40);
    }
    const auto dragged = view();
    ASSERT_NE(dragged, full);
    browser_->click(strip.left + 10, strip.top + 40, Browser::Button::Right);
    EXPECT_EQ(view(), dragged);
    browser_->click(strip.left + 10, strip.top + 40, Browser::Button::Right);
    EXPECT_EQ(view(), full);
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

    // A sample is active from its offset up to its end, the end excluded:
    // at 600 both matmul samples are over.
    const int at_600 = column_for(Axis::Timeline, 600, 1200);
    ASSERT_GE(at_600, 0);
    click_column(Axis::Timeline, at_600);
    EXPECT_EQ(detail("Offset"), "600");
    EXPECT_EQ(detail("Active tiles"), "2");
    EXPECT_EQ(detail("Active kinds"), "compute 0, exchange 1, synchronization 0, idle 1");
    browser_->move(timeline.left + timeline.width / 2.0, timeline.top + 0.5);  // at exactly 600
    EXPECT_THAT(tooltip(), ElementsAre("tile 3", "mm_kernel", "idle phase 1 epoch 0", "range 600 / 1 000", "active: false"));

    // Clicking the overview selects on the full range.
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

    // The tooltip sits 12 px right of and below the pointer, but its left
    // edge stays 380 px short of the window's right edge.
    for (const double x : {100.0, timeline.width - 10.0}) {
        const double client_x = timeline.left + x;
        const double client_y = timeline.top + 0.5;
        browser_->move(client_x, client_y);
        ASSERT_FALSE(tooltip().empty());
        auto place = eval("(() => { const r = document.getElementById('tooltip').getBoundingClientRect();"
                          " return [r.left, r.top, window.innerWidth]; })()");
        EXPECT_DOUBLE_EQ(place[0].get<double>(), std::min(client_x + 12, place[2].get<double>() - 380)) << x;
        EXPECT_NEAR(place[1].get<double>(), client_y + 12, 0.01) << x;
    }

    // The canvas holds the pointer from the press, so a click can end below
    // the rows, outside the drawing area; it clears the time.
    ASSERT_TRUE(selected_time());
    browser_->press(timeline.left + 100, timeline.top + 1.5);
    browser_->release(timeline.left + 100, timeline.top + 5);
    EXPECT_EQ(selected_time(), std::nullopt);
}

// Clicking within ceil(2 × full end / drawing width) cycles of the selected
// time clears it, on both canvases and whether zoomed or not. A full end of
// 700 on a canvas between 700 and 1400 px wide gives 2 cycles, where the
// zoomed view's span or rounding down would give 1.
TEST_F(ProfilePage, ClickToleranceComesFromTheFullRange) {
    ProfileReport report;
    add_tile(report, 0, {{.operation = "a", .start = 0, .end = 700}});
    add_tile(report, 1, {{.operation = "b", .start = 0, .end = 700}});
    load(report);
    const int width = canvas("timeline").width;
    ASSERT_GT(width, 700);
    ASSERT_LT(width, 1400);
    const double tolerance = std::ceil(2.0 * 700 / width);

    struct Case {
        Axis axis;
        bool zoomed;
    };
    const Case cases[] = {{Axis::Timeline, false}, {Axis::Timeline, true}, {Axis::Overview, false}, {Axis::Overview, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << id_of(c.axis) << (c.zoomed ? " zoomed" : ""));
        browser_->key("0");
        if (c.zoomed) {
            browser_->key("+");
            browser_->key("+");
        }
        const int home = canvas(id_of(c.axis)).width / 2;
        click_column(c.axis, home);
        const auto selected = selected_time();
        ASSERT_TRUE(selected);
        for (const double offset : {tolerance, -tolerance, tolerance + 1, -(tolerance + 1)}) {
            const int column = column_for(c.axis, *selected + offset, 700);
            ASSERT_GE(column, 0) << offset;
            click_column(c.axis, column);
            if (std::abs(offset) <= tolerance) {
                EXPECT_EQ(selected_time(), std::nullopt) << offset;
            } else {
                EXPECT_EQ(selected_time(), *selected + offset);
            }
            click_column(c.axis, home);  // selects it again, or moves back to it
            ASSERT_EQ(selected_time(), selected);
        }
    }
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

// Ten tiles busy over the whole range: four compute, three exchange, two
// synchronization and one idle (an inactive compute step). Each column piles
// bars of 94 × count / 10 px, rounded (38, 28, 19 and 9), upwards from 1 px
// above the bottom: compute on rows 57-94, exchange 29-56, synchronization
// 10-28 and idle, in white, 1-9. The view's frame covers rows 0-1 and 94-95.
TEST_F(ProfilePage, OverviewPilesAllSamplesByKind) {
    ProfileReport report;
    for (std::uint32_t tile = 0; tile < 10; ++tile) {
        if (tile < 4) {
            add_tile(report, tile, {{.operation = "c", .kind = kCompute, .start = 0, .end = 1000}});
        } else if (tile < 7) {
            add_tile(report, tile, {{.operation = "e", .kind = kExchange, .start = 0, .end = 1000}});
        } else if (tile < 9) {
            add_tile(report, tile, {{.operation = "s", .kind = kSync, .start = 0, .end = 1000}});
        } else {
            add_tile(report, tile,
                     {{.operation = "i", .kind = kCompute, .metadata = {{"active", "false"}}, .start = 0, .end = 1000}});
        }
    }
    load(report);
    const std::pair<int, std::string> rows[] = {
        {2, "#ffffff"},  {9, "#ffffff"},  {10, "#8a6500"}, {28, "#8a6500"},
        {29, "#006b3f"}, {56, "#006b3f"}, {57, "#b00020"}, {93, "#b00020"},
    };
    const auto expect_piles = [&] {
        const Box overview = canvas("overview");
        for (const int x : {overview.width / 3, overview.width / 2}) {
            for (const auto& [row, colour] : rows) EXPECT_EQ(pixel("overview", x, row), colour) << x << ", " << row;
        }
    };
    // The overview counts every sample, whatever the filters.
    under_filters("c", "4", expect_piles);
}

TEST_F(ProfilePage, FlameLabels) {
    // Labels stand 5 px into their bars, white on coloured bars and near
    // black on idle ones; the kind row holds compute (1200 of 2200 cycles),
    // exchange and idle (400 each, in label order) and synchronization.
    load(small_profile());
    const Box flame = canvas("flame");
    const double w = flame.width;
    struct Label {
        std::string text;
        double x;
        std::string colour;
    };
    const Label kinds[] = {{"compute", 5, "#ffffff"},
                           {"exchange", w * 1200 / 2200 + 5, "#ffffff"},
                           {"idle", w * 1600 / 2200 + 5, "#050505"},
                           {"synchronization", w * 2000 / 2200 + 5, "#ffffff"}};
    const auto row = flame_labels(1);
    ASSERT_EQ(row.size(), std::size(kinds));
    for (std::size_t i = 0; i < row.size(); ++i) {
        EXPECT_EQ(row[i].text, kinds[i].text);
        EXPECT_NEAR(row[i].x, kinds[i].x, 1e-6) << kinds[i].text;
        EXPECT_EQ(row[i].colour, kinds[i].colour) << kinds[i].text;
    }
    // And they show above the bars: light text on red, dark text on white.
    const int top = 18 + 24;
    EXPECT_GT(count_pixels("flame", 4, top + 4, 50, 14, "v > 200"), 10);
    EXPECT_GT(count_pixels("flame", static_cast<int>(w * 1600 / 2200) + 4, top + 4, 30, 14, "v < 100"), 10);

    // Kernel nodes of chosen widths under one compute node as wide as the
    // canvas. A label longer than width / 7 characters is cut to
    // width / 7 - 1 characters and "..."; a node of 54 px has none.
    const int width = flame.width;
    ASSERT_GT(width, 1100);
    const auto at = [&](int from_end) { return static_cast<std::uint32_t>(width - from_end); };
    const std::string long_kernel(200, 'k');
    ProfileReport cut;
    add_tile(cut, 0,
             {{.operation = "o", .kernel = long_kernel, .start = 0, .end = 700},
              {.operation = "o", .kernel = "rest", .start = 700, .end = at(249)},
              {.operation = "o", .kernel = "aaaaaaaaaa", .start = at(249), .end = at(179)},   // 70 px, 10 characters
              {.operation = "o", .kernel = "bbbbbbbbbbb", .start = at(179), .end = at(109)},  // 70 px, 11 characters
              {.operation = "o", .kernel = "ccccccc", .start = at(109), .end = at(54)},       // 55 px
              {.operation = "o", .kernel = "eeee", .start = at(54), .end = at(0)}});          // 54 px
    load(cut);
    std::vector<std::string> labels;
    for (const auto& label : flame_labels(2)) labels.push_back(label.text);
    EXPECT_THAT(labels, ElementsAre(std::string(99, 'k') + "...", "rest", "aaaaaaaaaa", "bbbbbbbbb...", "ccccccc"));

    // A node narrower than 0.75 px is left out with all below it, which
    // shows in the canvas height: the small sample has a kernel, so its path
    // is one level deeper than the large one's.
    for (const auto& [small, height] : {std::pair{7, 18 + 4 * 24 + 8}, std::pair{8, 18 + 5 * 24 + 8}}) {
        const auto end = static_cast<std::uint32_t>(10 * width);
        ProfileReport report;
        add_tile(report, 0,
                 {{.operation = "large", .start = 0, .end = end - small},
                  {.operation = "small", .kernel = "k", .start = end - small, .end = end}});
        load(report);
        EXPECT_EQ(canvas("flame").height, height) << "a node of 0." << small << " px";
    }
}

// An empty operation is still an operation: a focus on it is labelled with
// the empty text and brings in the metadata levels.
TEST_F(ProfilePage, AnEmptyOperationIsAFocus) {
    ProfileReport report;
    add_tile(report, 0,
             {{.phase = 0, .operation = "", .kind = kCompute, .metadata = {{"rows", "8"}}, .start = 0, .end = 100},
              {.phase = 1, .operation = "x", .kind = kCompute, .start = 100, .end = 300}});
    load(report);
    const Box flame = canvas("flame");
    const auto row = [&](int depth) { return flame.top + 18 + depth * 24 + 10; };
    // Phase 1 takes the first two thirds, phase 0 and its operation the rest.
    const double x = flame.left + flame.width * 5.0 / 6;
    browser_->move(x, row(3));
    EXPECT_THAT(tooltip(), ElementsAre("", "100 total", "33.33% shown", "compute"));
    browser_->click(x, row(3));
    EXPECT_EQ(detail("Selected samples"), "1");
    const Box focused = canvas("flame");
    EXPECT_EQ(focused.height, 18 + 2 * 24 + 8);
    browser_->move(focused.left + 20, focused.top + 18 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("", "100 total", "100.00% shown", "compute"));
    browser_->move(focused.left + 20, focused.top + 18 + 24 + 10);
    EXPECT_THAT(tooltip(), ElementsAre("rows: 8", "100 total", "100.00% shown", "compute"));
    // Its parent drops the operation.
    browser_->click(focused.left + 20, focused.top + 18 + 10, Browser::Button::Right);
    const Box parent = canvas("flame");
    browser_->move(parent.left + 20, parent.top + 18 + 10);
    ASSERT_FALSE(tooltip().empty());
    EXPECT_EQ(tooltip()[0], "phase 0 epoch 0");
}

TEST_F(ProfilePage, KindChangeClearsTheFocusAndResetClearsTheControls) {
    load(small_profile());
    const Box flame = canvas("flame");
    const double compute_node = flame.top + 18 + 24 + 10;
    browser_->click(flame.left + 20, compute_node);
    ASSERT_EQ(eval("state.focus"), json({{"kind", "compute"}}));
    choose_kind("compute");
    EXPECT_EQ(eval("state.focus"), json());
    EXPECT_EQ(detail("Selected samples"), "2");

    // Reset undoes a search, a kind, a zoom, a time and a focus.
    click_element("#search");
    browser_->insert_text("mat");
    browser_->click(flame.left + 20, compute_node);
    ASSERT_EQ(eval("state.focus"), json({{"kind", "compute"}}));
    click_element("#zoomIn");
    click_column(Axis::Timeline, 100);
    ASSERT_TRUE(selected_time());
    click_element("#reset");
    EXPECT_EQ(eval("document.getElementById('search').value"), "");
    EXPECT_EQ(eval("document.getElementById('kind').value"), "all");
    EXPECT_EQ(eval("state.focus"), json());
    EXPECT_EQ(selected_time(), std::nullopt);
    EXPECT_EQ(view(), (std::pair<double, double>{0, 1200}));
    EXPECT_EQ(detail("Selected samples"), "6");
}

// Three tiles share the physical number 7 and keep their file order after
// tile 2. At cycle 10 all four are active.
TEST_F(ProfilePage, TileOrderAndActivityAtATime) {
    ProfileReport report;
    add_tile(report, 7,
             {{.operation = "dup", .kind = kCompute, .metadata = {{"x", "1"}, {"x", "1"}}, .start = 0, .end = 100}});
    add_tile(report, 7, {{.operation = "second", .kind = kExchange, .start = 0, .end = 50}});
    add_tile(report, 7, {{.operation = "third", .kind = kSync, .start = 0, .end = 30}});
    add_tile(report, 2, {{.operation = "first", .kind = kCompute, .metadata = {{"x", "1"}}, .start = 0, .end = 80}});
    load(report);
    const Box timeline = canvas("timeline");
    const std::string ranges[] = {"range 0 / 80", "range 0 / 100", "range 0 / 50", "range 0 / 30"};
    for (int row = 0; row < 4; ++row) {
        browser_->move(timeline.left + timeline.width / 10.0 + 0.5, timeline.top + row + 0.5);
        const auto lines = tooltip();
        ASSERT_EQ(lines.size(), 5u) << row;
        EXPECT_EQ(lines[0], row == 0 ? "tile 2" : "tile 7");
        EXPECT_EQ(lines[3], ranges[row]);
    }

    const int at_10 = column_for(Axis::Timeline, 10, 100);
    ASSERT_GE(at_10, 0);
    click_column(Axis::Timeline, at_10);
    // The activity at a time covers every sample, whatever the filters; a
    // sample's metadata text counts once even when it stands twice.
    const auto expect_activity = [&] {
        EXPECT_EQ(detail("Active tiles"), "4");
        EXPECT_EQ(detail("Active kinds"), "compute 2, exchange 1, synchronization 1, idle 0");
        EXPECT_EQ(detail("Top active ops"), "dup (1)first (1)second (1)third (1)");
        EXPECT_EQ(detail("Top kernels"), "none");
        EXPECT_EQ(detail("Top metadata"), "x: 1 (2)");
    };
    under_filters("first", "1", expect_activity);
}

TEST_F(ProfilePage, GridLinesAndWindowSize) {
    ProfileReport report = small_profile();
    add_tile(report, 99, {});  // an empty third row
    load(report);
    const Box timeline = canvas("timeline");
    ASSERT_EQ(timeline.height, 3);
    // Eleven grid lines at tenths of the width, beneath the samples.
    for (int line = 0; line <= 10; ++line) {
        const int x = std::min(timeline.width - 1, static_cast<int>(js_round(timeline.width * line / 10.0)));
        EXPECT_EQ(pixel("timeline", x, 2), "#777777") << line;
        if (line < 10) {
            EXPECT_EQ(pixel("timeline", x + 3, 2), "#ffffff") << line;
        }
    }
    EXPECT_EQ(pixel("timeline", static_cast<int>(js_round(timeline.width / 10.0)), 0), "#b00020");

    // A wider window redraws every view at the new width.
    resize(Browser::Options{}.width + 200, Browser::Options{}.height);
    for (const char* id : {"flame", "overview", "timeline"}) EXPECT_EQ(canvas(id).width, timeline.width + 200) << id;
    const Box wide = canvas("timeline");
    EXPECT_EQ(pixel("timeline", wide.width * 1100 / 1200, 0), "#006b3f");
    EXPECT_EQ(pixel("timeline", wide.width - 1, 2), "#777777");
    // The overview's bars too, over the new width: of three tiles, two run
    // matmul at cycle 300 (63 px of compute) and one exchange_a at 1100
    // (31 px), piled up from row 94.
    const Box strip = canvas("overview");
    ASSERT_EQ(strip.width, wide.width);
    for (const auto& [time, row, colour] : {std::tuple{300, 40, "#b00020"}, std::tuple{300, 25, "#ffffff"},
                                            std::tuple{1100, 70, "#006b3f"}, std::tuple{1100, 60, "#ffffff"}}) {
        EXPECT_EQ(pixel("overview", strip.width * time / 1200, row), colour) << time << ", " << row;
    }

    // Below 760 px the header has one column, the controls start at the left
    // and the details have two columns.
    const auto layout = [&] {
        return eval(
            "(() => { const columns = (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length;"
            " return [columns(document.querySelector('header')), columns(document.getElementById('details')),"
            " getComputedStyle(document.querySelector('.controls')).justifyContent]; })()");
    };
    resize(760, 1000);
    EXPECT_EQ(layout(), json({2, 5, "flex-end"}));
    resize(759, 1000);
    EXPECT_EQ(layout(), json({1, 2, "flex-start"}));
}

// A profile that is hard to draw from indexes: in file order,
//   tile 4: 6000 samples one after another, of 0 to 2 cycles with gaps of
//           0 or 1: several per pixel column over the full range;
//   tile 2: starts in order but overlapping, some of 0 cycles;
//   tile 9: starts out of order, overlapping, two of them as long as the
//           longest sample of tile 2 (3000 cycles);
//   tile 2 again: one sample over the whole range (12000 cycles) and one of
//           0 cycles at 6000;
//   tile 7: no samples;
//   tile 1: 40 samples of 100 cycles, 300 cycles apart;
//   tile 11: a compute sample at 0..5, an idle one from 1250 to the end of
//           the range, and 200 compute samples of 15 cycles, 20 cycles apart
//           from cycle 5 on: all that start before 1250 end by 1260, where
//           one ends, and the long sample overlaps every later one.
// Operations, kernels, kinds and inactive compute steps (the only metadata)
// vary sample by sample, except in tile 11.
ProfileReport crowded_profile() {
    ProfileReport report;
    std::mt19937 random(7);
    const std::string_view operations[] = {"alpha", "Beta", "gamma"};
    const std::string_view kernels[] = {"k1", "", "k2"};
    const ProfileStepKind kinds[] = {kCompute, kExchange, kSync, ProfileStepKind::Idle};
    std::vector<SampleFields> samples;
    const auto add = [&](std::uint32_t start, std::uint32_t end) {
        const std::uint32_t pick = random();
        SampleFields fields{.phase = pick % 3, .operation = operations[(pick >> 4) % 3], .kind = kinds[(pick >> 8) % 4],
                            .kernel = kernels[(pick >> 16) % 3], .start = start, .end = end};
        if (fields.kind == kCompute && (pick >> 12) % 3 == 0) fields.metadata = {{"active", "false"}};
        samples.push_back(fields);
    };
    const auto tile = [&](std::uint32_t physical) {
        add_tile(report, physical, samples);
        samples.clear();
    };
    std::uint32_t cycle = 1000;
    for (int i = 0; i < 6000; ++i) {
        const std::uint32_t length = random() % 3;
        add(cycle, cycle + length);
        cycle += length + random() % 2;
    }
    tile(4);
    for (std::uint32_t i = 0; i < 300; ++i) add(1000 + 30 * i, 1000 + 30 * i + (i == 150 ? 3000 : random() % 600));
    tile(2);
    add(1000, 1400);
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t start = 1000 + random() % 9000;
        add(start, start + (i == 40 || i == 200 ? 3000 : random() % 800));
    }
    tile(9);
    add(1000, 13000);
    add(7000, 7000);
    tile(2);
    tile(7);
    for (std::uint32_t i = 0; i < 40; ++i) add(1000 + 300 * i, 1100 + 300 * i);
    tile(1);
    samples.push_back({.operation = "alpha", .kind = kCompute, .kernel = "k1", .start = 1000, .end = 1005});
    samples.push_back({.operation = "gamma", .kind = ProfileStepKind::Idle, .start = 2250, .end = 13000});
    for (std::uint32_t i = 0; i < 200; ++i) {
        samples.push_back({.operation = operations[i % 3], .kind = kCompute, .kernel = "k1", .start = 1005 + 20 * i,
                           .end = 1020 + 20 * i});
    }
    tile(11);
    return report;
}

// The page's rules applied sample by sample to the payload, as functions of
// the filters: `matches` (a sample is coloured when its kind passes the
// kind filter and the focus's kind, and its operation holds the search),
// `timeline` (draws every sample that reaches into the view, in file order
// over the rows, and counts the pixels that differ from the canvas) and
// `details` (the counts of the details panel).
constexpr const char* kReference = R"(
(() => {
  const names = ['exchange', 'compute', 'synchronization', 'idle'];
  const colours = { exchange: '#006b3f', compute: '#b00020', synchronization: '#8a6500', idle: '#ffffff' };
  const rows = DATA.tiles.slice().sort((a, b) => a.physicalTile - b.physicalTile);
  const text = (i) => DATA.strings[i];
  const kindOf = (step) => {
    const [start, count] = DATA.metadataSets[step[4]];
    let inactive = false;
    for (let i = start; i < start + 2 * count; i += 2) {
      inactive = inactive || (text(DATA.metadata[i]) === 'active' && text(DATA.metadata[i + 1]) === 'false');
    }
    return names[step[5]] === 'compute' && inactive ? 'idle' : names[step[5]];
  };
  const group = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
  const matches = (filter, step) => (filter.kind === 'all' || filter.kind === kindOf(step))
    && (filter.focusKind === null || filter.focusKind === kindOf(step))
    && text(step[2]).toLowerCase().includes(filter.query);

  const timeline = (filter) => {
    const canvas = document.getElementById('timeline');
    const width = canvas.width;
    const shown = canvas.getContext('2d').getImageData(0, 0, width, canvas.height).data;
    const drawn = new Uint8ClampedArray(shown.length);
    const put = (row, x, hex) => drawn.set(
      [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).concat(255), 4 * (row * width + x));
    const { viewStart, viewEnd, time } = state;
    const scale = width / (viewEnd - viewStart);
    for (let row = 0; row < Math.max(1, rows.length); row++) {
      for (let x = 0; x < width; x++) put(row, x, '#ffffff');
      for (let line = 0; line <= 10; line++) put(row, Math.min(width - 1, Math.round(width * line / 10)), '#777777');
      for (const [s, offset, duration] of rows[row] ? rows[row].samples : []) {
        const end = offset + duration;
        if (end < viewStart || offset > viewEnd) continue;
        const step = DATA.steps[s];
        const colour = matches(filter, step) ? colours[kindOf(step)] : '#9b9b9b';
        const clippedStart = Math.max(offset, viewStart);
        const clippedEnd = Math.min(end, viewEnd);
        const x = (clippedStart - viewStart) * scale;
        const from = Math.floor(x);
        const to = Math.min(width, Math.max(from + 1, Math.round(x + Math.max(1, (clippedEnd - clippedStart) * scale))));
        for (let column = from; column < to; column++) put(row, column, colour);
      }
      if (time !== null && time >= viewStart && time <= viewEnd) {
        put(row, Math.min(width - 1, Math.floor((time - viewStart) * scale)), '#0057ff');
      }
    }
    let differ = 0;
    for (let i = 0; i < shown.length; i += 4) {
      if (shown[i] !== drawn[i] || shown[i + 1] !== drawn[i + 1] || shown[i + 2] !== drawn[i + 2]) differ++;
    }
    return differ;
  };

  const details = (filter) => {
    let selected = 0, total = 0, longest = null;
    const operations = new Set();
    const active = { count: 0, kinds: {}, operations: new Map(), kernels: new Map(), metadata: new Map() };
    const bump = (map, key) => map.set(key, (map.get(key) || 0) + 1);
    const top = (map) => Array.from(map).sort((a, b) => (b[1] - a[1]) || a[0].localeCompare(b[0])).slice(0, 4)
      .map(([key, count]) => key + ' (' + group(count) + ')');
    for (const tile of rows) {
      for (const [s, offset, duration] of tile.samples) {
        const step = DATA.steps[s];
        if (state.time !== null && offset <= state.time && state.time < offset + duration) {
          active.count++;
          active.kinds[kindOf(step)] = (active.kinds[kindOf(step)] || 0) + 1;
          bump(active.operations, text(step[2]));
          if (text(step[3]) !== '') bump(active.kernels, text(step[3]));
          // The only metadata entry of this profile.
          if (kindOf(step) === 'idle' && names[step[5]] === 'compute') bump(active.metadata, 'active: false');
        }
        if (!matches(filter, step)) continue;
        selected++;
        total += duration;
        operations.add(text(step[2]));
        if (longest === null || duration > longest.duration) {
          longest = { tile: tile.physicalTile, offset, duration, operation: text(step[2]) };
        }
      }
    }
    const found = {
      'Selected samples': group(selected),
      'Selected total': group(total),
      'Operations': group(operations.size),
      'Longest range': longest === null ? 'none' : group(longest.offset) + ' / ' + group(longest.offset + longest.duration),
      'Longest owner': longest === null ? 'none' : 'tile ' + longest.tile + ' ' + longest.operation,
    };
    if (state.time !== null) {
      found['Offset'] = group(state.time);
      found['Active tiles'] = group(active.count);
      found['Active kinds'] = ['compute', 'exchange', 'synchronization', 'idle']
        .map((kind) => kind + ' ' + (active.kinds[kind] || 0)).join(', ');
      found['Top active ops'] = top(active.operations).join('') || 'none';
      found['Top kernels'] = top(active.kernels).join('') || 'none';
      found['Top metadata'] = top(active.metadata).join(', ') || 'none';
    }
    return found;
  };

  // The range of the first sample, in file order, of a row active at a time.
  const activeRange = (row, time) => {
    const hit = rows[row].samples.find(([, offset, duration]) => offset <= time && time < offset + duration);
    return hit === undefined ? '' : 'range ' + group(hit[1]) + ' / ' + group(hit[1] + hit[2]);
  };
  return { timeline, details, activeRange };
})()
)";

// The timeline is drawn from per-row indexes and the details panel from
// per-step sums; on a crowded, overlapping and unordered profile both must
// show exactly what drawing and counting every sample shows, in every view
// and under filters and focus.
TEST_F(ProfilePage, CrowdedTimelineAndDetailsMatchEverySample) {
    load(crowded_profile());
    ASSERT_EQ(eval("state.viewEnd"), 12000);
    eval(std::string("globalThis.reference = ") + kReference);
    const int width = canvas("timeline").width;
    // Views: the full range, where tile 4 has several samples per column;
    // views between and on sample boundaries; one cycle; the ends. The last
    // two start where a sample of tile 9 (284..397) and one of tile 11
    // (1245..1260) end: each still reaches into the view, as the last of its
    // row to touch the first column.
    const std::pair<int, int> views[] = {{0, 12000},   {1000, 1500}, {3333, 3334}, {0, 700},   {11000, 12000},
                                         {1030, 1060}, {1600, 4600}, {5990, 6010}, {2500, 9000}, {397, 697},
                                         {1260, 1560}};
    const json filters[] = {
        {{"query", ""}, {"kind", "all"}, {"focusKind", nullptr}},
        {{"query", "et"}, {"kind", "all"}, {"focusKind", nullptr}},
        {{"query", ""}, {"kind", "idle"}, {"focusKind", nullptr}},
        {{"query", ""}, {"kind", "all"}, {"focusKind", "compute"}},
        {{"query", "a"}, {"kind", "exchange"}, {"focusKind", nullptr}},
    };
    for (const auto& filter : filters) {
        const json focus = filter["focusKind"].is_null() ? json() : json({{"kind", filter["focusKind"]}});
        eval("(() => { document.getElementById('search').value = " + filter["query"].dump() +
             "; document.getElementById('kind').value = " + filter["kind"].dump() + "; setFocus(" + focus.dump() +
             "); redraw(); })()");
        // Views take turns without a selected time, with 6000 (where tile 2's
        // second row has a sample of 0 cycles inside its long one) and with
        // 6100 (where a sample of tile 1 ends).
        const char* times[] = {"null", "6000", "6100"};
        int turn = 0;
        for (const auto& [start, end] : views) {
            const std::string time = times[turn++ % 3];
            SCOPED_TRACE(::testing::Message() << filter.dump() << ", view " << start << ".." << end << ", time " << time);
            forget_drawn();
            eval("(() => { state.time = " + time + "; applyView(" + std::to_string(start) + ", " + std::to_string(end) +
                 ", false); })()");
            ASSERT_EQ(canvas("timeline").width, width);
            EXPECT_EQ(eval("reference.timeline(" + filter.dump() + ")"), 0) << "pixels differ";
            json shown = json::object();
            for (const auto& [label, value] : details()) shown[label] = value;
            EXPECT_EQ(shown, eval("reference.details(" + filter.dump() + ")"));
            // The flame graph, drawn from per-step sums, shows the same total.
            const auto texts = drawn("flame");
            ASSERT_FALSE(texts.empty());
            const auto total = shown.value("Selected total", "");
            EXPECT_EQ(texts.front().text, total == "0" ? "No samples match" : total + " total shown");
        }
    }
    // The sample under the pointer is the first, in file order, of its row
    // that is active at the pointer's time; rows 1, 2 and 5 are tile 2's two
    // rows and tile 9.
    eval("applyView(0, 12000, false)");
    const Box timeline = canvas("timeline");
    for (const int row : {1, 2, 5}) {
        for (int x = 5; x < timeline.width; x += 151) {
            const double time = (x + 0.5) * 12000 / timeline.width;
            browser_->move(timeline.left + x + 0.5, timeline.top + row + 0.5);
            const auto lines = tooltip();
            EXPECT_EQ(lines.size() == 5 ? lines[3] : "",
                      eval("reference.activeRange(" + std::to_string(row) + ", " + json(time).dump() + ")"))
                << "row " << row << ", column " << x;
        }
    }
}

TEST_F(ProfilePage, PageWrittenByTheCommand) {
    varnel::testing::write_file(dir_ / "small.prof", varnel::testing::encode_profile(small_profile()));
    auto run = varnel::testing::run_varnel(
        {"profile-render", (dir_ / "small.prof").string(), "-o", (dir_ / "command.html").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    browser_->open(dir_ / "command.html");
    EXPECT_EQ(text_of("#stats"), "2 tiles, 6 samples, 0 / 1 200 range, 1.33 GHz");
    EXPECT_EQ(detail("Longest owner"), "tile 3 matmul");
}

}  // namespace
}  // namespace varnel::test
