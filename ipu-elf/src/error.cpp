#include "ipu/elf/error.hpp"

namespace ipu::elf {

std::string ElfError::display() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + detail();
        case Kind::Object: return "object error: " + detail();
        case Kind::Tool: return "tool failed: " + detail();
        case Kind::Link: return "link error: " + detail();
    }
    return detail();
}

std::vector<std::string> ElfError::causes() const {
    if (kind_ == Kind::Io || kind_ == Kind::Object) return {detail()};
    return {};
}

}  // namespace ipu::elf
