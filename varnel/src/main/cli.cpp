/*
 * Turns the words after the program name into a Command for one subcommand, or into a ParseExit
 * carrying an exit status, standard-output text and standard-error text. A single table of
 * subcommands and their Arg records drives parsing, per-subcommand usage lines and help pages.
 * parse_subcommand first handles the raw tokens: it splits off everything after "--", looks for a
 * help request, checks for missing values and splits "--name=value" tokens. CLI11 then sorts the
 * tokens by argument, after which environment values, defaults, required-argument checks and value
 * conversion run here. Conversion produces Value variants stored by field, which build_command
 * reads back by field name. Every usage problem is thrown as a UsageError and caught once in
 * parse_arguments, which turns it into exit status 2.
 */
#include "varnel/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "ipu/base/text.hpp"
#include "varnel/value_parsers.hpp"

namespace varnel {

namespace {

constexpr std::string_view kProgram = "varnel";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAbout = "Independent IPU compiler and runtime";
// Appended to every usage error's standard-error text by usage_exit, after the message and any
// usage line.
constexpr std::string_view kHint = "\nFor more information, try '--help'.\n";

// ---------------------------------------------------------------------------
// The declaration: every subcommand with its arguments, in declaration order.

enum class Kind {
    // Each kind picks one converter in convert and one stored Value alternative. Only Flag takes
    // no value.
    Path,
    Text,
    U16,
    U32,
    U64,
    Size,
    HexU32,
    Symbol,
    NamedPath,
    Metadata,
    GroupWord,
    SortWord,
    KindWord,
    Flag,
};

enum class Occurs {
    Required,      // exactly one value
    Optional,      // at most one value, no default
    Defaulted,     // at most one value, else the default
    Repeatable,    // any number of values, one per occurrence
    RequiredList,  // positional taking all remaining values, at least one
    AfterDashes,   // every argument after "--"
};

// One declared argument. The field is the key under which converted values are stored and under
// which build_command reads them back, so it must match between the two.
struct Arg {
    std::string_view field;
    std::string_view long_name;  // empty for a positional
    char short_name = 0;
    std::string_view value_name;
    Kind kind = Kind::Text;
    Occurs occurs = Occurs::Required;
    std::string_view default_value = {};
    std::string_view help = {};
    bool hidden = false;
    // Only the value "IPU_SDK_ENABLED" has an effect: parse_subcommand then falls back to the
    // sdk_environment text it was given.
    std::string_view environment = {};

