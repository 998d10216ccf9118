#pragma once
// The process-wide structured logger: events with a level, a message and
// typed fields, inside a stack of spans; text or JSON lines.
//
// Use the IPU_TRACE/IPU_DEBUG/IPU_INFO/IPU_ERROR macros: the message and the
// fields are evaluated only when the event passes the filter. Each library
// is compiled with IPU_LOG_TARGET naming its subsystem (for filter
// directives such as "ipu_driver=trace").

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ipu::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A text value: shown in double quotes with escapes in text lines.
struct Text {
    std::string value;
};
// A formatted value: text the emitter formatted itself, shown unchanged.
struct Formatted {
    std::string value;
};

using Value = std::variant<std::uint64_t, std::int64_t, bool, Text, Formatted>;

struct Field {
    std::string_view name;
    Value value;
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
Field number(std::string_view name, I value) {
    if constexpr (std::is_signed_v<I>) {
        return Field{name, static_cast<std::int64_t>(value)};
    } else {
        return Field{name, static_cast<std::uint64_t>(value)};
    }
}
inline Field boolean(std::string_view name, bool value) { return Field{name, value}; }
inline Field text(std::string_view name, std::string value) { return Field{name, Text{std::move(value)}}; }
inline Field formatted(std::string_view name, std::string value) {
    return Field{name, Formatted{std::move(value)}};
}

// Which events pass: comma-separated directives, each a level ("trace",
// "debug", "info", "warn", "error", "off") or "target=level", where target is a
// prefix of the emitting subsystem's name (ipu_package, ipu_driver, varnel...). The most specific matching target directive decides; otherwise
// the bare level directive; with neither, the event is dropped. An empty
// filter passes nothing.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view text);
    static Filter info();
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;       // empty for the bare level directive
        std::optional<Level> max;  // the least severe level that passes; none for "off"
    };
    std::vector<Directive> directives_;
};

enum class Format { Text, Json };

struct Config {
    Format format = Format::Text;
    Filter filter = Filter::info();
    bool color = true;
    // Receives each record whole, line feed included. Defaults to stdout, the
    // stream the reports use, so records and reports stay in program order.
    std::function<void(std::string_view)> sink;
    // Defaults to the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Settings from the environment: IPU_LOG_FORMAT ("json" exactly), the filter
// variable (unset or unparsable gives "info") and NO_COLOR (non-empty turns
// colour off). Values that are not valid UTF-8 count as unset.
Config config_from_environment(const char* filter_variable);

void install(Config config);
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Entered on construction and left on destruction; spans nest.
class Span {
public:
    Span(std::string name, std::vector<Field> fields);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

// RFC 3339 UTC with six fractional digits, e.g. 2026-12-10T17:44:08.123456Z.
std::string timestamp(std::chrono::system_clock::time_point time);

}  // namespace ipu::log

#ifndef IPU_LOG_TARGET
#define IPU_LOG_TARGET "varnel"
#endif

#define IPU_EVENT(level, message, ...)                                              \
    do {                                                                            \
        if (::ipu::log::enabled((level), IPU_LOG_TARGET))                           \
            ::ipu::log::emit((level), IPU_LOG_TARGET, (message), {__VA_ARGS__});    \
    } while (0)

#define IPU_TRACE(message, ...) IPU_EVENT(::ipu::log::Level::Trace, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_DEBUG(message, ...) IPU_EVENT(::ipu::log::Level::Debug, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_INFO(message, ...) IPU_EVENT(::ipu::log::Level::Info, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_WARN(message, ...) IPU_EVENT(::ipu::log::Level::Warn, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_ERROR(message, ...) IPU_EVENT(::ipu::log::Level::Error, message __VA_OPT__(, ) __VA_ARGS__)
