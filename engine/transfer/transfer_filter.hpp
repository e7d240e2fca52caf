// Transfer filters: the skip patterns that folder transfers and comparisons
// apply to the contents of folders (never to an item the user selected),
// the user's stored list, a request's own skip and pick patterns, and the
// report of what one operation left out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

inline constexpr std::size_t filterPatternMaxBytes = 128;
inline constexpr std::size_t storedFiltersMax = 100;
inline constexpr std::size_t jobFiltersMax = 20;
inline constexpr std::size_t excludedItemsMax = 200;
inline constexpr std::string_view transferFiltersKey = "transferFilters";

// The list in force when nothing usable is stored.
const std::vector<std::string>& defaultTransferFilters();

// Glob matching of one name: "*", "?", "[a-z]" and "[^a-z]"; case-sensitive.
// A "[" without its "]" makes the pattern malformed: nothing matches it.
bool wellFormedGlob(std::string_view glob);
bool globMatch(std::string_view glob, std::string_view name);

// 1 to 128 bytes of valid UTF-8 without control characters, backslash or a
// "/" other than one at the end (folders only), and a well-formed glob.
bool validTransferFilter(std::string_view pattern);

// The stored list: at most 100, each trimmed and valid, duplicates dropped.
result<std::vector<std::string>> checkTransferFilters(const std::vector<std::string>& patterns);
// A request's own list: at most 20, each already trimmed and valid.
[[nodiscard]] std::optional<problem> checkJobExclude(const std::vector<std::string>& patterns);

// The list in force: the stored one when it passes, else the defaults.
transferFilterSettings storedTransferFilters(const std::string& dataFolder);
// set-transfer-filters: checked, stored, the list in force with `defaults`.
result<transferFilterSettings> setTransferFilters(const std::string& dataFolder,
                                                  const std::optional<transferFilterSettings>& filters);
// transfer-filters: the list in force with `defaults`.
transferFilterSettings transferFiltersAnswer(const std::string& dataFolder);

struct filterPattern {
  std::string glob;
  bool folderOnly = false;
};

// The filter of one operation and its report.
class transferFilter {
 public:
  transferFilter(std::vector<filterPattern> patterns, std::vector<filterPattern> include)
      : patterns_(std::move(patterns)), include_(std::move(include)) {}

  // True (and recorded) when a skip pattern matches the path's last element.
  bool skip(const std::string& relative, bool folder);
  // The same answer, nothing recorded.
  bool skips(const std::string& relative, bool folder) const;
  bool hasInclude() const { return !include_.empty(); }
  bool picks(std::string_view name, bool folder) const;
  // Adds a left-out item to the report once.
  void record(const std::string& relative, bool folder);
  bool recorded(const std::string& relative) const { return seen_.count(relative) > 0; }

  const excludedSummary& excluded() const { return excluded_; }

 private:
  std::vector<filterPattern> patterns_;
  std::vector<filterPattern> include_;
  excludedSummary excluded_;
  std::set<std::string> seen_;
};

bool matchFilterPatterns(const std::vector<filterPattern>& patterns, std::string_view name, bool folder);

// The filter of one operation: the list in force unless `noFilters`, plus the
// request's own valid patterns; none when no pattern applies.
std::shared_ptr<transferFilter> transferFilterFor(const std::string& dataFolder, bool noFilters,
                                                  const std::vector<std::string>& jobExclude,
                                                  const std::vector<std::string>& jobInclude);

}  // namespace corvidel