    // An empty long name is what makes an argument positional. Positionals are matched in the
    // order they appear in the subcommand's list.
    bool positional() const { return long_name.empty(); }
    bool takes_value() const { return kind != Kind::Flag; }
};

struct Subcommand {
    std::string_view word;
    std::vector<Arg> args;
};

// A positional with no long name, no short name, no default and not hidden.
Arg positional(std::string_view field, std::string_view value_name, Kind kind, Occurs occurs = Occurs::Required,
               std::string_view help = {}) {
    return Arg{field, {}, 0, value_name, kind, occurs, {}, help};
}

// Any default given here is used only when occurs is Defaulted; parse_subcommand ignores it for
// other kinds of occurrence.
Arg option(std::string_view field, std::string_view long_name, std::string_view value_name, Kind kind, Occurs occurs,
           std::string_view default_value = {}, std::string_view help = {}) {
    return Arg{field, long_name, 0, value_name, kind, occurs, default_value, help};
}

Arg with_short(Arg arg, char short_name) {
    arg.short_name = short_name;
    return arg;
}

// A hidden option is still parsed and converted. subcommand_help only leaves it out of the Options
// section.
Arg hidden(Arg arg) {
    arg.hidden = true;
    return arg;
}

// The "-o, --output <OUTPUT>" path option. Most commands require it; exchange-plan passes
// Optional.
Arg output_option(Occurs occurs = Occurs::Required) {
    return with_short(option("output", "--output", "OUTPUT", Kind::Path, occurs), 'o');
}

Arg device_option() { return option("device", "--device", "DEVICE", Kind::Text, Occurs::Defaulted, "/dev/ipu0"); }

// Each occurrence adds one 0..=65535 tile number, and build_command reads the whole list.
Arg break_on_sync_tile() {
    return hidden(option("break_on_sync_tile", "--break-on-sync-tile", "BREAK_ON_SYNC_TILE", Kind::U16,
                         Occurs::Repeatable));
}

// Built on first use and kept for the process. The vector's order is the order of the Commands
// list in program_help, and each subcommand's argument order is both its help order and its
// positional order.
const std::vector<Subcommand>& declaration() {
    static const std::vector<Subcommand> subcommands = [] {
        std::vector<Subcommand> all;
        // The SDK path can come from --sdk or, when that is absent, from the non-empty
        // sdk_environment text.
        Arg sdk = option("sdk", "--sdk", "SDK", Kind::Path, Occurs::Required);
        sdk.environment = "IPU_SDK_ENABLED";
        all.push_back({"kernel-compile",
                       {positional("source", "SOURCE", Kind::Path),
                        positional("output_directory", "OUTPUT_DIRECTORY", Kind::Path),
                        option("name", "--name", "NAME", Kind::Text, Occurs::Optional), sdk,
                        positional("flags", "FLAGS", Kind::Text, Occurs::AfterDashes)}});
        all.push_back({"object-inspect", {positional("object", "OBJECT", Kind::Path)}});
        all.push_back({"object-link",
                       {positional("objects", "OBJECTS", Kind::Path, Occurs::RequiredList), output_option(),
                        option("base", "--base", "BASE", Kind::HexU32, Occurs::Defaulted, "0x4c000"),
                        option("entry", "--entry", "ENTRY", Kind::Text, Occurs::Required),
                        option("symbol", "--symbol", "SYMBOL", Kind::Symbol, Occurs::Repeatable)}});
        all.push_back({"exchange-plan",
                       {positional("sender", "SENDER", Kind::U16), positional("receiver", "RECEIVER", Kind::U16),
                        positional("count", "COUNT", Kind::U32), output_option(Occurs::Optional)}});
        all.push_back({"encoder-plan",
                       {output_option(), option("tiles", "--tiles", "TILES", Kind::U16, Occurs::Defaulted, "64")}});
        all.push_back({"encoder-reference", {}});
        all.push_back({"package-inspect",
                       {positional("package", "PACKAGE", Kind::Path),
                        option("bindings", "--bindings", "", Kind::Flag, Occurs::Optional),
                        option("tile", "--tile", "TILE", Kind::U32, Occurs::Optional),
                        option("address", "--address", "ADDRESS", Kind::U32, Occurs::Optional)}});
        all.push_back({"profile-inspect", {positional("profile", "PROFILE", Kind::Path)}});
        all.push_back({"profile-render", {positional("profile", "PROFILE", Kind::Path), output_option()}});
        all.push_back(
            {"profile-query",
             {positional("profile", "PROFILE", Kind::Path, Occurs::Required, "Cap'n Proto cycle profile to query"),
              option("group_by", "--group-by", "GROUP_BY", Kind::GroupWord, Occurs::Defaulted, "kernel",
                     "Dimension used to aggregate matching samples"),
              option("sort_by", "--sort-by", "SORT_BY", Kind::SortWord, Occurs::Defaulted, "phase-cycles",
                     "Ordering for aggregate rows"),
              option("kind", "--kind", "KIND", Kind::KindWord, Occurs::Optional, {},
                     "Select only compute or exchange samples"),
              option("kernel", "--kernel", "KERNEL", Kind::Text, Occurs::Optional, {},
                     "Select an exact kernel symbol"),
              option("operation_contains", "--operation-contains", "OPERATION_CONTAINS", Kind::Text,
                     Occurs::Optional, {}, "Select operation labels containing this case-sensitive text"),
              option("tile", "--tile", "TILE", Kind::U32, Occurs::Repeatable, {},
                     "Select a physical tile; repeat for multiple tiles"),
              option("phase", "--phase", "PHASE", Kind::U32, Occurs::Repeatable, {},
                     "Select a scheduled phase; repeat for multiple phases"),
              option("metadata", "--metadata", "METADATA", Kind::Metadata, Occurs::Repeatable, {},
                     "Require metadata NAME or NAME=VALUE; repeat to combine filters"),
              option("metadata_key", "--metadata-key", "METADATA_KEY", Kind::Text, Occurs::Optional, {},
                     "Metadata field used by --group-by metadata"),
              option("at", "--at", "AT", Kind::U64, Occurs::Optional, {},
                     "Select samples active at this per-tile normalized cycle offset"),
              option("limit", "--limit", "LIMIT", Kind::Size, Occurs::Defaulted, "20",
                     "Maximum aggregate rows; zero means unlimited"),
              option("samples", "--samples", "SAMPLES", Kind::Size, Occurs::Defaulted, "0",
                     "Include this many longest matching samples with full metadata"),
              option("json", "--json", "", Kind::Flag, Occurs::Optional, {},
                     "Emit a stable machine-readable JSON result")}});
        all.push_back({"memory-inspect",
                       {positional("profile", "PROFILE", Kind::Path),
                        option("tile", "--tile", "TILE", Kind::U16, Occurs::Repeatable)}});
        all.push_back({"package-extract-tile",
                       {positional("package", "PACKAGE", Kind::Path),
                        positional("physical_tile", "PHYSICAL_TILE", Kind::U32), output_option()}});
        all.push_back({"package-import-ipuimg",
                       {positional("image", "IMAGE", Kind::Path), positional("manifest", "MANIFEST", Kind::Path),
                        output_option()}});
        all.push_back({"package-elf-directory",
                       {positional("directory", "DIRECTORY", Kind::Path), output_option(),
                        option("external_syncs", "--external-syncs", "EXTERNAL_SYNCS", Kind::U32, Occurs::Defaulted,
                               "1")}});
        all.push_back({"device-probe", {device_option()}});
        // The three leading positionals shared by load, run-diagnostic, run-output and host-run.
        // Each of those subcommands appends its own arguments after them.
        const std::vector<Arg> device_files = {positional("package", "PACKAGE", Kind::Path),
                                               positional("bootloader", "BOOTLOADER", Kind::Path),
                                               positional("configuration", "CONFIGURATION", Kind::Path)};
        auto with_files = [&](std::vector<Arg> rest) {
            std::vector<Arg> args = device_files;
            args.insert(args.end(), rest.begin(), rest.end());
            return args;
        };
        all.push_back({"load", with_files({option("final_mark", "--final-mark", "FINAL_MARK", Kind::U32,
                                                  Occurs::Defaulted, "0"),
                                           option("entry", "--entry", "ENTRY", Kind::Text, Occurs::Optional),
                                           break_on_sync_tile(), device_option()})});
        all.push_back({"run-diagnostic",
                       with_files({positional("binding", "BINDING", Kind::Text),
                                   option("slice", "--slice", "SLICE", Kind::Size, Occurs::Repeatable),
                                   break_on_sync_tile(), device_option()})});
        all.push_back(
            {"run-output",
             with_files({output_option(),
                         option("page_size", "--page-size", "PAGE_SIZE", Kind::Size, Occurs::Defaulted, "4096"),
                         option("page_offset", "--page-offset", "PAGE_OFFSET", Kind::HexU32, Occurs::Defaulted, "0x40"),
                         option("size", "--size", "SIZE", Kind::Size, Occurs::Defaulted, "4"),
                         option("entry", "--entry", "ENTRY", Kind::Text, Occurs::Optional), device_option()})});
        // CALLS takes every positional left after PACKAGE, BOOTLOADER and CONFIGURATION, and at
        // least one is required.
        all.push_back({"host-run", with_files({positional("calls", "CALLS", Kind::Text, Occurs::RequiredList),
                                               device_option(),
                                               option("input", "--input", "INPUT", Kind::NamedPath, Occurs::Repeatable),
                                               option("output", "--output", "OUTPUT", Kind::NamedPath,
                                                      Occurs::Repeatable)})});
        return all;
    }();
    return subcommands;
}

// Linear search by exact word; yields nullptr for an unknown word.
const Subcommand* find_subcommand(std::string_view word) {
    for (const auto& subcommand : declaration()) {
        if (subcommand.word == word) return &subcommand;
    }
    return nullptr;
}

// A word's position in its list is cast straight to the enumeration in build_command, so the list
// order decides which enumerator each word becomes. Kinds that are not enumerations get the empty
// list, which also suppresses the "[possible values]" help note.
const std::vector<std::string_view>& enumeration_words(Kind kind) {
    static const std::vector<std::string_view> group = {"kind", "kernel", "operation", "phase", "tile", "metadata"};
    static const std::vector<std::string_view> sort = {"phase-cycles", "work-cycles", "maximum-cycles", "samples",
                                                       "name"};
    static const std::vector<std::string_view> kinds = {"compute", "exchange", "synchronization", "idle"};
    static const std::vector<std::string_view> none;
    switch (kind) {
        case Kind::GroupWord: return group;
        case Kind::SortWord: return sort;
        case Kind::KindWord: return kinds;
        default: return none;
    }
}

// ---------------------------------------------------------------------------
// Help.

// How an argument is named in help and messages: "--base <BASE>", "<SENDER>".
std::string display_name(const Arg& arg) {
    if (arg.positional()) {
        return fmt::format("<{}>", arg.value_name);
    }
    if (!arg.takes_value()) return std::string(arg.long_name);
    return fmt::format("{} <{}>", arg.long_name, arg.value_name);
}

// Only required options are written out; all others fold into "[OPTIONS]", and positionals follow
// them. For object-link the line is "Usage: varnel object-link [OPTIONS] --output <OUTPUT> --entry
// <ENTRY> <OBJECTS>...".
std::string usage_line(const Subcommand& subcommand) {
    std::string usage = fmt::format("Usage: {} {}", kProgram, subcommand.word);
    usage.append(" [OPTIONS]");
    for (const auto& arg : subcommand.args) {
        if (!arg.positional() && arg.occurs == Occurs::Required) usage.append(" " + display_name(arg));
    }
    for (const auto& arg : subcommand.args) {
        if (!arg.positional()) continue;
        switch (arg.occurs) {
            case Occurs::RequiredList: usage.append(fmt::format(" <{}>...", arg.value_name)); break;
            case Occurs::AfterDashes: usage.append(fmt::format(" [-- <{}>...]", arg.value_name)); break;
            default: usage.append(fmt::format(" <{}>", arg.value_name)); break;
        }
    }
    return usage;
}

std::string program_usage() { return fmt::format("Usage: {} <COMMAND>", kProgram); }

// A row with an empty right side is printed bare, so it is not padded. Otherwise the left side is
// padded to width and followed by two spaces. With width 10, "-h, --help" is followed directly by
// two spaces and "Print help".
std::string render_rows(const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
    std::string out;
    for (const auto& [left, right] : rows) {
        if (right.empty()) {
            out.append(fmt::format("  {}\n", left));
        } else {
            out.append(fmt::format("  {:<{}}  {}\n", left, width, right));
        }
    }
    return out;
}

// Subcommands have no descriptions, so their rows print bare. The width of the Commands section
// and the width of the Options section are computed separately.
std::string program_help() {
    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& subcommand : declaration()) commands.emplace_back(std::string(subcommand.word), "");
    commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    std::vector<std::pair<std::string, std::string>> options = {{"-h, --help", "Print help"},
                                                                {"-V, --version", "Print version"}};
    std::size_t width = 0;
    for (const auto& row : commands) width = std::max(width, row.first.size());
    std::size_t option_width = 0;
    for (const auto& row : options) option_width = std::max(option_width, row.first.size());
    return fmt::format("{}\n\n{}\n\nCommands:\n{}\nOptions:\n{}", kAbout, program_usage(), render_rows(commands, width),
                       render_rows(options, option_width));
}

// Notes appear in the order help text, environment, default, possible values, joined by single
// spaces. Both sections share one width, so their description columns line up.
std::string subcommand_help(const Subcommand& subcommand) {
    std::vector<std::pair<std::string, std::string>> arguments;
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& arg : subcommand.args) {
        std::vector<std::string> notes;
        if (!arg.help.empty()) notes.emplace_back(arg.help);
        if (!arg.environment.empty()) notes.push_back(fmt::format("[env: {}]", arg.environment));
        if (!arg.default_value.empty()) notes.push_back(fmt::format("[default: {}]", arg.default_value));
        const auto& words = enumeration_words(arg.kind);
        if (!words.empty()) notes.push_back(fmt::format("[possible values: {}]", fmt::join(words, ", ")));
        std::string right = fmt::format("{}", fmt::join(notes, " "));
        if (arg.positional()) {
            // Required positionals print as "<X>" and RequiredList ones as "<X>...". Anything
            // else, here the AfterDashes flags, prints as "[X]...".
            std::string left = arg.occurs == Occurs::Required ? fmt::format("<{}>", arg.value_name)
                                                              : fmt::format("[{}]...", arg.value_name);
            if (arg.occurs == Occurs::RequiredList) left = fmt::format("<{}>...", arg.value_name);
            arguments.emplace_back(left, right);
            continue;
        }
        // Checked after the positional branch, so only options can be hidden from help.
        if (arg.hidden) continue;
        // Options without a short name get four spaces so that their long names line up under "-o,
        // --output".
        std::string left = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : std::string("    ");
        left.append(display_name(arg));
        if (arg.occurs == Occurs::Repeatable) left.append("...");
        options.emplace_back(left, right);
    }
    options.emplace_back("-h, --help", "Print help");
    std::size_t width = 0;
    for (const auto& row : arguments) width = std::max(width, row.first.size());
    for (const auto& row : options) width = std::max(width, row.first.size());
    std::string out = usage_line(subcommand) + "\n\n";
    if (!arguments.empty()) out.append("Arguments:\n" + render_rows(arguments, width) + "\n");
    out.append("Options:\n" + render_rows(options, width));
    return out;
}

