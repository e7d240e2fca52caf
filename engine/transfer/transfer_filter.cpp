/*
 * Decides which items a transfer leaves out or picks, by matching their names against glob
 * patterns. Patterns come from the stored settings and from the request; they are validated as
 * text, split into a glob and a folder-only mark, then matched code point by code point against
 * the last part of an item's path. Stored settings that cannot be read or do not validate give way
 * to the built-in defaults, while saving invalid ones is refused. transferFilterFor joins both
 * sources into one filter, which also keeps a record of what it skipped.
 */
#include "transfer/transfer_filter.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "store/settings.hpp"

namespace corvidel {

namespace {

constexpr std::size_t titleCut = 40;

// Code points of a text; a byte that is no part of valid UTF-8 stands for
// itself, above every code point.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length, 0 for a byte that cannot lead. For "é",
    // bytes C3 A9, n is 2 and v starts as 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The length test keeps the loop from reading past the end when a sequence is cut short.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      v = (v << 6) | (b & 0x3F);
    }
    if (!ok) {
      // 0x110000 is one past the last code point, so a stray byte FF becomes 0x1100FF and equals
      // no real character. Only one byte is consumed, so decoding resumes at the very next one.
      out.push_back(0x110000 + c);
      ++i;
      continue;
    }
    out.push_back(v);
    i += n;
  }
  return out;
}

using points = std::vector<char32_t>;

// One bracket class starting after its "[" at `at`: whether it matches `c`,
// and where it ends (after its "]"); nothing when it is malformed: no "]",
// no range at all, or a "-" or "]" where a character belongs.
struct classMatch {
  bool matched = false;
  std::size_t next = 0;
};
std::optional<classMatch> matchClass(const points& p, std::size_t at, char32_t c) {
  classMatch out;
  bool negated = false;
  if (at < p.size() && p[at] == U'^') {
    negated = true;
    ++at;
  }
  bool any = false;
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    if (p[at] == U']' && any) break;
    if (p[at] == U']' || p[at] == U'-') return std::nullopt;
    const char32_t lo = p[at++];
    char32_t hi = lo;
    if (at < p.size() && p[at] == U'-') {
      ++at;
      if (at >= p.size() || p[at] == U']' || p[at] == U'-') return std::nullopt;
      hi = p[at++];
    }
    // No early exit on a match: the rest must still be parsed to find the closing bracket and any
    // malformed part. A reversed range such as z-a is accepted but matches nothing.
    if (lo <= c && c <= hi) out.matched = true;
    any = true;
  }
  // Comparing the two flags with != flips the result when the class began with "^".
  out.matched = out.matched != negated;
  out.next = at + 1;
  return out;
}

bool wellFormed(const points& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != U'[') continue;
    // The character 0 is a dummy; only the syntax check and the end position matter here.
    auto c = matchClass(p, i + 1, 0);
    if (!c) return false;
    // Puts i on the closing bracket, so the loop's ++i moves past it. A "]" outside a class is a
    // plain character.
    i = c->next - 1;
  }
  return true;
}

// Backtracking over the last "*": linear in practice for names.
bool matchPoints(const points& p, const points& n) {
  std::size_t pi = 0, ni = 0;
  std::optional<std::size_t> star, starName;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      // The star first takes nothing; the positions after it in the pattern and in the name are
      // kept for retries.
      star = ++pi;
      starName = ni;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == U'?') {
        ++pi;
        ++ni;
        continue;
      }
      if (p[pi] == U'[') {
        auto c = matchClass(p, pi + 1, n[ni]);
        if (!c) return false;
        if (c->matched) {
          pi = c->next;
          ++ni;
          continue;
        }
      } else if (p[pi] == n[ni]) {
        ++pi;
        ++ni;
        continue;
      }
    }
    // Reached on a mismatch, or when the pattern ends before the name. The last star then takes
    // one more character and matching restarts behind it. With "*.tmp" and "a.b.tmp", the try at
    // the first "." fails on "b", and the star grows until it holds "a.b".
    if (!star) return false;
    pi = *star;
    ni = ++*starName;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The name is used up, so the pattern must be too: "a*" matches "a", but "a?" does not.
  return pi == p.size();
}

