#include "ipu/package/message.hpp"

#include <capnp/serialize.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "ipu/base/bytes.hpp"
#include "ipu/base/text.hpp"

namespace ipu::package {

namespace {

// Besides its own words, a message may make a reader visit this many words
// of zero-sized list elements, which occupy nothing in the file.
constexpr std::uint64_t traversal_slack_words = std::uint64_t{1} << 20;
constexpr std::uint64_t traversal_factor = 4;

// How the bytes at hand frame a message: its length in words (segment table
// included), or why they hold no whole message. Nothing is reserved for the
// message before its length has been checked against the bytes.
struct Framing {
    std::uint64_t words = 0;
    const char* fault = nullptr;
    bool final = false;  // more bytes cannot mend the fault
};

Framing framing(std::span<const std::byte> bytes) {
    if (bytes.size() < 4) return {.fault = "Message ends prematurely in segment table."};
    const std::uint64_t segment_count = std::uint64_t{bytes::load_u32(bytes)} + 1;
    if (segment_count > message_bounds.segments) return {.fault = "Message has too many segments.", .final = true};
    const std::uint64_t table_words = segment_table_words(segment_count);
    const std::uint64_t available_words = bytes.size() / sizeof(capnp::word);
    if (available_words < table_words) return {.fault = "Message ends prematurely in segment table."};
    std::uint64_t total = table_words;
    for (std::uint64_t i = 0; i < segment_count; ++i) total += bytes::load_u32(bytes, 4 + 4 * i);
    if (available_words < total) {
        return {.words = total,
                .fault = segment_count == 1 ? "Message ends prematurely in first segment." : "Message ends prematurely."};
    }
    return {.words = total};
}

Unexpected<PackageError> read_failure(int error_number) {
    return fail(PackageError::capnp(ipu::text::os_error_text(error_number)));
}

}  // namespace

capnp::ReaderOptions capnp_reader_options() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kj::maxValue;
    options.nestingLimit = 64;
    return options;
}

PackageError out_of_memory() { return PackageError(io::IoError{ENOMEM}); }

PackageError message_layer_error(const kj::Exception& exception) {
    // A failed check reads "expected <condition> [<values>]; <reason>": the
    // condition is the library's source text, the reason is for users.
    // Taken by its size: the values may hold a NUL (the text check shows
    // the byte that should have been one).
    const kj::StringPtr description = exception.getDescription();
    std::string_view text(description.begin(), description.size());
    if (text.starts_with("expected ")) {
        if (auto reason = text.find("; "); reason != std::string_view::npos) text.remove_prefix(reason + 2);
    }
    return PackageError::capnp(std::string(text));
}

Result<std::string, PackageError> read_text(capnp::Text::Reader text) {
    std::string_view bytes(text.begin(), text.size());
    if (auto fault = ipu::text::utf8_error(bytes)) return fail(PackageError::utf8(std::move(*fault)));
    return std::string(bytes);
}

struct MessageInput::State {
    void* mapping = MAP_FAILED;
    std::size_t mapping_size = 0;
    std::vector<capnp::word> buffer;
    std::uint64_t message_words = 0;
    std::optional<capnp::FlatArrayMessageReader> reader;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        reader.reset();
        if (mapping != MAP_FAILED) ::munmap(mapping, mapping_size);
    }

    // Frames the message found at the start of `bytes`, which must be
    // word-aligned and outlive the reader.
    Result<void, PackageError> frame(std::span<const std::byte> bytes) {
        const Framing framed = framing(bytes);
        if (framed.fault != nullptr) return fail(PackageError::capnp(framed.fault));
        message_words = framed.words;
        capnp::ReaderOptions options = capnp_reader_options();
        options.traversalLimitInWords = traversal_factor * message_words + traversal_slack_words;
        kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              static_cast<std::size_t>(message_words));
        return guarded([&]() -> Result<void, PackageError> {
            reader.emplace(words, options);
            return {};
        });
    }
};

MessageInput::MessageInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageInput::MessageInput(MessageInput&&) noexcept = default;
MessageInput& MessageInput::operator=(MessageInput&&) noexcept = default;
MessageInput::~MessageInput() = default;

capnp::MessageReader& MessageInput::reader() { return *state_->reader; }
std::size_t MessageInput::words() const { return static_cast<std::size_t>(state_->message_words); }

const std::byte* MessageInput::release(std::span<const std::byte> bytes) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto end = begin + bytes.size();
    const auto first = (begin + page - 1) / page * page;
    const auto last = end / page * page;
    const auto mapped = reinterpret_cast<std::uintptr_t>(state_->mapping);
    // Never a page outside the mapping: dropped, a heap page would read as
    // zeros. The mapping is private and never written, so a page given back
    // holds the same bytes when it is read again.
    if (state_->mapping != MAP_FAILED && first < last && begin >= mapped && end <= mapped + state_->mapping_size) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
    return reinterpret_cast<const std::byte*>(std::max(begin, last));
}

Result<MessageInput, PackageError> MessageInput::read(io::InputFile file) {
    return guarded([&]() -> Result<MessageInput, PackageError> {
        auto state = std::make_unique<State>();
        struct stat info {};
        if (::fstat(file.fd(), &info) != 0) return read_failure(errno);
        if (S_ISREG(info.st_mode) && info.st_size > 0) {
            const auto size = static_cast<std::size_t>(info.st_size);
            void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
            if (mapping != MAP_FAILED) {
                state->mapping = mapping;
                state->mapping_size = size;
                IPU_TRY(state->frame(std::span(static_cast<const std::byte*>(mapping), size)));
                return MessageInput(std::move(state));
            }
        }
        // Not mappable (a pipe, an empty or special file): read what arrives,
        // growing the buffer only as the bytes come in, until the message is
        // whole (a device such as /dev/zero never ends).
        std::size_t used = 0;
        state->buffer.resize(8192);
        while (true) {
            const Framing framed = framing(std::span(reinterpret_cast<const std::byte*>(state->buffer.data()), used));
            if (framed.fault == nullptr || framed.final) break;
            if (used == state->buffer.size() * sizeof(capnp::word)) state->buffer.resize(state->buffer.size() * 2);
            auto* base = reinterpret_cast<char*>(state->buffer.data());
            ssize_t got = ::read(file.fd(), base + used, state->buffer.size() * sizeof(capnp::word) - used);
            if (got < 0) {
                if (errno == EINTR) continue;
                return read_failure(errno);
            }
            if (got == 0) break;
            used += static_cast<std::size_t>(got);
        }
        IPU_TRY(state->frame(std::span(reinterpret_cast<const std::byte*>(state->buffer.data()), used)));
        return MessageInput(std::move(state));
    });
}

Result<MessageInput, PackageError> MessageInput::read(std::span<const std::byte> bytes) {
    return guarded([&]() -> Result<MessageInput, PackageError> {
        auto state = std::make_unique<State>();
        if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) != 0) {
            state->buffer.resize((bytes.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
            if (!bytes.empty()) std::memcpy(state->buffer.data(), bytes.data(), bytes.size());
            bytes = std::span(reinterpret_cast<const std::byte*>(state->buffer.data()), bytes.size());
        }
        IPU_TRY(state->frame(bytes));
        return MessageInput(std::move(state));
    });
}

}  // namespace ipu::package