// ---------------------------------------------------------------------------
// Parsing.

struct UsageError {
    std::string message;
    std::string usage;  // the usage line shown with the error, if any
};

// Status 2 with nothing on standard output. Standard error reads "error: MESSAGE", then a blank
// line and the usage line when there is one, then kHint.
ParseExit usage_exit(const UsageError& error) {
    std::string err = "error: " + error.message + "\n";
    if (!error.usage.empty()) err.append("\n" + error.usage + "\n");
    err.append(kHint);
    return ParseExit{2, "", err};
}

// Raw arguments may hold invalid UTF-8, so they are rendered lossily before they go into a
// message.
std::string shown(std::string_view value) { return ipu::text::lossy(value); }

// One converted value.
// The position of an enumeration's word in its list.
struct Word {
    // Index into enumeration_words(kind), found by convert.
    std::size_t index;
};

using Value = std::variant<std::string, Path, std::uint64_t, std::pair<std::string, std::uint32_t>,
                           std::pair<std::string, Path>, ipu::profile::MetadataFilter, Word, bool>;

// Converts one raw occurrence or one default, or throws a UsageError that carries the subcommand's
// usage line. Numeric kinds are all stored as std::uint64_t; build_command narrows them later,
// which is safe because the range checks here already happened.
Value convert(const Arg& arg, const std::string& raw, const std::string& usage) {
    const auto invalid = [&](const std::string& message) {
        return UsageError{fmt::format("invalid value '{}' for '{}': {}", shown(raw), display_name(arg), message), usage};
    };
    // Paths are accepted before the UTF-8 check, so a path may hold any bytes. An empty path, for
    // example from "--output=", is reported as a missing value.
    if (arg.kind == Kind::Path) {
        if (raw.empty()) {
            throw UsageError{fmt::format("a value is required for '{}' but none was supplied", display_name(arg)),
                             usage};
        }
        return Path(raw);
    }
    if (!ipu::text::is_utf8(raw)) throw UsageError{"invalid UTF-8 was detected in one or more arguments", usage};
    // Takes the parser's value, or throws its message as "invalid value 'RAW' for 'NAME':
    // MESSAGE".
    const auto unwrap = [&](auto parsed) {
        if (!parsed) throw invalid(parsed.error());
        return parsed.take();
    };
    switch (arg.kind) {
        case Kind::Text: return raw;
        // U16 and U32 are parsed as signed 64-bit and then range-checked, so "70000" fails as not
        // in 0..=65535.
        case Kind::U16: return Value(unwrap(parse_ranged(raw, 0xffff)));
        case Kind::U32: return Value(unwrap(parse_ranged(raw, 0xffffffffu)));
        case Kind::U64: return Value(unwrap(parse_unsigned(raw, UINT64_MAX)));
        case Kind::Size: return Value(unwrap(parse_unsigned(raw, SIZE_MAX)));
        // Accepts decimal or "0x" hexadecimal, so the default "0x4c000" of object-link's --base
        // converts the same way as user input.
        case Kind::HexU32: return Value(static_cast<std::uint64_t>(unwrap(parse_u32(raw))));
        case Kind::Symbol: return unwrap(parse_symbol(raw));
        case Kind::NamedPath: return unwrap(parse_named_path(raw));
        case Kind::Metadata: return unwrap(parse_metadata_filter(raw));
        // The match is exact and case-sensitive; a word outside the list is rejected together with
        // the full list of possible values.
        case Kind::GroupWord:
        case Kind::SortWord:
        case Kind::KindWord: {
            const auto& words = enumeration_words(arg.kind);
            auto found = std::find(words.begin(), words.end(), raw);
            if (found == words.end()) {
                throw UsageError{fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", raw,
                                             display_name(arg), fmt::join(words, ", ")),
                                 usage};
            }
            return Word{static_cast<std::size_t>(found - words.begin())};
        }
        case Kind::Flag: return true;
        // Path returned above; this case only keeps the switch complete.
        case Kind::Path: break;
    }
    return raw;
}

