#pragma once
// Reading Cap'n Proto messages the way every reader of the system does: the
// shared reader settings, one message read in place from an open file, and
// the checks the C++ message layer leaves to its callers (UTF-8 of text
// fields, enumerants the schema does not define), all as PackageError.

#include <capnp/message.h>
#include <capnp/schema.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <type_traits>

#include "ipu/base/io.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/error.hpp"

namespace ipu::package {

// The message layer's defaults with the traversal limit switched off and the
// nesting limit at 64.
capnp::ReaderOptions capnp_reader_options();

// What one message can hold: the message layer's stream reader refuses a
// message of more segments, and a segment's length in words is below 2^29.
struct MessageBounds {
    std::size_t segments = 511;
    std::uint64_t segment_words = (std::uint64_t{1} << 29) - 1;
};
inline constexpr MessageBounds message_bounds{};

// Words of the stream framing's segment table for `segments` segments: the
// count less one, then each segment's length in words, 32 bits each, padded
// to a whole word.
constexpr std::uint64_t segment_table_words(std::uint64_t segments) { return segments / 2 + 1; }

// One message read from the start of a file, held in place: a regular file is
// mapped, anything else read into one buffer as its bytes arrive. The segment
// table is checked against the bytes before the message layer sees it, so a
// damaged table never makes it reserve more than the file holds. Bytes after
// the message are ignored.
//
// The reader runs with capnp_reader_options(), except that the traversal limit
// is a small multiple of the message's own size: a message whose pointers
// alias one object many times cannot make a reader materialise more than a
// few times the file. Read each pointer field once per object.
class MessageInput {
public:
    static Result<MessageInput, PackageError> read(io::InputFile file);
    // The same over bytes the caller keeps alive (tests, in-memory sources).
    static Result<MessageInput, PackageError> read(std::span<const std::byte> bytes);

    MessageInput(MessageInput&&) noexcept;
    MessageInput& operator=(MessageInput&&) noexcept;
    ~MessageInput();

    // The root as structure `Root`; call inside `guarded`, since the message
    // layer reports a malformed root pointer by throwing.
    template <class Root>
    typename Root::Reader root() {
        return reader().getRoot<Root>();
    }
    capnp::MessageReader& reader();
    // Words of the message (segment table included).
    std::size_t words() const;
    // Done with these bytes of the message for now: when the file is mapped,
    // the pages that lie wholly inside them are given back (reading them
    // again reads them from the file anew), so that a reader that consumes a
    // large message piece by piece does not hold all of it in memory.
    // Returns where those pages end, for a later release to go on from.
    const std::byte* release(std::span<const std::byte> bytes);

private:
    struct State;
    explicit MessageInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The Io error of an allocation that could not be had.
PackageError out_of_memory();

// The Capnp error of a message-layer exception, with its reason alone.
PackageError message_layer_error(const kj::Exception& exception);

// Runs `body` (which returns a Result<T, PackageError>), turning the message
// layer's exceptions into Capnp errors and an allocation that cannot be had
// (too much memory, or more than a container can hold) into Io.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const kj::Exception& exception) {
        return fail(message_layer_error(exception));
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory());
    } catch (const std::length_error&) {
        return fail(out_of_memory());
    }
}

// The text as a string, or Utf8 with the validator's message.
Result<std::string, PackageError> read_text(capnp::Text::Reader text);

// `value` when the schema defines it, else SchemaEnum naming the raw value.
template <class Enum>
    requires std::is_enum_v<Enum>
Result<Enum, PackageError> checked_enum(Enum value) {
    // Counted once per enumeration: asking the schema on every record would
    // cost a profile reader more than the rest of the record.
    static const std::size_t defined = capnp::Schema::from<Enum>().getEnumerants().size();
    const auto raw = static_cast<std::uint16_t>(value);
    if (raw >= defined) return fail(PackageError::schema_enum(raw));
    return value;
}

}  // namespace ipu::package
