/*
 * Encodes profile and memory-profile reports into Cap'n Proto messages for tests, and writes a
 * large synthetic profile straight to a file. The encoders copy each report field by field onto
 * the schema builders, in the report's order, and return the message as flat-array bytes through
 * message_bytes. Every string goes through Text, which copies it so that it ends in a NUL before a
 * setter sees it.
 */
#include "varnel/testing/profiles.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>

#include "ipu/package/schema/memory_profile.capnp.h"
#include "ipu/package/schema/profile.capnp.h"

namespace varnel::testing {

namespace {

namespace schema = ipu::package::schema;

// A text for a setter of the message layer, which wants a NUL just past the
// bytes (builds with assertions check it). Views into a report's store of
// texts have none, so each text is copied; the copy lives until the setter
// that takes it has returned.
class Text {
public:
    explicit Text(std::string_view bytes) : bytes_(bytes) {}
    // std::string keeps a NUL at data()[size()], which is what the setter checks for.
    operator capnp::Text::Reader() const { return capnp::Text::Reader(bytes_.data(), bytes_.size()); }

private:
    std::string bytes_;
};

// The returned Text is a temporary that lasts to the end of the full expression, so it outlives
// the setter call it is passed to.
Text text(std::string_view bytes) { return Text(bytes); }

// Step kinds are carried over by numeric value onto the schema enum. Metadata is only initialized
// when the step has entries, so an empty list leaves the field unset.
void set_step(schema::ProfileStep::Builder target, const ipu::package::ProfileStep& step) {
    target.setLocalIndex(step.local_index);
    target.setPhase(step.phase);
    target.setEpoch(step.epoch);
    target.setOperation(text(step.operation));
    target.setKind(static_cast<schema::StepKind>(step.kind));
    target.setKernel(text(step.kernel));
    if (!step.metadata.empty()) {
        auto entries = target.initMetadata(static_cast<unsigned>(step.metadata.size()));
        for (unsigned i = 0; i < entries.size(); ++i) {
            entries[i].setName(text(step.metadata[i].name));
            entries[i].setValue(text(step.metadata[i].value));
        }
    }
}

}  // namespace

// Serializes with the segment table in front and copies the words out, so the result does not
// depend on the builder or the returned array.
std::vector<std::byte> message_bytes(capnp::MessageBuilder& builder) {
    auto words = capnp::messageToFlatArray(builder);
    const auto* first = reinterpret_cast<const std::byte*>(words.asBytes().begin());
    return std::vector<std::byte>(first, first + words.asBytes().size());
}

// The schema version comes from the caller, so tests can write versions other than the current
// one.
std::vector<std::byte> encode_profile(const ipu::package::ProfileReport& report, std::uint32_t schema_version) {
    capnp::MallocMessageBuilder builder;
    auto root = builder.initRoot<schema::Profile>();
    root.setSchemaVersion(schema_version);
    root.setClockHz(report.clock_hz);
    auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
    for (unsigned t = 0; t < tiles.size(); ++t) {
        const auto& tile = report.tiles[t];
        tiles[t].setPhysicalTile(tile.physical_tile);
        auto samples = tiles[t].initSamples(static_cast<unsigned>(tile.samples.size()));
        for (unsigned s = 0; s < samples.size(); ++s) {
            const auto& sample = tile.samples[s];
            set_step(samples[s].initStep(), sample.step);
            samples[s].setStartCycle(sample.start_cycle);
            samples[s].setEndCycle(sample.end_cycle);
        }
    }
    return message_bytes(builder);
}

// An absent tensor is written as hasTensor false with tensor 0.
std::vector<std::byte> encode_memory_profile(const ipu::package::MemoryProfile& profile,
                                             std::uint32_t schema_version) {
    capnp::MallocMessageBuilder builder;
    auto root = builder.initRoot<schema::MemoryProfile>();
    root.setSchemaVersion(schema_version);
    root.setMemoryBase(profile.memory_base);
    root.setMemorySize(profile.memory_size);
    auto tiles = root.initTiles(static_cast<unsigned>(profile.tiles.size()));
    for (unsigned t = 0; t < tiles.size(); ++t) {
        const auto& tile = profile.tiles[t];
        tiles[t].setLogicalTile(tile.logical_tile);
        tiles[t].setPhysicalTile(tile.physical_tile);
        auto regions = tiles[t].initRegions(static_cast<unsigned>(tile.regions.size()));
        for (unsigned r = 0; r < regions.size(); ++r) {
            const auto& region = tile.regions[r];
            regions[r].setAddress(region.address);
            regions[r].setSize(region.size);
            regions[r].setCategory(text(region.category));
            regions[r].setName(text(region.name));
            regions[r].setHasTensor(region.tensor.has_value());
            regions[r].setTensor(region.tensor.value_or(0));
            regions[r].setLiveFrom(region.live_from);
            regions[r].setLiveUntil(region.live_until);
        }
    }
    return message_bytes(builder);
}

// Builds the whole message in memory and writes it to path, truncating any existing file. Throws
// std::runtime_error when the file cannot be created.
void write_synthetic_profile(const std::filesystem::path& path, std::uint32_t tile_count, std::uint64_t samples,
                             std::uint32_t seed) {
    struct Step {
        std::string operation;
        schema::StepKind kind;
        std::string kernel;
        std::uint32_t typical;  // cycles
    };
    // The steps of one phase; every tile runs them in this order.
    std::vector<Step> steps;
    // Four layers of six steps make a cycle of 24 steps, which each tile's samples repeat.
    for (int layer = 0; layer < 4; ++layer) {
        const std::string name = "encoder/layer" + std::to_string(layer);
        steps.push_back({name + "/attention.exchange", schema::StepKind::EXCHANGE, "", 400});
        steps.push_back({name + "/attention", schema::StepKind::COMPUTE, "MatMulPartial_half", 2500});
        steps.push_back({name + "/softmax", schema::StepKind::COMPUTE, "SoftmaxRow_float", 900});
        steps.push_back({name + "/sync", schema::StepKind::SYNCHRONIZATION, "", 120});
        steps.push_back({name + "/feedforward", schema::StepKind::COMPUTE, "MatMulPartial_half", 3100});
        steps.push_back({name + "/idle", schema::StepKind::IDLE, "", 60});
    }
    // Samples are split evenly, with the last tiles taking what is left. 10 samples over 4 tiles
    // give 3, 3, 3 and 1; 5 over 4 give 2, 2, 1 and 0.
    const std::uint64_t per_tile = (samples + tile_count - 1) / tile_count;
    std::mt19937 random(seed);

    // The first segment holds 1 << 20 words and later ones grow, so a large profile needs few
    // allocations.
    capnp::MallocMessageBuilder builder(1u << 20, capnp::AllocationStrategy::GROW_HEURISTICALLY);
    auto root = builder.initRoot<schema::Profile>();
    root.setSchemaVersion(3);
    root.setClockHz(1'330'000'000);
    auto tiles = root.initTiles(tile_count);
    std::uint64_t written = 0;
    for (std::uint32_t t = 0; t < tile_count; ++t) {
        const std::uint64_t count = std::min(per_tile, samples - written);
        written += count;
        // A tile's physical number is 2t, plus 1 when t is a multiple of 3. Tiles 0 to 3 map to 1,
        // 2, 4 and 7, all distinct.
        tiles[t].setPhysicalTile(t * 2 + (t % 3 == 0 ? 1 : 0));
        auto list = tiles[t].initSamples(static_cast<unsigned>(count));
        // Counters start anywhere, so some tiles wrap during the run.
        std::uint32_t cycle = static_cast<std::uint32_t>(random());
        for (std::uint64_t i = 0; i < count; ++i) {
            const Step& step = steps[i % steps.size()];
            // Every 24 samples form one phase index, which is split into a phase of 4 epochs.
            // Sample 100 is step 4 (layer0/feedforward) in phase index 4, written as phase 1,
            // epoch 0.
            const auto phase = static_cast<std::uint32_t>(i / steps.size());
            auto sample = list[static_cast<unsigned>(i)];
            auto target = sample.initStep();
            target.setLocalIndex(static_cast<std::uint32_t>(i));
            target.setPhase(phase / 4);
            target.setEpoch(phase % 4);
            target.setOperation(text(step.operation));
            target.setKind(step.kind);
            target.setKernel(text(step.kernel));
            const bool hot = step.kind == schema::StepKind::COMPUTE;
            auto metadata = target.initMetadata(hot ? 2 : 1);
            metadata[0].setName("layer");
            // The operation starts with encoder/ (8 characters), so the 6 characters after it are
            // layerN.
            metadata[0].setValue(text(step.operation.substr(8, 6)));
            if (hot) {
                metadata[1].setName("vertex");
                metadata[1].setValue(step.kernel == "SoftmaxRow_float" ? "softmax" : "matmul");
            }
            // Each step starts 4 to 19 cycles after the previous one ended. It lasts from half its
            // typical time up to one and a half times that, less one: attention at 2500 lasts 1250
            // to 3749 cycles. The 32-bit counter wraps freely.
            cycle += 4 + random() % 16;
            sample.setStartCycle(cycle);
            cycle += step.typical / 2 + random() % step.typical;
            sample.setEndCycle(cycle);
        }
    }

    // The file is opened write-only and truncated with mode 0644. writeMessageToFd writes the
    // stream framing before the segments.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    capnp::writeMessageToFd(fd, builder);
    ::close(fd);
}

}  // namespace varnel::testing
