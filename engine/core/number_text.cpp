#include "core/number_text.hpp"

namespace corvidel {

std::string groupDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string describeBytes(std::uint64_t n) {
  constexpr std::uint64_t gib = 1ull << 30, mib = 1ull << 20;
  if (n >= gib && n % gib == 0) return std::to_string(n / gib) + " GiB";
  if (n >= mib && n % mib == 0) return std::to_string(n / mib) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace corvidel
