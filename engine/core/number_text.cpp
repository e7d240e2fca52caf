/*
 * Turns 64-bit counts into display text: exact figures for limits, rounded ones for sizes, with
 * groupDigits also supplying the commas in describeSize.
 */
#include "core/number_text.hpp"

#include <array>
#include <cstdio>

namespace corvidel {

std::string groupDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma precedes digit i when a multiple of three digits remains: 100000 gets one at i = 3
    // only.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string describeBytes(std::uint64_t n) {
  constexpr std::uint64_t gib = 1ull << 30, mib = 1ull << 20;
  // Without n >= gib, 0 would read "0 GiB"; 1.5 GiB is no whole multiple and becomes "1536 MiB".
  if (n >= gib && n % gib == 0) return std::to_string(n / gib) + " GiB";
  if (n >= mib && n % mib == 0) return std::to_string(n / mib) + " MiB";
  return std::to_string(n) + " bytes";
}

std::string describeSize(std::uint64_t n) {
  if (n < 1024) return groupDigits(n) + " B";
  static constexpr std::array<const char*, 4> units{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n);
  std::size_t unit = 0;
  // The bound on unit stops at TB, so 2^60 bytes gives "1,048,576.0 TB".
  for (value /= 1024; value >= 1024 && unit + 1 < units.size(); value /= 1024) ++unit;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f", value);
  // Whole units above 999 get their thousands comma, as the page's figures do.
  std::string text = shown;
  const std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  if (whole.size() > 3) text = groupDigits(std::stoull(whole)) + text.substr(point);
  return text + " " + units[unit];
}

}  // namespace corvidel
