#pragma once
// Package files named on the command line, read and written the same way by
// every command.

#include <filesystem>

#include "ipu/base/error.hpp"
#include "ipu/package/application.hpp"

namespace varnel {

// Opens PACKAGE and reads its application. A file that cannot be opened
// fails with the system's error text alone; a reader error keeps its message
// and cause.
ipu::Result<ipu::package::Application, ipu::Error> read_package(const std::filesystem::path& path);

// Validates and encodes the application, and only then writes it to OUTPUT
// through the output-file helper: any failure leaves an existing OUTPUT as it
// was. A target that cannot be created fails with the system's error text.
ipu::Result<void, ipu::Error> write_package(const ipu::package::Application& application,
                                            const std::filesystem::path& output);

}  // namespace varnel