// The converted values of one subcommand, by field.
class Values {
public:
    // Each field holds one entry per occurrence in command-line order. A field is absent when
    // nothing was given and no default or environment value applied.
    std::map<std::string_view, std::vector<Value>> fields;

    // The first value of a field that must be present. std::get throws if the stored alternative
    // is not T, so the declared Kind and the type build_command asks for must agree.
    template <class T>
    T one(std::string_view field) const {
        auto found = fields.find(field);
        if (found == fields.end() || found->second.empty()) {
            // This message carries no usage line, unlike the checks in parse_subcommand.
            throw UsageError{fmt::format("the following required argument was not provided: {}", field), {}};
        }
        return std::get<T>(found->second.front());
    }
    template <class T>
    std::optional<T> maybe(std::string_view field) const {
        auto found = fields.find(field);
        if (found == fields.end() || found->second.empty()) return std::nullopt;
        return std::get<T>(found->second.front());
    }
    template <class T>
    std::vector<T> list(std::string_view field) const {
        std::vector<T> out;
        auto found = fields.find(field);
        if (found == fields.end()) return out;
        for (const auto& value : found->second) out.push_back(std::get<T>(value));
        return out;
    }
    // Flags are stored only when given, so an absent flag reads as false.
    bool flag(std::string_view field) const { return maybe<bool>(field).value_or(false); }

