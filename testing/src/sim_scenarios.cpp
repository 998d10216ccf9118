/*
 * Turns scenario text into set-up of a SimDevice, and writes the memory of loaded tiles out to
 * files. apply_sim_scenarios splits the text at semicolons and hands each piece to apply_one.
 * apply_one finds the scenario by name in the static table, rejects any parameter the scenario
 * does not list, and builds the key/value map that Parameters wraps. The scenario's set-up lambda
 * then reads and checks its values through Parameters and changes the device's behaviour,
 * registers, tiles or injected failures. Any exception a set-up throws becomes the refusal
 * message.
 */
#include "varnel/testing/sim_scenarios.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "ipu/package/application.hpp"
#include "sim_hardware.hpp"

namespace varnel::testing {

namespace {

using std::chrono::microseconds;

// A scenario's parameters, read by the scenario's set-up; a value that does
// not parse throws with the reason.
class Parameters {
public:
    // The map is taken by value and moved in, so a Parameters owns its values for as long as a
    // set-up runs.
    explicit Parameters(std::map<std::string, std::string> values) : values_(std::move(values)) {}

    bool has(const std::string& key) const { return values_.count(key) != 0; }

    // The fallback is used only when the key is absent. A key that is present but does not parse
    // throws even when a fallback is given, so "polls=x" is refused rather than defaulted.
    std::uint64_t number(const std::string& key, std::optional<std::uint64_t> fallback = {}) const {
        const auto found = values_.find(key);
        if (found == values_.end()) {
            if (fallback) return *fallback;
            throw std::invalid_argument(fmt::format("missing {}=", key));
        }
        return parse(key, found->second);
    }

    // The range check runs after the fallback too, so a fallback above 32 bits would also throw.
    // For example, "value=0x100000000" parses to 4294967296 and is refused as too large.
    std::uint32_t u32(const std::string& key, std::optional<std::uint64_t> fallback = {}) const {
        const std::uint64_t value = number(key, fallback);
        if (value > 0xffffffffu) throw std::invalid_argument(fmt::format("{}={} is too large", key, value));
        return static_cast<std::uint32_t>(value);
    }

    // A number that may be left out.
    std::optional<std::uint32_t> optional_u32(const std::string& key) const {
        // Only an absent key gives none; a present value that does not parse or is too large still
        // throws.
        return has(key) ? std::optional(u32(key)) : std::nullopt;
    }

    // A physical tile of the device.
    std::uint16_t tile(const std::string& key) const {
        // Tiles run from 0 to hw::kTiles − 1, so "tile=5119" is accepted and "tile=5120" throws
        // before the narrowing cast.
        const std::uint64_t tile = number(key);
        if (tile >= hw::kTiles) throw std::invalid_argument("no such tile");
        return static_cast<std::uint16_t>(tile);
    }

    // Whole microseconds.
    SimDuration micros(const std::string& key, SimDuration fallback) const {
        // Parses the value as a count of microseconds.
        return has(key) ? SimDuration(microseconds(number(key))) : fallback;
    }

    // Whole microseconds, or "forever" (none).
    std::optional<SimDuration> duration(const std::string& key, std::optional<SimDuration> fallback) const {
        // Three outcomes: an absent key gives the fallback, which may itself be none; "forever"
        // gives none; anything else must be a number of microseconds.
        const auto found = values_.find(key);
        if (found == values_.end()) return fallback;
        if (found->second == "forever") return std::nullopt;
        return microseconds(number(key));
    }

    // The returned reference points into values_ and is valid only while this Parameters lives.
    const std::string& word(const std::string& key) const {
        const auto found = values_.find(key);
        if (found == values_.end()) throw std::invalid_argument(fmt::format("missing {}=", key));
        return found->second;
    }

    // Physical tiles: numbers and ranges "a-b", separated by commas.
    std::vector<std::uint16_t> tiles(const std::string& key) const {
        // For example, "0-2,7" gives 0, 1, 2, 7. Duplicates such as "1,1" are kept, and a trailing
        // comma ends the loop with nothing more to read, so "3," is accepted. An empty item, as in
        // ",3" or "3-", fails in parse.
        std::vector<std::uint16_t> tiles;
        std::string_view text = word(key);
        while (!text.empty()) {
            const auto comma = text.find(',');
            const std::string item(text.substr(0, comma));
            const auto dash = item.find('-');
            const std::uint64_t first = parse(key, item.substr(0, dash));
            const std::uint64_t last = dash == std::string::npos ? first : parse(key, item.substr(dash + 1));
            // A range must run upward and end below hw::kTiles: "5-3" and "0-5120" are both
            // refused, with the whole written value in the message.
            if (last < first || last >= hw::kTiles) {
                throw std::invalid_argument(fmt::format("{}={} is not a list of tiles", key, word(key)));
            }
            // The counter is 64-bit and last is already below hw::kTiles, so the loop ends and the
            // cast to 16 bits never truncates.
            for (std::uint64_t tile = first; tile <= last; ++tile) tiles.push_back(static_cast<std::uint16_t>(tile));
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        }
        return tiles;
    }

