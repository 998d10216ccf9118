#pragma once
// A headless Chromium driven over the DevTools protocol on a pipe (JSON
// messages ending in NUL on the child's descriptors 3 and 4), with one page
// attached. Input goes in as real input events, so the page sees the same
// event sequences as under a user's mouse and keyboard.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnel/testing/support.hpp"

namespace varnel::testing {

class Browser {
public:
    struct Options {
        int width = 1400;  // viewport in CSS pixels, at one device pixel each
        int height = 1000;
        std::chrono::milliseconds timeout{30000};  // per protocol call
    };

    // Starts the browser and opens a blank page. When the browser cannot
    // start, returns nothing and says why in `why_not`.
    static std::unique_ptr<Browser> start(std::string& why_not, Options options);
    static std::unique_ptr<Browser> start(std::string& why_not) { return start(why_not, Options{}); }
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads a file and waits for its load event.
    void open(const std::filesystem::path& file);

    // A protocol call on the page's session; throws on a protocol error.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object());
    // Evaluates a script expression in the page and returns its value
    // (promises are awaited); throws when it throws.
    nlohmann::json evaluate(const std::string& expression);

    enum class Button { Left, Right };
    void move(double x, double y, int modifiers = 0);
    void press(double x, double y, Button button = Button::Left);
    void release(double x, double y, Button button = Button::Left);
    void click(double x, double y, Button button = Button::Left);
    // Press at `from`, move to `to` in `steps` moves, release there.
    void drag(double from_x, double from_y, double to_x, double to_y, int steps = 4);
    // A wheel turn at (x, y); a negative delta turns it up (away from the user).
    void wheel(double x, double y, double delta_y, int modifiers = 0);
    // One key press: a DOM key value such as "+", "0" or "Escape".
    void key(const std::string& key);
    void insert_text(const std::string& text);
    // Changes the viewport size, as a window resize would, and waits until
    // the page has seen it.
    void resize(int width, int height);
    // Runs `source` in every page opened from now on, before the page's own
    // scripts.
    void add_startup_script(const std::string& source);

    static constexpr int kShift = 8;  // the protocol's modifier bit

    // Script exceptions, console errors and log errors seen so far.
    const std::vector<std::string>& errors() const { return errors_; }
    // Every URL the page requested.
    const std::vector<std::string>& requests() const { return requests_; }

private:
    Browser() = default;
    nlohmann::json send(const std::string& method, nlohmann::json params, const std::string& session);
    nlohmann::json next_message();
    void handle_event(const nlohmann::json& message);
    void set_viewport(int width, int height);
    void mouse(const std::string& type, double x, double y, const char* button, int buttons, int click_count,
               int modifiers);

    Options options_;
    std::unique_ptr<TempDir> profile_;
    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string buffer_;
    int next_id_ = 1;
    std::string session_;
    bool loaded_ = false;
    int buttons_ = 0;  // the mouse buttons held down, as the protocol numbers them
    std::vector<std::string> errors_;
    std::vector<std::string> requests_;
};

}  // namespace varnel::testing