    // Narrows the stored 64-bit number with a plain cast. convert's range checks are what keep
    // values such as U16 within the target type.
    template <class N>
    N number(std::string_view field) const {
        return static_cast<N>(one<std::uint64_t>(field));
    }
    template <class N>
    std::optional<N> maybe_number(std::string_view field) const {
        auto value = maybe<std::uint64_t>(field);
        if (!value) return std::nullopt;
        return static_cast<N>(*value);
    }
    template <class N>
    std::vector<N> numbers(std::string_view field) const {
        std::vector<N> out;
        for (auto value : list<std::uint64_t>(field)) out.push_back(static_cast<N>(value));
        return out;
    }
};

// Dispatches on the subcommand word and reads each field by the name the declaration gave it. A
// word with no branch here falls through to the "wasn't recognized" error.
Command build_command(const Subcommand& subcommand, const Values& v) {
    const std::string_view word = subcommand.word;
    if (word == "kernel-compile") {
        return {KernelCompile{v.one<Path>("source"), v.one<Path>("output_directory"), v.maybe<std::string>("name"),
                              v.one<Path>("sdk"), v.list<std::string>("flags")}};
    }
    if (word == "object-inspect") return {ObjectInspect{v.one<Path>("object")}};
    if (word == "object-link") {
        return {ObjectLink{v.list<Path>("objects"), v.one<Path>("output"), v.number<std::uint32_t>("base"),
                           v.one<std::string>("entry"), v.list<std::pair<std::string, std::uint32_t>>("symbol")}};
    }
    if (word == "exchange-plan") {
        return {ExchangePlan{v.number<std::uint16_t>("sender"), v.number<std::uint16_t>("receiver"),
                             v.number<std::uint32_t>("count"), v.maybe<Path>("output")}};
    }
    if (word == "encoder-plan") return {EncoderPlan{v.one<Path>("output"), v.number<std::uint16_t>("tiles")}};
    if (word == "encoder-reference") return {EncoderReference{}};
    if (word == "package-inspect") {
        return {PackageInspect{v.one<Path>("package"), v.flag("bindings"), v.maybe_number<std::uint32_t>("tile"),
                               v.maybe_number<std::uint32_t>("address")}};
    }
    if (word == "profile-inspect") return {ProfileInspect{v.one<Path>("profile")}};
    if (word == "profile-render") return {ProfileRender{v.one<Path>("profile"), v.one<Path>("output")}};
    if (word == "profile-query") {
        ProfileQuery query;
        query.profile = v.one<Path>("profile");
        // group_by and sort_by always hold a value because they are Defaulted, so one() does not
        // throw here.
        query.group_by = static_cast<ProfileGroupArgument>(v.one<Word>("group_by").index);
        query.sort_by = static_cast<ProfileSortArgument>(v.one<Word>("sort_by").index);
        // The index becomes the enumerator through the word lists' order; for example "exchange"
        // is index 1.
        if (auto kind = v.maybe<Word>("kind")) query.kind = static_cast<ProfileKindArgument>(kind->index);
        query.kernel = v.maybe<std::string>("kernel");
        query.operation_contains = v.maybe<std::string>("operation_contains");
        query.tile = v.numbers<std::uint32_t>("tile");
        query.phase = v.numbers<std::uint32_t>("phase");
        query.metadata = v.list<ipu::profile::MetadataFilter>("metadata");
        query.metadata_key = v.maybe<std::string>("metadata_key");
        query.at = v.maybe_number<std::uint64_t>("at");
        query.limit = v.number<std::size_t>("limit");
        query.samples = v.number<std::size_t>("samples");
        query.json = v.flag("json");
        return {query};
    }
    if (word == "memory-inspect") return {MemoryInspect{v.one<Path>("profile"), v.numbers<std::uint16_t>("tile")}};
    if (word == "package-extract-tile") {
        return {PackageExtractTile{v.one<Path>("package"), v.number<std::uint32_t>("physical_tile"),
                                   v.one<Path>("output")}};
    }
    if (word == "package-import-ipuimg") {
        return {PackageImportIpuimg{v.one<Path>("image"), v.one<Path>("manifest"), v.one<Path>("output")}};
    }
    if (word == "package-elf-directory") {
        return {PackageElfDirectory{v.one<Path>("directory"), v.one<Path>("output"),
                                    v.number<std::uint32_t>("external_syncs")}};
    }
    if (word == "device-probe") return {DeviceProbe{v.one<std::string>("device")}};
    if (word == "load") {
        return {Load{v.one<Path>("package"), v.one<Path>("bootloader"), v.one<Path>("configuration"),
                     v.number<std::uint32_t>("final_mark"), v.maybe<std::string>("entry"),
                     v.numbers<std::uint16_t>("break_on_sync_tile"), v.one<std::string>("device")}};
    }
    if (word == "run-diagnostic") {
        return {RunDiagnostic{v.one<Path>("package"), v.one<Path>("bootloader"), v.one<Path>("configuration"),
                              v.one<std::string>("binding"), v.numbers<std::size_t>("slice"),
                              v.numbers<std::uint16_t>("break_on_sync_tile"), v.one<std::string>("device")}};
    }
    if (word == "run-output") {
        return {RunOutput{v.one<Path>("package"), v.one<Path>("bootloader"), v.one<Path>("configuration"),
                          v.one<Path>("output"), v.number<std::size_t>("page_size"),
                          v.number<std::uint32_t>("page_offset"), v.number<std::size_t>("size"),
                          v.maybe<std::string>("entry"), v.one<std::string>("device")}};
    }
    if (word == "host-run") {
        return {HostRun{v.one<Path>("package"), v.one<Path>("bootloader"), v.one<Path>("configuration"),
                        v.one<std::string>("device"), v.list<std::pair<std::string, Path>>("input"),
                        v.list<std::pair<std::string, Path>>("output"), v.list<std::string>("calls")}};
    }
    throw UsageError{fmt::format("the subcommand '{}' wasn't recognized", word), {}};
}

