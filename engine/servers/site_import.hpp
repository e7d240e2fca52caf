// The accumulator every import runs its rows through: other programs' site
// lists, the own backup, and the apply of the rows the user kept. Each row is
// validated as a saved server would be, duplicates within one import are
// refused, and at most 500 rows are taken; refused rows are listed with a
// coded reason (the first 1000, the rest only counted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

// Rows taken per preview and per apply; the page sends back at most these.
constexpr std::size_t maxImportRows = 500;
// Skipped rows listed; the others are counted in one summary row.
constexpr std::size_t maxListedSkips = 1000;
// A row's name, folder and label.
constexpr std::size_t maxImportNameBytes = 120;

// Whether a saved server makes a taken row superfluous: the saved server's
// name when the row is to be skipped as already saved.
using savedLookup = std::function<std::optional<std::string>(const importedSite& row)>;

class siteImport {
 public:
  explicit siteImport(savedLookup saved = {}) : saved_(std::move(saved)) {}

  // Validates one row and takes it, or lists why not.
  void add(importedSite row);
  // Lists a row that was not taken; beyond 1000 listed rows only counts it.
  void skip(std::string_view label, std::string_view code, std::optional<skipDetail> detail = std::nullopt);
  // Appends the row that says how many more were skipped, when any were.
  void summarise();

  std::vector<importedSite> imported;         // rows taken
  std::vector<skippedSite> skipped;           // rows refused, at most 1000
  std::map<std::string, std::string> seen;    // connection identity of each taken row -> its name
  std::size_t extra = 0;                      // refused rows beyond the 1000 listed
  std::vector<backupSyncProfile> syncProfiles;  // a backup's sync profiles

 private:
  savedLookup saved_;
};

// The English reason of a skip code with its detail.
std::string skipReason(std::string_view code, const std::optional<skipDetail>& detail);

// A port as another program writes it: blank gives the default; else a
// decimal 1 to 65535. Nothing when refused.
std::optional<std::int64_t> importPort(std::string_view text, std::int64_t fallback);

// The skip code (and detail) for a profile the check refused.
std::pair<std::string, std::optional<skipDetail>> invalidReason(const profile& p);

// Without bytes that are not UTF-8, cut to 120 bytes at a character boundary.
std::string clipName(std::string_view text);

// The key path an imported SFTP server may keep: an absolute clean path of a
// regular file here (links followed). Nothing otherwise.
std::optional<std::string> importKeyFile(const profile& p, std::string_view path);

// The failures of an import as a whole.
problem importTooLarge();
problem importFormatProblem();
problem importInvalid();

}  // namespace corvidel
