#pragma once
// Where a ProfileReport keeps its texts and metadata lists: one copy of each
// distinct content, in blocks that never move, so the views handed out stay
// valid for the report's life.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ipu/package/profile.hpp"

namespace ipu::package {

class ProfileStore {
public:
    static ProfileStore& of(ProfileReport& report);

    struct Interned {
        std::string_view text;
        bool fresh;  // first time the store saw this content
    };
    Interned intern(std::string_view bytes);

    // `entries` must hold texts interned by this store: lists are compared
    // by the identity of their texts.
    std::span<const ProfileMetadata> intern_list(std::span<const ProfileMetadata> entries);

private:
    struct ListHash {
        std::size_t operator()(std::span<const ProfileMetadata> list) const noexcept;
    };
    struct ListEqual {
        bool operator()(std::span<const ProfileMetadata> left, std::span<const ProfileMetadata> right) const noexcept;
    };

    // Most lookups of a large profile are for the same few texts and lists:
    // they are answered from a small table indexed by the content's hash and
    // confirmed by comparing, before the general sets are consulted.
    static constexpr std::size_t recent_entries = 4096;

    char* allocate_text(std::size_t size);
    ProfileMetadata* allocate_list(std::size_t size);

    std::vector<std::unique_ptr<char[]>> text_blocks_;
    char* text_cursor_ = nullptr;
    std::size_t text_room_ = 0;
    std::unordered_set<std::string_view> texts_;
    std::array<std::string_view, recent_entries> recent_texts_{};

    std::vector<std::unique_ptr<ProfileMetadata[]>> list_blocks_;
    ProfileMetadata* list_cursor_ = nullptr;
    std::size_t list_room_ = 0;
    std::unordered_set<std::span<const ProfileMetadata>, ListHash, ListEqual> lists_;
    std::array<std::span<const ProfileMetadata>, recent_entries> recent_lists_{};
};

}  // namespace ipu::package