// Matches a token exactly against a long name or against "-" plus the short name. Neither
// "--output=x" nor "-ox" matches, which is why split_attached_values cuts at "=" before looking
// up.
const Arg* find_option(const Subcommand& subcommand, std::string_view token) {
    for (const auto& arg : subcommand.args) {
        if (arg.positional()) continue;
        if (token == arg.long_name) return &arg;
        if (arg.short_name != 0 && token.size() == 2 && token[0] == '-' && token[1] == arg.short_name) return &arg;
    }
    return nullptr;
}

// CLI11 takes the next argument as an option's value even when it is itself
// an option ("--output --entry x"); a value that looks like an option is a
// missing value, as users of other tools expect.
void check_missing_values(const Subcommand& subcommand, const std::vector<std::string>& args, const std::string& usage) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") return;
        const Arg* arg = find_option(subcommand, args[i]);
        if (arg == nullptr || !arg->takes_value()) continue;
        const bool missing = i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-');
        if (missing) {
            throw UsageError{fmt::format("a value is required for '{}' but none was supplied", display_name(*arg)),
                             usage};
        }
        ++i;
    }
}

// "--name=" gives the empty value, which CLI11 would take for a missing
// one: hand it the option and its value as two arguments instead.
std::vector<std::string> split_attached_values(const Subcommand& subcommand, std::vector<std::string> args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool after_dashes = false;
    for (auto& token : args) {
        if (token == "--") after_dashes = true;
        const auto equals = token.find('=');
        if (!after_dashes && token.starts_with("--") && equals != std::string::npos) {
            const Arg* arg = find_option(subcommand, std::string_view(token).substr(0, equals));
            if (arg != nullptr && arg->takes_value()) {
                out.push_back(token.substr(0, equals));
                out.push_back(token.substr(equals + 1));
                continue;
            }
        }
        out.push_back(std::move(token));
    }
    return out;
}

