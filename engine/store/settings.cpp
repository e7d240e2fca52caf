#include "store/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "core/paths.hpp"
#include "system/atomic_file.hpp"
#include "system/file_io.hpp"
#include "system/file_lock.hpp"
#include "system/set_aside.hpp"
#include "system/store_file.hpp"

namespace corvidel {

namespace {

// Far above what the features store (a few small records); a stray huge file
// is refused rather than read into memory.
constexpr std::size_t settingsFileLimit = 16 * 1024 * 1024;
constexpr std::size_t maxDefaultPathBytes = 4096;

// Serialises every write of settings.json in the process: each write is a
// read-modify-write of the whole document, so two writers of different keys
// must not interleave. With the lock file it does so across processes too
// (holdSettings). It also guards the set-aside names below.
std::mutex settingsFileMu;

// The name each data folder's damaged settings file was set aside under,
// until a settings action has told the user.
std::map<std::string, std::string> setAsideNames;

fallible<storeLock> holdSettings(const std::string& dataFolder) {
  return storeLock::take(settingsFileMu, dataFolder, settingsLockName);
}

std::string settingsPath(const std::string& dataFolder) {
  return dataFolder + "/" + std::string(settingsFileName);
}

// What is on disk: the document; none when there is no file, or none and
// `damaged` when it is not one the engine wrote (garbage, cut short, not an
// object, a link, a FIFO, far too large); or the error that kept the file
// from being read at all.
struct settingsRead {
  std::optional<json> doc;
  bool damaged = false;
};

fallible<settingsRead> readDocument(const std::string& dataFolder) {
  std::string text;
  if (auto e = readStoreFile(settingsPath(dataFolder), settingsFileLimit, text)) {
    if (e->is(ENOENT)) return settingsRead{};
    if (foreignStore(*e)) return settingsRead{std::nullopt, true};
    return *e;
  }
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return settingsRead{std::nullopt, true};
  return settingsRead{std::move(doc), false};
}

// The document for a reader or a writer that holds the settings. A damaged
// file is renamed aside first, so the next write never replaces what the
// user may still need (their skip patterns, the folder at start, consent);
// it then reads as no file. A file that cannot be set aside is an error.
fallible<std::optional<json>> documentLocked(const std::string& dataFolder) {
  auto read = readDocument(dataFolder);
  if (!read) return read.failure();
  if (!read->damaged) return std::move(read->doc);
  auto moved = setAsideFile(dataFolder, settingsFileName, settingsSetAsidePrefix, std::time(nullptr));
  if (!moved) return error::wrap("set aside " + std::string(settingsFileName), moved.failure());
  setAsideNames[dataFolder] = *moved;
  return std::optional<json>();
}

// The same for a reader, which takes the lock only when the file is damaged:
// read again under it, the file another writer has just replaced is whole
// and stays where it is.
fallible<std::optional<json>> document(const std::string& dataFolder) {
  auto read = readDocument(dataFolder);
  if (!read) return read.failure();
  if (!read->damaged) return std::move(read->doc);
  auto held = holdSettings(dataFolder);
  if (!held) return held.failure();
  return documentLocked(dataFolder);
}

}  // namespace

problem settingsNotSaved(std::string_view stage) {
  return issue(std::string(stage), "SETTINGS_STORE", "The settings could not be saved",
               "Check access to Corvidel's settings folder, then try again.");
}

fallible<json> readSettingsValue(const std::string& dataFolder, std::string_view key) {
  auto doc = document(dataFolder);
  if (!doc) return doc.failure();
  if (!*doc) return error::system(ENOENT, std::string(settingsFileName));
  auto& object = **doc;
  auto it = object.find(std::string(key));
  if (it == object.end()) return error::system(ENOENT, "settings key " + std::string(key));
  return *it;
}

std::optional<error> changeSettingsKey(const std::string& dataFolder, std::string_view key,
                                       const settingsChange& change) {
  auto held = holdSettings(dataFolder);
  if (!held) return held.failure();
  json object = json::object();
  auto doc = documentLocked(dataFolder);
  if (!doc) return doc.failure();
  if (*doc) object = std::move(**doc);
  std::optional<json> stored;
  if (auto it = object.find(std::string(key)); it != object.end()) stored = std::move(*it);
  if (auto value = change(std::move(stored))) object[std::string(key)] = std::move(*value);
  else object.erase(std::string(key));

  // Keys in sorted byte order; the values keep their own inner order.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json sorted = json::object();
  for (const auto& k : keys) sorted[k] = std::move(object[k]);

  std::string text;
  try {
    text = sorted.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return error::text(std::string("encode settings: ") + e.what());
  }
  return writeFileAtomic(dataFolder, settingsFileName, text, settingsTemporary.prefix, settingsTemporary.suffix);
}

std::optional<error> writeSettingsKey(const std::string& dataFolder, std::string_view key,
                                      const std::optional<json>& value) {
  return changeSettingsKey(dataFolder, key, [&value](std::optional<json>) { return value; });
}

std::optional<problem> takeSettingsNotice(const std::string& dataFolder) {
  std::string name;
  {
    std::lock_guard lock(settingsFileMu);
    auto it = setAsideNames.find(dataFolder);
    if (it == setAsideNames.end()) return std::nullopt;
    name = std::move(it->second);
    setAsideNames.erase(it);
  }
  return warningIssue("Settings", "SETTINGS_SET_ASIDE", "The saved settings could not be read",
                      "Corvidel uses the default settings now and kept the old file as " + name +
                          " in its settings folder. Set your transfer filters, speed limit and folder at "
                          "start again if they are still needed.");
}

result<std::string> checkDefaultLocalPath(std::string_view path) {
  if (path.empty()) return std::string();
  if (path.size() > maxDefaultPathBytes || path.find('\0') != std::string_view::npos ||
      path.front() != '/')
    return issue("Settings", "DEFAULT_FOLDER_INVALID", "Enter the full path of a folder",
                 "Use a complete path such as /Users/me/Sites, or leave the field empty to start "
                 "in your home folder.");
  std::string clean = cleanPath(path);
  if (auto st = statPath(clean); st && S_ISDIR(st->st_mode)) return clean;
  return issue("Settings", "DEFAULT_FOLDER_MISSING", "This folder does not exist on this computer",
               "Choose a folder that exists, or leave the field empty to start in your home "
               "folder.");
}

std::string startLocalPath(const std::string& dataFolder, const std::string& path) {
  if (!path.empty()) return path;
  std::string stored;
  if (readSettingsKey(dataFolder, defaultLocalPathKey, stored)) return {};
  auto checked = checkDefaultLocalPath(stored);
  return checked ? *checked : std::string();
}

defaultLocalPathInfo defaultLocalPath(const std::string& dataFolder) {
  defaultLocalPathInfo info;
  (void)readSettingsKey(dataFolder, defaultLocalPathKey, info.path);  // a failure reads as no value
  info.available = !info.path.empty() && checkDefaultLocalPath(info.path).ok();
  return info;
}

result<defaultLocalPathInfo> setDefaultLocalPath(const std::string& dataFolder, std::string_view path) {
  auto checked = checkDefaultLocalPath(path);
  if (!checked) return checked.failure();
  std::optional<json> value;
  if (!checked->empty()) value = json(*checked);
  if (auto e = writeSettingsKey(dataFolder, defaultLocalPathKey, value))
    return withStoreCause(settingsNotSaved("Settings"), *e);
  return defaultLocalPath(dataFolder);
}

}  // namespace corvidel
