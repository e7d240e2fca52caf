// The static file rules over a small table of files.
#include <gtest/gtest.h>

#include "http/static_files.hpp"

namespace corvidel {
namespace {

// Folders exist only as parts of these names: brand/ is there because of the one .webp file below
// it. The text of app.js is 15 bytes long, which the range test counts on.
const embeddedFile files[] = {
    {"app.js", "console.log(1);"},
    {"brand/zivi/v1/web/a.webp", "RIFF"},
    {"index.html", "<!doctype html>"},
    {"yarv.svg", "<svg/>"},
};

// An empty range sends no Range header at all.
httpAnswer get(const std::string& path, std::string range = {}, std::string query = {}) {
  httpRequest req;
  req.method = "GET";
  req.path = path;
  req.query = query;
  if (!range.empty()) req.headers.emplace_back("Range", range);
  return serveStatic(req, files);
}

// A missing header reads as an empty string, so the tables write "" for a header that must not be
// there.
std::string header(const httpAnswer& a, std::string_view name) {
  const std::string* v = a.find(name);
  return v ? *v : "";
}

TEST(StaticRules, Table) {
  struct row {
    std::string path;
    unsigned status;
    std::string location;
    std::string type;
  };
  // Redirects are relative to the request: "zivi/" from /brand/zivi leads to /brand/zivi/, and
  // "../app.js" from /app.js/ leads to /app.js.
  const row rows[] = {
      {"/", 200, "", "text/html; charset=utf-8"},
      {"/index.html", 301, "./", ""},
      {"/brand", 301, "brand/", ""},
      {"/brand/zivi", 301, "zivi/", ""},
      {"/brand/", 200, "", "text/html; charset=utf-8"},  // a listing
      {"/app.js", 200, "", "text/javascript; charset=utf-8"},
      {"/app.js/", 301, "../app.js", ""},
      {"/yarv.svg", 200, "", "image/svg+xml"},
      {"/brand/zivi/v1/web/a.webp", 200, "", "image/webp"},
      {"/../app.js", 200, "", "text/javascript; charset=utf-8"},
      {"/missing.css", 404, "", "text/plain; charset=utf-8"},
  };
  for (const auto& r : rows) {
    auto a = get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path;
    EXPECT_EQ(header(a, "Location"), r.location) << r.path;
    // An empty type in the table means that it is not checked.
    if (!r.type.empty()) {
      EXPECT_EQ(header(a, "Content-Type"), r.type) << r.path;
    }
    EXPECT_EQ(header(a, "Last-Modified"), "") << r.path;
    EXPECT_EQ(header(a, "ETag"), "") << r.path;
  }
  // The listing names only the direct child, not the file three folders further down.
  EXPECT_EQ(get("/brand/").body, "<pre>\n<a href=\"zivi/\">zivi/</a>\n</pre>\n");
  EXPECT_EQ(get("/missing.css").body, "404 page not found\n");
  // The query survives the redirect that adds the slash.
  EXPECT_EQ(header(get("/brand", {}, "x=1"), "Location"), "brand/?x=1");
}

TEST(StaticRules, Ranges) {
  struct row {
    std::string range;
    unsigned status;
    std::string body;
    std::string contentRange;
  };
  // The 15 bytes have positions 0 to 14. An end of 100 is cut to 14, "-2" means the last two
  // bytes, and a start of 15 lies just past the end. An unknown unit is ignored and the whole file
  // is sent.
  const row rows[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/15"},
      {"bytes=8-", 206, "log(1);", "bytes 8-14/15"},
      {"bytes=-2", 206, ");", "bytes 13-14/15"},
      {"bytes=10-100", 206, "g(1);", "bytes 10-14/15"},
      {"bytes=15-", 416, "invalid range: failed to overlap\n", "bytes */15"},
      {"items=0-1", 200, "console.log(1);", ""},
  };
  for (const auto& r : rows) {
    auto a = get("/app.js", r.range);
    EXPECT_EQ(a.status, r.status) << r.range;
    EXPECT_EQ(a.body, r.body) << r.range;
    EXPECT_EQ(header(a, "Content-Range"), r.contentRange) << r.range;
  }
}

}  // namespace
}  // namespace corvidel
