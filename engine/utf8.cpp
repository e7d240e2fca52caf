/*
 * Walks a text character by character through one shared decoder that stops at the first malformed
 * sequence. Malformed bytes end both checks with false, so a false from the control check does not
 * prove the text well-formed.
 */
#include "utf8.hpp"

#include <cstdint>

namespace corvidel {

namespace {

// Decodes one character at s[i]; the number of bytes it took, or 0 when the
// bytes there are not well-formed UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, out = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, out = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, out = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; testing here keeps the loop below
  // inside the text.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool validUTF8(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool hasLatin1Control(std::string_view s) {
  char32_t c;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode(s, i, c);
    if (n == 0) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    i += n;
  }
  return false;
}

}  // namespace corvidel
