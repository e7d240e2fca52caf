// The engine's settings file, settings.json in the data folder: one key per
// feature, each read and replaced on its own. Concurrent writers never lose
// each other's keys, and the file on disk is always a whole old or a whole
// new document. Also the one key of the engine core: the default local folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "system/store_file.hpp"

namespace corvidel {

constexpr std::string_view settingsFileName = "settings.json";
// A damaged settings.json is renamed to this, the UTC time and ".json".
constexpr std::string_view settingsSetAsidePrefix = "settings-unreadable-";
// Its temporary files: ".settings-<hex>.json".
inline constexpr storeTemporary settingsTemporary{"settings", ".json"};
// The lock file every process holds across a change of settings.json.
inline constexpr std::string_view settingsLockName = "settings.lock";

// The stored value of one key, as JSON. ENOENT when there is no file or no
// such key, or the error that kept the file from being read. A file that is
// not a JSON object the engine could have written (garbage, half a file, a
// link, a FIFO, one far too large) is first set aside under
// settingsSetAsidePrefix and the time, and then counts as no file. Takes the
// lock only for that: the file is only ever replaced whole.
fallible<json> readSettingsValue(const std::string& dataFolder, std::string_view key);

// Reads one key and decodes its value into `out`; the errors of
// readSettingsValue or the decoding error of the value.
template <class T>
[[nodiscard]] std::optional<error> readSettingsKey(const std::string& dataFolder, std::string_view key, T& out,
                                     json_fields::decodeOptions options = {}) {
  auto value = readSettingsValue(dataFolder, key);
  if (!value) return value.failure();
  T decoded{};
  if (auto e = json_fields::decodeValue(*value, decoded, options))
    return error::text("settings key " + std::string(key) + (e->where.empty() ? "" : "." + e->where) +
                       ": " + e->what);
  out = std::move(decoded);
  return std::nullopt;
}

// The new value of a key made from its stored one (none when there is no
// file or no such key); none removes the key.
using settingsChange = std::function<std::optional<json>(std::optional<json> stored)>;

// One read-change-write of a key, with the settings held against every other
// writer of this process and of any other for the whole cycle, so that a
// change made from the stored value never undoes one made meanwhile. Every
// other key, known or not, is kept. A file that cannot be read (other than a
// missing one) blocks the write; a damaged one is set aside as above before
// the new one is written, and a failure to set it aside blocks the write.
[[nodiscard]] std::optional<error> changeSettingsKey(const std::string& dataFolder, std::string_view key,
                                                     const settingsChange& change);

// Replaces the key's value, or removes the key when given nothing, as a
// change that does not look at the stored value.
[[nodiscard]] std::optional<error> writeSettingsKey(const std::string& dataFolder, std::string_view key,
                                      const std::optional<json>& value);

template <json_fields::record R>
[[nodiscard]] std::optional<error> writeSettingsKey(const std::string& dataFolder, std::string_view key,
                                      const R& value) {
  return writeSettingsKey(dataFolder, key, std::optional<json>(json_fields::encodeRecord(value)));
}

// SETTINGS_STORE under the stage: a feature's key could not be written.
problem settingsNotSaved(std::string_view stage);

// The warning SETTINGS_SET_ASIDE naming the file a damaged settings.json of
// the data folder was set aside under, once: later calls answer nothing
// until another file is set aside.
std::optional<problem> takeSettingsNotice(const std::string& dataFolder);

// The answer of "default-local-path" and "set-default-local-path".
struct defaultLocalPathInfo {
  std::string path;        // the stored default, "" when none is stored
  bool available = false;  // path is set and names an existing folder now

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &defaultLocalPathInfo::path),
                     jf::always("available", &defaultLocalPathInfo::available));
  }
};

// The rule for a default folder: "" (no default), or an absolute path of
// fewer than 4097 bytes without NUL that, cleaned, names a folder now (links
// followed). The clean path, or DEFAULT_FOLDER_INVALID / DEFAULT_FOLDER_MISSING.
result<std::string> checkDefaultLocalPath(std::string_view path);

// The settings key of the default local folder.
inline constexpr std::string_view defaultLocalPathKey = "defaultLocalPath";

// The folder the local listing opens: the given path when there is one,
// else the stored default when it still passes the check, else "" (the
// user's home folder).
std::string startLocalPath(const std::string& dataFolder, const std::string& path);

// The stored default and whether it names a folder now.
defaultLocalPathInfo defaultLocalPath(const std::string& dataFolder);
// Stores a default that passes the check ("" removes it), and answers the
// new state.
result<defaultLocalPathInfo> setDefaultLocalPath(const std::string& dataFolder, std::string_view path);

}  // namespace corvidel
