/*
 * Runs a child program to completion and turns its outcome into a result. describe_exit renders a
 * wait status as text, and run spawns the program, optionally with standard output redirected to a
 * given descriptor, waits for it, and reports any nonzero exit or signal as a tool error.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "ipu/elf/toolchain.hpp"

extern char** environ;

namespace ipu::elf {

std::string describe_exit(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (!WIFSIGNALED(wait_status)) return fmt::format("wait status: {}", wait_status);
    const int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    // sigabbrev_np gives the name without the SIG prefix, or null for an unknown number.
    if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
}

Result<void, ElfError> run(const ChildCommand& command, std::string_view name) {
    // argv[0] is the program path, followed by the arguments; argument_text must outlive the spawn
    // because argv points into its strings.
    std::vector<std::string> argument_text{command.program.string()};
    argument_text.insert(argument_text.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argument_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return fail(io::IoError{error});
    int started = 0;
    if (command.standard_output) started = posix_spawn_file_actions_adddup2(&actions, *command.standard_output, 1);
    pid_t pid = 0;
    if (started == 0) {
        // The child writes to the same standard output as our reports and log.
        std::fflush(stdout);
        // posix_spawn runs the path as given, with no PATH search, and the child inherits this
        // process's environment.
        started = posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
    }
    // The actions are released on both success and failure, before the error check.
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return fail(io::IoError{started});

    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure is an I/O error.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(io::IoError{errno});
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return fail(ElfError::tool(fmt::format("{} exited with {}", name, describe_exit(status))));
}

}  // namespace ipu::elf
