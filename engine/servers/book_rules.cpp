#include "servers/book_rules.hpp"

#include <set>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"

namespace corvidel {

namespace {

// C0, DEL and the C1 controls (U+0080 to U+009F, "\xc2\x80" to "\xc2\x9f" in
// UTF-8) of valid UTF-8 text.
bool controlAt(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  return c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool holdsControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (controlAt(text, i)) return true;
  return false;
}

std::string withoutControls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!controlAt(text, i)) {
      out += text[i];
    } else if (static_cast<unsigned char>(text[i]) == 0xc2) {
      ++i;  // the C1 control's second byte goes with it
    }
  }
  return out;
}

// The pieces between "/", each trimmed, the empty ones dropped.
std::vector<std::string_view> groupNames(std::string_view text) {
  std::vector<std::string_view> names;
  while (true) {
    auto slash = text.find('/');
    std::string_view piece = trimSpace(text.substr(0, slash));
    if (!piece.empty()) names.push_back(piece);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return names;
}

template <class Names>
std::string joined(const Names& names, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += between;
    out += names[i];
  }
  return out;
}

// A folder's own name as a bookmark label: the last element ("/" for the
// root, "." for nothing at all), cut to the label limit.
std::string folderLabel(std::string_view folder) {
  if (folder.empty()) return ".";
  std::string name = baseName(folder);
  if (name.empty()) name = "/";
  return clipUTF8(validUTF8Only(name), maxBookmarkLabelBytes);
}

}  // namespace

std::optional<std::string> normalizeGroup(std::string_view text) {
  if (!validUTF8(text)) return std::nullopt;
  auto names = groupNames(text);
  for (auto name : names)
    if (holdsControl(name)) return std::nullopt;
  std::string out = joined(names, "/");
  if (names.size() > maxGroupLevels || out.size() > maxGroupBytes) return std::nullopt;
  return out;
}

std::string groupFromFolder(std::string_view folder) {
  const std::string text = validUTF8Only(folder);
  std::vector<std::string> names;
  for (auto piece : groupNames(text)) {
    std::string name(trimSpace(withoutControls(piece)));
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Deeper folders than a group may have become one name of the third level.
  if (names.size() > maxGroupLevels) {
    std::vector<std::string> deep(names.begin() + maxGroupLevels - 1, names.end());
    names.resize(maxGroupLevels - 1);
    names.push_back(joined(deep, " - "));
  }
  return normalizeGroup(clipUTF8(joined(names, "/"), maxGroupBytes)).value_or("");
}

std::optional<std::string> bookmarkName(std::string_view label, std::string_view folder, bool) {
  std::string_view text = trimSpace(label);
  if (text.empty()) return folderLabel(folder);
  if (text.size() > maxBookmarkLabelBytes || !cleanPathText(text)) return std::nullopt;
  return std::string(text);
}

std::vector<bookmark> cleanBookmarks(const std::vector<bookmark>& list, bool server) {
  std::vector<bookmark> out;
  std::set<std::string_view> kept;
  for (const bookmark& b : list) {
    if (out.size() >= maxBookmarks) break;
    const bool valid = server ? validRemoteFolder(b.path) : validLocalFolder(b.path);
    if (!valid || kept.contains(b.path)) continue;
    kept.insert(b.path);
    out.push_back({b.path, bookmarkName(b.name, b.path, server).value_or(folderLabel(b.path))});
  }
  return out;
}

}  // namespace corvidel
