// The demo server's sample files: a small web site, reports, photos and a
// backup archive, all dated 31 October 2026, put into an empty folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvidel {

inline constexpr std::int64_t demoSampleTime = 1793439000;  // 31 October 2026 09:30:00 UTC
inline constexpr std::string_view demoListingTime = "20261031093000";

// Puts the samples into an empty folder (made when missing, mode 0700); a
// folder with anything in it is left as it is.
[[nodiscard]] std::optional<error> seedDemoFiles(const std::string& folder);

}  // namespace corvidel
