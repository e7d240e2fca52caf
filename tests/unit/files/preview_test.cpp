// What a preview makes of a file's bytes: text, SVG text, images with the
// dimensions their headers give, and refusals by kind and size; and the
// early gate that stops a large non-image after its first bytes.
#include "files/preview.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/digest.hpp"
#include "files/image_header.hpp"

namespace corvidel {
namespace {

// Most significant byte first, as PNG stores its numbers; each cast keeps the low 8 bits.
std::string big32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Least significant byte first, as in GIF and WebP. Bits above the sixteenth are dropped without
// notice.
std::string little16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string little24(std::uint32_t v) { return little16(v) + static_cast<char>(v >> 16); }

// A PNG signature and IHDR chunk (8-bit RGBA) with its CRC, then an IEND.
std::string png(std::uint32_t width, std::uint32_t height) {
  // The data is 4 + 4 + 5 = 13 bytes, the length written in front of the chunk below. The explicit
  // 5 keeps the zero bytes, at which a plain literal would end.
  std::string ihdr = "IHDR" + big32(width) + big32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  // A PNG chunk's CRC covers its type and data but not its length field, so "IHDR" is part of the
  // input.
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size())));
  return std::string("\x89PNG\r\n\x1a\n", 8) + big32(13) + ihdr + big32(crc) + big32(0) + "IEND" +
         std::string("\xae\x42\x60\x82", 4);
}

// SOI, an APP0 segment, then a baseline start of frame.
std::string jpeg(std::uint32_t width, std::uint32_t height) {
  // A segment's length counts its own two bytes: 2 + 4 for "JFIF" + 10 = 16, or 0x10.
  std::string app0 = std::string("\xff\xe0\x00\x10", 4) + "JFIF" + std::string(10, '\0');
  // The length 0x11 is 2 + 1 for the precision + 4 for the dimensions + 10 = 17. JPEG stores the
  // height before the width.
  std::string sof = std::string("\xff\xc0\x00\x11\x08", 5) + static_cast<char>(height >> 8) +
                    static_cast<char>(height) + static_cast<char>(width >> 8) + static_cast<char>(width) +
                    std::string(10, '\x01');
  return std::string("\xff\xd8", 2) + app0 + sof + std::string("\xff\xd9", 2);
}

std::string gif(std::uint32_t width, std::uint32_t height) {
  // The first of the three zero bytes holds the flags; zero there means no colour table follows,
  // so the trailer may come next.
  return "GIF89a" + little16(width) + little16(height) + std::string("\x00\x00\x00", 3) + ";";
}

