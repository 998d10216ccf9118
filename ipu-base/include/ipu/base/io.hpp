#pragma once
// File input and the one way the program writes output files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/base/result.hpp"

namespace ipu::io {

// A failed file operation: the error number, rendered as the system's text.
struct IoError {
    int code = 0;
    std::string text() const;  // e.g. "Permission denied (os error 13)"
    std::string display() const { return text(); }
    // The debugging form, e.g. Os { code: 13, message: "Permission denied" }.
    std::string debug() const;
    bool operator==(const IoError&) const = default;
};

// A file opened for reading, closed when dropped. Readers that take an open
// file "by value" take one of these.
class InputFile {
public:
    static Result<InputFile, IoError> open(const std::filesystem::path& path);
    // Takes ownership of an open descriptor.
    explicit InputFile(int fd) noexcept : fd_(fd) {}
    InputFile(InputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

Result<std::vector<std::byte>, IoError> read_file(const std::filesystem::path& path);
Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

struct PendingTemporary;

// Writes an output file whole: the bytes go to a temporary file in the
// target's folder, which is flushed, closed with errors checked and renamed
// over the target. On any failure the target is untouched and no temporary
// is left behind, also when SIGINT, SIGTERM or SIGHUP ends the process
// during the write: the temporary is removed and the signal then takes its
// default course (unless the process ignores or handles that signal itself).
// A target that is a symbolic link writes the file at the end of its chain
// of links (created when missing), through a temporary beside that file; the
// link stays. A target that exists and is not a regular file (a device such
// as /dev/null, a FIFO) is written in place instead.
class OutputFile {
public:
    static Result<OutputFile, IoError> create(const std::filesystem::path& target);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary unless committed

    Result<void, IoError> write(std::span<const std::byte> bytes);
    Result<void, IoError> write(std::string_view bytes);
    // Writes at a byte offset, leaving the file position alone: a writer
    // that streams its body first fills in the header it reserved last.
    // Only for a seekable file.
    Result<void, IoError> write_at(std::uint64_t offset, std::span<const std::byte> bytes);
    // True when write_at may be used: the file is a regular one (always so
    // when written through a temporary); false for a target written in place
    // such as a pipe, a terminal or a device.
    bool seekable() const;
    // For handing the file to a child process: its open descriptor, and the
    // path it is being written under (the temporary, which keeps the
    // target's extension last, or the target itself when written in place).
    int descriptor() const { return fd_; }
    std::filesystem::path path() const;
    // Flushes, closes and renames into place.
    Result<void, IoError> commit();

private:
    OutputFile() = default;
    std::filesystem::path target_;                 // the file replaced, links followed
    std::unique_ptr<PendingTemporary> temporary_;  // none when writing in place
    int fd_ = -1;
};

Result<void, IoError> write_file(const std::filesystem::path& target, std::span<const std::byte> bytes);
Result<void, IoError> write_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace ipu::io
