/*
 * Keeps the recent folders and servers as one JSON record under a single settings key. Every add,
 * removal and clear runs through updateRecents, which hands the cleaned stored record to a small
 * change function inside changeSettingsKey and answers with the record it wrote. Reads use the
 * same cleaning, so a change starts from valid entries within the limits. Input is checked before
 * the settings are touched, so a refused path or id takes no lock and writes nothing.
 */
#include "store/recents.hpp"

#include <algorithm>
#include <cerrno>

#include "store/settings.hpp"

namespace corvidel {
namespace {

problem recentsStoreProblem() { return settingsNotSaved("Recent folders"); }

problem recentInvalidProblem(std::string title) {
  return issue("Recent folders", "RECENT_INVALID", std::move(title),
               "Open the folder or connect the saved server again; nothing was changed.");
}

bool recentPathText(std::string_view path) {
  // The empty test must come first, since front() on an empty view is undefined. Size counts
  // bytes: 4096 pass, 4097 do not.
  return !path.empty() && path.size() <= recentPathLimit && path.front() == '/' &&
         path.find('\0') == std::string_view::npos;
}

bool recentSiteIdText(std::string_view id) {
  if (id.empty() || id.size() > recentSiteIdLimit) return false;
  // Space is refused too. Bytes from 0x80 up fail whether char is signed (negative, so below
  // space) or unsigned (above 0x7f).
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Reading a stored list keeps each valid entry once, in order, up to the
// limit: whatever a hand edit left there, the page never sees a path twice.
template <class T, class Valid>
std::vector<T> cleanRecentList(const json& value, std::string_view idKey, std::size_t limit, Valid valid) {
  std::vector<T> out;
  if (!value.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : value) {
    // Only kept entries count towards the limit, so invalid or repeated ones do not use up room.
    if (out.size() >= limit) break;
    if (!item.is_object()) continue;
    auto id = item.find(std::string(idKey));
    if (id == item.end() || !id->is_string() || !valid(id->get_ref<const std::string&>())) continue;
    // Of two equal ids the first wins, which in a list kept most recent first is the newer one.
    if (!seen.insert(id->get<std::string>()).second) continue;
    T entry;
    if constexpr (std::is_same_v<T, recentFolder>) entry.path = id->get<std::string>();
    else entry.siteId = id->get<std::string>();
    // A missing time, or one that is not an integer such as 1.5, leaves 0 and the entry is still
    // kept.
    if (auto time = item.find("time"); time != item.end() && time->is_number_integer()) entry.time = time->get<std::int64_t>();
    out.push_back(std::move(entry));
  }
  return out;
}

recentRecords cleanRecentRecords(const json& value) {
  recentRecords out;
  if (!value.is_object()) return out;
  // An absent member becomes JSON null, which is no array and so cleans to an empty list. Each
  // list is judged alone: a broken one does not cost the others.
  auto member = [&](const char* key) { auto it = value.find(key); return it == value.end() ? json() : *it; };
  out.local = cleanRecentList<recentFolder>(member("local"), "path", recentLocalLimit, recentPathText);
  out.servers = cleanRecentList<recentServer>(member("servers"), "siteId", recentServerLimit, recentSiteIdText);
  json remote = member("remote");
  if (!remote.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : remote) {
    if (out.remote.size() >= recentSiteLimit) break;
    if (!item.is_object()) continue;
    auto id = item.find("siteId");
    if (id == item.end() || !id->is_string() || !recentSiteIdText(id->get_ref<const std::string&>())) continue;
    if (!seen.insert(id->get<std::string>()).second) continue;
    auto folders = item.find("folders");
    recentSiteFolders site{id->get<std::string>(),
                           cleanRecentList<recentFolder>(folders == item.end() ? json() : *folders, "path",
                                                   recentRemoteLimit, recentPathText)};
    // A server left with no valid folder is dropped and does not count towards recentSiteLimit.
    if (!site.folders.empty()) out.remote.push_back(std::move(site));
  }
  return out;
}

result<recentRecords> readStoredRecents(const std::string& dataFolder) {
  auto value = readSettingsValue(dataFolder, recentsKey);
  if (!value) {
    // No file, no key, or a damaged file that the settings store set aside.
    if (value.failure().is(ENOENT) || value.failure().systemNumber() == 0) return recentRecords{};
    // Other system errors reach the caller, so a store that could not be read is not shown as an
    // empty one.
    return withStoreCause(recentsStoreProblem(), value.failure());
  }
  return cleanRecentRecords(*value);
}

// Moves or adds an entry to the front; `id` names the member that identifies it. With a limit of
// 3, adding c to a, b, c gives c, a, b, and adding d to a, b, c gives d, a, b. The old copy is
// erased before the insert, while `entry` still holds its id.
template <class T>
void putRecentFirst(std::vector<T>& list, T entry, std::size_t limit, std::string T::*id) {
  std::erase_if(list, [&](const T& item) { return item.*id == entry.*id; });
  list.insert(list.begin(), std::move(entry));
  if (list.size() > limit) list.resize(limit);
}

// Every change is a read-modify-write of the whole record, in one change of
// the settings: two pages (or two tabs of one, or two processes) that each
// add a folder must not undo each other. A change that fails leaves the
// stored record as it was.
template <class Change>
result<recentRecords> updateRecents(const std::string& dataFolder, Change change) {
  // Declared outside the callback so that the record just stored can be returned without a second
  // read.
  recentRecords next;
  auto failed = changeSettingsKey(dataFolder, recentsKey, [&](std::optional<json> stored) {
    // The stored value is cleaned again here, so the first change also drops for good whatever a
    // hand edit broke. `change` runs while the settings are held and should only edit the record
    // it is given.
    next = stored ? cleanRecentRecords(*stored) : recentRecords{};
    change(next);
    return std::optional<json>(json_fields::encodeRecord(next));
  });
  if (failed) return withStoreCause(recentsStoreProblem(), *failed);
  return next;
}

}  // namespace

bool recentSiteIdValid(std::string_view id) { return recentSiteIdText(id); }

result<recentRecords> readRecents(const std::string& dataFolder) { return readStoredRecents(dataFolder); }

result<recentRecords> addRecentFolder(const std::string& dataFolder, std::string_view side,
                                      std::string_view siteId, std::string_view path, std::int64_t time) {
  if (side != "local" && side != "remote") return recentInvalidProblem("This side is not valid");
  if (!recentPathText(path)) return recentInvalidProblem("This folder path is not valid");
  if (side == "remote" && !recentSiteIdText(siteId)) return recentInvalidProblem("This saved server is not valid");
  // The callback moves out of this folder, which works because changeSettingsKey calls its change
  // at most once.
  recentFolder folder{std::string(path), time};
  return updateRecents(dataFolder, [&](recentRecords& r) {
    if (side == "local") {
      putRecentFirst(r.local, std::move(folder), recentLocalLimit, &recentFolder::path);
      return;
    }
    recentSiteFolders site{std::string(siteId), {}};
    if (auto it = std::find_if(r.remote.begin(), r.remote.end(), [&](const auto& s) { return s.siteId == siteId; });
        it != r.remote.end())
      site = std::move(*it);
    putRecentFirst(site.folders, std::move(folder), recentRemoteLimit, &recentFolder::path);
    putRecentFirst(r.remote, std::move(site), recentSiteLimit, &recentSiteFolders::siteId);
  });
}

result<recentRecords> addRecentServer(const std::string& dataFolder, std::string_view siteId, std::int64_t time) {
  if (!recentSiteIdText(siteId)) return recentInvalidProblem("This saved server is not valid");
  return updateRecents(dataFolder, [&](recentRecords& r) {
    putRecentFirst(r.servers, recentServer{std::string(siteId), time}, recentServerLimit, &recentServer::siteId);
  });
}

result<recentRecords> keepRecentSites(const std::string& dataFolder, const std::set<std::string>& saved) {
  // Nothing to forget is the common case: no write at all then.
  auto stored = readStoredRecents(dataFolder);
  if (!stored) return stored.failure();
  // Both lists are searched, since a server can have recent folders without being among the recent
  // servers, or the reverse.
  bool unsaved = std::any_of(stored->servers.begin(), stored->servers.end(),
                             [&](const auto& s) { return !saved.contains(s.siteId); }) ||
                 std::any_of(stored->remote.begin(), stored->remote.end(),
                             [&](const auto& s) { return !saved.contains(s.siteId); });
  if (!unsaved) return stored;
  // The check above ran without the lock, so the removal tests each entry again on the record as
  // it stands now. Folders of this computer are untouched, even when `saved` is empty.
  return updateRecents(dataFolder, [&](recentRecords& r) {
    std::erase_if(r.servers, [&](const auto& s) { return !saved.contains(s.siteId); });
    std::erase_if(r.remote, [&](const auto& s) { return !saved.contains(s.siteId); });
  });
}

result<recentRecords> clearRecents(const std::string& dataFolder) {
  // The key stays in the settings with an empty record; it is not removed.
  return updateRecents(dataFolder, [](recentRecords& r) { r = recentRecords{}; });
}

}  // namespace corvidel
