/*
 * Implements the logger around one shared State that holds the installed Config and a stack of
 * span records. Span constructors push onto that stack and destructors pop it, so each event is
 * shown inside whatever spans are open when it is emitted. The macros call enabled, which asks the
 * Filter, and only then call emit; emit reads the clock, builds a whole text or JSON line and
 * hands it to the sink in one call. Before install, enabled is false and emit does nothing, while
 * spans are still pushed and popped.
 */
#include "ipu/base/log.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ipu/base/text.hpp"

namespace ipu::log {

namespace {

// ANSI styling sequences, written only when Config::color is set.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDimmed = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Owns its name, unlike Field, whose string_view would dangle once the Span constructor's argument
// vector is gone.
struct OwnedField {
    std::string name;
    Value value;
};

struct SpanRecord {
    std::string name;
    std::vector<OwnedField> fields;
};

struct State {
    bool installed = false;
    Config config;
    std::vector<SpanRecord> spans;
};

// A function-local static is built on first use, so logging from any translation unit finds it
// constructed.
State& state() {
    static State instance;
    return instance;
}

// Folds ASCII case only, so "INFO" and "Info" both parse. It returns nothing both for "off" and
// for an unknown word; `off` tells the two apart, and the callers reject only the unknown word.
std::optional<Level> parse_level(std::string_view word, bool& off) {
    off = false;
    std::string lower;
    for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") off = true;
    return std::nullopt;
}

// An empty target is rejected, so a directive such as "=info" makes the whole filter fail to
// parse.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Drops only spaces and tabs, not the wider Unicode white space that text::trim_white_space
// handles.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Each level is five characters wide, so messages line up in text lines; level_name trims the
// padding for JSON, turning " INFO" into "INFO".
std::string_view level_padded(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

std::string_view level_name(Level level) { return trim(level_padded(level)); }

// One ANSI foreground colour per level.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// Each piece carries its own reset, so a style never spills into the text after it.
void styled(std::string& out, bool color, std::string_view style, std::string_view text) {
    if (color) {
        out.append(style);
        out.append(text);
        out.append(kReset);
    } else {
        out.append(text);
    }
}

// Text values are quoted and escaped, so text("path", "a b") shows as path="a b"; numbers and
// booleans show bare.
std::string text_value(const Value& value) {
    struct Visitor {
        std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const Text& v) const { return ipu::text::quoted(v.value); }
        // Formatted values may carry names read from files (an entry point
        // of a package, say): their control characters are shown as visible
        // escapes, so a file cannot drive the terminal through the log.
        std::string operator()(const Formatted& v) const { return ipu::text::visible(v.value); }
    };
    return std::visit(Visitor{}, value);
}

// Text and Formatted both become plain JSON strings; the escaping is left to the JSON dump.
nlohmann::ordered_json json_value(const Value& value) {
    struct Visitor {
        nlohmann::ordered_json operator()(std::uint64_t v) const { return v; }
        nlohmann::ordered_json operator()(std::int64_t v) const { return v; }
        nlohmann::ordered_json operator()(bool v) const { return v; }
        nlohmann::ordered_json operator()(const Text& v) const { return v.value; }
        nlohmann::ordered_json operator()(const Formatted& v) const { return v.value; }
    };
    return std::visit(Visitor{}, value);
}

// With leading_space set, every field gets a space before it, to follow the message; without it
// the first field sits right after the opening brace of a span, as in load{id=3 name="x"}.
template <class Fields>
void append_fields(std::string& out, bool color, const Fields& fields, bool leading_space) {
    bool first = !leading_space;
    for (const auto& field : fields) {
        if (!first) out.push_back(' ');
        first = false;
        styled(out, color, kItalic, field.name);
        styled(out, color, kDimmed, "=");
        out.append(text_value(field.value));
    }
}

// Layout: time, padded level, each span as name{fields} followed by ':', then the message and the
// event's fields. The message passes through text::visible, so a name read from a file cannot
// drive the terminal.
std::string text_line(const Config& config, const std::vector<SpanRecord>& spans, Level level,
                      std::string_view time, std::string_view message, std::initializer_list<Field> fields) {
    const bool color = config.color;
    std::string out;
    styled(out, color, kDimmed, time);
    out.push_back(' ');
    styled(out, color, level_colour(level), level_padded(level));
    out.push_back(' ');
    for (const auto& span : spans) {
        styled(out, color, kBold, span.name);
        if (!span.fields.empty()) {
            styled(out, color, kBold, "{");
            append_fields(out, color, span.fields, false);
            styled(out, color, kBold, "}");
        }
        styled(out, color, kDimmed, ":");
    }
    // Separates the last span's colon from the message; with no spans, the space after the level
    // already does.
    if (!spans.empty()) out.push_back(' ');
    out.append(ipu::text::visible(message));
    append_fields(out, color, fields, true);
    out.push_back('\n');
    return out;
}

// Fields are set first and "name" last; assigning replaces, so a span field called "name" is
// overwritten by the span's own name.
nlohmann::ordered_json span_json(const SpanRecord& span) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& field : span.fields) object[std::string(field.name)] = json_value(field.value);
    object["name"] = span.name;
    return object;
}

// "span" holds the innermost span and "spans" lists them outermost first. The message is stored
// among the fields, so an event field called "message" replaces it.
std::string json_line(const std::vector<SpanRecord>& spans, Level level, std::string_view time,
                      std::string_view message, std::initializer_list<Field> fields) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["timestamp"] = time;
    record["level"] = level_name(level);
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    values["message"] = message;
    for (const auto& field : fields) values[std::string(field.name)] = json_value(field.value);
    record["fields"] = std::move(values);
    if (!spans.empty()) {
        record["span"] = span_json(spans.back());
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto& span : spans) all.push_back(span_json(span));
        record["spans"] = std::move(all);
    }
    // An indent of -1 keeps the record on one line; the replace handler writes invalid UTF-8 as
    // U+FFFD instead of throwing.
    std::string out = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out.push_back('\n');
    return out;
}

