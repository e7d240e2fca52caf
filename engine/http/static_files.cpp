/*
 * Answers requests for the page from a span of embedded files. serveStatic() cleans the request
 * path, then chooses between a redirect, a folder's index.html, a generated listing and a single
 * file; file bodies go through serveFile(), which applies a Range header when parseRange() accepts
 * it. Folders have no records of their own: one exists because some file's path runs through it.
 * findFile() does a binary search, so the span must be sorted by path in byte order.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/paths.hpp"

namespace corvidel {

namespace {

// The locations passed in are relative, so the browser resolves them against the requested URL.
// The raw query is put back: "/docs?x=1" goes to "docs/?x=1".
httpAnswer redirect(const httpRequest& req, std::string location) {
  if (!req.query.empty()) location += "?" + req.query;
  httpAnswer a;
  a.status = 301;
  a.set("Location", std::move(location));
  return a;
}

// Names directly inside `folder` (which ends without "/", "" for the root).
std::vector<std::pair<std::string, bool>> folderEntries(std::span<const embeddedFile> files,
                                                        std::string_view folder) {
  // The set folds the files below one subfolder into a single entry and sorts by name: "img/a.png"
  // and "img/b.png" seen from the root both give ("img", true).
  std::set<std::pair<std::string, bool>> seen;
  std::string prefix = folder.empty() ? "" : std::string(folder) + "/";
  for (const auto& f : files) {
    if (f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = f.path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) seen.emplace(std::string(rest), false);
    else seen.emplace(std::string(rest.substr(0, slash)), true);
  }
  return {seen.begin(), seen.end()};
}

bool isFolder(std::span<const embeddedFile> files, std::string_view rel) {
  if (rel.empty()) return true;
  // The added slash keeps "app" from matching a file such as "apple/x.js".
  std::string prefix = std::string(rel) + "/";
  return std::any_of(files.begin(), files.end(),
                     [&](const embeddedFile& f) { return f.path.substr(0, prefix.size()) == prefix; });
}

const embeddedFile* findFile(std::span<const embeddedFile> files, std::string_view rel) {
  auto it = std::lower_bound(files.begin(), files.end(), rel,
                             [](const embeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files.end() && it->path == rel) return &*it;
  return nullptr;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string urlEscapePath(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct byteRange {
  std::size_t start, length;
};

// Parses a Range header of one range against a size. Nothing when the header
// should be ignored (malformed, several ranges); `unsatisfiable` when no byte
// of the range exists.
std::optional<byteRange> parseRange(std::string_view h, std::size_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (h.substr(0, 6) != "bytes=") return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  h = trim(h);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  // The whole text must be digits that fit in 64 bits. A sign, an overflow or trailing text, such
  // as the "3-4" left from "bytes=2-3-4", fails and the header is ignored.
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {
    // The last y bytes.
    if (!num(b, y)) return std::nullopt;
    if (y == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A count above the size means the whole file; otherwise "bytes=-300" on 1000 bytes gives
    // start 700 and length 300.
    if (y > size) y = size;
    return byteRange{size - y, static_cast<std::size_t>(y)};
  }
  if (!num(a, x)) return std::nullopt;
  // This also catches every start in an empty file, so size - 1 below cannot wrap round.
  if (x >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  std::uint64_t end = size - 1;
  if (!b.empty()) {
    if (!num(b, y) || y < x) return std::nullopt;
    // Both ends are inclusive: "bytes=900-2000" on 1000 bytes ends at 999 and has length 100.
    end = std::min<std::uint64_t>(y, size - 1);
  }
  return byteRange{static_cast<std::size_t>(x), static_cast<std::size_t>(end - x + 1)};
}

httpAnswer serveFile(const httpRequest& req, const embeddedFile& f) {
  httpAnswer a;
  a.set("Content-Type", contentTypeFor(f.path));
  a.set("Accept-Ranges", "bytes");
  const std::size_t size = f.bytes.size();
  if (auto range = req.header("Range"); range && !range->empty()) {
    bool unsatisfiable = false;
    if (auto r = parseRange(*range, size, unsatisfiable)) {
      a.status = 206;
      a.set("Content-Range", "bytes " + std::to_string(r->start) + "-" +
                                 std::to_string(r->start + r->length - 1) + "/" + std::to_string(size));
      a.body = std::string(f.bytes.substr(r->start, r->length));
      return a;
    }
    // A header that parseRange() ignores leaves the flag false and falls through to the whole file
    // with status 200.
    if (unsatisfiable) {
      httpAnswer bad = plainText(416, "invalid range: failed to overlap");
      bad.set("Content-Range", "bytes */" + std::to_string(size));
      return bad;
    }
  }
  a.body = std::string(f.bytes);
  return a;
}

}  // namespace

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  // Only the text from the last dot counts: "a.tar.gz" gives ".gz" and so the default type.
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".webp") return "image/webp";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

httpAnswer serveStatic(const httpRequest& req, std::span<const embeddedFile> files) {
  std::string upath = req.path;
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  // "." and ".." resolved and repeated slashes removed before the lookup, so
  // no path can name anything outside the page's files.
  const std::string clean = cleanPath(upath);

  // A path naming index.html itself goes to its folder.
  static constexpr std::string_view index = "/index.html";
  // The folder form is answered with index.html found by findFile(), without passing this test
  // again, so the redirect cannot loop.
  if (upath.size() >= index.size() && upath.compare(upath.size() - index.size(), index.size(), index) == 0)
    return redirect(req, "./");

  const std::string rel = clean.substr(1);
  if (isFolder(files, rel)) {
    // Browsers resolve relative links from the last slash, so a page shown at "/docs" would look
    // for its "a.css" in "/" instead of "/docs/". back() is valid because upath holds at least "/"
    // by now.
    if (upath.back() != '/') return redirect(req, baseName(clean) + "/");
    std::string indexPath = rel.empty() ? "index.html" : rel + "/index.html";
    if (const embeddedFile* f = findFile(files, indexPath)) return serveFile(req, *f);
    httpAnswer a;
    a.set("Content-Type", "text/html; charset=utf-8");
    a.body = "<pre>\n";
    for (auto& [name, folder] : folderEntries(files, rel)) {
      std::string shown = folder ? name + "/" : name;
      // The link is percent-encoded first and then HTML-escaped, while the visible text is only
      // HTML-escaped: "a b&c" links to "a%20b%26c" and shows as "a b&amp;c" in the markup.
      a.body += "<a href=\"" + htmlEscape(urlEscapePath(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
    }
    a.body += "</pre>\n";
    return a;
  }
  const embeddedFile* f = findFile(files, rel);
  if (!f) return plainText(404, "404 page not found");
  // With the trailing slash the browser treats the file's name as a folder, so "../" is needed to
  // lead from "/a/x.js/" to "/a/x.js".
  if (upath.back() == '/') return redirect(req, "../" + baseName(clean));
  return serveFile(req, *f);
}

}  // namespace corvidel
