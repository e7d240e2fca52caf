#include "names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "paths.hpp"
#include "utf8.hpp"

namespace corvidel {

namespace {

// A name of 256 bytes or more does not fit the usual file-system limit.
constexpr std::size_t longestFolderName = 255;
// Longest path text accepted from the page (PATH_MAX on Linux and the Mac).
constexpr std::size_t longestPath = 4096;

bool whiteAt(std::string_view s, bool atEnd) {
  UChar32 c = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  if (atEnd) {
    int32_t i = length;
    U8_PREV(bytes, 0, i, c);
  } else {
    int32_t i = 0;
    U8_NEXT(bytes, i, length, c);
  }
  // Unicode's White_Space property: includes the no-break space and U+0085.
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool validFolderName(std::string_view name) {
  return validName(name) && name.size() <= longestFolderName && validUTF8(name) &&
         !whiteAt(name, false) && !whiteAt(name, true) && name.front() != '.' &&
         name.find('\\') == std::string_view::npos && !hasLatin1Control(name);
}

bool cleanPathText(std::string_view text) {
  return !text.empty() && text.size() <= longestPath && validUTF8(text) && !hasLatin1Control(text);
}

bool validRemoteFolder(std::string_view text) {
  return cleanPathText(text) && text.front() == '/' && cleanPath(text) == text;
}

bool validLocalFolder(std::string_view text) { return validRemoteFolder(text); }

}  // namespace corvidel