    // Only the exact words "yes" and "no" are accepted; "true" or "1" throw.
    bool flag(const std::string& key, bool fallback) const {
        const auto found = values_.find(key);
        if (found == values_.end()) return fallback;
        if (found->second == "yes") return true;
        if (found->second == "no") return false;
        throw std::invalid_argument(fmt::format("{}={} is not yes or no", key, found->second));
    }

private:
    // Decimal or 0x-hexadecimal.
    static std::uint64_t parse(const std::string& key, std::string_view written) {
        std::string_view text = written;
        int base = 10;
        if (text.starts_with("0x")) {
            text.remove_prefix(2);
            base = 16;
        }
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            throw std::invalid_argument(fmt::format("{}={} is not a number", key, written));
        }
        return value;
    }

    std::map<std::string, std::string> values_;
};

// keys lists every parameter the scenario accepts; apply_one refuses any other key before set_up
// runs, and set_up sees only listed keys.
struct Scenario {
    std::string_view name;
    std::vector<std::string_view> keys;
    std::function<void(SimDevice&, const Parameters&)> set_up;
};

// result= takes precedence: with it the failure is {result, 0} and errno= is not read. Without it
// the failure is {-1, errno}, where errno defaults to the scenario's error. result passes through
// u32, so it cannot be negative.
void fail_request(SimDevice& device, unsigned long request, const Parameters& p, int error) {
    const std::optional<unsigned> occurrence = p.optional_u32("occurrence");
    const InjectedFailure failure = p.has("result")
                                        ? InjectedFailure{static_cast<long>(p.u32("result")), 0}
                                        : InjectedFailure{-1, static_cast<int>(p.u32("errno", error))};
    device.fail_request(request, failure, occurrence);
}

// One tile context as a diagnostic would find it.
void set_context(SimDevice& device, std::uint16_t tile, std::uint32_t context, std::uint8_t state,
                 std::uint32_t status, std::uint32_t program_counter, std::uint32_t m1, std::uint32_t m15) {
    SimTile& target = device.tile(tile);
    target.state.at(context) = state;
    target.status.at(context) = status;
    target.program_counter.at(context) = program_counter;
    target.m.at(context)[1] = m1;
    target.m.at(context)[15] = m15;
}

// Built once, on the first call, and shared afterwards. Lookup takes the first entry with a
// matching name.
const std::vector<Scenario>& scenarios() {
    namespace rq = hw::request;
    static const std::vector<Scenario> table{
        // Everything zero, every request accepted: the healthy device.
        {"idle", {}, [](SimDevice&, const Parameters&) {}},
        // Distinct register values, with upper bits in the two marks that a
        // probe must mask off.
        {"probe",
         {},
         [](SimDevice& device, const Parameters&) {
             // Both marks carry bits above their low values (0x10001 and 0xabcd0007), so a probe
             // that does not mask them reads distinct numbers.
             device.set_register(hw::kControlStatus, 0);
             device.set_register(hw::kAutoloaderControl, 0x1f3f);
             device.set_register(hw::kGs1, 0x10001);
             device.set_register(hw::kGs2, 0xabcd0007);
         }},
        {"attach-refused", {}, [](SimDevice& device, const Parameters&) {
             device.fail_request(rq::kAttachIpu, InjectedFailure{-1, EPERM});
         }},
        // The driver answers "set IPU ID" with a positive value.
        {"id-returns-positive", {}, [](SimDevice& device, const Parameters&) {
             // A positive return with errno 0 stands for a request the driver answered with
             // something other than success or failure.
             device.fail_request(rq::kSetIpuId, InjectedFailure{3, 0});
         }},
        {"map-refused", {}, [](SimDevice& device, const Parameters&) { device.fail_node_map(ENODEV); }},

        // Requests and host memory.
        {"request-fails",
         {"request", "occurrence", "errno", "result"},
         [](SimDevice& device, const Parameters& p) { fail_request(device, p.number("request"), p, EIO); }},
        {"attach-fails",
         {"occurrence", "errno", "result"},
         [](SimDevice& device, const Parameters& p) { fail_request(device, rq::kAttachBuffer, p, EIO); }},
        {"detach-fails",
         {"occurrence", "errno", "result"},
         [](SimDevice& device, const Parameters& p) { fail_request(device, rq::kDetachBuffer, p, EIO); }},
        {"map-fails",
         {"occurrence", "errno"},
         [](SimDevice& device, const Parameters& p) {
             // Without errno=, the anonymous mapping fails with ENOMEM.
             const std::optional<unsigned> occurrence = p.optional_u32("occurrence");
             device.fail_anonymous_map(static_cast<int>(p.u32("errno", ENOMEM)), occurrence);
         }},
        {"page-size", {"bytes"}, [](SimDevice& device, const Parameters& p) {
             device.set_page_size(static_cast<long>(p.number("bytes")));
         }},
        {"stuck-register", {"offset", "value"}, [](SimDevice& device, const Parameters& p) {
             device.pin_register(p.u32("offset"), p.u32("value"));
         }},
        {"timing",
         {"access", "batch", "sync", "credit", "autoloader"},
         [](SimDevice& device, const Parameters& p) {
             // Each timing is changed only when its key is given; otherwise the current value is
             // kept. access and autoloader use setters on the device rather than the behaviour
             // fields.
             auto& behaviour = device.behaviour();
             if (p.has("access")) device.set_access_time(microseconds(p.number("access")));
             behaviour.batch_time = p.micros("batch", behaviour.batch_time);
             behaviour.sync_time = p.micros("sync", behaviour.sync_time);
             behaviour.credit_time = p.micros("credit", behaviour.credit_time);
             // The has() guard means the {} fallback is never used here; "autoloader=forever"
             // passes none.
             if (p.has("autoloader")) device.set_autoloader_busy_time(p.duration("autoloader", {}));
         }},

        // Loading.
        {"autoloader-busy",
         {"transfer", "time"},
         [](SimDevice& device, const Parameters& p) {
             // Transfers 1 and 2 map to indices 0 and 1. Without time= the duration is none, the
             // same as "forever".
             const std::uint64_t transfer = p.number("transfer");
             if (transfer != 1 && transfer != 2) throw std::invalid_argument("transfer= is 1 or 2");
             device.behaviour().autoloader_busy[transfer - 1] = p.duration("time", std::nullopt);
         }},
        {"stall-batch", {"batch"}, [](SimDevice& device, const Parameters& p) {
             device.behaviour().stall_batch = p.number("batch");
         }},
        {"corrupt-frame",
         {"batch", "slot", "frame"},
         [](SimDevice& device, const Parameters& p) {
             // Each missing coordinate defaults to 0, so "corrupt-frame" alone picks batch 0, slot
             // 0, frame 0.
             device.behaviour().corrupt_frame = SimFramePosition{p.number("batch", 0), p.number("slot", 0),
                                                                 p.number("frame", 0)};
         }},
        {"raise-after-last-batch", {}, [](SimDevice& device, const Parameters&) {
             device.behaviour().raise_after_last_batch = true;
         }},
        {"stall-sentinel", {}, [](SimDevice& device, const Parameters&) { device.behaviour().stall_sentinel = true; }},
        {"sync-mark", {"mark"}, [](SimDevice& device, const Parameters& p) {
             device.behaviour().sync_mark = p.u32("mark");
         }},
        {"stall-initial-sync", {}, [](SimDevice& device, const Parameters&) {
             device.behaviour().stall_initial_sync = true;
         }},

        // The application.
        {"completion",
         {"polls", "word"},
         [](SimDevice& device, const Parameters& p) {
             // Defaults are 3 polls and a completion word of 1, and they replace any values set
             // before.
             device.behaviour().completion_polls = p.u32("polls", 3);
             device.behaviour().completion_word = p.u32("word", 1);
         }},
        {"never-complete", {}, [](SimDevice& device, const Parameters&) {
             // Resetting the poll count to none is what this scenario uses to keep the application
             // from completing.
             device.behaviour().completion_polls.reset();
         }},
        {"tile-context",
         {"tile", "context", "state", "status", "pc", "m1", "m15"},
         [](SimDevice& device, const Parameters& p) {
             const std::uint64_t tile = p.number("tile");
             const std::uint64_t context = p.number("context");
             const std::uint64_t state = p.number("state");
             // The bounds are checked on the 64-bit values before the narrowing casts; otherwise a
             // context of 16 or a state of 259 would be truncated silently.
             if (tile >= hw::kTiles || context > 15 || state > 3) throw std::invalid_argument("no such tile context");
             set_context(device, static_cast<std::uint16_t>(tile), static_cast<std::uint32_t>(context),
                         static_cast<std::uint8_t>(state), p.u32("status", 0), p.u32("pc", 0), p.u32("m1", 0),
                         p.u32("m15", 0));
         }},
        // Never completes; the five diagnostic tiles hold contexts in every
        // state, with exceptions, program counters and $m registers.
        {"diagnostic-snapshot",
         {},
         [](SimDevice& device, const Parameters&) {
             // The contexts are set on tiles 0, 2, 32, 53 and 63. Tile 2 has contexts 0 to 6 set,
             // with 2 to 6 overwritten in state 1 by the loop.
             device.behaviour().completion_polls.reset();
             set_context(device, 0, 0, 2, 0, 0x4c100, 0, 0);
             set_context(device, 0, 1, 3, 0x40, 0x4c200, 0x11, 0x4c0f0);
             set_context(device, 2, 0, 1, 0, 0, 0, 0);
             set_context(device, 2, 1, 2, 0xf0, 0x4c300, 0x22, 0x4c1f0);
             for (std::uint32_t context = 2; context < 7; ++context) set_context(device, 2, context, 1, 0, 0, 0, 0);
             set_context(device, 32, 0, 3, 0, 0x4c400, 0, 0);
             set_context(device, 32, 1, 2, 0x85, 0x4c500, 0x33, 0x4c2f0);
             set_context(device, 53, 1, 1, 0, 0, 0, 0);
             set_context(device, 63, 0, 2, 0, 0x4c600, 0, 0);
             set_context(device, 63, 6, 3, 0, 0, 0, 0);
         }},
        {"tdi-fault",
         {"tile", "occurrence", "status", "busy"},
         [](SimDevice& device, const Parameters& p) {
             // By default the first instruction on the tile faults with status 1 and the busy bit
             // clear.
             const std::uint16_t tile = p.tile("tile");
             device.fail_tile_instruction(tile, p.u32("occurrence", 1),
                                          InstructionFault{p.u32("status", 1), p.flag("busy", false)});
         }},
        {"credits",
         {"delay", "stop-at", "write"},
         [](SimDevice& device, const Parameters& p) {
             auto& behaviour = device.behaviour();
             behaviour.credit_time = p.micros("delay", behaviour.credit_time);
             // stop-at is read as a full 64-bit number.
             if (p.has("stop-at")) behaviour.stop_credits_at = p.number("stop-at");
             // Without write=, write_output keeps whatever an earlier scenario left.
             behaviour.write_output = p.flag("write", behaviour.write_output);
         }},
        {"stop-credits", {"grant"}, [](SimDevice& device, const Parameters& p) {
             device.behaviour().stop_credits_at = p.number("grant");
         }},
        {"no-output", {}, [](SimDevice& device, const Parameters&) { device.behaviour().write_output = false; }},

        // The host exchange.
        {"stall-rendezvous", {"at"}, [](SimDevice& device, const Parameters& p) {
             // Matching is exact; any other word, or a missing at=, throws.
             const std::string at = p.word("at");
             if (at == "mark") {
                 device.behaviour().stall_rendezvous = SimRendezvousStall::Mark;
             } else if (at == "acknowledgement") {
                 device.behaviour().stall_rendezvous = SimRendezvousStall::Acknowledgement;
             } else {
                 throw std::invalid_argument("at= is mark or acknowledgement");
             }
         }},
        {"hold-phase", {"call", "phase"}, [](SimDevice& device, const Parameters& p) {
             // Call numbers count from 1, because begin_call increments the call count before
             // work_on_phase compares it, so the defaults hold the first phase of the first call.
             device.behaviour().hold_phase = SimCallPhase{p.number("call", 1), p.u32("phase", 0)};
         }},
        {"unknown-command", {"command"}, [](SimDevice& device, const Parameters& p) {
             // The commands build up in a set, so repeating the scenario adds further unknown
             // commands.
             device.behaviour().unknown_commands.insert(p.u32("command"));
         }},
        {"host-graph",
         {"completion", "consume", "word"},
         [](SimDevice& device, const Parameters& p) {
             auto& behaviour = device.behaviour();
             // completion= is optional, and without it graph_completion keeps its current value.
             // The same holds for consume= and word=.
             if (p.has("completion")) {
                 const std::string completion = p.word("completion");
                 if (completion == "last-phase") {
                     behaviour.graph_completion = SimGraphCompletion::LastPhase;
                 } else if (completion == "final-ack") {
                     behaviour.graph_completion = SimGraphCompletion::FinalAcknowledgement;
                 } else if (completion == "never") {
                     behaviour.graph_completion = SimGraphCompletion::Never;
                 } else {
                     throw std::invalid_argument("completion= is last-phase, final-ack or never");
                 }
             }
             if (p.has("consume")) behaviour.final_acknowledgements_consumed = p.number("consume");
             behaviour.completion_word = p.u32("word", behaviour.completion_word);
         }},
        // Context 0 of each tile trapped (state 3) with that status word
        // and program counter.
        {"trap",
         {"tiles", "status", "pc"},
         [](SimDevice& device, const Parameters& p) {
             // All arguments are parsed before set_context runs, so a bad status= or pc= throws
             // before the first tile is changed.
             for (const std::uint16_t tile : p.tiles("tiles")) {
                 set_context(device, tile, 0, 3, p.u32("status", 0), p.u32("pc", 0), 0, 0);
             }
         }},
        // The tile's contexts never take a stop request: every debug read
        // that has to stop one times out.
        {"stop-never", {"tile"}, [](SimDevice& device, const Parameters& p) {
             // Clearing stop_after_reads is what keeps the tile's contexts from ever stopping.
             device.tile(p.tile("tile")).stop_after_reads.reset();
         }},
    };
    return table;
}

std::optional<std::string> apply_one(std::string_view text, SimDevice& device) {
    const auto words = ipu::text::split_white_space(text);
    // A blank piece is skipped, so "idle;" and "idle;;probe" are accepted.
    if (words.empty()) return std::nullopt;
    const std::string name(words.front());
    const auto scenario = std::find_if(scenarios().begin(), scenarios().end(),
                                       [&](const Scenario& candidate) { return candidate.name == name; });
    if (scenario == scenarios().end()) return fmt::format("unknown scenario {}", name);

    std::map<std::string, std::string> values;
    for (std::size_t i = 1; i < words.size(); ++i) {
        // The split is at the first '=', so a value may itself hold '=', and "key=" stores an
        // empty value, which any numeric read then refuses.
        const auto equals = words[i].find('=');
        if (equals == std::string_view::npos) return fmt::format("{}: {} is not key=value", name, words[i]);
        const std::string key(words[i].substr(0, equals));
        if (std::find(scenario->keys.begin(), scenario->keys.end(), key) == scenario->keys.end()) {
            return fmt::format("{}: unknown parameter {}", name, key);
        }
        // A repeated key overwrites the earlier one, so the last value wins.
        values[key] = std::string(words[i].substr(equals + 1));
    }
    try {
        scenario->set_up(device, Parameters(std::move(values)));
    } catch (const std::exception& error) {
        return fmt::format("{}: {}", name, error.what());
    }
    return std::nullopt;
}

}  // namespace