// Sets help_requested and returns an empty Command when -h or --help comes before any "--".
// Otherwise it returns the built command or throws a UsageError.
Command parse_subcommand(const Subcommand& subcommand, std::vector<std::string> args, const char* sdk_environment,
                         bool& help_requested) {
    const std::string usage = usage_line(subcommand);

    // Flags of "kernel-compile" only ever come after "--".
    std::vector<std::string> after_dashes;
    // Only subcommands with an AfterDashes argument cut at "--". Every other subcommand keeps "--"
    // in its tokens, where CLI11 handles it and the extras check ignores it.
    const bool has_after_dashes = std::any_of(subcommand.args.begin(), subcommand.args.end(),
                                              [](const Arg& arg) { return arg.occurs == Occurs::AfterDashes; });
    if (has_after_dashes) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const Arg* arg = find_option(subcommand, args[i]);
            // Skips the value of a value-taking option so that a "--" given as a value is not
            // taken as the separator.
            if (arg != nullptr && arg->takes_value()) {
                ++i;
                continue;
            }
            if (args[i] == "--") {
                // Everything after the first separator is kept verbatim, and the tokens are
                // truncated so that no later step sees it.
                after_dashes.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                args.resize(i);
                break;
            }
        }
    }

    // Done before any validation, so "-h" asks for help even when the other arguments are wrong.
    for (const auto& arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") {
            help_requested = true;
            return {};
        }
    }
    // Must run before the split below and before CLI11, which would otherwise take the next option
    // as the value.
    check_missing_values(subcommand, args, usage);
    args = split_attached_values(subcommand, std::move(args));

    CLI::App app{"", fmt::format("{} {}", kProgram, subcommand.word)};
    // Called without a name, this removes CLI11's own help flag, since help was handled above.
    app.set_help_flag();
    // Unknown tokens are collected in remaining() instead of failing inside CLI11, so the
    // "unexpected argument" message is written here.
    app.allow_extras();
    std::map<std::string_view, CLI::Option*> declared;
    // One slot per argument index; only RequiredList positionals are bound to their slot.
    std::vector<std::vector<std::string>> list_targets(subcommand.args.size());
    for (std::size_t index = 0; index < subcommand.args.size(); ++index) {
        const Arg& arg = subcommand.args[index];
        if (arg.occurs == Occurs::AfterDashes) continue;
        CLI::Option* option = nullptr;
        if (arg.positional()) {
            if (arg.occurs == Occurs::RequiredList) {
                option = app.add_option(std::string(arg.value_name), list_targets[index]);
            } else {
                option = app.add_option(std::string(arg.value_name))->expected(1);
            }
        } else if (arg.kind == Kind::Flag) {
            option = app.add_flag(std::string(arg.long_name));
        } else {
            std::string names = std::string(arg.long_name);
            if (arg.short_name != 0) names = fmt::format("-{},{}", arg.short_name, arg.long_name);
            // Each occurrence takes exactly one value, and TakeAll keeps every occurrence so that
            // repeats can be counted or rejected below.
            option = app.add_option(names)
                         ->expected(1)
                         ->allow_extra_args(false)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
        declared[arg.field] = option;
    }

    // CLI11's vector overload of parse consumes the vector from its back, so the tokens are handed
    // over reversed to keep their order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        // CLI11's own message is kept and the usage line is added.
        throw UsageError{error.what(), usage};
    }
    for (const auto& extra : app.remaining()) {
        // A "--" that CLI11 passed through is not an error.
        if (extra == "--") continue;
        throw UsageError{fmt::format("unexpected argument '{}' found", shown(extra)), usage};
    }

    Values values;
    std::vector<std::string> missing;
    // Collects the raw strings of each argument in declaration order and converts them. Missing
    // required arguments are gathered so that all of them are reported at once, while the first
    // conversion error is thrown at once.
    for (const Arg& arg : subcommand.args) {
        std::vector<std::string> raw;
        if (arg.occurs == Occurs::AfterDashes) {
            raw = after_dashes;
        } else {
            CLI::Option* option = declared.at(arg.field);
            // A flag given once stores true; given twice it is rejected. Never given, it stores
            // nothing.
            if (arg.kind == Kind::Flag) {
                if (option->count() > 1) {
                    throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", display_name(arg)),
                                     usage};
                }
                if (option->count() == 1) values.fields[arg.field].push_back(Value(true));
                continue;
            }
            raw = option->results();
        }
        const bool single = arg.occurs == Occurs::Required || arg.occurs == Occurs::Optional ||
                            arg.occurs == Occurs::Defaulted;
        // Required, Optional and Defaulted take at most one occurrence; Repeatable and
        // RequiredList take any number.
        if (single && raw.size() > 1) {
            throw UsageError{fmt::format("the argument '{}' cannot be used multiple times", display_name(arg)), usage};
        }
        // The environment text fills in only when the command line gave nothing and the text is
        // not empty.
        if (raw.empty() && arg.environment == "IPU_SDK_ENABLED" && sdk_environment != nullptr &&
            *sdk_environment != '\0') {
            raw.emplace_back(sdk_environment);
        }
        // Applied after the environment fallback. The default still goes through convert, for
        // example "64" for --tiles.
        if (raw.empty() && arg.occurs == Occurs::Defaulted) raw.emplace_back(arg.default_value);
        if (raw.empty() && (arg.occurs == Occurs::Required || arg.occurs == Occurs::RequiredList)) {
            // A RequiredList positional is named "<X>..." in the list, and everything else by
            // display_name.
            missing.push_back(arg.positional() && arg.occurs == Occurs::RequiredList
                                  ? fmt::format("<{}>...", arg.value_name)
                                  : display_name(arg));
            continue;
        }
        // An absent Optional or Repeatable argument leaves its field out of values.
        if (raw.empty()) continue;
        auto& converted = values.fields[arg.field];
        for (const auto& one : raw) converted.push_back(convert(arg, one, usage));
    }

    // "--address" reads a word of the tile that "--tile" selects.
    if (subcommand.word == "package-inspect" && values.fields.count("address") != 0 &&
        values.fields.count("tile") == 0) {
        missing.emplace_back("--tile <TILE>");
    }
    if (!missing.empty()) {
        std::string message = "the following required arguments were not provided:";
        for (const auto& name : missing) message.append("\n  " + name);
        throw UsageError{message, usage};
    }
    return build_command(subcommand, values);
}

}  // namespace

