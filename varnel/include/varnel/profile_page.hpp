#pragma once
// The self-contained HTML profile page: the profile condensed into an
// interned JSON payload and spliced into the page template, whose script
// draws it in the browser.

#include <string>
#include <string_view>

#include "ipu/base/error.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/compact_profile.hpp"
#include "ipu/package/profile.hpp"

namespace varnel {

// The page template; it holds kProfileJsonMarker once, where its script
// expects the payload as a literal value.
std::string_view profile_page_template();
inline constexpr std::string_view kProfileJsonMarker = "__PROFILE_JSON__";

// The payload as it stands in the page: compact JSON with its keys in
// ascending order, in which "<", ">" and "&" are written as \u escapes so
// that no text can end the script element or open a comment.
ipu::Result<std::string, ipu::Error> render_profile_payload(const ipu::package::CompactProfile& report);

// The whole page for `report`.
ipu::Result<std::string, ipu::Error> render_profile_html(const ipu::package::CompactProfile& report);

// The same for a plain report, which is made compact first.
ipu::Result<std::string, ipu::Error> render_profile_payload(const ipu::package::ProfileReport& report);
ipu::Result<std::string, ipu::Error> render_profile_html(const ipu::package::ProfileReport& report);

}  // namespace varnel
