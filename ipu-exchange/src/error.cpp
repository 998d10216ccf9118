/*
 * Renders an ExchangeError as text in two forms. display gives the user-facing message, and debug
 * gives the kind name with its payload, built from kind_name. operator<< prints the debug form so
 * that failed test assertions show it.
 */
#include "ipu/exchange/error.hpp"

#include <fmt/format.h>

#include <ostream>

namespace ipu::exchange {

std::string_view kind_name(ExchangeError::Kind kind) {
    switch (kind) {
        case ExchangeError::Kind::Tile: return "Tile";
        case ExchangeError::Kind::DuplicateTile: return "DuplicateTile";
        case ExchangeError::Kind::Count: return "Count";
        case ExchangeError::Kind::ReceiverSet: return "ReceiverSet";
        case ExchangeError::Kind::Schedule: return "Schedule";
        case ExchangeError::Kind::Address: return "Address";
        case ExchangeError::Kind::HostPacket: return "HostPacket";
    }
    // Every enumerator has its own case, so this is reached only for a value outside them, such as
    // one produced by a cast.
    return "Unknown";
}

std::string ExchangeError::display() const {
    switch (kind_) {
        case Kind::Tile: return fmt::format("logical tile {} is out of range", value_);
        case Kind::DuplicateTile: return "exchange endpoints must be distinct";
        // The bounds come from MAX_EXCHANGE_COUNT; a count of 5000 gives "exchange count 5000 is
        // outside 1..=4148".
        case Kind::Count: return fmt::format("exchange count {} is outside 1..={}", value_, MAX_EXCHANGE_COUNT);
        case Kind::ReceiverSet: return "invalid multicast receiver set";
        case Kind::Schedule: return fmt::format("exchange schedule is not encodable: {}", detail_);
        // The address prints as lowercase hex without padding, so 0x5000 rather than 0x00005000.
        case Kind::Address: return fmt::format("tile address 0x{:x} is not encodable", value_);
        case Kind::HostPacket: return "host exchange address or length is not encodable";
    }
    return "unknown exchange error";
}

std::string ExchangeError::debug() const {
    switch (kind_) {
        case Kind::Tile:
        case Kind::Count:
        case Kind::Address: return fmt::format("{}({})", kind_name(kind_), value_);
        case Kind::Schedule: return fmt::format("Schedule(\"{}\")", detail_);
        // Kinds without a payload print their bare name, such as DuplicateTile or HostPacket.
        // Schedule quotes its detail exactly as stored.
        default: return std::string(kind_name(kind_));
    }
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) { return out << error.debug(); }

}  // namespace ipu::exchange
