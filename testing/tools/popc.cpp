// Stand-in for the vendor kernel compiler:
//   popc --target TARGET [FLAGS...] SOURCE -o OUTPUT
// The "source" is a list of declarations, one per line (other lines are
// ignored):
//   function NAME | local NAME | object NAME | extern NAME | reloc TYPE NAME
// Functions and locals become code in .text, objects data in .data, externs
// undefined symbols, and each reloc a RELA relocation in .text against a
// declared name.

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "standin.hpp"
#include "varnel/testing/elf_builder.hpp"

namespace elf = varnel::testing::elf;

namespace {

// Each function, local and reloc declaration takes one 4-byte slot in .text, and each object one
// in .data. For "function main", "object table" and "reloc 2 table" that gives code 2 and data 1,
// a 12-byte .text and an 8-byte .data, main at offset 0 and the relocation at offset 4.
std::string compile(const std::string& source, std::uint16_t machine) {
    struct Declaration {
        std::string kind, name;
        unsigned type = 0;
    };
    std::vector<Declaration> declarations;
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Declaration d;
        words >> d.kind;
        // If the type is not a number, the stream fails, the name read below stays empty, and the
        // line is skipped.
        if (d.kind == "reloc") words >> d.type;
        words >> d.name;
        // This skips blank lines and any line with fewer than two words.
        if (d.name.empty()) continue;
        if (d.kind == "function" || d.kind == "local" || d.kind == "object" || d.kind == "extern" ||
            d.kind == "reloc") {
            declarations.push_back(d);
        }
    }
    std::size_t code = 0, data = 0;
    for (const auto& d : declarations) {
        if (d.kind == "object") ++data;
        else if (d.kind != "extern") ++code;
    }
    elf::ElfBuilder builder;
    builder.machine(machine);
    // The extra 4 bytes keep each section non-empty even when there are no declarations of its
    // kind.
    const auto text = builder.text(".text", elf::Bytes(4 * code + 4));
    const auto data_section = builder.data(".data", elf::Bytes(4 * data + 4));
    // Names resolve during the same pass, so a reloc must come after the declaration it names.
    // Declaring a name again replaces the earlier symbol for any reloc that follows.
    std::map<std::string, std::uint32_t> symbols;
    std::vector<elf::RelocationFields> relocations;
    std::uint32_t code_at = 0, data_at = 0;
    for (const auto& d : declarations) {
        if (d.kind == "function") symbols[d.name] = builder.function(d.name, text, 4 * code_at++);
        if (d.kind == "local") symbols[d.name] = builder.function(d.name, text, 4 * code_at++, STB_LOCAL);
        if (d.kind == "object") symbols[d.name] = builder.object(d.name, data_section, 4 * data_at++);
        if (d.kind == "extern") symbols[d.name] = builder.undefined(d.name);
        if (d.kind == "reloc") {
            auto found = symbols.find(d.name);
            // usage exits with status 2, so no object is written.
            if (found == symbols.end()) standin::usage(("popc: undeclared name " + d.name).c_str());
            // A relocation uses up its own code slot, so the next function or reloc moves 4 bytes
            // further.
            relocations.push_back({.offset = 4 * code_at++, .symbol = found->second,
                                   .type = static_cast<std::uint8_t>(d.type)});
        }
    }
    // A relocation section is added only when the source has at least one reloc.
    if (!relocations.empty()) builder.relocations(text, relocations);
    const auto image = builder.build();
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

}  // namespace

int main(int argc, char** argv) {
    standin::log_invocation("popc", argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The shortest accepted line is --target TARGET SOURCE -o OUTPUT. Everything between TARGET
    // and SOURCE counts as flags, which may be none.
    if (args.size() < 5 || args[0] != "--target" || args[args.size() - 2] != "-o") {
        standin::usage("usage: popc --target TARGET [FLAGS...] SOURCE -o OUTPUT");
    }
    const std::string target = args[1];
    const std::string source_path = args[args.size() - 3];
    const std::string output = args.back();
    const std::vector<std::string> flags(args.begin() + 2, args.end() - 3);

    std::ifstream in(source_path, std::ios::binary);
    if (!in) standin::usage(("popc: cannot read " + source_path).c_str());
    std::stringstream source;
    source << in.rdbuf();

    const std::string mode = standin::environment("VARNEL_STANDIN_OBJECT");
    // 62 is the ELF machine number for x86-64; any other mode, including unset, builds a Colossus
    // object.
    std::string object = mode == "garbage" ? std::string("this is no ELF object")
                                           : compile(source.str(), mode == "x86" ? 62 : elf::kColossus);
    std::ostringstream gp;
    // The size line lets pop-objdump read exactly the object's bytes, which may contain newlines.
    gp << "POPC-GP 1\n" << target << '\n' << nlohmann::json(flags).dump() << '\n' << source_path << '\n'
       << object.size() << '\n' << object;

    // Lets a test see where the tool's own output lands among the reports.
    const std::string say = standin::environment("VARNEL_STANDIN_SAY");
    if (!say.empty()) std::printf("%s\n", say.c_str());

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) standin::usage(("popc: cannot write " + output).c_str());
    // When this step is told to fail, it first writes only the first 12 bytes of the kernel, which
    // leaves a truncated file.
    standin::maybe_fail("popc", [&] { out << gp.str().substr(0, 12) << std::flush; });
    out << gp.str();
    // A failed write gives status 1, apart from usage errors, which give 2.
    return out.good() ? 0 : 1;
}
