/*
 * Renders the driver's errors as text in three forms: display for messages, causes for the chain
 * beneath the top message, and debug for a structured form. Each DriverError form visits its
 * variant with one lambda per alternative, joined by Overloaded. SystemError holds either an OS
 * error code, shown through the system's error text, or a positive value an ioctl returned, for
 * which errno means nothing. io_error turns the current errno into an Io error for a named
 * operation.
 */
#include "ipu/driver/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "ipu/base/text.hpp"

namespace ipu::driver {

namespace {

// Inherits every lambda's call operator so std::visit picks the one matching the active
// alternative; it is built by aggregate deduction, without a deduction guide.
template <class... Arms>
struct Overloaded : Arms... {
    using Arms::operator()...;
};

}  // namespace

// Reads errno at the moment of the call, so it must run before anything else that may set errno.
SystemError SystemError::last() { return os(errno); }

std::string SystemError::display() const {
    if (is_os()) return text::os_error_text(code_);
    // The non-OS case: e.g. a request returning 3 shows "ioctl returned 3".
    return fmt::format("ioctl returned {}", returned_);
}

std::string SystemError::debug() const {
    if (is_os()) return io::IoError{code_}.debug();
    return fmt::format("Returned({})", returned_);
}

std::string DriverError::display() const {
    return std::visit(Overloaded{
                          [](const Io& io) { return io.operation + ": " + io.source.display(); },
                          [](const Invalid& invalid) { return "invalid device data: " + invalid.message; },
                          [](const Timeout& timeout) { return "device timeout: " + timeout.message; },
                          [](const package::PackageError& error) { return "package error: " + error.display(); },
                          [](const elf::ObjectError& error) { return "ELF error: " + error.display(); },
                      },
                      value_);
}

std::vector<std::string> DriverError::causes() const {
    return std::visit(Overloaded{
                          [](const Io& io) { return std::vector<std::string>{io.source.display()}; },
                          [](const Invalid&) { return std::vector<std::string>{}; },
                          [](const Timeout&) { return std::vector<std::string>{}; },
                          [](const package::PackageError& error) {
                              // A package error leads with its own message and appends its causes
                              // in order; Invalid and Timeout carry no cause, and Io's single
                              // cause is the system error its display already ends with.
                              std::vector<std::string> chain{error.display()};
                              for (auto& cause : error.causes()) chain.push_back(std::move(cause));
                              return chain;
                          },
                          [](const elf::ObjectError& error) { return std::vector<std::string>{error.display()}; },
                      },
                      value_);
}

std::string DriverError::debug() const {
    return std::visit(Overloaded{
                          [](const Io& io) {
                              return fmt::format("Io {{ operation: {}, source: {} }}", text::quoted(io.operation),
                                                 io.source.debug());
                          },
                          [](const Invalid& invalid) {
                              return fmt::format("Invalid({})", text::quoted(invalid.message));
                          },
                          [](const Timeout& timeout) {
                              return fmt::format("Timeout({})", text::quoted(timeout.message));
                          },
                          [](const package::PackageError& error) { return fmt::format("Package({})", error.debug()); },
                          [](const elf::ObjectError& error) {
                              // Only the message is quoted here, while a package error contributes
                              // its own debug form.
                              return fmt::format("Elf({})", text::quoted(error.message));
                          },
                      },
                      value_);
}

DriverError io_error(std::string_view operation) {
    // errno is captured before the operation string is built, so nothing done for the message can
    // change it first.
    const SystemError source = SystemError::last();
    return DriverError::io(std::string(operation), source);
}

}  // namespace ipu::driver
