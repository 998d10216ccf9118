#pragma once
// Package files named on the command line, read and written the same way by
// every command.

#include <filesystem>
#include <utility>

#include "ipu/base/error.hpp"
#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"

namespace varnel {

// Opens PATH and reads it with `File::read`: an application package, a
// cycle profile or a memory profile. A file that cannot be opened fails with
// the system's error text alone; a reader error keeps its message and cause.
template <class File>
ipu::Result<File, ipu::Error> read_package_file(const std::filesystem::path& path) {
    auto file = IPU_TRY(ipu::io::InputFile::open(path));
    return IPU_TRY(File::read(std::move(file)));
}

// The application package at PATH.
inline ipu::Result<ipu::package::Application, ipu::Error> read_package(const std::filesystem::path& path) {
    return read_package_file<ipu::package::Application>(path);
}

// Writes the application to OUTPUT through the output-file helper (the
// package writer validates it first): any failure leaves an existing OUTPUT
// as it was. A target that cannot be created fails with the system's error
// text.
ipu::Result<void, ipu::Error> write_package(const ipu::package::Application& application,
                                            const std::filesystem::path& output);

}  // namespace varnel
