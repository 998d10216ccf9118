#pragma once
// Where a ProfileReport keeps its texts and metadata lists: one copy of each
// distinct content, in blocks that never move, so the views handed out stay
// valid for the report's life. A CompactProfile keeps its texts in the same
// kind of blocks.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ipu/package/profile.hpp"

namespace ipu::package {

// Elements handed out from blocks of `block_size` that never move; a request
// larger than a quarter block gets a block of its own, so little is wasted.
template <class T, std::size_t block_size>
class BlockStore {
public:
    T* allocate(std::size_t size) {
        if (size > block_size / 4) return blocks_.emplace_back(std::make_unique_for_overwrite<T[]>(size)).get();
        if (size > room_) {
            cursor_ = blocks_.emplace_back(std::make_unique_for_overwrite<T[]>(block_size)).get();
            room_ = block_size;
        }
        T* at = cursor_;
        cursor_ += size;
        room_ -= size;
        return at;
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    T* cursor_ = nullptr;
    std::size_t room_ = 0;
};

class ProfileStore {
public:
    static ProfileStore& of(ProfileReport& report);

    std::string_view intern(std::string_view bytes);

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

    BlockStore<char, 64 * 1024> text_blocks_;
    std::unordered_set<std::string_view> texts_;
    std::array<std::string_view, recent_entries> recent_texts_{};

    BlockStore<ProfileMetadata, 1024> list_blocks_;
    std::unordered_set<std::span<const ProfileMetadata>, ListHash, ListEqual> lists_;
    std::array<std::span<const ProfileMetadata>, recent_entries> recent_lists_{};
};

}  // namespace ipu::package