std::string webp(std::string_view chunk, std::string body) {
  // Both size fields are filler that does not match the real length. The tests still expect
  // dimensions, so the reader must not depend on these sizes.
  std::string out = "RIFF" + std::string(4, '\x40') + "WEBP" + std::string(chunk) + std::string(4, '\x20');
  return out + body + std::string(8, '\0');
}
std::string vp8(std::uint32_t w, std::uint32_t h) {
  return webp("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + little16(w) + little16(h));
}
std::string vp8l(std::uint32_t w, std::uint32_t h) {
  // VP8L packs both sides into 14 bits each, stored less one. 4000 × 3000 becomes 3999 | 2999 <<
  // 14, which is 49139615.
  const std::uint32_t bits = (w - 1) | (h - 1) << 14;
  return webp("VP8L", std::string("\x2f", 1) + little16(bits & 0xffff) + little16(bits >> 16));
}
std::string vp8x(std::uint32_t w, std::uint32_t h) {
  // The extended header also stores each side less one, in 24 bits: 8000 is written as 7999.
  return webp("VP8X", std::string(4, '\0') + little24(w - 1) + little24(h - 1));
}

TEST(PreviewClassification, KindsAndTheirAnswers) {
  struct row {
    const char* what;
    std::string name, bytes;
    std::string code;  // "" for a preview
    std::string mime;  // "" for text
    std::int64_t width = 0, height = 0;
    bool svg = false;
  };
  const std::string bom = "\xef\xbb\xbf";
  const std::string svgText = bom + "\n \n<svg xmlns='http://www.w3.org/2000/svg'/>";
  // 8000 × 5000 is 40,000,000 pixels and passes; one more column makes 40,005,000 and is refused.
  // In the damaged PNG, byte 20 is the first byte of the height (8 signature, 4 length, 4 type, 4
  // width), and the cut one ends just before it. A WebP whose size can't be read is still shown,
  // with 0 × 0, while a PNG or JPEG in that state is refused.
  const row rows[] = {
      {"empty file", "empty.txt", "", "", ""},
      {"PNG", "a.png", png(640, 480), "", "image/png", 640, 480},
      {"JPEG", "a.jpg", jpeg(1024, 768), "", "image/jpeg", 1024, 768},
      {"GIF", "a.gif", gif(16, 9), "", "image/gif", 16, 9},
      {"WebP VP8", "a.webp", vp8(300, 200), "", "image/webp", 300, 200},
      {"WebP VP8L", "a.webp", vp8l(4000, 3000), "", "image/webp", 4000, 3000},
      {"WebP VP8X", "a.webp", vp8x(8000, 5000), "", "image/webp", 8000, 5000},
      {"WebP of another chunk", "a.webp", webp("ALPH", std::string(10, 'x')), "", "image/webp", 0, 0},
      {"WebP too short to tell", "a.webp", "RIFF\x40\x40\x40\x40WEBPVP8X", "", "image/webp", 0, 0},
      {"logo.SVG with a BOM", "logo.SVG", svgText, "", "", 0, 0, true},
      {"the same text as .txt", "logo.txt", svgText, "", ""},
      {"an .svg that is no SVG", "logo.svg", "just words with <svg later", "", ""},
      {"NUL", "a.txt", std::string("ab\0cd", 5), "PREVIEW_BINARY", ""},
      {"invalid UTF-8", "a.txt", "caf\xe9", "PREVIEW_BINARY", ""},
      {"8,000 × 5,000", "big.png", png(8000, 5000), "", "image/png", 8000, 5000},
      {"8,001 × 5,000", "big.png", png(8001, 5000), "PREVIEW_TOO_LARGE", ""},
      {"a PNG whose header CRC is wrong", "a.png", [] { std::string b = png(10, 10); b[20] ^= 1; return b; }(),
       "PREVIEW_BINARY", ""},
      {"a PNG cut inside its header", "a.png", png(10, 10).substr(0, 20), "PREVIEW_BINARY", ""},
      {"a JPEG without a frame", "a.jpg", std::string("\xff\xd8\xff\xd9", 4), "PREVIEW_BINARY", ""},
      {"text of 256 KiB", "a.txt", std::string(256 * 1024, 'x'), "", ""},
      {"text of 256 KiB and a byte", "a.txt", std::string(256 * 1024 + 1, 'x'), "PREVIEW_TOO_LARGE", ""},
      {"an image of 10 MiB", "a.gif", gif(1, 1) + std::string(10 * 1024 * 1024 - gif(1, 1).size(), '\0'), "",
       "image/gif", 1, 1},
      {"an image of 10 MiB and a byte", "a.gif", gif(1, 1) + std::string(10 * 1024 * 1024 + 1 - gif(1, 1).size(), '\0'),
       "PREVIEW_TOO_LARGE", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto shown = classifyPreview(r.name, r.bytes);
    if (!r.code.empty()) {
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.failure().code, r.code);
      EXPECT_EQ(shown.failure().stage, "Preview file");
      // A refused row has no preview to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(shown) << shown.failure().code;
    EXPECT_EQ(shown->size, static_cast<std::int64_t>(r.bytes.size()));
    EXPECT_EQ(shown->svg, r.svg);
    if (r.mime.empty()) {
      EXPECT_FALSE(shown->image);
      // Text comes back byte for byte, a leading BOM included.
      EXPECT_EQ(shown->text, r.bytes);
      continue;
    }
    ASSERT_TRUE(shown->image);
    EXPECT_EQ(shown->text, "");
    EXPECT_EQ(shown->image->mime, r.mime);
    EXPECT_EQ(shown->image->width, r.width);
    EXPECT_EQ(shown->image->height, r.height);
    // Image data travels as base64; decoding it must give the whole file again, not just the
    // header that was examined.
    EXPECT_EQ(base64Decode(shown->image->data), std::optional<std::string>(r.bytes));
  }
}

TEST(PreviewClassification, RefusalsSayWhy) {
  EXPECT_EQ(classifyPreview("a.png", png(9000, 9000)).failure().title, "This image is too large to preview");
  // The CRC is right here, so it is the width of zero that makes the image unreadable.
  EXPECT_EQ(classifyPreview("a.png", png(0, 9)).failure().title, "This image could not be read");
  EXPECT_EQ(classifyPreview("a.bin", "\x01\x02\xff").failure().title, "This is not a supported file");
  EXPECT_EQ(classifyPreview("a.txt", std::string(300 * 1024, 'a')).failure().title,
            "This file is too large to preview");
}

TEST(PreviewGate, LargeFilesPassOnlyAsImages) {
  // Twelve bytes hold the signature and the first chunk's length but no dimensions, so the gate
  // can judge only by type and size.
  const std::string header = png(10, 10).substr(0, 12);
  struct row {
    std::string header;
    std::int64_t size;
    bool passes;
  };
  // The limit for other files is 256 KiB and for images 10 MiB, each tested at the limit and one
  // byte over. Seven bytes are one short of the PNG signature, so that header gets the smaller
  // limit.
  const row rows[] = {
      {"plain text..", 256 * 1024, true},       {"plain text..", 256 * 1024 + 1, false},
      {header, 300 * 1024, true},               {header, 10 * 1024 * 1024, true},
      {header, 10 * 1024 * 1024 + 1, false},    {"", 0, true},
      {header.substr(0, 7), 300 * 1024, false},  // too few bytes to be a PNG
  };
  for (const row& r : rows) {
    auto p = previewAllowed(r.header, r.size);
    // previewAllowed returns a problem only on refusal, so an empty answer means the file passes.
    EXPECT_EQ(!p, r.passes) << r.size;
    if (p) {
      EXPECT_EQ(p->code, "PREVIEW_TOO_LARGE");
    }
  }
}

TEST(ImageHeaders, JPEGMarkersBeforeTheFrame) {
  // Fill bytes, a standalone marker and a DHT segment before the frame;
  // a frame header that claims more than the file holds is damaged.
  std::string withFill = std::string("\xff\xd8\xff\xff\xd0\xff\xc4\x00\x04\xab\xcd", 11) +
                         jpeg(7, 5).substr(2);
  // The DHT marker C4 lies among the frame markers C0 to CF without being one. Taken for a frame,
  // it would give wrong dimensions, so the reader has to step over it by its length of 4.
  EXPECT_EQ(jpegSize(withFill)->width, 7);
  EXPECT_EQ(jpegSize(withFill)->height, 5);
  std::string cut = jpeg(7, 5);
  // SOI and APP0 take 2 + 18 = 20 bytes, so 24 keeps only the frame's marker and length, which
  // promises 17 bytes that are not there.
  cut.resize(24);
  EXPECT_FALSE(jpegSize(cut));
  EXPECT_FALSE(gifSize("GIF89a\x01\x00\x01\x00\x80\x00\x00"));  // a colour table that is not there
  EXPECT_EQ(imageMIME("\xff\xd8\xff"), "image/jpeg");
  // Two bytes are not enough to call it a JPEG; the FF that opens the next marker must be there
  // too.
  EXPECT_EQ(imageMIME("\xff\xd8"), "");
  EXPECT_EQ(imageMIME("GIF88a"), "");
}

}  // namespace
}  // namespace corvidel
