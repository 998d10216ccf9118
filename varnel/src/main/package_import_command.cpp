#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "varnel/arms.hpp"
#include "varnel/manifest.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

Outcome run_package_import_ipuimg(PackageImportIpuimg command, Context&) {
    const auto image = IPU_TRY(ipu::io::read_file(command.image));
    auto application = IPU_TRY(ipu::package::Application::import_ipuimg(image));
    const std::string manifest = IPU_TRY(ipu::io::read_text_file(command.manifest));
    if (!ipu::text::is_utf8(manifest)) return ipu::fail(ipu::Error("stream did not contain valid UTF-8"));
    application.host_exchange = IPU_TRY(parse_host_manifest(manifest));
    // Every host call becomes an entry point; the front end preloads its
    // phase count as synchronization credits when it releases the call.
    application.entry_points.clear();
    for (const auto& call : application.host_exchange.calls) {
        application.entry_points.push_back({call.name, call.command, call.phases});
    }
    IPU_TRY(write_package(application, command.output));
    report::line("tiles={} blobs={} calls={} output={}", application.tiles.size(), application.blobs.size(),
                 application.host_exchange.calls.size(), report::path(command.output));
    return {};
}

}  // namespace varnel
