/*
 * Writes a package by creating the output file and handing it to the application's own writer.
 */
#include "varnel/package_files.hpp"

namespace varnel {

ipu::Result<void, ipu::Error> write_package(const ipu::package::Application& application,
                                            const std::filesystem::path& output) {
    auto file = IPU_TRY(ipu::io::OutputFile::create(output));
    IPU_TRY(application.write(std::move(file)));
    return {};
}

}  // namespace varnel
