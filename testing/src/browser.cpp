/*
 * Drives a headless Chromium over its remote-debugging pipe for browser tests. start finds an
 * executable and spawns it with a command pipe on descriptor 3 and a reply pipe on descriptor 4.
 * It checks that the browser answers, then creates and attaches to a page target whose session id
 * every later call carries. send writes one NUL-terminated JSON message and reads messages until
 * the reply with its id arrives, handing every other message to handle_event, which records script
 * and console errors, request URLs and page loads. Input helpers and evaluate all go through call;
 * the destructor asks the browser to close, then reaps or kills it.
 */
#include "varnel/testing/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace varnel::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Candidates are tried in order: VARNEL_CHROMIUM when set and non-empty, then three fixed paths.
// The first one this process may execute wins, and nullopt means none was.
std::optional<fs::path> find_chromium() {
    std::vector<fs::path> candidates;
    if (const char* chosen = std::getenv("VARNEL_CHROMIUM"); chosen != nullptr && *chosen != '\0') {
        candidates.emplace_back(chosen);
    }
    // The launcher script in /usr/bin only adds flags meant for desktops.
    candidates.emplace_back("/usr/lib/chromium/chromium");
    candidates.emplace_back("/usr/bin/chromium");
    candidates.emplace_back("/usr/bin/chromium-browser");
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Moves a descriptor out of the range 0 to 9, so that the child's dup2 onto
// 3 and 4 never meets the descriptor itself.
int high_descriptor(int fd) {
    // The copy is the lowest free descriptor at or above 10 and has close-on-exec set, so it does
    // not leak into the child. The original is closed even when the copy fails.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (moved < 0) throw std::runtime_error(std::string("fcntl failed: ") + std::strerror(errno));
    return moved;
}

// A 5000-byte log with limit 2000 yields bytes 3000 to 4999, and a shorter file is returned whole.
// An unreadable file gives an empty string, so the error message it is appended to is still built.
std::string tail_of(const fs::path& path, std::size_t limit) {
    std::string text;
    try {
        text = read_file(path);
    } catch (...) {
        return {};
    }
    return text.size() > limit ? text.substr(text.size() - limit) : text;
}

// A thrown script exception: its text, and the thrown value's description
// when there is one.
std::string exception_text(const json& details) {
    // A missing "text" becomes "exception", and a thrown value without a description leaves a
    // trailing ": ".
    std::string text = details.value("text", "exception");
    if (details.contains("exception")) text += ": " + details["exception"].value("description", "");
    return text;
}

}  // namespace

std::unique_ptr<Browser> Browser::start(std::string& why_not, Options options) {
    auto binary = find_chromium();
    if (!binary) {
        why_not = "no Chromium executable found (looked for VARNEL_CHROMIUM, /usr/lib/chromium/chromium, "
                  "/usr/bin/chromium)";
        return nullptr;
    }
    // A browser that went away must show up as an error, not end the test.
    ::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Browser> browser(new Browser());
    browser->options_ = options;
    browser->profile_ = std::make_unique<TempDir>();
    const fs::path log = browser->profile_->path() / "chromium.log";

    // commands carries messages to the browser and replies carries them back; the child's ends
    // become its descriptors 3 and 4.
    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int child_in = high_descriptor(commands[0]);
    const int child_out = high_descriptor(replies[1]);
    browser->to_browser_ = high_descriptor(commands[1]);
    browser->from_browser_ = high_descriptor(replies[0]);

    std::vector<std::string> args = {
        binary->string(),
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--mute-audio",
        "--hide-scrollbars",
        "--allow-file-access-from-files",
        "--user-data-dir=" + (browser->profile_->path() / "profile").string(),
        "--remote-debugging-pipe",
        "about:blank",
    };
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input comes from /dev/null, while standard output and error both go to
    // chromium.log. tail_of reads that log when the browser does not answer; the dup2 onto 2 must
    // follow the open of 1.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // With --remote-debugging-pipe, Chromium reads commands from descriptor 3 and writes replies
    // to descriptor 4.
    posix_spawn_file_actions_adddup2(&actions, child_in, 3);
    posix_spawn_file_actions_adddup2(&actions, child_out, 4);
    int spawned = ::posix_spawn(&browser->pid_, binary->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_in);
    ::close(child_out);
    // The parent has already closed the child's ends, so once the browser exits a read on
    // from_browser_ sees end of file instead of waiting out the timeout.
    if (spawned != 0) {
        // With pid_ at -1 the destructor neither sends Browser.close nor waits on a process that
        // never started.
        browser->pid_ = -1;
        why_not = "cannot run " + binary->string() + ": " + std::strerror(spawned);
        return nullptr;
    }

    try {
        // An empty session addresses the browser itself; this first request also serves as the
        // readiness check.
        browser->send("Browser.getVersion", json::object(), "");
    } catch (const std::exception& error) {
        why_not = "headless Chromium (" + binary->string() + ") did not answer: " + error.what() + "\n" +
                  tail_of(log, 2000);
        return nullptr;
    }

    // Attaching with flatten makes the page's messages share the pipe, each tagged with sessionId;
    // call sends every later request with that session.
    json target = browser->send("Target.createTarget", {{"url", "about:blank"}}, "");
    json attached = browser->send("Target.attachToTarget",
                                  {{"targetId", target.at("targetId")}, {"flatten", true}}, "");
    browser->session_ = attached.at("sessionId").get<std::string>();
    // Enabling these domains makes the browser send the events that handle_event records.
    browser->call("Page.enable");
    browser->call("Runtime.enable");
    browser->call("Log.enable");
    browser->call("Network.enable");
    browser->set_viewport(options.width, options.height);
    return browser;
}

