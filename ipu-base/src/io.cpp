#include "ipu/base/io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ipu/base/signals.hpp"
#include "ipu/base/text.hpp"

namespace ipu::io {

namespace fs = std::filesystem;

// A temporary not yet renamed or removed: what the signal handler removes.
struct PendingTemporary {
    std::string path;
    PendingTemporary* previous = nullptr;
    PendingTemporary* next = nullptr;
};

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

// Writes all of `size` bytes: at the file position, or at `offset` when
// there is one, leaving the position alone.
Result<void, IoError> write_all(int fd, const char* data, std::size_t size,
                                std::optional<std::uint64_t> offset = std::nullopt) {
    while (size > 0) {
        const ssize_t written =
            offset ? ::pwrite(fd, data, size, static_cast<off_t>(*offset)) : ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        if (offset) *offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

mode_t creation_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file that writing `path` lands on: `path` itself or, when it is a
// symbolic link, the file at the end of its chain of links (a relative link
// read from its own folder), whether or not that file exists yet.
Result<fs::path, IoError> final_link_target(fs::path path) {
    // As many links as the system follows in one lookup.
    constexpr int max_links = 40;
    for (int links = 0;; ++links) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        if (links == max_links) return fail(IoError{ELOOP});
        std::error_code error;
        const fs::path next = fs::read_symlink(path, error);
        if (error) return fail(IoError{error.value()});
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
}

// ------------------------------------------------- interrupted writes
//
// An interrupt, a termination request or a hang-up while an output is being
// written removes its temporary, then ends the process as that signal would
// have. The temporaries not yet renamed or removed are kept in a list that
// the handler walks; the list only changes while these signals are held, so
// the handler never sees it half changed (the process has one thread).

constexpr std::array<int, 3> termination_signals = {SIGINT, SIGTERM, SIGHUP};

PendingTemporary* pending_list = nullptr;

void enlist(PendingTemporary& temporary) {
    temporary.next = pending_list;
    if (temporary.next != nullptr) temporary.next->previous = &temporary;
    pending_list = &temporary;
}

void delist(PendingTemporary& temporary) {
    (temporary.previous != nullptr ? temporary.previous->next : pending_list) = temporary.next;
    if (temporary.next != nullptr) temporary.next->previous = temporary.previous;
    temporary.previous = temporary.next = nullptr;
}

sigset_t termination_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : termination_signals) ::sigaddset(&set, signal);
    return set;
}

// Async-signal-safe: no allocation, no locks; unlink, sigaction and raise only.
void remove_temporaries_and_end(int signal) {
    for (const PendingTemporary* pending = pending_list; pending != nullptr; pending = pending->next) {
        ::unlink(pending->path.c_str());
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // The signal stays blocked while its handler runs: the raised one takes
    // its default course as soon as the handler returns.
    ::raise(signal);
}

// Whenever a temporary is made, each of these signals that is at its default
// action gets the handler; one the process ignores (a hang-up under nohup)
// or handles itself is left as it is. Called with the signals held.
void install_termination_handlers() {
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_end;
    action.sa_mask = termination_set();
    for (int signal : termination_signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
            ::sigaction(signal, &action, nullptr);
        }
    }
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
    // Writing to a link writes the file it leads to, as cp and compilers do:
    // the temporary goes beside that file and replaces it; the link stays.
    file.target_ = IPU_TRY(final_link_target(target));
    struct stat existing {};
    const bool exists = ::stat(file.target_.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) return fail(IoError{EISDIR});
        file.fd_ = ::open(file.target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (file.fd_ < 0) return last_error();
        return file;
    }
    fs::path folder = file.target_.parent_path();
    if (folder.empty()) folder = ".";
    // The extension stays last: a tool writing the temporary may choose its
    // output format by it.
    const std::string suffix = ".tmp" + target.extension().string();
    auto temporary = std::make_unique<PendingTemporary>();
    temporary->path = (folder / fmt::format(".{}.XXXXXX{}", target.stem().string(), suffix)).string();
    {
        // Made and listed at once, so that no signal finds a temporary the
        // handler does not know of.
        const signals::Blocked held(termination_set());
        install_termination_handlers();
        file.fd_ = ::mkostemps(temporary->path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
        if (file.fd_ < 0) return last_error();
        enlist(*temporary);
        file.temporary_ = std::move(temporary);
    }
    const mode_t mode = exists ? (existing.st_mode & 07777) : creation_mode();
    if (::fchmod(file.fd_, mode) != 0) return last_error();
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
    other.fd_ = -1;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (temporary_) {
        const signals::Blocked held(termination_set());
        ::unlink(temporary_->path.c_str());
        delist(*temporary_);
    }
}

fs::path OutputFile::path() const { return temporary_ ? fs::path(temporary_->path) : target_; }

Result<void, IoError> OutputFile::write(std::span<const std::byte> bytes) {
    return write_all(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<void, IoError> OutputFile::write(std::string_view bytes) {
    return write_all(fd_, bytes.data(), bytes.size());
}

Result<void, IoError> OutputFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    return write_all(fd_, reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset);
}

bool OutputFile::seekable() const {
    // A temporary is a regular file of our own; a target written in place
    // takes writes at offsets only when it is one too (a device may accept
    // lseek and still ignore the offset, a pipe refuses it).
    if (temporary_) return true;
    struct stat info {};
    return ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
}

Result<void, IoError> OutputFile::commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_error();
    if (!temporary_) return {};
    const signals::Blocked held(termination_set());
    if (::rename(temporary_->path.c_str(), target_.c_str()) != 0) return last_error();
    delist(*temporary_);
    temporary_.reset();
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
