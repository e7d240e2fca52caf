#include "files/image_header.hpp"

#include <array>

namespace corvidel {

namespace {

constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);
// PNG limits a dimension to 2^31 - 1 (PNG specification, 11.2.2).
constexpr std::uint32_t pngLargest = 0x7fffffff;

std::uint32_t byteAt(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

std::uint32_t big32(std::string_view b, std::size_t i) {
  return byteAt(b, i) << 24 | byteAt(b, i + 1) << 16 | byteAt(b, i + 2) << 8 | byteAt(b, i + 3);
}
std::uint32_t big16(std::string_view b, std::size_t i) { return byteAt(b, i) << 8 | byteAt(b, i + 1); }
std::uint32_t little16(std::string_view b, std::size_t i) { return byteAt(b, i) | byteAt(b, i + 1) << 8; }
std::uint32_t little24(std::string_view b, std::size_t i) { return little16(b, i) | byteAt(b, i + 2) << 16; }
std::uint32_t little32(std::string_view b, std::size_t i) { return little24(b, i) | byteAt(b, i + 3) << 24; }

// The CRC-32 of PNG chunks (ISO 3309, as zlib computes it).
std::uint32_t crc32Of(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Bit depths each PNG colour type allows (PNG specification, table 11.1).
bool pngDepthAllowed(std::uint32_t colour, std::uint32_t depth) {
  switch (colour) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// Start-of-frame markers carry the frame's size; C4 (DHT), C8 (JPG) and CC
// (DAC) share their range but are other segments.
bool startOfFrame(std::uint32_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Markers that stand alone, without a length: TEM, RST0 to RST7.
bool standalone(std::uint32_t marker) { return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7); }

}  // namespace

std::string imageMIME(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == pngSignature) return "image/png";
  if (b.size() >= 3 && byteAt(b, 0) == 0xff && byteAt(b, 1) == 0xd8 && byteAt(b, 2) == 0xff) return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

std::optional<imageSize> pngSize(std::string_view b) {
  // Signature, then the IHDR chunk: length 13, type, 13 bytes of data, CRC.
  constexpr std::size_t ihdrEnd = 8 + 4 + 4 + 13 + 4;
  if (b.size() < ihdrEnd || b.substr(0, 8) != pngSignature) return std::nullopt;
  if (big32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  if (crc32Of(b.substr(12, 4 + 13)) != big32(b, 29)) return std::nullopt;
  const std::uint32_t width = big32(b, 16), height = big32(b, 20);
  if (width == 0 || height == 0 || width > pngLargest || height > pngLargest) return std::nullopt;
  if (!pngDepthAllowed(byteAt(b, 25), byteAt(b, 24))) return std::nullopt;
  // Compression, filter and interlace methods: 0, 0 and 0 or 1 exist.
  if (byteAt(b, 26) != 0 || byteAt(b, 27) != 0 || byteAt(b, 28) > 1) return std::nullopt;
  return imageSize{width, height};
}

std::optional<imageSize> jpegSize(std::string_view b) {
  if (b.size() < 2 || byteAt(b, 0) != 0xff || byteAt(b, 1) != 0xd8) return std::nullopt;
  std::size_t at = 2;
  for (;;) {
    // A marker: one or more 0xFF fill bytes, then its code.
    if (at >= b.size() || byteAt(b, at) != 0xff) return std::nullopt;
    while (at < b.size() && byteAt(b, at) == 0xff) ++at;
    if (at >= b.size()) return std::nullopt;
    const std::uint32_t marker = byteAt(b, at++);
    if (standalone(marker)) continue;
    // Another start of image, the end of the image, or a zero byte where a
    // marker belongs: no frame comes.
    if (marker == 0xd8 || marker == 0xd9 || marker == 0x00) return std::nullopt;
    if (at + 2 > b.size()) return std::nullopt;
    const std::size_t length = big16(b, at);  // counts its own two bytes
    if (length < 2 || at + length > b.size()) return std::nullopt;
    if (startOfFrame(marker)) {
      // Precision, height, width, component count.
      if (length < 8) return std::nullopt;
      const std::uint32_t height = big16(b, at + 3), width = big16(b, at + 5);
      if (width == 0 || height == 0) return std::nullopt;
      return imageSize{width, height};
    }
    at += length;
  }
}

std::optional<imageSize> gifSize(std::string_view b) {
  // Header, then the logical screen descriptor: width, height, flags,
  // background colour, aspect ratio; a global colour table may follow.
  constexpr std::size_t screenEnd = 6 + 7;
  if (b.size() < screenEnd || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
  const std::uint32_t flags = byteAt(b, 10);
  if (flags & 0x80) {
    const std::size_t table = 3u << ((flags & 0x07) + 1);
    if (b.size() < screenEnd + table) return std::nullopt;
  }
  return imageSize{little16(b, 6), little16(b, 8)};
}

imageSize webpSize(std::string_view b) {
  constexpr std::size_t needed = 30;
  if (b.size() < needed) return {};
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // The key frame's start code, then 14-bit dimensions with 2 scaling bits.
    if (byteAt(b, 23) != 0x9d || byteAt(b, 24) != 0x01 || byteAt(b, 25) != 0x2a) return {};
    return {little16(b, 26) & 0x3fff, little16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (byteAt(b, 20) != 0x2f) return {};
    const std::uint32_t bits = little32(b, 21);
    return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8X") return {std::int64_t{little24(b, 24)} + 1, std::int64_t{little24(b, 27)} + 1};
  return {};
}

}  // namespace corvidel