// args excludes the program name. With no arguments at all, program help goes to standard error
// with status 2. "-h", "--help", "-V" and "--version" are recognised only as the first argument.
std::variant<Arguments, ParseExit> parse_arguments(const std::vector<std::string>& args,
                                                   const char* sdk_environment) {
    if (args.empty()) return ParseExit{2, "", program_help()};
    const std::string& first = args.front();
    try {
        if (first == "-h" || first == "--help") return ParseExit{0, program_help(), ""};
        if (first == "-V" || first == "--version") return ParseExit{0, fmt::format("{} {}\n", kProgram, kVersion), ""};
        // Checked before any comparison, so the messages below can quote the first argument as it
        // is.
        if (!ipu::text::is_utf8(first)) throw UsageError{"invalid UTF-8 was detected in one or more arguments", {}};
        // "help" alone gives the program help; "help WORD" gives that subcommand's help. Any
        // argument after WORD is rejected.
        if (first == "help") {
            if (args.size() == 1) return ParseExit{0, program_help(), ""};
            const Subcommand* subcommand = find_subcommand(args[1]);
            if (subcommand == nullptr) {
                throw UsageError{fmt::format("unrecognized subcommand '{}'", shown(args[1])), program_usage()};
            }
            if (args.size() > 2) {
                throw UsageError{fmt::format("unexpected argument '{}' found", shown(args[2])), program_usage()};
            }
            return ParseExit{0, subcommand_help(*subcommand), ""};
        }
        // Any other leading dash is an unknown top-level option.
        if (first.starts_with("-")) {
            throw UsageError{fmt::format("unexpected argument '{}' found", first), program_usage()};
        }
        const Subcommand* subcommand = find_subcommand(first);
        if (subcommand == nullptr) {
            throw UsageError{fmt::format("unrecognized subcommand '{}'", first), program_usage()};
        }
        bool help_requested = false;
        Command command = parse_subcommand(*subcommand, std::vector<std::string>(args.begin() + 1, args.end()),
                                           sdk_environment, help_requested);
        // The help text goes to standard output with status 0, and the empty Command is discarded.
        if (help_requested) return ParseExit{0, subcommand_help(*subcommand), ""};
        return Arguments{std::move(command)};
    } catch (const UsageError& error) {
        return usage_exit(error);
    }
}

}  // namespace varnel
