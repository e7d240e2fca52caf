/*
 * Keeps the chosen appearance in a key file in the user's configuration folder. Both functions
 * build the same path; storing loads the file first, changes one key and writes the result back,
 * and the words themselves are not checked here.
 */
#include "shell_defaults.hpp"

#include <glib.h>
#include <glib/gstdio.h>

namespace corvidel::shell {

namespace {

constexpr const char* defaultsFolder = "Corvidel";
constexpr const char* defaultsFile = "shell.ini";
constexpr const char* defaultsGroup = "Defaults";
constexpr const char* appearanceKey = "CorvidelAppearance";

std::string defaultsPath() {
  g_autofree char* path = g_build_filename(g_get_user_config_dir(), defaultsFolder, defaultsFile, nullptr);
  return path;
}

}  // namespace

std::optional<std::string> storedAppearance() {
  g_autoptr(GKeyFile) file = g_key_file_new();
  // A missing or unreadable file, group or key gives none, so a first start needs no special case.
  if (!g_key_file_load_from_file(file, defaultsPath().c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  g_autofree char* value = g_key_file_get_string(file, defaultsGroup, appearanceKey, nullptr);
  if (!value) return std::nullopt;
  return std::string(value);
}

void storeAppearance(const std::string& word) {
  std::string path = defaultsPath();
  // Stays empty when there is no file yet, and the first store then creates it.
  g_autoptr(GKeyFile) file = g_key_file_new();
  // Whatever else the file holds stays.
  (void)g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_string(file, defaultsGroup, appearanceKey, word.c_str());
  g_autofree char* folder = g_path_get_dirname(path.c_str());
  // An existing folder counts as success; the mode applies to folders newly made, which are open
  // to the user alone.
  if (g_mkdir_with_parents(folder, 0700) != 0) return;
  // Written whole to a new file and renamed over the old one.
  (void)g_key_file_save_to_file(file, path.c_str(), nullptr);
}

}  // namespace corvidel::shell
