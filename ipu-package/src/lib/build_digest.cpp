/*
 * Computes the build digest: one SHA-256 over the application's fields in the fixed order below.
 * Counts and offsets go in through hash_len as 8 little-endian bytes, and 32-bit fields through
 * hash_u32. Each text and each list is preceded by its length, so where one field ends and the
 * next begins is never ambiguous. Blobs take part only through their digests, so their contents
 * are not hashed again here.
 */
#include "ipu/package/application.hpp"

#include "ipu/base/bytes.hpp"

namespace ipu::package {

namespace {

// Gives the field its little-endian byte form. A field hashed here rather than through hash_len
// yields a different byte stream, so the width each field uses is part of the digest.
void hash_u32(Sha256& state, std::uint32_t value) { state.update(bytes::little_endian(value)); }

void hash_host_slices(Sha256& state, const std::vector<HostSlice>& slices) {
    // The count comes first, so moving a slice from one call's inputs to its outputs changes the
    // stream even when the slices are equal.
    hash_len(state, slices.size());
    for (const auto& slice : slices) {
        hash_u32(state, slice.page);
        hash_len(state, slice.page_offset);
        hash_len(state, slice.file_offset);
        hash_len(state, slice.size);
    }
}

void hash_bindings(Sha256& state, const std::vector<Binding>& bindings) {
    hash_len(state, bindings.size());
    for (const auto& binding : bindings) {
        hash_string(state, binding.name);
        hash_string(state, binding.dtype);
        hash_len(state, binding.shape.size());
        for (std::uint32_t dimension : binding.shape) hash_u32(state, dimension);
        hash_len(state, binding.slices.size());
        for (const auto& slice : binding.slices) {
            hash_u32(state, slice.tile);
            hash_u32(state, slice.tile_address);
            hash_len(state, slice.file_offset);
            hash_len(state, slice.size);
        }
    }
}

}  // namespace

// The stream's field order is part of the package format: it is fixed here,
// not by the order in which the records declare their fields.
Digest Application::build_digest() const {
    Sha256 state;
    hash_u32(state, schema_version);
    hash_string(state, target);
    hash_u32(state, tile_memory_base);
    hash_u32(state, tile_memory_size);
    hash_string(state, compiler_version);

    hash_len(state, blobs.size());
    // Only the stored 32-byte digest is fed. A blob whose bytes change changes its digest, and
    // with it the build digest.
    for (const auto& blob : blobs) state.update(std::as_bytes(std::span(blob.digest)));

    hash_len(state, tiles.size());
    for (const auto& tile : tiles) {
        hash_u32(state, tile.physical_tile);
        hash_u32(state, tile.entry_point);
        hash_u32(state, tile.command_address);
        hash_u32(state, tile.diagnostic_address);
        hash_len(state, tile.segments.size());
        for (const auto& segment : tile.segments) {
            hash_u32(state, segment.address);
            hash_u32(state, segment.memory_size);
            // This is the blob's position in `blobs`, so reordering equal blobs still changes the
            // digest.
            hash_len(state, segment.blob);
            hash_len(state, segment.blob_offset);
            hash_u32(state, segment.file_size);
            hash_u32(state, segment.flags);
        }
    }

    // The three lists go through the same routine, and their order here alone tells them apart.
    // Swapping two calls would move bindings between lists without changing the digest.
    hash_bindings(state, inputs);
    hash_bindings(state, outputs);
    hash_bindings(state, weights);

    hash_u32(state, host_exchange.startup_mark);
    hash_u32(state, host_exchange.command_page);
    hash_len(state, host_exchange.command_offset);
    hash_len(state, host_exchange.pages.size());
    for (const auto& page : host_exchange.pages) {
        hash_u32(state, page.index);
        hash_len(state, page.size);
    }
    hash_len(state, host_exchange.attach_order.size());
    for (std::uint32_t index : host_exchange.attach_order) hash_u32(state, index);
    hash_len(state, host_exchange.calls.size());
    for (const auto& call : host_exchange.calls) {
        hash_string(state, call.name);
        hash_u32(state, call.command);
        hash_u32(state, call.phases);
        hash_u32(state, call.invocations);
        hash_host_slices(state, call.inputs);
        hash_host_slices(state, call.outputs);
    }

    hash_len(state, entry_points.size());
    for (const auto& entry : entry_points) {
        hash_string(state, entry.name);
        hash_u32(state, entry.command);
        // Entries without external syncs hash as they did before the field
        // existed, so their packages keep their digests.
        if (entry.external_syncs != 0) {
            state.update(std::string_view("external-syncs"));
            hash_u32(state, entry.external_syncs);
        }
    }

    hash_len(state, device_config_writes.size());
    for (const auto& write : device_config_writes) {
        hash_u32(state, write.offset);
        hash_u32(state, write.value);
    }
    // Throws rather than return a digest the library failed to compute.
    return state.finish();
}

}  // namespace ipu::package
