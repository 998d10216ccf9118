#include "varnel/package_files.hpp"

#include "ipu/base/io.hpp"

namespace varnel {

ipu::Result<ipu::package::Application, ipu::Error> read_package(const std::filesystem::path& path) {
    auto file = IPU_TRY(ipu::io::InputFile::open(path));
    return IPU_TRY(ipu::package::Application::read(std::move(file)));
}

ipu::Result<void, ipu::Error> write_package(const ipu::package::Application& application,
                                            const std::filesystem::path& output) {
    auto encoded = IPU_TRY(application.encode());
    auto file = IPU_TRY(ipu::io::OutputFile::create(output));
    IPU_TRY(encoded.write(std::move(file)));
    return {};
}

}  // namespace varnel
