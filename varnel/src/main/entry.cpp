/*
 * Process entry for the tool: it fills closed standard descriptors, parses the arguments, runs the
 * chosen command and turns its outcome into an exit status. A parse result that ends the run early
 * prints its own output and returns its own status. Otherwise the command record is dispatched by
 * overload to its run function inside a logging span, with escaping exceptions turned into errors.
 * Standard output is flushed and checked on both paths, so a failed write changes an otherwise
 * successful run into status 1.
 */
#include "varnel/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "varnel/arms.hpp"
#include "varnel/cli.hpp"

namespace varnel {

namespace {

// Each command record's arm, chosen by overload in `dispatch`.
#define VARNEL_ARM(Type, run)                     \
    Outcome arm(Type command, Context& context) { \
        return run(std::move(command), context);  \
    }
// Each arm takes its record by value and moves it into its run function. The record types must
// stay distinct so that overload resolution picks exactly one arm per record.
VARNEL_ARM(KernelCompile, run_kernel_compile)
VARNEL_ARM(ObjectInspect, run_object_inspect)
VARNEL_ARM(ObjectLink, run_object_link)
VARNEL_ARM(ExchangePlan, run_exchange_plan)
VARNEL_ARM(EncoderPlan, run_encoder_plan)
VARNEL_ARM(EncoderReference, run_encoder_reference)
VARNEL_ARM(PackageInspect, run_package_inspect)
VARNEL_ARM(ProfileInspect, run_profile_inspect)
VARNEL_ARM(ProfileRender, run_profile_render)
VARNEL_ARM(ProfileQuery, run_profile_query)
VARNEL_ARM(MemoryInspect, run_memory_inspect)
VARNEL_ARM(PackageExtractTile, run_package_extract_tile)
VARNEL_ARM(PackageImportIpuimg, run_package_import_ipuimg)
VARNEL_ARM(PackageElfDirectory, run_package_elf_directory)
VARNEL_ARM(DeviceProbe, run_device_probe)
VARNEL_ARM(Load, run_load)
VARNEL_ARM(RunDiagnostic, run_run_diagnostic)
VARNEL_ARM(RunOutput, run_run_output)
VARNEL_ARM(HostRun, run_host_run)
#undef VARNEL_ARM

Outcome dispatch(Command command, Context& context) {
    // The variant is moved in, so each record is moved rather than copied into its arm. A record
    // type with no arm fails to build.
    return std::visit([&context](auto&& record) { return arm(std::move(record), context); },
                      std::move(command.value));
}

// Flushed at once so the text appears even if the process exits right after.
void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reports and log records share stdout's buffer; a failed write there (a
// closed pipe, a full disk) must not end as a silent success. Returns the
// error's text when stdout failed.
std::optional<std::string> flush_stdout() {
    // errno is cleared first so a stale value is not reported. If the failure leaves errno at 0,
    // EIO is reported instead.
    errno = 0;
    // ferror also catches an error left by an earlier buffered write that this flush itself does
    // not signal.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return std::nullopt;
    return "failed to write to standard output: " + ipu::text::os_error_text(errno != 0 ? errno : EIO);
}

}  // namespace

void prepare_process() {
    // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of ending the
    // process, so flush_stdout can report it.
    std::signal(SIGPIPE, SIG_IGN);
    // A closed descriptor 0 to 2 is filled with /dev/null, so files opened later never take these
    // numbers. open returns the lowest free number; when that is fd itself, the new descriptor is
    // kept as is.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

int main(int argc, char** argv, Context& context) {
    ipu::log::install(ipu::log::config_from_environment(kLogFilterVariable));

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = parse_arguments(args, std::getenv("IPU_SDK_ENABLED"));
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
        write_stderr(exit->err);
        // A stdout failure only overrides a zero status; a failing parse keeps its own status.
        if (auto failure = flush_stdout(); failure && exit->status == 0) {
            write_stderr(ipu::render_error(ipu::Error(*failure)));
            return 1;
        }
        return exit->status;
    }
    Command command = std::move(std::get<Arguments>(parsed).command);

    Outcome outcome;
    {
        // The span covers only this block, so it ends before standard output is flushed and
        // checked.
        ipu::log::Span span("command", {ipu::log::text("command", std::string(command.name()))});
        IPU_INFO("starting command");
        // A library exception escaping an arm (allocation failure above all)
        // still ends as an orderly failed command, never as an abort.
        try {
            outcome = dispatch(std::move(command), context);
        } catch (const std::bad_alloc&) {
            outcome = ipu::fail(ipu::Error("out of memory"));
        } catch (const std::exception& error) {
            outcome = ipu::fail(ipu::Error(error.what()));
        }
        if (outcome.ok()) IPU_INFO("command completed");
    }
    // Flushed after the block, so everything written while the command ran is covered by the
    // check.
    const auto stdout_failure = flush_stdout();
    // A command error takes precedence: only it is printed, and a stdout failure at the same time
    // goes unreported.
    if (!outcome.ok()) {
        write_stderr(ipu::render_error(outcome.error()));
        return 1;
    }
    if (stdout_failure) {
        write_stderr(ipu::render_error(ipu::Error(*stdout_failure)));
        return 1;
    }
    return 0;
}

}  // namespace varnel
