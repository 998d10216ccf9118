#pragma once
// JSON forms of the compiler's results and the encoder plan document. The
// JSON object type keeps its members sorted by key, which gives the
// document's key order at every depth.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

nlohmann::json to_json(const Layout& layout);
nlohmann::json to_json(const Transfer& transfer);
nlohmann::json to_json(const SpecializationKey& key);
nlohmann::json to_json(const KernelCommand& command);
nlohmann::json to_json(const Phase& phase);
nlohmann::json to_json(const AllocationKind& kind);
nlohmann::json to_json(const Allocation& allocation);
nlohmann::json to_json(const Schedule& schedule);
nlohmann::json to_json(const ExchangeCost& cost);
nlohmann::json to_json(const LoweredExchangeGroup& group);
nlohmann::json to_json(const LoweredExchangeEpoch& epoch);
nlohmann::json to_json(const LoweredExchangePhase& phase);

// {"exchange": [...], "schedule": {...}} in the pretty two-space form,
// ending with the closing brace (no line feed).
std::string encoder_plan_document(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchange);

}  // namespace ipu::compiler
