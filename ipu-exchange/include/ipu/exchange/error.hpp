#pragma once
// The error of the exchange encoding. It never wraps another error.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "ipu/base/result.hpp"

namespace ipu::exchange {

// The largest number of 32-bit words one transfer moves.
inline constexpr std::uint32_t MAX_EXCHANGE_COUNT = 4148;

class ExchangeError {
public:
    enum class Kind : std::uint8_t {
        Tile,           // payload: the logical tile
        DuplicateTile,
        Count,          // payload: the rejected word count
        ReceiverSet,
        Schedule,       // detail: a fixed text naming what did not fit
        Address,        // payload: the rejected byte address
        HostPacket,
    };

    static ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, {}}; }
    static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
    static ExchangeError count(std::uint32_t count) { return {Kind::Count, count, {}}; }
    static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
    static ExchangeError schedule(std::string detail) { return {Kind::Schedule, 0, std::move(detail)}; }
    static ExchangeError address(std::uint32_t byte_address) { return {Kind::Address, byte_address, {}}; }
    static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

    Kind kind() const { return kind_; }
    // The logical tile, count or byte address; 0 for the other kinds.
    std::uint32_t value() const { return value_; }
    // The detail text of a Schedule error; empty for the other kinds.
    const std::string& detail() const { return detail_; }

    // The message, e.g. "logical tile 1472 is out of range".
    std::string display() const;
    // The kind's name and its payload: Tile(1472), Schedule("sender delay"),
    // DuplicateTile.
    std::string debug() const;

    bool operator==(const ExchangeError&) const = default;

private:
    ExchangeError(Kind kind, std::uint32_t value, std::string detail)
        : kind_(kind), value_(value), detail_(std::move(detail)) {}

    Kind kind_;
    std::uint32_t value_;
    std::string detail_;
};

std::string_view kind_name(ExchangeError::Kind kind);

// Prints the debug form (readable failures in tests).
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

template <class T>
using ExchangeResult = ipu::Result<T, ExchangeError>;

}  // namespace ipu::exchange
