// libFuzzer target of the secret scanner and the excerpt cut: any UTF-8 text
// under any kind of file name. The first byte chooses the name (and, for
// the excerpt, the limit and the lines); the rest is the text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assistant/secrets_scan.hpp"
#include "assistant/zivi_files.hpp"
#include "core/names.hpp"

namespace {

using namespace corvidel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::array<std::string_view, 12> names = {
    "notes.txt", "config.ini", "app.py",   "config.yaml",   "config.json", "package-lock.json",
    "web.xml",   "wp-config.php", ".npmrc", "app.js", ".env", "id_rsa"};

std::size_t breaks(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!validUTF8(text)) return 0;  // callers refuse other bytes before the scanner sees them
  const std::uint8_t choice = data[0];
  const std::string_view name = names[choice % names.size()];

  (void)secretsBlocked(name, text);
  const secretScan once = scanSecrets(name, text);
  // Masking keeps every line and whole characters, and tells of lines that
  // exist, in order. (Masking twice is not always masking once: a shorter
  // text brings a long value within reach of a key word, or a key block's
  // end marker hidden by a PuTTY count lets the block run on.)
  check(breaks(once.masked) == breaks(text));
  check(validUTF8(once.masked));
  std::int64_t last = 1;
  for (const secretFinding& f : once.findings) {
    check(f.line >= last && f.line <= static_cast<std::int64_t>(breaks(text)) + 1);
    last = f.line;
  }

  // The excerpt never exceeds its limit and never cuts a character.
  const std::int64_t limit = 160 + (choice >> 4) * 16;
  std::optional<ziviLineRange> range;
  if (choice & 8) range = ziviLineRange{1 + (choice & 3), 1 + (choice & 3) + (choice >> 5)};
  if (auto e = ziviExcerpt(once.masked, limit, range)) {
    check(static_cast<std::int64_t>(e->text.size()) <= limit);
    check(validUTF8(e->text));
  }
  return 0;
}
