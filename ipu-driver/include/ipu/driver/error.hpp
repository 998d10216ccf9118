#pragma once
// DriverError: the one error type of every fallible device operation.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipu/elf/object.hpp"
#include "ipu/package/error.hpp"

namespace ipu::driver {

// What the system said about a failed call: normally an error number, but a
// request may also come back with a positive value, which is a failure of its
// own and carries no meaningful error number.
class SystemError {
public:
    static SystemError os(int code) { return SystemError(code, 0); }
    static SystemError returned(long value) { return SystemError(0, value); }
    // The calling thread's error number as it stands now.
    static SystemError last();

    bool is_os() const { return returned_ == 0; }
    int code() const { return code_; }
    long returned_value() const { return returned_; }

    // "No such file or directory (os error 2)", or "ioctl returned 3".
    std::string display() const;
    // Os { code: 2, message: "No such file or directory" }, or Returned(3).
    std::string debug() const;

    bool operator==(const SystemError&) const = default;

private:
    SystemError(int code, long returned) : code_(code), returned_(returned) {}
    int code_ = 0;
    long returned_ = 0;
};

class DriverError {
public:
    // Package and Elf carry the package and ELF readers' errors unchanged,
    // so that their failures pass through driver operations.
    enum class Kind { Io, Invalid, Timeout, Package, Elf };

    struct Io {
        std::string operation;
        SystemError source;
        bool operator==(const Io&) const = default;
    };
    struct Invalid {
        std::string message;
        bool operator==(const Invalid&) const = default;
    };
    struct Timeout {
        std::string message;
        bool operator==(const Timeout&) const = default;
    };
    using Value = std::variant<Io, Invalid, Timeout, package::PackageError, elf::ObjectError>;

    DriverError(Io value) : value_(std::move(value)) {}
    DriverError(Invalid value) : value_(std::move(value)) {}
    DriverError(Timeout value) : value_(std::move(value)) {}
    DriverError(package::PackageError value) : value_(std::move(value)) {}
    DriverError(elf::ObjectError value) : value_(std::move(value)) {}

    static DriverError io(std::string operation, SystemError source) {
        return Io{std::move(operation), source};
    }
    static DriverError invalid(std::string message) { return Invalid{std::move(message)}; }
    static DriverError timeout(std::string message) { return Timeout{std::move(message)}; }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const { return value_; }

    // "{operation}: {source}", "invalid device data: {}", "device timeout: {}",
    // "package error: {}", "ELF error: {}".
    std::string display() const;
    // The wrapped error's text and its own causes (for Io, the system error);
    // none for Invalid and Timeout.
    std::vector<std::string> causes() const;
    // Invalid("text"), Timeout("text"), Io { operation: "text", source: ... },
    // Package(...), Elf("text").
    std::string debug() const;

    bool operator==(const DriverError&) const = default;

private:
    Value value_;
};

// The Io error of `operation` with the thread's current error number; call
// it immediately after the failed call, before anything can touch errno.
// The operation is a view so that no allocation runs before errno is read.
DriverError io_error(std::string_view operation);

}  // namespace ipu::driver
