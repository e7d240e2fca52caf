// The secret scanner: which files the assistant may never see, and which
// parts of a text are credentials to hide before any of it leaves this
// computer. A hidden part becomes four bullets ("••••"), so a reader sees
// where a secret was and never its value.
//
// The scanner is a pure function of a file name and its text: no file is
// read, no network reached, nothing kept between calls. Its patterns are
// compiled once, on first use, and only read after that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"

namespace corvidel {

// What every hidden stretch becomes, whatever its length (12 bytes).
inline constexpr std::string_view secretMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// One stretch of text a detector found; never shown outside the scanner.
struct secretSpan {
  std::int64_t start = 0;  // byte offset of the first byte of the secret
  std::int64_t end = 0;    // byte offset just past it
  std::int64_t keep = 0;   // bytes at start that stay visible (a vendor prefix)
  int prio = 0;            // the lower number wins where spans overlap
  std::string kind;
};

// One hidden secret as the page learns of it: its kind and the line it
// starts on, never its value.
struct secretFinding {
  std::string type;
  std::int64_t line = 0;  // 1-based

  bool operator==(const secretFinding&) const = default;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("type", &secretFinding::type), jf::always("line", &secretFinding::line));
  }
};

struct secretScan {
  std::string masked;
  std::vector<secretFinding> findings;
};

// The reason a file is never shown ("env", "private-key",
// "certificate-store", "ssh-key", "netrc", "credentials", "npmrc"), or ""
// when it may be. Called with the name alone before the file is read, and
// again with its decoded text.
std::string_view secretsBlocked(std::string_view name, std::string_view text);

// Finds every secret of the text and masks it. `text` is UTF-8 without a
// byte-order mark; a folder part of `name` is ignored. Callers ask
// secretsBlocked first.
secretScan scanSecrets(std::string_view name, std::string_view text);

// Merges overlapping spans (the lower priority number gives the kind) and
// masks them, one finding per kind and line.
secretScan secretApply(std::string_view text, std::vector<secretSpan> spans);

// Every run of characters other than CR and LF becomes "••••"; line breaks
// stay, so the line count never changes.
std::string secretMaskRuns(std::string_view part);

}  // namespace corvidel
