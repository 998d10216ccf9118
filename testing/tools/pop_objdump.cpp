// Stand-in for the vendor object tool:
//   pop-objdump extract TARGET GP    the kernel object, to standard output
//   pop-objdump metadata TARGET GP   the kernel's metadata as JSON
// See standin.hpp for the "kernel.gp" layout and the test's controls.

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "standin.hpp"

int main(int argc, char** argv) {
    standin::log_invocation("pop-objdump", argc, argv);
    if (argc != 4) standin::usage("usage: pop-objdump (extract|metadata) TARGET GP");
    const std::string command = argv[1];
    const std::string target = argv[2];
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) standin::usage("pop-objdump: cannot read the kernel");

    std::string magic, gp_target, flags, source, size_line;
    std::getline(in, magic);
    std::getline(in, gp_target);
    std::getline(in, flags);
    std::getline(in, source);
    std::getline(in, size_line);
    if (magic != "POPC-GP 1" || size_line.empty()) standin::usage("pop-objdump: not a popc kernel");
    if (gp_target != target) standin::usage("pop-objdump: kernel built for another target");
    std::string object(std::stoul(size_line), '\0');
    in.read(object.data(), static_cast<std::streamsize>(object.size()));
    if (!in) standin::usage("pop-objdump: truncated kernel");

    if (command == "extract") {
        standin::maybe_fail("extract", [&] { std::cout << object.substr(0, 8); });
        std::cout << object;
    } else if (command == "metadata") {
        nlohmann::ordered_json metadata;
        metadata["target"] = target;
        metadata["flags"] = nlohmann::json::parse(flags);
        metadata["source"] = source;
        standin::maybe_fail("metadata", [&] { std::cout << "{\"target\""; });
        std::cout << metadata.dump(2) << '\n';
    } else {
        standin::usage("pop-objdump: unknown command");
    }
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}
