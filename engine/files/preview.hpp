// Read-only previews of one file of either panel: UTF-8 text up to 256 KiB,
// PNG, JPEG, GIF and WebP images up to 10 MiB and 40 megapixels, and SVG
// documents, which the page shows only as images. Files are read through the
// snapshot readers; the gate stops a large file that is no image after its
// first bytes. Server previews work over SFTP only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "files/item_request.hpp"
#include "files/snapshot.hpp"
#include "servers/registry.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

inline constexpr std::int64_t previewTextLimit = 256 * 1024;        // 262,144 bytes
inline constexpr std::int64_t previewImageLimit = 10 * 1024 * 1024;  // 10,485,760 bytes
inline constexpr std::int64_t previewPixelLimit = 40'000'000;        // 8,000 × 5,000
// A server preview's session, from sign-in to the last READ.
inline constexpr std::chrono::seconds previewSessionLimit{25};

struct previewImage {
  std::string mime;          // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string data;          // the file's bytes, standard base64 with padding
  std::int64_t width = 0;    // 0 when a WebP header gives no size
  std::int64_t height = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("mime", &previewImage::mime), jf::always("data", &previewImage::data),
                     jf::always("width", &previewImage::width), jf::always("height", &previewImage::height));
  }
};

// The response field `preview`.
struct filePreview {
  std::string text;   // the whole file as text; empty for an image
  std::int64_t size = 0;
  bool svg = false;   // the text is an SVG document, to be shown as an image
  std::optional<previewImage> image;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("text", &filePreview::text), jf::always("size", &filePreview::size),
                     jf::field("svg", &filePreview::svg), jf::field("image", &filePreview::image));
  }
};

// PREVIEW_TOO_LARGE: the file is past the preview's limits.
problem tooLargeToPreview();
// The preview's early look: a file above 10 MiB, or above 256 KiB without
// an image header, is refused with PREVIEW_TOO_LARGE.
[[nodiscard]] std::optional<problem> previewAllowed(std::string_view header, std::int64_t size);
// The preview of a file's bytes, or why it cannot be shown.
result<filePreview> classifyPreview(std::string_view name, std::string_view bytes);
// True for a name ending in ".svg" (any case) whose text, after a byte order
// mark and white space, starts with "<" and holds "<svg" in any case.
bool isSVG(std::string_view name, std::string_view text);

// "preview-local".
result<filePreview> previewLocal(const itemRequest& req);
// "preview-remote": the item check, SFTP only, one session.
result<filePreview> previewRemote(const serverAccess& s, const context& ctx, const itemRequest& req);
// The server part of "preview-remote" over an open session.
result<filePreview> previewSFTP(wire& w, const itemRequest& req);

}  // namespace corvidel