bool controlOrReplacement(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFFFD;
}

// The pattern as a title shows it: at most 40 bytes, never a broken character.
std::string shortPattern(std::string_view pattern) {
  if (pattern.size() <= titleCut) return std::string(pattern);
  // The cut counts bytes and may split a character. If a three-byte character starts at index 39,
  // only its first byte is kept, and the loop drops it, leaving 39 bytes.
  std::string cut(pattern.substr(0, titleCut));
  while (!cut.empty() && !validUTF8(cut)) cut.pop_back();
  return cut + "…";
}

const std::string invalidNext =
    "Use one name per line, such as *.log or build/ for folders only. A pattern cannot be empty, longer "
    "than 128 characters or contain / except at the end.";

problem invalidPattern(std::string_view pattern) {
  return issue("Transfer filters", "TRANSFER_FILTER_INVALID",
               "This filter pattern cannot be used: " + shortPattern(pattern), invalidNext);
}

problem tooMany(std::string next) {
  return issue("Transfer filters", "TRANSFER_FILTER_LIMIT", "Too many filter patterns", std::move(next));
}

// Turns "build/" into the glob "build" with folderOnly set. Expects patterns that were already
// validated, as it checks nothing itself.
std::vector<filterPattern> compiled(const std::vector<std::string>& patterns) {
  std::vector<filterPattern> out;
  for (const std::string& p : patterns) {
    filterPattern f;
    f.folderOnly = !p.empty() && p.back() == '/';
    f.glob = f.folderOnly ? p.substr(0, p.size() - 1) : p;
    out.push_back(std::move(f));
  }
  return out;
}

// The defaults list is filled in for answers only; the settings built for saving leave it empty.
transferFilterSettings withDefaults(transferFilterSettings s) {
  s.defaults = defaultTransferFilters();
  return s;
}

}  // namespace

const std::vector<std::string>& defaultTransferFilters() {
  static const std::vector<std::string> list = {".git", "node_modules", ".DS_Store", "Thumbs.db", "*.tmp", "*.swp"};
  return list;
}

bool wellFormedGlob(std::string_view glob) { return wellFormed(codePoints(glob)); }

// A malformed glob matches nothing. Working on code points lets "?" stand for one "é" rather than
// one of its bytes, and letter case counts.
bool globMatch(std::string_view glob, std::string_view name) {
  const points p = codePoints(glob);
  return wellFormed(p) && matchPoints(p, codePoints(name));
}

bool validTransferFilter(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > filterPatternMaxBytes || !validUTF8(pattern)) return false;
  if (pattern.find('\\') != std::string_view::npos) return false;
  const points all = codePoints(pattern);
  if (std::any_of(all.begin(), all.end(), controlOrReplacement)) return false;
  std::string_view glob = pattern;
  // Only one slash is taken off: "build/" leaves "build", while "/" leaves nothing and "a//"
  // leaves "a/", both refused below.
  if (glob.back() == '/') glob.remove_suffix(1);
  return !glob.empty() && glob.find('/') == std::string_view::npos && wellFormedGlob(glob);
}

