/*
 * Maps each command record type to the word that names it on the command line, and lets a Command
 * report the word of whichever record it holds. The words are fixed at compile time through one
 * specialisation per type.
 */
#include "varnel/command.hpp"

namespace varnel {

namespace {

// Only declared: just the specialisations below define it. Asking for the word of a record type
// that has none fails to build rather than yielding some default word.
template <class T>
constexpr std::string_view word_of();
#define VARNEL_WORD(Type, word) \
    template <>                 \
    constexpr std::string_view word_of<Type>() { return word; }
VARNEL_WORD(KernelCompile, "kernel-compile")
VARNEL_WORD(ObjectInspect, "object-inspect")
VARNEL_WORD(ObjectLink, "object-link")
VARNEL_WORD(ExchangePlan, "exchange-plan")
VARNEL_WORD(EncoderPlan, "encoder-plan")
VARNEL_WORD(EncoderReference, "encoder-reference")
VARNEL_WORD(PackageInspect, "package-inspect")
VARNEL_WORD(ProfileInspect, "profile-inspect")
VARNEL_WORD(ProfileRender, "profile-render")
VARNEL_WORD(ProfileQuery, "profile-query")
VARNEL_WORD(MemoryInspect, "memory-inspect")
VARNEL_WORD(PackageExtractTile, "package-extract-tile")
VARNEL_WORD(PackageImportIpuimg, "package-import-ipuimg")
VARNEL_WORD(PackageElfDirectory, "package-elf-directory")
VARNEL_WORD(DeviceProbe, "device-probe")
VARNEL_WORD(Load, "load")
VARNEL_WORD(RunDiagnostic, "run-diagnostic")
VARNEL_WORD(RunOutput, "run-output")
VARNEL_WORD(HostRun, "host-run")
#undef VARNEL_WORD

}  // namespace

// std::visit passes the active alternative to the lambda, and decay_t strips the const reference
// so the plain record type picks the specialisation. For example, a held Load gives "load".
std::string_view Command::name() const {
    return std::visit([](const auto& variant) { return word_of<std::decay_t<decltype(variant)>>(); }, value);
}

}  // namespace varnel
