/*
 * Turns one local or server file into a preview, either text or an encoded image. previewLocal and
 * previewRemote check the request and read the file through a snapshot reader, with rules from
 * previewRules that can refuse it after its first bytes. The complete bytes then go to
 * classifyPreview, which decides by content what they are and applies the limits again. The file
 * name matters only for recognising SVG.
 */
#include "files/preview.hpp"

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "files/image_header.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

namespace {

constexpr std::string_view previewStage = "Preview file";
constexpr std::string_view utf8BOM = "\xef\xbb\xbf";

problem fileRequired() {
  return issue(std::string(previewStage), "FILE_REQUIRED", "Choose a regular file",
               "Links, folders and special files cannot be previewed.");
}

// Separate from tooLargeToPreview because the server reader also gives this answer when the size
// is unknown.
problem serverTooLarge() {
  return issue(std::string(previewStage), "PREVIEW_TOO_LARGE", "Cannot preview this file",
               "Preview requires a known size of at most 256 KiB for text or 10 MiB for images.");
}

problem imageTooLarge() {
  return issue(std::string(previewStage), "PREVIEW_TOO_LARGE", "This image is too large to preview",
               "Preview supports images up to 40 megapixels and 10 MiB. Open larger images in your "
               "preferred application.");
}

problem unreadableImage() {
  return issue(std::string(previewStage), "PREVIEW_BINARY", "This image could not be read",
               "The image header is damaged or unsupported. Use your preferred application.");
}

problem unsupportedFile() {
  return issue(std::string(previewStage), "PREVIEW_BINARY", "This is not a supported file",
               "Preview supports UTF-8 text and PNG, JPEG, GIF and WebP images. Use your preferred "
               "application for other formats.");
}

// WebP is the fallback, so this must be called only with a type that imageMIME has recognised.
std::optional<imageSize> dimensionsOf(std::string_view mime, std::string_view bytes) {
  if (mime == "image/png") return pngSize(bytes);
  if (mime == "image/jpeg") return jpegSize(bytes);
  if (mime == "image/gif") return gifSize(bytes);
  return webpSize(bytes);
}

// Both readers get the same rules apart from the wording for a file that is too large. The limit
// is the image limit because the type is not known yet; `peek` applies the lower text limit.
snapshotRules previewRules(problem (*tooLarge)()) {
  snapshotRules rules;
  rules.stage = std::string(previewStage);
  rules.limit = previewImageLimit;
  rules.notFile = fileRequired;
  rules.tooLarge = tooLarge;
  rules.peek = previewAllowed;
  return rules;
}

// The item check under this feature's stage.
std::optional<problem> checkItem(const itemRequest& req, bool local) {
  auto [ignored, fault] = validateEntryChange(req, local);
  if (fault) fault->stage = std::string(previewStage);
  return fault;
}

}  // namespace

problem tooLargeToPreview() {
  return issue(std::string(previewStage), "PREVIEW_TOO_LARGE", "This file is too large to preview",
               "Preview supports text files up to 256 KiB and PNG, JPEG, GIF and WebP images up to 10 MiB.");
}

std::optional<problem> previewAllowed(std::string_view header, std::int64_t size) {
  // A 300 KiB file (307,200 bytes) is above the text limit of 262,144, so it passes only if its
  // first bytes are an image header.
  if (size <= previewImageLimit && (size <= previewTextLimit || !imageMIME(header).empty())) return std::nullopt;
  return tooLargeToPreview();
}

// Checks sizes itself and does not rely on an earlier peek, so it can be given bytes from any
// source.
result<filePreview> classifyPreview(std::string_view name, std::string_view bytes) {
  filePreview out;
  out.size = static_cast<std::int64_t>(bytes.size());
  const std::string mime = imageMIME(bytes);
  if (!mime.empty()) {
    if (out.size > previewImageLimit) return imageTooLarge();
    auto dimensions = dimensionsOf(mime, bytes);
    // A size of 0 passes, as a WebP header may give none; a missing or negative size is refused.
    if (!dimensions || dimensions->width < 0 || dimensions->height < 0) return unreadableImage();
    // 8,000 × 5,000 is exactly the limit and passes, while 8,001 × 5,000 is refused. This bounds
    // the decoded picture, which can be huge even when the file is small.
    if (dimensions->width * dimensions->height > previewPixelLimit) return imageTooLarge();
    out.image = previewImage{mime, base64Encode(bytes), dimensions->width, dimensions->height};
    return out;
  }
  if (out.size > previewTextLimit) return tooLargeToPreview();
  // A zero byte is valid UTF-8 but a sign of binary data, so it is looked for separately.
  if (!validUTF8(bytes) || bytes.find('\0') != std::string_view::npos) return unsupportedFile();
  out.text = std::string(bytes);
  out.svg = isSVG(name, out.text);
  return out;
}

bool isSVG(std::string_view name, std::string_view text) {
  const std::size_t slash = name.rfind('/');
  // Only the last path part counts: "icons/Logo.SVG" qualifies, while "a.svg/readme" has no
  // extension of its own.
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || asciiLower(last.substr(dot)) != ".svg") return false;
  // The byte order mark has to go first, since white space may follow it and the text must then
  // start with "<".
  if (startsWith(text, utf8BOM)) text.remove_prefix(utf8BOM.size());
  text = trimSpace(text);
  return !text.empty() && text.front() == '<' && asciiLower(text).find("<svg") != std::string::npos;
}

result<filePreview> previewLocal(const itemRequest& req) {
  if (auto p = checkItem(req, true)) return *p;
  if (req.kind != "file") return fileRequired();
  auto bytes = readLocalSnapshot(req.path, req.name, previewRules(tooLargeToPreview));
  if (!bytes) return bytes.takeFailure();
  return classifyPreview(req.name, *bytes);
}

result<filePreview> previewRemote(const serverAccess& s, const context& ctx, const itemRequest& req) {
  if (auto p = checkItem(req, false)) return *p;
  if (!isSFTP(req.profile))
    return issue(std::string(previewStage), "PREVIEW_UNAVAILABLE", "Use SFTP to preview server files",
                 "Connect using SFTP, or download a copy to preview locally.");
  // Filled by the callback, because openSession itself only reports a problem.
  std::optional<result<filePreview>> out;
  auto p = openSession(s.ssh, ctx, withHeldPassword(s.conns, req.profile), previewSessionLimit, false,
                       [&](wire& w) -> std::optional<problem> {
                         out = previewSFTP(w, req);
                         // The failure is also returned to the session, so it comes back as `p`
                         // and `out` is read only after a success.
                         if (!*out) return out->failure();
                         return std::nullopt;
                       });
  if (p) return *p;
  return std::move(*out);
}

// The kind is checked here and not in previewRemote, so a caller that brings its own open session
// gets the same refusal.
result<filePreview> previewSFTP(wire& w, const itemRequest& req) {
  if (req.kind != "file") return fileRequired();
  auto bytes = readSFTPSnapshot(w, joinPath(req.path, req.name), previewRules(serverTooLarge));
  if (!bytes) return bytes.takeFailure();
  return classifyPreview(req.name, *bytes);
}

}  // namespace corvidel
