/*
 * Fills an empty folder with the built-in samples and a zip built in memory from three of them,
 * and gives the files and folders inside one fixed time. seedDemoFiles opens the folder as a
 * rooted handle for the later steps, and stops without an error if it already holds an entry. The
 * table is written first, then the archive, then the folder times, because creating an entry
 * changes its parent's modification time. The first error ends the run.
 */
#include "ftp/demo_samples.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "core/paths.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"

namespace corvidel {

namespace {

struct sample {
  const char* path;
  std::string_view bytes;
};

// No entry stands for a folder: photos exists because its README does, and backups through an
// empty .keep. The bytes are literals that live as long as the program, which sampleZip relies on.
constexpr sample samples[] = {
    {"README.txt",
     "Welcome to the Corvidel demo server.\n\n"
     "Everything here is sample data on your own computer. Upload, download,\n"
     "rename and delete freely: when this folder is empty, the samples come\n"
     "back at the next connection.\n"},
    {"public_html/index.html",
     "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
     "<title>Kiwi Corner Coffee</title>\n<link rel=\"stylesheet\" href=\"css/site.css\">\n</head>\n<body>\n"
     "<header><img src=\"images/logo.svg\" alt=\"Kiwi Corner Coffee\"></header>\n"
     "<h1>Fresh roasts every Monday</h1>\n<p>Order by Sunday evening and we roast your beans first.</p>\n"
     "<script src=\"js/app.js\"></script>\n</body>\n</html>\n"},
    {"public_html/about.html",
     "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>About us</title></head>\n"
     "<body><h1>About us</h1><p>We roast small batches in Aarhus.</p></body>\n</html>\n"},
    {"public_html/css/site.css",
     "body { font-family: Georgia, serif; color: #2b2118; background: #fbf7f2; }\n"
     "header { background: #3b6b3a; }\nh1 { color: #8a4b22; }\n"},
    {"public_html/js/app.js",
     "document.querySelector(\"h1\").addEventListener(\"click\", () => console.log(\"Fresh roasts!\"));\n"},
    {"public_html/images/logo.svg",
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"40\">"
     "<rect width=\"120\" height=\"40\" rx=\"8\" fill=\"#3b6b3a\"/>"
     "<text x=\"60\" y=\"26\" font-size=\"12\" text-anchor=\"middle\" fill=\"#fff\">Kiwi Corner</text></svg>\n"},
    {"public_html/robots.txt", "User-agent: *\nAllow: /\n"},
    {"public_html/menu/espresso.html",
     "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Espresso</title></head>\n"
     "<body><h1>Espresso</h1></body>\n</html>\n"},
    {"reports/sales-2026-q3.csv", "month,orders,revenue\n2026-07,412,9870\n2026-08,455,10920\n2026-09,498,11950\n"},
    {"reports/notes.md", "# Notes for Q3\n\n- September was our best month yet.\n- The new espresso blend sells well.\n"},
    {"photos/README.txt", "Product photos go here.\n"},
    {"backups/.keep", ""},
    {"config/settings.example.json",
     "{\n  \"siteName\": \"Kiwi Corner Coffee\",\n  \"currency\": \"DKK\",\n  \"newsletter\": true\n}\n"},
};

// A path that is not in the table gives an empty view, not an error, so the names in sampleZip
// must match table paths exactly or an empty file would be archived.
std::string_view sampleBytes(std::string_view path) {
  for (const auto& s : samples)
    if (s.path == path) return s.bytes;
  return {};
}

// The backup archive: three files of the site, deflated.
fallible<std::string> sampleZip() {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buffer) return error::text("zip: " + std::string(zip_error_strerror(&ze)));
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
  if (!archive) {
    zip_source_free(buffer);
    return error::text("zip: " + std::string(zip_error_strerror(&ze)));
  }
  // The open archive owns the source and releases it in zip_close or zip_discard. This second
  // reference keeps the written bytes readable afterwards, and every exit below has to release it.
  zip_source_keep(buffer);
  for (const char* name : {"public_html/index.html", "public_html/about.html", "public_html/css/site.css"}) {
    std::string_view bytes = sampleBytes(name);
    // With a last argument of 0 libzip neither copies nor frees the bytes; it reads them in
    // zip_close, so they must outlive this loop.
    zip_source_t* src = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index = src ? zip_file_add(archive, name, src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // The archive takes over src only when the add succeeds; after a failure it must be freed
      // here.
      if (src) zip_source_free(src);
      zip_discard(archive);
      zip_source_free(buffer);
      return error::text("zip: cannot add " + std::string(name));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), static_cast<time_t>(demoSampleTime), 0);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    return error::text("zip: cannot write the archive");
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_open(buffer) == 0) {
    if (zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      out.resize(st.size);
      if (zip_source_read(buffer, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  // A failed open, a missing size and a short read all leave `out` empty, so this one test covers
  // them.
  if (out.empty()) return error::text("zip: cannot read the archive");
  return out;
}

[[nodiscard]] std::optional<error> setSampleTime(int fd) {
  timespec times[2] = {{static_cast<time_t>(demoSampleTime), 0}, {static_cast<time_t>(demoSampleTime), 0}};
  if (auto e = setFileTimes(fd, times)) return error::system(e->number(), "set time");
  return std::nullopt;
}

[[nodiscard]] std::optional<error> writeSample(const rooted& root, const std::string& path, std::string_view bytes) {
  // Parent folders first.
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // For public_html/css/site.css this makes public_html, then public_html/css. The first already
    // exists from index.html, so EEXIST counts as success.
    if (auto e = root.mkdir(path.substr(0, slash), 0700); e && !e->is(EEXIST)) return e;
  }
  auto fd = root.openAt(path, O_WRONLY | O_CREAT | O_EXCL, 0600, rooted::links::never);
  if (!fd) return fd.failure();
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered, so the view advances by the count returned. An
    // empty sample skips the loop and leaves an empty file.
    auto n = writeSome(fd->get(), bytes.data(), bytes.size());
    if (!n) return error::system(n.failure().number(), "write " + path);
    bytes.remove_prefix(*n);
  }
  // Set after the last write, which would otherwise move the modification time again.
  return setSampleTime(fd->get());
}

// Goes depth first and stamps each subfolder after walking it, since listing a folder can change
// its access time. The folder passed in is not stamped, so the root keeps its own times.
[[nodiscard]] std::optional<error> timeFolders(const rooted& folder) {
  auto names = folder.names();
  if (!names) return names.failure();
  for (const auto& name : *names) {
    auto st = folder.lstat(name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto sub = folder.openFolder(name, rooted::links::never);
    if (!sub) return sub.failure();
    if (auto e = timeFolders(*sub)) return e;
    if (auto e = setSampleTime(sub->fd())) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<error> seedDemoFiles(const std::string& folder) {
  if (auto e = makeFolders(folder, 0700)) return e;
  auto root = rooted::open(folder);
  if (!root) return root.failure();
  auto names = root->names();
  if (!names) return names.failure();
  if (!names->empty()) return std::nullopt;
  for (const auto& s : samples)
    if (auto e = writeSample(*root, s.path, s.bytes)) return e;
  auto zip = sampleZip();
  if (!zip) return zip.failure();
  if (auto e = writeSample(*root, "backups/site-2026-10-31.zip", *zip)) return e;
  return timeFolders(*root);
}

}  // namespace corvidel
