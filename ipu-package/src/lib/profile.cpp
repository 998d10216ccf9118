#include <algorithm>
#include <cstring>
#include <functional>

#include "ipu/package/profile.hpp"
#include "profile_store.hpp"

namespace ipu::package {

namespace {

// Texts and lists are carved out of blocks of this many elements; anything
// larger than a quarter block gets a block of its own, so little is wasted.
constexpr std::size_t text_block_bytes = 64 * 1024;
constexpr std::size_t list_block_entries = 1024;

}  // namespace

bool ProfileStep::operator==(const ProfileStep& other) const {
    return local_index == other.local_index && phase == other.phase && epoch == other.epoch &&
           operation == other.operation && kind == other.kind && kernel == other.kernel &&
           std::ranges::equal(metadata, other.metadata);
}

ProfileReport::ProfileReport() = default;
ProfileReport::~ProfileReport() = default;
ProfileReport::ProfileReport(ProfileReport&&) noexcept = default;
ProfileReport& ProfileReport::operator=(ProfileReport&&) noexcept = default;

bool ProfileReport::operator==(const ProfileReport& other) const {
    return clock_hz == other.clock_hz && tiles == other.tiles;
}

std::string_view ProfileReport::text(std::string_view bytes) { return ProfileStore::of(*this).intern(bytes).text; }

std::span<const ProfileMetadata> ProfileReport::metadata(std::span<const ProfileMetadata> entries) {
    auto& store = ProfileStore::of(*this);
    std::vector<ProfileMetadata> own;
    own.reserve(entries.size());
    for (const auto& entry : entries) own.push_back({store.intern(entry.name).text, store.intern(entry.value).text});
    return store.intern_list(own);
}

ProfileStore& ProfileStore::of(ProfileReport& report) {
    if (!report.store_) report.store_ = std::make_unique<ProfileStore>();
    return *report.store_;
}

ProfileStore::Interned ProfileStore::intern(std::string_view bytes) {
    if (bytes.empty()) return {std::string_view(), false};
    const std::size_t hash = std::hash<std::string_view>()(bytes);
    std::string_view& recent = recent_texts_[hash % recent_entries];
    if (recent == bytes) return {recent, false};
    bool fresh = false;
    auto found = texts_.find(bytes);
    if (found == texts_.end()) {
        char* copy = allocate_text(bytes.size());
        std::memcpy(copy, bytes.data(), bytes.size());
        found = texts_.emplace(copy, bytes.size()).first;
        fresh = true;
    }
    recent = *found;
    return {recent, fresh};
}

std::span<const ProfileMetadata> ProfileStore::intern_list(std::span<const ProfileMetadata> entries) {
    if (entries.empty()) return {};
    const std::size_t hash = ListHash()(entries);
    auto& recent = recent_lists_[hash % recent_entries];
    if (ListEqual()(recent, entries)) return recent;
    auto found = lists_.find(entries);
    if (found == lists_.end()) {
        ProfileMetadata* copy = allocate_list(entries.size());
        std::ranges::copy(entries, copy);
        found = lists_.emplace(copy, entries.size()).first;
    }
    recent = *found;
    return recent;
}

char* ProfileStore::allocate_text(std::size_t size) {
    if (size > text_block_bytes / 4) {
        text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        return text_blocks_.back().get();
    }
    if (size > text_room_) {
        text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(text_block_bytes));
        text_cursor_ = text_blocks_.back().get();
        text_room_ = text_block_bytes;
    }
    char* at = text_cursor_;
    text_cursor_ += size;
    text_room_ -= size;
    return at;
}

ProfileMetadata* ProfileStore::allocate_list(std::size_t size) {
    if (size > list_block_entries / 4) {
        list_blocks_.push_back(std::make_unique<ProfileMetadata[]>(size));
        return list_blocks_.back().get();
    }
    if (size > list_room_) {
        list_blocks_.push_back(std::make_unique<ProfileMetadata[]>(list_block_entries));
        list_cursor_ = list_blocks_.back().get();
        list_room_ = list_block_entries;
    }
    ProfileMetadata* at = list_cursor_;
    list_cursor_ += size;
    list_room_ -= size;
    return at;
}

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
        return a.name.data() == b.name.data() && a.name.size() == b.name.size() && a.value.data() == b.value.data() &&
               a.value.size() == b.value.size();
    });
}

}  // namespace ipu::package