// A short write is reported on stderr and not retried; the caller never learns of it.
void write_stdout(std::string_view record) {
    if (std::fwrite(record.data(), 1, record.size(), stdout) != record.size()) {
        std::fputs("logger: failed to write a log record to standard output\n", stderr);
    }
}

// A value that is not valid UTF-8 is treated as if the variable were unset.
const char* utf8_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !ipu::text::is_utf8(value)) return nullptr;
    return value;
}

}  // namespace

// Any malformed piece rejects the whole text. Empty pieces, as in ",," or after a trailing comma,
// are skipped, so an empty text gives a filter with no directives, which passes nothing. "info,
// ipu_driver=trace" gives a bare Info directive and ipu_driver at Trace.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    // Using <= visits the piece after a final comma; once the last piece is read, start goes past
    // the end and the loop stops.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        Directive directive;
        // The first '=' splits the piece, so "a=b=c" has the word "b=c", which fails as a level.
        std::size_t equals = piece.find('=');
        bool off = false;
        if (equals == std::string_view::npos) {
            auto level = parse_level(piece, off);
            // A bare word must be a level: a mistyped level falls back to the
            // default filter instead of silently matching no target.
            if (!level && !off) return std::nullopt;
            directive.max = level;
        } else {
            std::string_view target = trim(piece.substr(0, equals));
            std::string_view word = trim(piece.substr(equals + 1));
            if (!valid_target(target)) return std::nullopt;
            auto level = parse_level(word, off);
            if (!level && !off) return std::nullopt;
            directive.target = std::string(target);
            directive.max = level;
        }
        filter.directives_.push_back(std::move(directive));
    }
    return filter;
}

Filter Filter::info() {
    Filter filter;
    filter.directives_.push_back(Directive{"", Level::Info});
    return filter;
}

// Targets match by raw prefix, so "ipu" covers both ipu_driver and ipu_package. Among equally long
// matches the earliest stays, since only a strictly longer one replaces it; among bare levels the
// last wins. With "warn,ipu=debug,ipu_driver=off": an Info event from ipu_driver fails through
// off, a Debug event from ipu_package passes, and an Info event from varnel fails against warn.
bool Filter::enabled(Level level, std::string_view target) const {
    // The longest matching target directive decides; without one, the last
    // bare level directive does.
    const Directive* by_target = nullptr;
    const Directive* bare = nullptr;
    for (const auto& directive : directives_) {
        if (directive.target.empty()) {
            bare = &directive;
        } else if (target.starts_with(directive.target) &&
                   (by_target == nullptr || directive.target.size() > by_target->target.size())) {
            by_target = &directive;
        }
    }
    const Directive* chosen = by_target != nullptr ? by_target : bare;
    // Levels ascend with severity, so a level passes when it is at least the directive's; an "off"
    // directive has no level and passes nothing.
    return chosen != nullptr && chosen->max && level >= *chosen->max;
}

// Colour stays on unless NO_COLOR holds a non-empty value; an unparsable filter keeps Config's
// default info filter.
Config config_from_environment(const char* filter_variable) {
    Config config;
    const char* format = utf8_environment("IPU_LOG_FORMAT");
    config.format = (format != nullptr && std::string_view(format) == "json") ? Format::Json : Format::Text;
    const char* filter = utf8_environment(filter_variable);
    if (filter != nullptr) {
        if (auto parsed = Filter::parse(filter)) config.filter = std::move(*parsed);
    }
    const char* no_color = utf8_environment("NO_COLOR");
    config.color = no_color == nullptr || *no_color == '\0';
    return config;
}

// Missing sink and clock get their defaults here. The span stack is emptied; the Span destructor's
// emptiness check keeps a pop on an empty stack harmless.
void install(Config config) {
    if (!config.sink) config.sink = write_stdout;
    if (!config.clock) config.clock = [] { return std::chrono::system_clock::now(); };
    auto& current = state();
    current.config = std::move(config);
    current.installed = true;
    current.spans.clear();
}

bool enabled(Level level, std::string_view target) {
    const auto& current = state();
    return current.installed && current.config.filter.enabled(level, target);
}

// No filtering happens here and the target is unused: the macros have already called enabled.
void emit(Level level, std::string_view, std::string_view message, std::initializer_list<Field> fields) {
    auto& current = state();
    if (!current.installed) return;
    // Read through the configured clock, so a clock set by a test gives fixed timestamps.
    const std::string time = timestamp(current.config.clock());
    const std::string record = current.config.format == Format::Json
                                   ? json_line(current.spans, level, time, message, fields)
                                   : text_line(current.config, current.spans, level, time, message, fields);
    current.config.sink(record);
}

// Copies the field names into owned strings, since the caller's string_views may not outlive the
// span.
Span::Span(std::string name, std::vector<Field> fields) {
    SpanRecord record;
    record.name = std::move(name);
    for (auto& field : fields) record.fields.push_back(OwnedField{std::string(field.name), std::move(field.value)});
    state().spans.push_back(std::move(record));
}

// Pops the top record, which matches this span as long as spans end in the reverse of their
// construction order, as nested scopes do.
Span::~Span() {
    auto& spans = state().spans;
    if (!spans.empty()) spans.pop_back();
}

// Splits microseconds with floored division, so times before the epoch still show a fraction in
// 0..999999: -1 µs gives seconds -1 and fraction 999999, the last microsecond before the epoch.
std::string timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

}  // namespace ipu::log
