#include "ipu/base/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ipu/base/text.hpp"

namespace ipu::io {

namespace fs = std::filesystem;

std::string IoError::text() const { return ipu::text::os_error_text(code); }

std::string IoError::debug() const {
    char buffer[256];
    const char* description = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("Os {{ code: {}, message: {} }}", code, ipu::text::quoted(description));
}

namespace {

Unexpected<IoError> last_error() { return fail(IoError{errno}); }

template <class Buffer>
Result<Buffer, IoError> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    Buffer buffer;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        buffer.reserve(static_cast<std::size_t>(info.st_size));
    }
    char chunk[65536];
    while (true) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            return fail(IoError{saved});
        }
        if (got == 0) break;
        const auto* first = reinterpret_cast<const typename Buffer::value_type*>(chunk);
        buffer.insert(buffer.end(), first, first + got);
    }
    ::close(fd);
    return buffer;
}

Result<void, IoError> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

mode_t creation_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

Result<InputFile, IoError> InputFile::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return InputFile(fd);
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::byte>, IoError> read_file(const fs::path& path) {
    return read_whole<std::vector<std::byte>>(path);
}

Result<std::string, IoError> read_text_file(const fs::path& path) { return read_whole<std::string>(path); }

Result<OutputFile, IoError> OutputFile::create(const fs::path& target) {
    OutputFile file;
    file.target_ = target;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) return fail(IoError{EISDIR});
        file.fd_ = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (file.fd_ < 0) return last_error();
        return file;
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The extension stays last: a tool writing the temporary may choose its
    // output format by it.
    const std::string suffix = ".tmp" + target.extension().string();
    std::string pattern = (folder / ("." + target.stem().string() + ".XXXXXX" + suffix)).string();
    file.fd_ = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (file.fd_ < 0) return last_error();
    file.temporary_ = pattern;
    const mode_t mode = exists ? (existing.st_mode & 07777) : creation_mode();
    if (::fchmod(file.fd_, mode) != 0) return last_error();
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.temporary_.clear();
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void, IoError> OutputFile::write(std::span<const std::byte> bytes) {
    return write_all(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<void, IoError> OutputFile::write(std::string_view bytes) {
    return write_all(fd_, bytes.data(), bytes.size());
}

Result<void, IoError> OutputFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t written = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

bool OutputFile::seekable() const { return ::lseek(fd_, 0, SEEK_CUR) >= 0; }

Result<void, IoError> OutputFile::commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_error();
    if (temporary_.empty()) return {};
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return last_error();
    temporary_.clear();
    return {};
}

Result<void, IoError> write_file(const fs::path& target, std::span<const std::byte> bytes) {
    auto file = IPU_TRY(OutputFile::create(target));
    IPU_TRY(file.write(bytes));
    return file.commit();
}

Result<void, IoError> write_file(const fs::path& target, std::string_view bytes) {
    return write_file(target, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace ipu::io
