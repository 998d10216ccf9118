#pragma once
// The package writer beneath Application::write and Application::encode:
// where the bytes of a package file go, and within which bounds its message
// is cut into segments. Every package is written with the message layer's
// own bounds; smaller ones try the layout of a large package on a small one.

#include <cstdint>
#include <span>

#include "ipu/base/io.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/package/error.hpp"
#include "ipu/package/message.hpp"

namespace ipu::package {

// Takes the bytes of a package file at offsets, in any order: the blob data
// as they are compressed, the segment table and the structure in front of
// them last.
class PackageSink {
public:
    virtual ~PackageSink() = default;
    // Called once before anything is put: the file will not be longer.
    virtual void expect(std::uint64_t) {}
    virtual Result<void, io::IoError> put(std::uint64_t offset, std::span<const std::byte> bytes) = 0;
};

// Assembles the file in memory.
class MemorySink : public PackageSink {
public:
    void expect(std::uint64_t most) override;
    Result<void, io::IoError> put(std::uint64_t offset, std::span<const std::byte> piece) override;
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

// Validates `application` and writes it as a package file into `sink`, in
// segments within `bounds`; returns its build digest. A failure of the sink
// is a Capnp error, and nothing more is put after it.
Result<Digest, PackageError> write_package(const Application& application, PackageSink& sink,
                                           const MessageBounds& bounds = message_bounds);

}  // namespace ipu::package
