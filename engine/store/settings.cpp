#include "store/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "system/atomic_file.hpp"
#include "core/paths.hpp"

namespace corvidel {

namespace {

// Far above what the features store (a few small records); a stray huge file
// is refused rather than read into memory.
constexpr std::size_t settingsFileLimit = 16 * 1024 * 1024;
constexpr std::size_t maxDefaultPathBytes = 4096;

// Serialises every write of settings.json in the process: each write is a
// read-modify-write of the whole document, so two writers of different keys
// must not interleave.
std::mutex settingsFileMu;

std::string settingsPath(const std::string& dataFolder) {
  return dataFolder + "/" + std::string(settingsFileName);
}

// The whole document, or the read error of the file.
fallible<std::optional<json>> readDocument(const std::string& dataFolder) {
  std::string text;
  if (auto e = readFileLimited(settingsPath(dataFolder), settingsFileLimit, text)) return *e;
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return std::optional<json>();
  return doc;
}

problem settingsStoreProblem() {
  return issue("Settings", "SETTINGS_STORE", "The settings could not be saved",
               "Check access to Corvidel's settings folder, then try again.");
}

}  // namespace

fallible<json> readSettingsValue(const std::string& dataFolder, std::string_view key) {
  auto doc = readDocument(dataFolder);
  if (!doc) return doc.failure();
  if (!*doc) return error::text(std::string(settingsFileName) + " is not a JSON object");
  auto& object = **doc;
  auto it = object.find(std::string(key));
  if (it == object.end()) return error::system(ENOENT, "settings key " + std::string(key));
  return *it;
}

std::optional<error> writeSettingsKey(const std::string& dataFolder, std::string_view key,
                                      const std::optional<json>& value) {
  std::lock_guard lock(settingsFileMu);
  json object = json::object();
  auto doc = readDocument(dataFolder);
  if (!doc) {
    if (!doc.failure().is(ENOENT)) return doc.failure();
  } else if (*doc) {
    // A damaged or non-object document counts as empty: it is replaced by one
    // that holds only this key.
    object = std::move(**doc);
  }
  if (value) object[std::string(key)] = *value;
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
  return writeFileAtomic(dataFolder, settingsFileName, text, "settings", ".json");
}

result<std::string> checkDefaultLocalPath(std::string_view path) {
  if (path.empty()) return std::string();
  if (path.size() > maxDefaultPathBytes || path.find('\0') != std::string_view::npos ||
      path.front() != '/')
    return issue("Settings", "DEFAULT_FOLDER_INVALID", "Enter the full path of a folder",
                 "Use a complete path such as /Users/me/Sites, or leave the field empty to start "
                 "in your home folder.");
  std::string clean = cleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return clean;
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
  if (writeSettingsKey(dataFolder, defaultLocalPathKey, value)) return settingsStoreProblem();
  return defaultLocalPath(dataFolder);
}

}  // namespace corvidel
