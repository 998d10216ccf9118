/*
 * Runs profile-render: reads a compact profile package file, renders it as the HTML page, writes
 * the page to the output path and reports the paths and tile count on one line. A failure at any
 * step is returned before the later steps run.
 */
#include "ipu/base/io.hpp"
#include "ipu/package/compact_profile.hpp"
#include "varnel/arms.hpp"
#include "varnel/package_files.hpp"
#include "varnel/profile_page.hpp"
#include "varnel/report.hpp"

namespace varnel {

Outcome run_profile_render(ProfileRender command, Context&) {
    const auto profile = IPU_TRY(read_package_file<ipu::package::CompactProfile>(command.profile));
    const std::string page = IPU_TRY(render_profile_html(profile));
    IPU_TRY(ipu::io::write_file(command.output, page));
    report::line("profile={} tiles={} output={}", report::path(command.profile), profile.tiles.size(),
                 report::path(command.output));
    return {};
}

}  // namespace varnel