// The limit counts the list as given, before duplicates go. One bad pattern, a blank line
// included, refuses the whole list; duplicates are compared after trimming and the first keeps its
// place.
result<std::vector<std::string>> checkTransferFilters(const std::vector<std::string>& patterns) {
  if (patterns.size() > storedFiltersMax) return tooMany("Use at most 100 patterns, one per line.");
  std::vector<std::string> out;
  for (const std::string& raw : patterns) {
    const std::string p(trimSpace(raw));
    if (!validTransferFilter(p)) return invalidPattern(p);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Gives back no cleaned list, so a pattern with outer spaces is refused instead of trimmed.
// Include patterns go through this check as well.
std::optional<problem> checkJobExclude(const std::vector<std::string>& patterns) {
  if (patterns.size() > jobFiltersMax) return tooMany("Use at most 20 patterns for one transfer.");
  for (const std::string& p : patterns)
    if (trimSpace(p) != p || !validTransferFilter(p)) return invalidPattern(p);
  return std::nullopt;
}

transferFilterSettings storedTransferFilters(const std::string& dataFolder) {
  transferFilterSettings defaults{true, defaultTransferFilters(), {}};
  transferFilterSettings stored;
  if (dataFolder.empty() || readSettingsKey(dataFolder, transferFiltersKey, stored)) return defaults;
  // Stored patterns are validated again on reading, and a single bad one replaces the whole list
  // with the defaults. An empty list is valid and stays empty.
  auto cleaned = checkTransferFilters(stored.patterns);
  if (!cleaned) return defaults;
  return {stored.enabled, std::move(*cleaned), {}};
}

transferFilterSettings transferFiltersAnswer(const std::string& dataFolder) {
  return withDefaults(storedTransferFilters(dataFolder));
}

result<transferFilterSettings> setTransferFilters(const std::string& dataFolder,
                                                  const std::optional<transferFilterSettings>& filters) {
  // Missing filters are an error, unlike an empty pattern list, which can be saved.
  if (!filters)
    return issue("Transfer filters", "TRANSFER_FILTER_INVALID", "This filter pattern cannot be used: ", invalidNext);
  auto cleaned = checkTransferFilters(filters->patterns);
  if (!cleaned) return cleaned.failure();
  transferFilterSettings stored{filters->enabled, std::move(*cleaned), {}};
  if (dataFolder.empty()) return settingsNotSaved("Settings");
  if (auto e = writeSettingsKey(dataFolder, transferFiltersKey, stored))
    return withStoreCause(settingsNotSaved("Settings"), *e);
  // Reads the settings back, so the answer shows what later transfers will use.
  return transferFiltersAnswer(dataFolder);
}

bool matchFilterPatterns(const std::vector<filterPattern>& patterns, std::string_view name, bool folder) {
  for (const filterPattern& p : patterns)
    if ((!p.folderOnly || folder) && globMatch(p.glob, name)) return true;
  return false;
}

bool transferFilter::skip(const std::string& relative, bool folder) {
  if (!skips(relative, folder)) return false;
  record(relative, folder);
  return true;
}

bool transferFilter::skips(const std::string& relative, bool folder) const {
  // An empty path has no name to test, yet "*" would match it.
  if (relative.empty()) return false;
  const auto slash = relative.rfind('/');
  // For "a/build/x.tmp" only "x.tmp" is tested. Parent folders are not looked at, so the contents
  // of a skipped folder stay out only if the caller does not descend into it.
  const std::string_view name = slash == std::string::npos ? std::string_view(relative)
                                                           : std::string_view(relative).substr(slash + 1);
  return matchFilterPatterns(patterns_, name, folder);
}

bool transferFilter::picks(std::string_view name, bool folder) const {
  return matchFilterPatterns(include_, name, folder);
}

void transferFilter::record(const std::string& relative, bool folder) {
  // A path asked about twice is counted once.
  if (!seen_.insert(relative).second) return;
  ++excluded_.count;
  // The list stops growing at excludedItemsMax while the count goes on, so the count may exceed
  // the items listed.
  if (excluded_.items.size() < excludedItemsMax) excluded_.items.push_back(folder ? relative + "/" : relative);
}

std::shared_ptr<transferFilter> transferFilterFor(const std::string& dataFolder, bool noFilters,
                                                  const std::vector<std::string>& jobExclude,
                                                  const std::vector<std::string>& jobInclude) {
  std::vector<std::string> skip;
  if (!noFilters) {
    transferFilterSettings inForce = storedTransferFilters(dataFolder);
    if (inForce.enabled) skip = std::move(inForce.patterns);
  }
  // The request's own patterns are never switched off.
  if (!jobExclude.empty() && !checkJobExclude(jobExclude)) skip.insert(skip.end(), jobExclude.begin(), jobExclude.end());
  std::vector<std::string> pick;
  // noFilters does not affect the picks. As with the excludes, a list that fails the check is
  // ignored as a whole.
  if (!jobInclude.empty() && !checkJobExclude(jobInclude)) pick = jobInclude;
  // A null pointer means there is nothing to filter, so callers must test for it.
  if (skip.empty() && pick.empty()) return nullptr;
  return std::make_shared<transferFilter>(compiled(skip), compiled(pick));
}

}  // namespace corvidel
