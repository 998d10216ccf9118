/*
 * Handles three object commands. The first compiles a kernel source with the SDK toolchain and
 * reports its object, metadata, digest, defined symbols and relocation types. The second prints an
 * object file's summary as JSON. The third links objects into an image at a given base and entry
 * symbol, with external symbol values, and writes the image bytes. Files read for inspection or
 * linking fail with a "read {path}" context.
 */
#include <fmt/format.h>

#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "ipu/elf/link.hpp"
#include "ipu/elf/summary.hpp"
#include "ipu/elf/toolchain.hpp"
#include "ipu/package/digest.hpp"
#include "varnel/arms.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

// The file name of `source` without its last extension, as the log names
// the kernel: "a/b.tar.gz" gives "b.tar", ".hidden" stays whole, and a path
// that ends in ".." or names no file gives the empty text.
std::string kernel_name(const Path& source) {
    std::string_view text = source.native();
    std::string_view last;
    // Walks path parts from the right, skipping empty parts and "." so that "a/b/" and "a/b/."
    // both give "b". The loop stops at the first other part.
    while (!text.empty()) {
        const auto slash = text.find_last_of('/');
        std::string_view part = slash == std::string_view::npos ? text : text.substr(slash + 1);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
        if (part.empty() || part == ".") continue;
        last = part;
        break;
    }
    if (last == "..") return "";
    const auto dot = last.find_last_of('.');
    // A name with no dot, such as "Makefile", is kept as it is.
    if (dot != std::string_view::npos && dot != 0) last = last.substr(0, dot);
    return ipu::text::lossy(last);
}

// A failed read of a file named on the command line: "read {path}", caused
// by the system's error.
ipu::Result<std::vector<std::byte>, ipu::Error> read_input(const Path& path) {
    return IPU_TRY_CONTEXT(ipu::io::read_file(path), "read " + report::path(path));
}

}  // namespace

Outcome run_kernel_compile(KernelCompile command, Context&) {
    // A name given in the command wins. Otherwise the name comes from the source path and may be
    // empty.
    const std::string name = command.name ? *command.name : kernel_name(command.source);
    const auto toolchain = ipu::elf::Toolchain::from_sdk(command.sdk);
    const auto artifact = IPU_TRY(toolchain.compile(command.source, command.output_directory, name, command.flags));
    const auto summary = IPU_TRY(artifact.inspect());
    report::line("object={}", report::path(artifact.object));
    report::line("metadata={}", report::path(artifact.metadata));
    // The digest is taken after the object and metadata lines are reported, so those lines are
    // already out if the digest fails.
    const auto digest = IPU_TRY(artifact.digest());
    report::line("sha256={}", ipu::package::hex_digest(digest));
    // The symbols are joined with commas first and the whole joined text is then made visible as
    // one string.
    report::line("defined={}", ipu::text::visible(fmt::to_string(fmt::join(summary.defined_symbols, ","))));
    report::line("relocations=[{}]", fmt::join(summary.relocation_types, ", "));
    return {};
}

Outcome run_object_inspect(ObjectInspect command, Context&) {
    const auto bytes = IPU_TRY(read_input(command.object));
    const auto summary = IPU_TRY(ipu::elf::inspect_object(bytes));
    report::line(ipu::elf::to_json(summary));
    return {};
}

Outcome run_object_link(ObjectLink command, Context&) {
    std::vector<std::vector<std::byte>> objects;
    // Every object is read in full before linking, and the first file that cannot be read stops
    // the command.
    for (const auto& path : command.objects) objects.push_back(IPU_TRY(read_input(path)));

    ipu::elf::LinkOptions options{.image_base = command.base, .entry_symbol = command.entry};
    // A symbol given twice keeps its last value.
    for (const auto& [name, value] : command.symbol) options.externals.insert_or_assign(name, value);

    // These spans view the byte vectors owned by objects, which stays alive across the link call.
    const std::vector<std::span<const std::byte>> inputs(objects.begin(), objects.end());
    const auto image = IPU_TRY(ipu::elf::link(inputs, options));
    // The image is written before the summary, so a failed write reports nothing.
    IPU_TRY(ipu::io::write_file(command.output, image.bytes));
    report::line("base=0x{:x} entry=0x{:x} bytes={} symbols={}", image.base, image.entry, image.bytes.size(),
                 image.symbols.size());
    return {};
}

}  // namespace varnel
