#include "core/names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/paths.hpp"

namespace corvidel {

namespace {

// C0, DEL and C1: every control character of the Latin-1 range. Characters
// above U+00FF are never counted, whatever their Unicode category.
bool latin1Control(UChar32 c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Calls fn for every code point; false when the text is not well-formed
// UTF-8 or fn refuses a code point.
template <class Fn>
bool eachCodePoint(std::string_view text, Fn fn) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !fn(c)) return false;
  }
  return true;
}

bool withoutLatin1Controls(std::string_view text) {
  return eachCodePoint(text, [](UChar32 c) { return !latin1Control(c); });
}

bool cleanAbsolute(std::string_view text) {
  return cleanPathText(text) && text.front() == '/' && cleanPath(text) == text;
}

}  // namespace

bool validUTF8(std::string_view text) {
  // Texts far beyond any path limit are still checked whole: the ICU macro
  // counts in 32-bit offsets.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  return eachCodePoint(text, [](UChar32) { return true; });
}

std::string validUTF8Only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // Longer texts are taken in slices the 32-bit offsets of the macro reach;
  // a slice boundary inside a character only drops that one character.
  constexpr std::size_t slice = std::size_t{1} << 30;
  for (std::size_t base = 0; base < text.size(); base += slice) {
    const auto length = static_cast<std::int32_t>(std::min(slice, text.size() - base));
    std::int32_t i = 0;
    while (i < length) {
      const std::int32_t start = i;
      UChar32 c;
      U8_NEXT(s + base, i, length, c);
      if (c >= 0) out.append(text.substr(base + start, i - start));
    }
  }
  return out;
}

std::string clipUTF8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back to the first byte of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

bool overlongName(std::string_view name) { return name.size() > maxFolderNameBytes; }

bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool validFolderName(std::string_view name) {
  if (!validName(name) || name.size() > maxFolderNameBytes) return false;
  if (name.front() == '.' || name.find('\\') != std::string_view::npos) return false;
  UChar32 first = -1, last = -1;
  bool ok = eachCodePoint(name, [&](UChar32 c) {
    if (first < 0) first = c;
    last = c;
    return !latin1Control(c);
  });
  // White_Space as Unicode defines it: U+0085 and U+00A0 count, and so do
  // the ideographic and the narrow no-break spaces.
  return ok && !u_isUWhiteSpace(first) && !u_isUWhiteSpace(last);
}

bool freeOfControls(std::string_view text) { return withoutLatin1Controls(text); }

bool validArchiveItemName(std::string_view name) {
  return validName(name) && name.size() < 256 && withoutLatin1Controls(name);
}

bool validLocalFolderPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
         cleanPath(path) == path;
}

bool cleanPathText(std::string_view text) {
  return !text.empty() && text.size() <= maxPathBytes && withoutLatin1Controls(text);
}

bool validRemoteFolder(std::string_view text) { return cleanAbsolute(text); }

// This computer uses the same slash-separated rules as the servers.
bool validLocalFolder(std::string_view text) { return cleanAbsolute(text); }

std::string shownName(std::string_view name, std::size_t shownLimit) {
  if (name.empty()) return "an empty name";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\u201C";
  std::size_t i = 0;
  for (; i < name.size() && i < shownLimit; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // A well-formed character is copied whole.
    std::size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (c >= 0x20 && c != 0x7F && width > 0 && validUTF8(name.substr(i, width)) &&
        (width > 1 || c != '\\')) {
      if (width > 1 && !freeOfControls(name.substr(i, width))) width = 0;
    } else {
      width = 0;
    }
    if (width == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0F];
      continue;
    }
    out.append(name.substr(i, width));
    i += width - 1;
  }
  if (i < name.size()) out += "\u2026";
  out += "\u201D";
  return out;
}

error unusableNameError(std::string_view folder, std::string_view name) {
  // The error of the kind holds the folder; the name shows in its wrapper.
  return error::wrap(shownName(name), error::of(error::kind::unusableName, std::string(folder)));
}

bool validItemPath(std::string_view text) {
  return !text.empty() && text.size() <= maxPathBytes && text.front() == '/' &&
         text.find('\0') == std::string_view::npos && validUTF8(text) && cleanPath(text) == text;
}

}  // namespace corvidel