// Processing stops at the first refusal, and the scenarios before it stay applied to the device.
// For example, "idle; timing sync=5" applies idle and then sets a sync time of 5 µs.
std::optional<std::string> apply_sim_scenarios(std::string_view text, SimDevice& device) {
    while (true) {
        const auto end = text.find(';');
        if (auto refused = apply_one(text.substr(0, end), device)) return refused;
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// Each file covers one span per tile, from the lowest segment address to the highest segment end,
// gaps included. Loaded tiles that have no image or no segments are skipped. The first failed
// write returns its message, and the files written before it remain.
std::optional<std::string> write_loaded_tile_memory(const SimDevice& device,
                                                    const ipu::package::Application& application,
                                                    const std::filesystem::path& folder) {
    for (const std::uint32_t physical : device.loaded_tiles()) {
        const auto tile = std::find_if(application.tiles.begin(), application.tiles.end(),
                                       [&](const auto& image) { return image.physical_tile == physical; });
        if (tile == application.tiles.end() || tile->segments.empty()) continue;
        // high starts at 0 and low at the first segment's address, so the loop only widens the
        // span. For example, segments of 0x100 bytes at 0x4c000 and 0x20 bytes at 0x4d000 give
        // 0x4c000 to 0x4d020, which is 0x1020 bytes.
        std::uint64_t low = tile->segments.front().address, high = 0;
        for (const auto& segment : tile->segments) {
            low = std::min<std::uint64_t>(low, segment.address);
            // The end is summed in 64 bits, so an address plus memory_size cannot wrap.
            high = std::max<std::uint64_t>(high, std::uint64_t{segment.address} + segment.memory_size);
        }
        const auto bytes =
            device.tile_memory(physical, static_cast<std::uint32_t>(low), static_cast<std::size_t>(high - low));
        const auto path = folder / fmt::format("{}.bin", physical);
        if (auto written = ipu::io::write_file(path, bytes); !written.ok()) {
            return fmt::format("cannot write {}: {}", path.string(), written.error().display());
        }
    }
    return std::nullopt;
}

}  // namespace varnel::testing
