#include "varnel/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>
#include <optional>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>

#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "varnel/arms.hpp"
#include "varnel/cli.hpp"

namespace varnel {

namespace {

Outcome dispatch(Command command, Context& context) {
    return std::visit(
        [&context](auto&& variant) -> Outcome {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, KernelCompile>) return run_kernel_compile(std::move(variant), context);
            else if constexpr (std::is_same_v<T, ObjectInspect>) return run_object_inspect(std::move(variant), context);
            else if constexpr (std::is_same_v<T, ObjectLink>) return run_object_link(std::move(variant), context);
            else if constexpr (std::is_same_v<T, ExchangePlan>) return run_exchange_plan(std::move(variant), context);
            else if constexpr (std::is_same_v<T, EncoderPlan>) return run_encoder_plan(std::move(variant), context);
            else if constexpr (std::is_same_v<T, EncoderReference>)
                return run_encoder_reference(std::move(variant), context);
            else if constexpr (std::is_same_v<T, PackageInspect>)
                return run_package_inspect(std::move(variant), context);
            else if constexpr (std::is_same_v<T, ProfileInspect>)
                return run_profile_inspect(std::move(variant), context);
            else if constexpr (std::is_same_v<T, ProfileRender>) return run_profile_render(std::move(variant), context);
            else if constexpr (std::is_same_v<T, ProfileQuery>) return run_profile_query(std::move(variant), context);
            else if constexpr (std::is_same_v<T, MemoryInspect>) return run_memory_inspect(std::move(variant), context);
            else if constexpr (std::is_same_v<T, PackageExtractTile>)
                return run_package_extract_tile(std::move(variant), context);
            else if constexpr (std::is_same_v<T, PackageImportIpuimg>)
                return run_package_import_ipuimg(std::move(variant), context);
            else if constexpr (std::is_same_v<T, PackageElfDirectory>)
                return run_package_elf_directory(std::move(variant), context);
            else if constexpr (std::is_same_v<T, DeviceProbe>) return run_device_probe(std::move(variant), context);
            else if constexpr (std::is_same_v<T, Load>) return run_load(std::move(variant), context);
            else if constexpr (std::is_same_v<T, RunDiagnostic>) return run_run_diagnostic(std::move(variant), context);
            else if constexpr (std::is_same_v<T, RunOutput>) return run_run_output(std::move(variant), context);
            else return run_host_run(std::move(variant), context);
        },
        std::move(command.value));
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reports and log records share stdout's buffer; a failed write there (a
// closed pipe, a full disk) must not end as a silent success. Returns the
// error's text when stdout failed.
std::optional<std::string> flush_stdout() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return std::nullopt;
    return "failed to write to standard output: " + ipu::text::os_error_text(errno != 0 ? errno : EIO);
}

}  // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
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
        if (auto failure = flush_stdout(); failure && exit->status == 0) {
            write_stderr(ipu::render_error(ipu::Error(*failure)));
            return 1;
        }
        return exit->status;
    }
    Command command = std::move(std::get<Arguments>(parsed).command);

    Outcome outcome;
    {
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
    const auto stdout_failure = flush_stdout();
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
