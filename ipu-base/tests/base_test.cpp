/*
 * Unit tests for the base library: Result propagation through IPU_TRY, error rendering, the text
 * helpers, output files that replace their target only on commit, log formats and filters,
 * little-endian byte access, and huge page advice. Each output file test gets a fresh temporary
 * folder and counts its entries to show that no temporary survives a replace, a dropped write or a
 * signal. HalfWrittenChild forks a process that pauses mid-write on a pipe handshake, so the
 * parent can signal it at a known point. Log tests install a collecting sink with a fixed clock,
 * and TearDown installs a silent one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include "ipu/base/bytes.hpp"
#include "ipu/base/error.hpp"
#include "ipu/base/io.hpp"
#include "ipu/base/log.hpp"
#include "ipu/base/memory.hpp"
#include "ipu/base/result.hpp"
#include "ipu/base/text.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::Error;
using ipu::Result;

// ----------------------------------------------------------------- results

struct Narrow {
    // The error code a failed half carries, which is the odd value itself.
    int code;
};
// Converts implicitly from Narrow, multiplying the code by ten. This lets the test see that
// IPU_TRY turned the Narrow error into quarter's Wide error type.
struct Wide {
    int code;
    Wide(Narrow n) : code(n.code * 10) {}
};

// Even values halve (12 gives 6); odd values fail with their own value as the code.
Result<int, Narrow> half(int value) {
    if (value % 2 != 0) return ipu::fail(Narrow{value});
    return value / 2;
}

Result<int, Wide> quarter(int value) {
    // IPU_TRY yields the value on success and otherwise returns the error from quarter. quarter(6)
    // halves to 3, then half(3) fails, and the Narrow code 3 arrives as a Wide code of 30.
    int once = IPU_TRY(half(value));
    return IPU_TRY(half(once));
}

TEST(Result, TryPropagatesAndConvertsErrors) {
    EXPECT_EQ(quarter(12).value(), 3);
    auto failed = quarter(6);  // 6 -> 3, then 3 is odd
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, 30);
}

// ----------------------------------------------------------------- errors

TEST(RenderError, CauseLayouts) {
    struct Case {
        Error error;
        std::string expected;
    };
    // With no causes, only the Error line is printed. A single cause is printed without a number,
    // and two or more are numbered from 0. A multi-line cause keeps its later lines indented under
    // its first line; after a numbered prefix that takes three extra spaces, so b lines up under
    // a.
    const Case cases[] = {
        {Error("invalid package: bad magic"), "Error: invalid package: bad magic\n"},
        {Error("read a.o", {"No such file or directory (os error 2)"}),
         "Error: read a.o\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {Error("outer", {"middle", "inner", "root"}),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n    2: root\n"},
        {Error("outer", {"first line\nsecond line"}),
         "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
        {Error("outer", {"a\nb", "c"}), "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    // Compares the whole rendered text, trailing newline included.
    for (const auto& c : cases) EXPECT_EQ(ipu::render_error(c.error), c.expected);
}

// A type with display() and causes() that converts into Error, taking display() as the message and
// keeping the causes.
struct WrappingError {
    std::string display() const { return "device timeout: mark"; }
    std::vector<std::string> causes() const { return {"inner"}; }
};

TEST(ErrorValue, ContextPutsTheOldMessageFirstAmongCauses) {
    Error converted = WrappingError{};
    EXPECT_EQ(converted.message(), "device timeout: mark");
    // context makes the new text the message and pushes the old message to the front of the
    // existing causes.
    Error wrapped = std::move(converted).context("load failed");
    EXPECT_EQ(wrapped.message(), "load failed");
    EXPECT_THAT(wrapped.causes(), testing::ElementsAre("device timeout: mark", "inner"));
}

// ----------------------------------------------------------------- text

TEST(Text, OsErrorText) {
    // Expects the glibc wording and the Linux error numbers for ENOENT and EACCES.
    EXPECT_EQ(ipu::text::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(ipu::text::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Text, Utf8Errors) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    // Each fault is named by its start index. A second byte outside the lead's range gives a
    // 1-byte fault, a later bad continuation gives the number of bytes before it, and text ending
    // mid-sequence is reported as incomplete.
    const Case cases[] = {
        {"plain", std::nullopt},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(ipu::text::utf8_error(c.bytes), c.error) << c.bytes;
}

TEST(Text, LossyReplacesEachInvalidPart) {
    // The literals are split so that b is not swallowed into the \xFF hex escape; the same split
    // appears in the quoted and visible tables.
    EXPECT_EQ(ipu::text::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(ipu::text::lossy("x\xE2\x82y"), "x\xEF\xBF\xBDy");
    EXPECT_EQ(ipu::text::lossy("end\xE2\x82"), "end\xEF\xBF\xBD");
    // The overlong C0 80 is two separate faults, so it becomes two replacements, not one.
    EXPECT_EQ(ipu::text::lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, QuotedForm) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The explicit length of 8 keeps the embedded NUL, which a plain literal passed to std::string
    // would cut off. The raw strings show each expected escape exactly as it is printed.
    const Case cases[] = {
        {"", R"("")"},
        {"graph", R"("graph")"},
        {"it's", R"("it's")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"e\xCC\x81", R"("e\u{301}")"},            // combining acute accent
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},        // printable non-ASCII stays
        {"a\xC2\xA0" "b", R"("a\u{a0}b")"},        // no-break space
        {"\xE2\x80\x8B", R"("\u{200b}")"},          // zero width space (format)
        {"\xEE\x80\x80", R"("\u{e000}")"},          // private use
        {"\xE2\x80\xA8", R"("\u{2028}")"},          // line separator
        {"x y", R"("x y")"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipu::text::quoted(c.text), c.expected) << c.text;
}

TEST(Text, VisibleEscapesControlsOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The last two cases are a C2 at the very end and a C2 before an ASCII byte. Neither forms a
    // C1 control, so both pass through byte for byte.
    const Case cases[] = {
        {"matmul", "matmul"},
        {"", ""},
        // A title sequence, a screen clear and a carriage return that would
        // fake an error line.
        {"op\x1b]0;pwned\x07\x1b[2J\rError: fake", R"(op\u{1b}]0;pwned\u{7}\u{1b}[2J\rError: fake)"},
        {std::string("t\tn\nz\0", 6), R"(t\tn\nz\0)"},
        {"\x7f", R"(\u{7f})"},
        {"a\xC2\x85" "b\xC2\x9F", R"(a\u{85}b\u{9f})"},  // C1 controls
        // Everything else stays: quotes, backslashes, printable and
        // non-printable non-controls, and bytes that are not UTF-8.
        {R"(a"b\c'd)", R"(a"b\c'd)"},
        {"caf\xC3\xA9 \xC2\xA0\xE2\x80\x8B", "caf\xC3\xA9 \xC2\xA0\xE2\x80\x8B"},
        {"\xC2\xA0\xC2", "\xC2\xA0\xC2"},
        {"\xFF\xC2\x41", "\xFF\xC2\x41"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipu::text::visible(c.text), c.expected) << c.text;
}

TEST(Text, FixedDecimalsRoundTiesToEven) {
    struct Case {
        double value;
        int decimals;
        std::string expected;
    };
    // 0.125 and 0.375 are exact in binary, so they are true ties and round to the even digit (0.12
    // and 0.38). 0.1 with 20 decimals prints the exact binary value, not 0.1.
    const Case cases[] = {
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.5, 0, "2"},     {3.5, 0, "4"},
        {1.0, 3, "1.000"},  {0.1, 20, "0.10000000000000000555"},   {-0.0, 1, "-0.0"},
        {1e21, 1, "1000000000000000000000.0"},                     {12.3456, 2, "12.35"},
        {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},      {-INFINITY, 2, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipu::text::fixed(c.value, c.decimals), c.expected) << c.value;
}

TEST(Text, Hex) {
    EXPECT_EQ(ipu::text::hex(0x4c000), "0x4c000");
    EXPECT_EQ(ipu::text::hex(0), "0x0");
    EXPECT_EQ(ipu::text::hex8(0xAB), "0x000000ab");
}

// ----------------------------------------------------------------- output files

class OutputFileTest : public testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place and creates the folder, giving each test a folder of
    // its own.
    void SetUp() override {
        char pattern[] = "/tmp/varnel-io-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Restores full owner rights on the folder before removing it, so a folder whose rights
        // were narrowed can still be emptied.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts only the direct entries of the folder, so a leftover temporary shows up as one extra.
    std::size_t entries() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    fs::path dir_;
};

TEST_F(OutputFileTest, WritesWholeAndReplaces) {
    const fs::path target = dir_ / "out.bin";
    ASSERT_TRUE(ipu::io::write_file(target, std::string_view("first")).ok());
    // After two writes there is one entry holding the second contents, so the write replaced the
    // file rather than appending, and no temporary stayed behind.
    ASSERT_TRUE(ipu::io::write_file(target, std::string_view("second")).ok());
    EXPECT_EQ(contents(target), "second");
    EXPECT_EQ(entries(), 1u);
    auto read = ipu::io::read_text_file(target);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), "second");
}

TEST_F(OutputFileTest, UncommittedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path target = dir_ / "out.bin";
    ASSERT_TRUE(ipu::io::write_file(target, std::string_view("old")).ok());
    {
        auto file = ipu::io::OutputFile::create(target);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(file->write(std::string_view("half written")).ok());
        // dropped without commit, as when the command fails midway
    }
    // The target still holds the old bytes and is the folder's only entry, so the discarded
    // temporary was removed and never renamed into place.
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, FailureReportsTheSystemError) {
    auto missing_folder = ipu::io::write_file(dir_ / "no" / "such" / "file", std::string_view("x"));
    ASSERT_FALSE(missing_folder.ok());
    // text() gives the os_error_text form of the error number.
    EXPECT_EQ(missing_folder.error().text(), "No such file or directory (os error 2)");

    // Writing to the folder itself fails with EISDIR rather than replacing the folder.
    auto into_folder = ipu::io::write_file(dir_, std::string_view("x"));
    ASSERT_FALSE(into_folder.ok());
    EXPECT_EQ(into_folder.error().code, EISDIR);

    auto unreadable = ipu::io::read_file(dir_ / "absent");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().code, ENOENT);
}

TEST_F(OutputFileTest, KeepsTheModeOfAReplacedFile) {
    const fs::path target = dir_ / "tool.sh";
    ASSERT_TRUE(ipu::io::write_file(target, std::string_view("old")).ok());
    fs::permissions(target, fs::perms(0750));
    ASSERT_TRUE(ipu::io::write_file(target, std::string_view("new")).ok());
    // The replacement keeps the replaced file's 0750 mode rather than the mode a newly created
    // file would get.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
}

TEST_F(OutputFileTest, DeviceTargetsAreWrittenInPlace) {
    // A device target is written directly, with no temporary and rename, so /dev/null is still a
    // character device afterwards.
    ASSERT_TRUE(ipu::io::write_file("/dev/null", std::string_view("discarded")).ok());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}


// A writer that reserves a header and fills it in last writes at offsets;
// only a regular file keeps them (a device may accept lseek and ignore it).
TEST_F(OutputFileTest, OffsetWritesGoToRegularFilesOnly) {
    const fs::path target = dir_ / "out.bin";
    {
        auto file = ipu::io::OutputFile::create(target);
        ASSERT_TRUE(file.ok());
        EXPECT_TRUE(file->seekable());
        // On a regular file, write_at places bytes by offset regardless of order: tail goes in at
        // 4 first, then head at 0, and the committed file reads headtail.
        ASSERT_TRUE(file->write_at(4, std::as_bytes(std::span("tail", 4))).ok());
        ASSERT_TRUE(file->write_at(0, std::as_bytes(std::span("head", 4))).ok());
        ASSERT_TRUE(file->commit().ok());
    }
    EXPECT_EQ(contents(target), "headtail");
    // Devices report not seekable, so a writer needing offset writes can tell beforehand that they
    // would not land.
    for (const char* device : {"/dev/null", "/dev/full"}) {
        auto file = ipu::io::OutputFile::create(device);
        ASSERT_TRUE(file.ok()) << device;
        EXPECT_FALSE(file->seekable()) << device;
    }
}
TEST_F(OutputFileTest, WritesTheFileAtTheEndOfALinkChain) {
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "links");
    const fs::path file = dir_ / "real" / "file.bin";
    ASSERT_TRUE(ipu::io::write_file(file, std::string_view("old")).ok());
    fs::permissions(file, fs::perms(0640));
    // A relative link is read from its own folder; the first link names the
    // second by its absolute path.
    fs::create_symlink("../real/file.bin", dir_ / "links" / "relative");
    fs::create_symlink(dir_ / "links" / "relative", dir_ / "chain");

    // The write follows the whole chain and replaces real/file.bin. Both links keep their own
    // targets, and the file keeps its 0640 mode.
    ASSERT_TRUE(ipu::io::write_file(dir_ / "chain", std::string_view("new")).ok());
    EXPECT_EQ(contents(file), "new");
    EXPECT_EQ(fs::symlink_status(file).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::read_symlink(dir_ / "chain"), dir_ / "links" / "relative");
    EXPECT_EQ(fs::read_symlink(dir_ / "links" / "relative"), "../real/file.bin");
    // No temporary left anywhere on the way.
    EXPECT_EQ(entries(), 3u);
    // The top-level entries are real, links and chain, and each subfolder holds just its one
    // entry, so no temporary was left in either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "links"), fs::directory_iterator()), 1);

    // An uncommitted write through the link leaves the file as it was.
    {
        auto dropped = ipu::io::OutputFile::create(dir_ / "chain");
        ASSERT_TRUE(dropped.ok());
        // path() lies in the folder of the resolved file, spelled as the relative link reaches it
        // (links/../real), not normalised.
        EXPECT_EQ(dropped->path().parent_path(), dir_ / "links" / "../real");
        ASSERT_TRUE(dropped->write(std::string_view("half")).ok());
    }
    EXPECT_EQ(contents(file), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
}

TEST_F(OutputFileTest, LinksThatLeadNowhere) {
    // A dangling link creates its target and stays a link.
    fs::create_symlink("made.bin", dir_ / "dangling");
    // The target of a dangling link is created beside the link, and the link itself is not
    // replaced by a file.
    ASSERT_TRUE(ipu::io::write_file(dir_ / "dangling", std::string_view("made")).ok());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "dangling")));
    EXPECT_EQ(contents(dir_ / "made.bin"), "made");

    // A link that names itself fails with ELOOP, and nothing is created.
    fs::create_symlink("loop", dir_ / "loop");
    auto loop = ipu::io::write_file(dir_ / "loop", std::string_view("x"));
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().code, ELOOP);

    // A link into a folder that does not exist fails with ENOENT.
    fs::create_symlink(dir_ / "absent" / "file", dir_ / "no-folder");
    auto no_folder = ipu::io::write_file(dir_ / "no-folder", std::string_view("x"));
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().code, ENOENT);

    // A link to a device writes the device in place.
    fs::create_symlink("/dev/null", dir_ / "null");
    ASSERT_TRUE(ipu::io::write_file(dir_ / "null", std::string_view("discarded")).ok());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "null")));
    // The five entries are dangling, made.bin, loop, no-folder and null, so neither the failures
    // nor the device write left a temporary.
    EXPECT_EQ(entries(), 5u);
}

// A child process that has written half of `target` and waits for a word
// on a pipe before it writes the rest and commits.
class HalfWrittenChild {
public:
    // `ignore_hangup` starts the child as nohup would.
    HalfWrittenChild(const fs::path& target, bool ignore_hangup) {
        // ready tells the parent the half is written, and go lets the child continue. If a pipe
        // cannot be made, pid_ stays -1 and ready() returns false.
        int ready[2];
        int go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            // Whatever the test runner left, the child starts as a shell
            // would start it.
            sigset_t set;
            ::sigemptyset(&set);
            // The child inherits the runner's dispositions and mask. It therefore sets each of the
            // three signals to its default (or SIGHUP to ignore) and unblocks all three.
            for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
                ::signal(signal, signal == SIGHUP && ignore_hangup ? SIG_IGN : SIG_DFL);
                ::sigaddset(&set, signal);
            }
            ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
            // The exit codes 10, 11 and 12 tell which step failed: creating or the first write,
            // the handshake, or finishing and committing.
            auto file = ipu::io::OutputFile::create(target);
            if (!file.ok() || !file->write(std::string_view("half")).ok()) ::_exit(10);
            char word = 'r';
            // Sends one byte once the half is written, then blocks until the parent sends a byte
            // on go.
            if (::write(ready[1], &word, 1) != 1 || ::read(go[0], &word, 1) != 1) ::_exit(11);
            if (!file->write(std::string_view(" and the rest")).ok() || !file->commit().ok()) ::_exit(12);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        // The parent keeps only the read end of ready and the write end of go.
        ready_ = ready[0];
        go_ = go[1];
    }
    // Closing go lets a waiting child read end of file. A child not yet reaped is then killed and
    // reaped, so no stray writer or zombie outlives the test.
    ~HalfWrittenChild() {
        if (ready_ >= 0) ::close(ready_);
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // True once the child holds its half-written temporary.
    bool ready() {
        char word = 0;
        // Blocks until the child's byte arrives. If the child exits first, the read gets end of
        // file and this returns false.
        return pid_ > 0 && ::read(ready_, &word, 1) == 1;
    }
    void signal(int number) { ::kill(pid_, number); }
    void finish() {
        const char word = 'g';
        (void)!::write(go_, &word, 1);
    }
    // Reaps the child and records that, so the destructor does not kill a process that has already
    // been waited for.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int go_ = -1;
    bool reaped_ = false;
};

// Each signal arrives while the child holds a half-written temporary. The test requires the target
// to keep its old bytes, the temporary to be gone, and the child to end by that very signal rather
// than exit normally.
TEST_F(OutputFileTest, ASignalMidWriteRemovesTheTemporaryAndEndsTheProcess) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        const fs::path target = dir_ / "out.bin";
        ASSERT_TRUE(ipu::io::write_file(target, std::string_view("old")).ok());
        HalfWrittenChild child(target, false);
        ASSERT_TRUE(child.ready());
        EXPECT_EQ(entries(), 2u);  // the target and the temporary
        child.signal(signal);
        const int status = child.wait();
        // A normal exit here would mean the signal was absorbed instead of ending the process.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(contents(target), "old");
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(OutputFileTest, AnIgnoredHangupLeavesTheWriteToFinish) {
    const fs::path target = dir_ / "out.bin";
    // With SIGHUP ignored, the signal does not interrupt the write. After go, the child finishes,
    // commits and exits 0, and its temporary becomes the target.
    HalfWrittenChild child(target, true);
    ASSERT_TRUE(child.ready());
    child.signal(SIGHUP);
    child.finish();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contents(target), "half and the rest");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, ABlockedSignalMaskStaysBlocked) {
    // The device commands block every signal before they open the device.
    sigset_t all;
    // before keeps the mask to restore, blocked is the mask during the call, and after receives
    // the mask write_file left behind.
    sigset_t before;
    sigset_t blocked;
    sigset_t after;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    const bool written = ipu::io::write_file(dir_ / "out.bin", std::string_view("x")).ok();
    ::pthread_sigmask(SIG_SETMASK, &before, &after);
    EXPECT_TRUE(written);
    // Each signal must be in after exactly when it was in blocked, so write_file unblocked nothing
    // and blocked nothing extra.
    for (int signal = 1; signal < NSIG; ++signal) {
        EXPECT_EQ(::sigismember(&after, signal), ::sigismember(&blocked, signal)) << signal;
    }
}

// ----------------------------------------------------------------- logging

class LogTest : public testing::Test {
protected:
    // Records go into records_, and the clock always returns the same instant, so every expected
    // line can spell out its timestamp.
    void install(ipu::log::Format format, bool color, ipu::log::Filter filter = ipu::log::Filter::info()) {
        ipu::log::Config config;
        config.format = format;
        config.color = color;
        config.filter = std::move(filter);
        config.sink = [this](std::string_view record) { records_.emplace_back(record); };
        // A fixed instant given in microseconds since the epoch, matching the timestamps expected
        // below.
        config.clock = [] {
            // 2026-12-10T17:44:08.123456Z
            return std::chrono::system_clock::time_point(std::chrono::microseconds(1796924648123456LL));
        };
        ipu::log::install(std::move(config));
    }
    // Installs an off filter and a sink that drops records, so the sink capturing this fixture's
    // records_ is no longer used once the fixture is gone.
    void TearDown() override {
        ipu::log::Config quiet;
        quiet.filter = *ipu::log::Filter::parse("off");
        quiet.sink = [](std::string_view) {};
        ipu::log::install(std::move(quiet));
    }
    std::vector<std::string> records_;
};

TEST_F(LogTest, TextLinePlain) {
    install(ipu::log::Format::Text, false);
    // Span fields appear in every record made while the span lives, as name{field=value}: before
    // the message.
    ipu::log::Span span("command", {ipu::log::text("command", "package-inspect")});
    IPU_INFO("starting command");
    // text values are printed quoted with their quotes escaped, formatted values bare, and numbers
    // and booleans as they are.
    IPU_INFO("loaded tile", ipu::log::number("tile", 7), ipu::log::formatted("address", "0x4c010"),
             ipu::log::text("name", "a \"b\""), ipu::log::boolean("ok", true), ipu::log::number("delta", -3));
    ASSERT_EQ(records_.size(), 2u);
    // INFO is padded to five characters, hence the two spaces after the timestamp.
    EXPECT_EQ(records_[0],
              "2026-12-10T17:44:08.123456Z  INFO command{command=\"package-inspect\"}: starting command\n");
    EXPECT_EQ(records_[1],
              "2026-12-10T17:44:08.123456Z  INFO command{command=\"package-inspect\"}: loaded tile tile=7 "
              "address=0x4c010 name=\"a \\\"b\\\"\" ok=true delta=-3\n");
}

TEST_F(LogTest, TextLineColoured) {
    install(ipu::log::Format::Text, true);
    ipu::log::Span span("command", {ipu::log::text("command", "load")});
    IPU_ERROR("failed", ipu::log::number("tile", 1));
    ASSERT_EQ(records_.size(), 1u);
    // Each part is wrapped in its own ANSI code and reset: dim for the timestamp, = and :, red for
    // the level, bold for the span name and braces, italic for field names.
    EXPECT_EQ(records_[0],
              "\x1b[2m2026-12-10T17:44:08.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
              "\x1b[1mcommand\x1b[0m\x1b[1m{\x1b[0m\x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"load\"\x1b[1m}\x1b[0m"
              "\x1b[2m:\x1b[0m failed \x1b[3mtile\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST_F(LogTest, JsonLine) {
    // JSON lines ignore the color flag. The message goes into fields, and the current span appears
    // both on its own and in the spans list, each with its name.
    install(ipu::log::Format::Json, true);
    ipu::log::Span span("command", {ipu::log::text("command", "package-inspect")});
    IPU_INFO("loaded", ipu::log::number("tile", 7), ipu::log::formatted("address", "0x4c010"));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0],
              R"({"timestamp":"2026-12-10T17:44:08.123456Z","level":"INFO","fields":{"message":"loaded","tile":7,)"
              R"("address":"0x4c010"},"span":{"command":"package-inspect","name":"command"},)"
              R"("spans":[{"command":"package-inspect","name":"command"}]})"
              "\n");
}

TEST_F(LogTest, ControlCharactersOfFormattedValuesShowAsEscapes) {
    // An entry point name from a package, logged as a formatted value.
    const std::string name = "main\x1b[2J\rfake\t\xc2\x9b";
    install(ipu::log::Format::Text, false);
    IPU_INFO("releasing entry point\x07", ipu::log::formatted("entry", name), ipu::log::text("quoted", name));
    install(ipu::log::Format::Json, false);
    IPU_INFO("releasing entry point", ipu::log::formatted("entry", name));
    ASSERT_EQ(records_.size(), 2u);
    EXPECT_EQ(records_[0], "2026-12-10T17:44:08.123456Z  INFO releasing entry point\\u{7} "
                           "entry=main\\u{1b}[2J\\rfake\\t\\u{9b} quoted=\"main\\u{1b}[2J\\rfake\\t\\u{9b}\"\n");
    // JSON lines escape on their own and keep the value as it is.
    EXPECT_NE(records_[1].find(R"("entry":"main\u001b[2J\rfake\t)" "\xc2\x9b\""), std::string::npos) << records_[1];
}

TEST_F(LogTest, LevelsAreRightAligned) {
    install(ipu::log::Format::Text, false, *ipu::log::Filter::parse("trace"));
    IPU_TRACE("t");
    IPU_DEBUG("d");
    IPU_WARN("w");
    ASSERT_EQ(records_.size(), 3u);
    // Levels are right-aligned in five characters, so WARN and INFO get a leading space but TRACE
    // and DEBUG do not.
    EXPECT_EQ(records_[0], "2026-12-10T17:44:08.123456Z TRACE t\n");
    EXPECT_EQ(records_[1], "2026-12-10T17:44:08.123456Z DEBUG d\n");
    EXPECT_EQ(records_[2], "2026-12-10T17:44:08.123456Z  WARN w\n");
}

TEST(LogFilter, Table) {
    using ipu::log::Level;
    struct Case {
        std::string text;
        bool parses;
        Level level;
        std::string target;
        bool passes;
    };
    // A bare level sets the default, and target=level overrides it for one target. An empty string
    // or off passes nothing, and with no bare level, other targets pass nothing. Upper-case INFO
    // also parses. An unknown level, an empty target or a target without a level rejects the whole
    // string.
    const Case cases[] = {
        {"info", true, Level::Info, "varnel", true},
        {"info", true, Level::Debug, "varnel", false},
        {"debug", true, Level::Debug, "ipu_driver", true},
        {"debug", true, Level::Trace, "ipu_driver", false},
        {"", true, Level::Error, "varnel", false},
        {"off", true, Level::Error, "varnel", false},
        {"ipu_driver=trace", true, Level::Trace, "ipu_driver", true},
        {"ipu_driver=trace", true, Level::Error, "varnel", false},
        {"warn,ipu_driver=trace", true, Level::Info, "varnel", false},
        {"warn,ipu_driver=trace", true, Level::Trace, "ipu_driver", true},
        {"INFO", true, Level::Info, "varnel", true},
        {"loud", false, Level::Info, "varnel", false},
        {"info,ipu_driver=loud", false, Level::Info, "varnel", false},
        {"=info", false, Level::Info, "varnel", false},
        {"ipu_driver", false, Level::Info, "varnel", false},
    };
    for (const auto& c : cases) {
        auto filter = ipu::log::Filter::parse(c.text);
        // A string that fails to parse yields no filter at all, so only the parsed cases check
        // enabled.
        ASSERT_EQ(filter.has_value(), c.parses) << c.text;
        if (filter) {
            EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.text;
        }
    }
}

// ------------------------------------------------------------------- bytes

TEST(Bytes, LittleEndianWhateverTheHost) {
    std::array<std::byte, 10> buffer{};
    // Fills bytes f0 to f9, so each loaded value shows which offsets it read. load_u16 at 1 gives
    // 0xf2f1, with the lower address as the low byte.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::byte>(0xf0 + i);
    EXPECT_EQ(ipu::bytes::load_u16(buffer, 1), 0xf2f1u);
    EXPECT_EQ(ipu::bytes::load_u32(buffer), 0xf3f2f1f0u);
    EXPECT_EQ(ipu::bytes::load_u64(buffer, 2), 0xf9f8f7f6f5f4f3f2u);

    // Stores write the low byte first at the given offset and change no other byte, as the stored
    // table shows.
    ipu::bytes::store_u32(buffer, 3, 0x12345678);
    ipu::bytes::store_u16(buffer, 8, 0xabcd);
    const std::array<std::uint8_t, 10> stored{0xf0, 0xf1, 0xf2, 0x78, 0x56, 0x34, 0x12, 0xf7, 0xcd, 0xab};
    for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(std::to_integer<std::uint8_t>(buffer[i]), stored[i]) << i;

    // little_endian returns as many bytes as the integer is wide, lowest first.
    const auto eight = ipu::bytes::little_endian(std::uint64_t{0x0102030405060708});
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(std::to_integer<int>(eight.front()), 0x08);
    EXPECT_EQ(std::to_integer<int>(eight.back()), 0x01);
    EXPECT_EQ(ipu::bytes::little_endian(std::uint16_t{0x0102}).size(), 2u);
}

// ------------------------------------------------------------------ memory

// Eight huge pages of address space, reserved and never touched, whose
// first byte starts a huge page.
class HugePageRegion : public ::testing::Test {
protected:
    static constexpr std::size_t kHuge = ipu::memory::huge_page_size;

    void SetUp() override {
        // Nine huge pages are mapped so that rounding the start up to a boundary, which skips less
        // than one page, still leaves eight whole aligned pages.
        mapping_ = ::mmap(nullptr, 9 * kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping_, MAP_FAILED);
        const auto address = reinterpret_cast<std::uintptr_t>(mapping_);
        // Rounds up with the power-of-two mask. If kHuge were 0x200000, an address of 0x201000
        // would become 0x400000.
        base_ = reinterpret_cast<std::byte*>((address + kHuge - 1) & ~(kHuge - 1));
    }
    void TearDown() override {
        if (mapping_ != MAP_FAILED) ::munmap(mapping_, 9 * kHuge);
    }

    void* mapping_ = MAP_FAILED;
    std::byte* base_ = nullptr;
};

TEST_F(HugePageRegion, InteriorIsTheWholeHugePagesInside) {
    struct Case {
        std::size_t offset, size;              // of the buffer, from the aligned base
        std::size_t inner_offset, inner_size;  // of its interior; size 0 for none
    };
    // The start rounds up and the end rounds down to huge page boundaries. Offset 1 with size 4
    // pages ends one byte past page 4, so the interior is pages 1 to 4, three pages. A buffer
    // spanning no whole page, or an empty one, has none.
    const Case cases[] = {
        {0, 4 * kHuge, 0, 4 * kHuge},
        {1, 4 * kHuge, kHuge, 3 * kHuge},
        {kHuge - 1, 2 * kHuge + 1, kHuge, 2 * kHuge},
        {kHuge - 1, 2 * kHuge, kHuge, kHuge},
        {4096, kHuge, 0, 0},
        {0, kHuge - 1, 0, 0},
        {kHuge + 1, 2 * kHuge - 2, 0, 0},
        {3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto interior = ipu::memory::huge_page_interior({base_ + c.offset, c.size});
        EXPECT_EQ(interior.size(), c.inner_size) << c.offset << "+" << c.size;
        if (c.inner_size != 0) {
            EXPECT_EQ(interior.data(), base_ + c.inner_offset) << c.offset << "+" << c.size;
        }
    }
    // A default span, with null data and size 0, also gives an empty interior.
    EXPECT_TRUE(ipu::memory::huge_page_interior({}).empty());
}

// The advice reaches the kernel for the interior alone: the mapping is split
// there and only that part is marked ("hg" among its flags).
TEST_F(HugePageRegion, AdviceMarksTheInteriorOnly) {
    // Skips where the kernel offers no transparent huge page support.
    if (!fs::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "this kernel has no huge pages";
    // The buffer starts 100 bytes in, so its interior runs from base_ + kHuge to base_ + 3 *
    // kHuge.
    ipu::memory::prefer_huge_pages({base_ + 100, 3 * kHuge});
    const auto first = reinterpret_cast<std::uintptr_t>(base_ + kHuge);
    const auto last = reinterpret_cast<std::uintptr_t>(base_ + 3 * kHuge);
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    std::uintptr_t start = 0, end = 0;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> marked;
    // smaps gives each mapping a range line followed by detail lines, so the last range seen is
    // paired with the VmFlags line that follows it.
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
            start = from;
            end = to;
            continue;
        }
        // An hg flag marks a range advised for huge pages.
        if (line.starts_with("VmFlags:") && line.find(" hg") != std::string::npos) marked.emplace_back(start, end);
    }
    EXPECT_THAT(marked, ::testing::Contains(std::pair{first, last}));
    // Any marked range that overlaps the interior must be exactly the interior, so the advice did
    // not spread past it.
    for (const auto& [from, to] : marked) {
        const bool overlaps = from < last && to > first;
        EXPECT_FALSE(overlaps && (from != first || to != last)) << std::hex << from << "-" << to;
    }
}

TEST(LogTimestamp, MicrosecondsAndZ) {
    // Five microseconds after the epoch shows the fraction padded to six digits and the Z suffix.
    EXPECT_EQ(ipu::log::timestamp(std::chrono::system_clock::time_point(std::chrono::microseconds(5))),
              "1970-01-01T00:00:00.000005Z");
}

}  // namespace
