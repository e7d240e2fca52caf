#include "store/page_records.hpp"

#include <cerrno>

#include "store/settings.hpp"

namespace corvidel {
namespace {

constexpr std::size_t versionPartDigits = 9;

problem storeProblem() { return settingsNotSaved("Page records"); }

// A member of the wrong shape (a hand edit) counts as nothing recorded, so
// that the page can still record over it.
pageRecords recordsOf(const json& value) {
  pageRecords stored;
  if (!value.is_object()) return stored;
  if (auto it = value.find("welcomeDone"); it != value.end() && it->is_boolean())
    stored.welcomeDone = it->get<bool>();
  if (auto it = value.find("whatsNewSeen"); it != value.end() && it->is_string() &&
                                                pageVersionText(it->get<std::string>()))
    stored.whatsNewSeen = it->get<std::string>();
  return stored;
}

}  // namespace

bool pageVersionText(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > versionPartDigits) return false;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

result<pageRecords> readPageRecords(const std::string& dataFolder) {
  auto value = readSettingsValue(dataFolder, pageRecordsKey);
  if (!value) {
    // No file, no key, or a damaged file that the next write replaces.
    if (value.failure().is(ENOENT) || value.failure().systemNumber() == 0) return pageRecords{};
    return withStoreCause(storeProblem(), value.failure());
  }
  return recordsOf(*value);
}

// The two members are recorded in one change of the settings, so that two
// pages that each record one member never undo the other's.
result<pageRecords> writePageRecords(const std::string& dataFolder, const pageRecords& given) {
  if (given.whatsNewSeen && !pageVersionText(*given.whatsNewSeen))
    return issue("Page records", "INVALID_TEXT", "This version is not valid",
                 "A version is three numbers separated by points, such as 1.4.0.");
  pageRecords next;
  auto failed = changeSettingsKey(dataFolder, pageRecordsKey, [&](std::optional<json> stored) {
    next = stored ? recordsOf(*stored) : pageRecords{};
    if (given.welcomeDone) next.welcomeDone = given.welcomeDone;
    if (given.whatsNewSeen) next.whatsNewSeen = given.whatsNewSeen;
    return std::optional<json>(json_fields::encodeRecord(next));
  });
  if (failed) return withStoreCause(storeProblem(), *failed);
  return next;
}

}  // namespace corvidel
