/*
 * Interns profile text and metadata lists so that equal content is kept once per report. A report
 * creates its ProfileStore on first use. Each interned text or list is copied into the store's
 * blocks once and returned as a view into that copy. A small table of recent results, one slot per
 * hash, sits in front of the hash sets. Lists are interned only after their names and values, so
 * list hashing and equality work on addresses rather than on characters.
 */
#include <algorithm>
#include <cstring>
#include <functional>

#include "ipu/package/profile.hpp"
#include "profile_store.hpp"

namespace ipu::package {

bool ProfileStep::operator==(const ProfileStep& other) const {
    return local_index == other.local_index && phase == other.phase && epoch == other.epoch &&
           operation == other.operation && kind == other.kind && kernel == other.kernel &&
           std::ranges::equal(metadata, other.metadata);
}

ProfileReport::ProfileReport() = default;
ProfileReport::~ProfileReport() = default;
ProfileReport::ProfileReport(ProfileReport&&) noexcept = default;
ProfileReport& ProfileReport::operator=(ProfileReport&&) noexcept = default;

// The store is not compared, so reports whose views point into different stores can still be
// equal.
bool ProfileReport::operator==(const ProfileReport& other) const {
    return clock_hz == other.clock_hz && tiles == other.tiles;
}

std::string_view ProfileReport::text(std::string_view bytes) { return ProfileStore::of(*this).intern(bytes); }

// Interning every name and value first makes equal lists hold identical pointers, which ListHash
// and ListEqual depend on.
std::span<const ProfileMetadata> ProfileReport::metadata(std::span<const ProfileMetadata> entries) {
    auto& store = ProfileStore::of(*this);
    std::vector<ProfileMetadata> own;
    own.reserve(entries.size());
    for (const auto& entry : entries) own.push_back({store.intern(entry.name), store.intern(entry.value)});
    return store.intern_list(own);
}

ProfileStore& ProfileStore::of(ProfileReport& report) {
    if (!report.store_) report.store_ = std::make_unique<ProfileStore>();
    return *report.store_;
}

std::string_view ProfileStore::intern(std::string_view bytes) {
    // An empty text returns a default view and allocates nothing.
    if (bytes.empty()) return {};
    const std::size_t hash = std::hash<std::string_view>()(bytes);
    // A hit in this slot skips the set lookup, and a miss overwrites the slot with the result.
    std::string_view& recent = recent_texts_[hash % recent_entries];
    if (recent == bytes) return recent;
    auto found = texts_.find(bytes);
    if (found == texts_.end()) {
        // The set keeps a view of the store's own copy, not of the caller's bytes.
        char* copy = text_blocks_.allocate(bytes.size());
        std::memcpy(copy, bytes.data(), bytes.size());
        found = texts_.emplace(copy, bytes.size()).first;
    }
    recent = *found;
    return recent;
}

std::span<const ProfileMetadata> ProfileStore::intern_list(std::span<const ProfileMetadata> entries) {
    if (entries.empty()) return {};
    const std::size_t hash = ListHash()(entries);
    auto& recent = recent_lists_[hash % recent_entries];
    // This match compares addresses, so it only holds for entries whose texts were already
    // interned.
    if (ListEqual()(recent, entries)) return recent;
    auto found = lists_.find(entries);
    if (found == lists_.end()) {
        ProfileMetadata* copy = list_blocks_.allocate(entries.size());
        std::ranges::copy(entries, copy);
        found = lists_.emplace(copy, entries.size()).first;
    }
    recent = *found;
    return recent;
}

// For one entry, the hash is (1·31 + h(name))·31 + h(value), where h hashes the address.
std::size_t ProfileStore::ListHash::operator()(std::span<const ProfileMetadata> list) const noexcept {
    std::size_t hash = list.size();
    const std::hash<const void*> pointer_hash;
    for (const auto& entry : list) {
        hash = hash * 31 + pointer_hash(entry.name.data());
        hash = hash * 31 + pointer_hash(entry.value.data());
    }
    return hash;
}

bool ProfileStore::ListEqual::operator()(std::span<const ProfileMetadata> left,
                                         std::span<const ProfileMetadata> right) const noexcept {
    return std::ranges::equal(left, right, [](const ProfileMetadata& a, const ProfileMetadata& b) {
        // Sizes are compared as well as addresses, because two views can start at the same address
        // but differ in length.
        return a.name.data() == b.name.data() && a.name.size() == b.name.size() && a.value.data() == b.value.data() &&
               a.value.size() == b.value.size();
    });
}

}  // namespace ipu::package
