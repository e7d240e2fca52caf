// The dimensions of an image from its header, for PNG, JPEG, GIF and WebP.
// Only the header is read: an image's pixels are never decoded here. The
// bytes come from files anyone may have made, so every offset is checked
// against what is there before it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvidel {

struct imageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// "image/png", "image/jpeg", "image/gif" or "image/webp" from the first
// bytes, or "" for anything else.
std::string imageMIME(std::string_view bytes);

// The header readers: nothing when the header is damaged, truncated or
// not of that format.
std::optional<imageSize> pngSize(std::string_view bytes);   // the IHDR chunk, its CRC checked
std::optional<imageSize> jpegSize(std::string_view bytes);  // the first start-of-frame segment
std::optional<imageSize> gifSize(std::string_view bytes);   // the logical screen

// WebP from its first chunk ("VP8 ", "VP8L" or "VP8X"); 0 by 0 when the
// chunk is another or the bytes are too few to tell, which is no error.
imageSize webpSize(std::string_view bytes);

}  // namespace corvidel
