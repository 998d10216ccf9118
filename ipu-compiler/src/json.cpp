/*
 * Turns a schedule and its lowered exchanges into nlohmann JSON. Variants take the form of an
 * object with one key named after the alternative, except that a plain home is the bare string
 * "Home". Small helpers turn id lists, numeric ranges and tile-keyed maps into arrays and objects.
 * `encoder_plan_document` joins both parts into one indented text.
 */
#include "ipu/compiler/json.hpp"

#include <string_view>

namespace ipu::compiler {

using nlohmann::json;

namespace {

// Needs a `to_json` overload for T to be visible where the template is instantiated.
template <class T>
json array_of(const std::vector<T>& values) {
    json array = json::array();
    for (const T& value : values) array.push_back(to_json(value));
    return array;
}

template <class T>
json numbers(const T& values) {
    json array = json::array();
    // Every element is widened to uint64, so this works for any iterable of integers, exchange
    // rows included.
    for (auto value : values) array.push_back(static_cast<std::uint64_t>(value));
    return array;
}

json ids(const std::vector<TensorId>& values) {
    json array = json::array();
    for (TensorId id : values) array.push_back(id.value);
    return array;
}

// A map keyed by tile: the tile numbers as decimal text.
template <class T, class F>
json tile_map(const std::map<std::uint16_t, T>& map, F value) {
    // JSON keys must be strings, and the default object sorts them as text, so tile 10 is written
    // before tile 2.
    json object = json::object();
    for (const auto& [tile, entry] : map) object[std::to_string(tile)] = value(entry);
    return object;
}

std::string_view sharding_name(Sharding sharding) {
    switch (sharding) {
        case Sharding::Replicated: return "Replicated";
        case Sharding::Rows: return "Rows";
        case Sharding::Columns: return "Columns";
        case Sharding::Heads: return "Heads";
    }
    // Reached only for a value outside the enumerators.
    return "Replicated";
}

}  // namespace

json to_json(const Layout& layout) {
    return json{{"tensor", layout.tensor.value},
                {"tiles", numbers(layout.tiles)},
                {"sharding", sharding_name(layout.sharding)},
                {"alignment", layout.alignment}};
}

json to_json(const Transfer& transfer) {
    return json{{"source_tile", transfer.source_tile},
                {"destination_tile", transfer.destination_tile},
                {"tensor", transfer.tensor.value},
                {"bytes", transfer.bytes},
                {"staging_address", transfer.staging_address ? json(*transfer.staging_address) : json(nullptr)}};
}

json to_json(const SpecializationKey& key) {
    return json{{"operation", key.operation},
                {"shape", numbers(key.shape)},
                {"worker_count", key.worker_count},
                {"role", key.role},
                {"alignment", key.alignment}};
}

json to_json(const KernelCommand& command) {
    json metadata = json::object();
    for (const auto& [key, value] : command.metadata) metadata[key] = value;
    return json{{"tile", command.tile},
                {"output", command.output.value},
                {"inputs", ids(command.inputs)},
                {"arguments", numbers(command.arguments)},
                {"specialization", to_json(command.specialization)},
                {"metadata", std::move(metadata)}};
}

json to_json(const Phase& phase) {
    if (const auto* exchange = std::get_if<ExchangePhase>(&phase)) {
        return json{{"Exchange", json{{"transfers", array_of(exchange->transfers)}}}};
    }
    // Any phase that is not Exchange is Compute, so `std::get` cannot throw here.
    const auto& compute = std::get<ComputePhase>(phase);
    return json{{"Compute", json{{"op", compute.op.value}, {"commands", array_of(compute.commands)}}}};
}

json to_json(const AllocationKind& kind) {
    if (const auto* alias = std::get_if<HomeAliasKind>(&kind)) {
        return json{{"HomeAlias", json{{"source", alias->source.value}}}};
    }
    if (const auto* staging = std::get_if<ExchangeStagingKind>(&kind)) {
        return json{{"ExchangeStaging", json{{"phase", staging->phase}}}};
    }
    // Home has no fields, so it is written as a bare string.
    return "Home";
}

json to_json(const Allocation& allocation) {
    return json{{"tensor", allocation.tensor.value}, {"tile", allocation.tile},
                {"address", allocation.address},     {"size", allocation.size},
                {"live_from", allocation.live_from}, {"live_until", allocation.live_until},
                {"kind", to_json(allocation.kind)}};
}

json to_json(const Schedule& schedule) {
    return json{{"layouts", array_of(schedule.layouts)},
                {"phases", array_of(schedule.phases)},
                {"allocations", array_of(schedule.allocations)},
                {"tile_count", schedule.tile_count},
                {"peak_sram", tile_map(schedule.peak_sram, [](std::uint32_t bytes) { return json(bytes); })}};
}

json to_json(const ExchangeCost& cost) {
    return json{{"launches", cost.launches},
                {"estimated_cycles", cost.estimated_cycles},
                {"payload_words", cost.payload_words}};
}

json to_json(const LoweredExchangeGroup& group) {
    json receivers = json::array();
    // Each receiver row becomes its own array, one per destination in the same order.
    for (const ExchangeRow& row : group.receivers) receivers.push_back(numbers(row));
    return json{{"source_tile", group.source_tile},
                {"destination_tiles", numbers(group.destination_tiles)},
                {"tensor", group.tensor.value},
                {"bytes", group.bytes},
                {"addressing", group.addressing == ExchangeAddressing::Absolute ? "Absolute" : "Relative"},
                {"sender", numbers(group.sender)},
                {"receivers", std::move(receivers)}};
}

json to_json(const LoweredExchangeEpoch& epoch) {
    return json{{"groups", array_of(epoch.groups)},
                {"tile_rows", tile_map(epoch.tile_rows, [](const auto& words) { return numbers(words); })},
                {"cost", to_json(epoch.cost)}};
}

json to_json(const LoweredExchangePhase& phase) {
    return json{{"phase", phase.phase}, {"epochs", array_of(phase.epochs)}, {"cost", to_json(phase.cost)}};
}

std::string encoder_plan_document(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchange) {
    json document = json::object();
    document["exchange"] = array_of(exchange);
    document["schedule"] = to_json(schedule);
    // The keys come out sorted, with "exchange" before "schedule", and the text is indented by two
    // spaces.
    return document.dump(2);
}

}  // namespace ipu::compiler
