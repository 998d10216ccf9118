#pragma once
// The host-exchange manifest: a line-oriented description of a legacy
// image's host pages, command word, startup mark and host calls.

#include <string_view>

#include "ipu/base/error.hpp"
#include "ipu/package/application.hpp"

namespace varnel {

// Reads the manifest's text (UTF-8). Only the syntax of each line is
// checked; the package validation judges the pages, slices and command word.
ipu::Result<ipu::package::HostExchange, ipu::Error> parse_host_manifest(std::string_view text);

}  // namespace varnel