Browser::~Browser() {
    if (pid_ > 0) {
        // The shorter timeout bounds the wait for Browser.close's reply to three seconds.
        options_.timeout = std::chrono::milliseconds(3000);
        try {
            send("Browser.close", json::object(), "");
        } catch (...) {
            // Ended below either way.
        }
    }
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
    if (pid_ > 0) {
        // Polls every 20 ms for up to five seconds, then kills the browser and waits for it, so
        // the child is reaped in both cases.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// Messages end in a NUL byte, and buffer_ keeps bytes read past one message for the next call. The
// deadline is set once on entry, so options_.timeout bounds the whole wait rather than each poll.
json Browser::next_message() {
    const auto deadline = Clock::now() + options_.timeout;
    for (;;) {
        if (auto end = buffer_.find('\0'); end != std::string::npos) {
            json message = json::parse(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
            return message;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw std::runtime_error("no answer from the browser in time");
        pollfd ready{from_browser_, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        // A poll timeout or error goes back to the top, where the deadline check throws once time
        // is up.
        if (polled <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes is end of file: the browser has exited or closed its pipe.
        if (n <= 0) throw std::runtime_error("the browser closed its end of the pipe");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Methods not listed are ignored. errors_ gathers thrown exceptions, console errors and
// assertions, and error-level log entries; requests_ gathers request URLs, and a load event sets
// loaded_.
void Browser::handle_event(const json& message) {
    const std::string method = message.value("method", "");
    const json& params = message.contains("params") ? message["params"] : json::object();
    if (method == "Runtime.exceptionThrown") {
        errors_.push_back(exception_text(params.at("exceptionDetails")));
    } else if (method == "Runtime.consoleAPICalled") {
        const std::string type = params.value("type", "");
        if (type == "error" || type == "assert") {
            std::string text = "console." + type + ":";
            for (const auto& arg : params.value("args", json::array())) {
                // A primitive argument prints as JSON, so strings appear quoted; other arguments
                // print by their description.
                text += " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
            }
            errors_.push_back(text);
        }
    } else if (method == "Log.entryAdded") {
        const json& entry = params.at("entry");
        if (entry.value("level", "") == "error") {
            errors_.push_back("log: " + entry.value("text", "") + " " + entry.value("url", ""));
        }
    } else if (method == "Network.requestWillBeSent") {
        requests_.push_back(params.at("request").value("url", ""));
    } else if (method == "Page.loadEventFired") {
        loaded_ = true;
    }
}

json Browser::send(const std::string& method, json params, const std::string& session) {
    // Each request takes a fresh id from next_id_, so a reply matches exactly one request. Any
    // message with another id, or none, is handled as an event while waiting.
    const int id = next_id_++;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text += '\0';
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(to_browser_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the browser: " + std::string(std::strerror(errno)));
        written += static_cast<std::size_t>(n);
    }
    for (;;) {
        json reply = next_message();
        if (reply.contains("id") && reply["id"] == id) {
            if (reply.contains("error")) {
                throw std::runtime_error(method + " failed: " + reply["error"].dump());
            }
            // A reply without a result gives an empty object.
            return reply.value("result", json::object());
        }
        handle_event(reply);
    }
}

json Browser::call(const std::string& method, json params) { return send(method, std::move(params), session_); }

void Browser::open(const fs::path& file) {
    // loaded_ is cleared before navigating, so a load from the previous page cannot end the wait.
    // A load event arriving while send awaits the navigate reply already sets it. Each wait can
    // throw on timeout.
    loaded_ = false;
    call("Page.navigate", {{"url", "file://" + fs::absolute(file).string()}});
    while (!loaded_) handle_event(next_message());
}

json Browser::evaluate(const std::string& expression) {
    // returnByValue returns the result as JSON and awaitPromise waits for a returned promise. A
    // result without a value, such as undefined, becomes JSON null.
    json result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.contains("exceptionDetails")) {
        throw std::runtime_error("script failed: " + exception_text(result["exceptionDetails"]) +
                                 "\nin: " + expression);
    }
    const json& value = result.at("result");
    return value.contains("value") ? value["value"] : json();
}

void Browser::mouse(const std::string& type, double x, double y, const char* button, int buttons, int click_count,
                    int modifiers) {
    call("Input.dispatchMouseEvent", {{"type", type},
                                      {"x", x},
                                      {"y", y},
                                      {"button", button},
                                      {"buttons", buttons},
                                      {"clickCount", click_count},
                                      {"modifiers", modifiers}});
}

void Browser::move(double x, double y, int modifiers) { mouse("mouseMoved", x, y, "none", buttons_, 0, modifiers); }

void Browser::press(double x, double y, Button button) {
    // buttons_ is a bitmask with 1 for left and 2 for right. Press sets the bit before its event
    // and release clears it before its event, so each event reports the buttons still held.
    buttons_ |= button == Button::Left ? 1 : 2;
    mouse("mousePressed", x, y, button == Button::Left ? "left" : "right", buttons_, 1, 0);
}

void Browser::release(double x, double y, Button button) {
    buttons_ &= ~(button == Button::Left ? 1 : 2);
    mouse("mouseReleased", x, y, button == Button::Left ? "left" : "right", buttons_, 1, 0);
}

void Browser::click(double x, double y, Button button) {
    move(x, y);
    press(x, y, button);
    release(x, y, button);
}

void Browser::drag(double from_x, double from_y, double to_x, double to_y, int steps) {
    move(from_x, from_y);
    press(from_x, from_y);
    // Moves in `steps` even steps ending at the target: from x 0 to 100 with steps 4 it visits 25,
    // 50, 75 and 100. With steps 0 only the press and release happen.
    for (int i = 1; i <= steps; ++i) {
        move(from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps);
    }
    release(to_x, to_y);
}

void Browser::wheel(double x, double y, double delta_y, int modifiers) {
    call("Input.dispatchMouseEvent", {{"type", "mouseWheel"},
                                      {"x", x},
                                      {"y", y},
                                      {"deltaX", 0},
                                      {"deltaY", delta_y},
                                      {"modifiers", modifiers}});
}

void Browser::key(const std::string& key) {
    json down = {{"key", key}};
    // A single-character key is sent as keyDown with text, so it types that character. A named key
    // is sent as rawKeyDown with its code, plus virtual key codes when the table has it.
    if (key.size() == 1) {
        down["type"] = "keyDown";
        down["text"] = key;
    } else {
        // Named keys are recognised by their key codes.
        static const std::map<std::string, int> codes = {
            {"Escape", 27}, {"Enter", 13}, {"Tab", 9}, {"ArrowUp", 38}, {"ArrowDown", 40},
            {"ArrowLeft", 37}, {"ArrowRight", 39}};
        down["type"] = "rawKeyDown";
        down["code"] = key;
        if (auto code = codes.find(key); code != codes.end()) {
            down["windowsVirtualKeyCode"] = code->second;
            down["nativeVirtualKeyCode"] = code->second;
        }
    }
    call("Input.dispatchKeyEvent", down);
    json up = {{"type", "keyUp"}, {"key", key}};
    // The key-up carries the same code as the key-down, so a named key is released as the key
    // pressed.
    if (down.contains("code")) up["code"] = down["code"];
    call("Input.dispatchKeyEvent", up);
}

void Browser::insert_text(const std::string& text) { call("Input.insertText", {{"text", text}}); }

void Browser::set_viewport(int width, int height) {
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

void Browser::resize(int width, int height) {
    set_viewport(width, height);
    // The resize event is dispatched with the next frame.
    evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
}

void Browser::add_startup_script(const std::string& source) {
    // The script is evaluated in each new document, so it applies to pages opened after this call.
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
}

}  // namespace varnel::testing
