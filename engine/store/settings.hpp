// The engine's settings file, settings.json in the data folder: one key per
// feature, each read and replaced on its own. Concurrent writers never lose
// each other's keys, and the file on disk is always a whole old or a whole
// new document. Also the one key of the engine core: the default local folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

constexpr std::string_view settingsFileName = "settings.json";

// The stored value of one key, as JSON. The file's read error (ENOENT when
// there is no file), a text error when the file is not a JSON object, or
// ENOENT when the key is missing. Takes no lock: the file is only ever
// replaced whole.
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

// Replaces the key's value, or removes the key when given nothing. Every
// other key, known or not, is kept. A file that cannot be read (other than a
// missing one) blocks the write; a damaged one is replaced.
[[nodiscard]] std::optional<error> writeSettingsKey(const std::string& dataFolder, std::string_view key,
                                      const std::optional<json>& value);

template <json_fields::record R>
[[nodiscard]] std::optional<error> writeSettingsKey(const std::string& dataFolder, std::string_view key,
                                      const R& value) {
  return writeSettingsKey(dataFolder, key, std::optional<json>(json_fields::encodeRecord(value)));
}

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
