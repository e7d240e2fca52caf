// UTF-8 checks for texts that come from the page, a server or a file name.
#pragma once

#include <string_view>

namespace corvidel {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool validUTF8(std::string_view s);

// True when the text holds a control character of the Latin-1 range: C0
// (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F). The text must be valid
// UTF-8; characters above U+00FF never count.
bool hasLatin1Control(std::string_view s);

}  // namespace corvidel
