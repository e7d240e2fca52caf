#include "transfer/content_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/bandwidth.hpp"
#include "core/digest.hpp"
#include "ssh/sftp.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/verify_tick.hpp"

namespace corvidel {

namespace {

// Elements of a relative path that never leaves its root: no empty, "." or
// ".." element and no leading "/".
std::optional<std::vector<std::string>> relativeElements(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out.push_back(std::move(part));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Every parent below the root, without the last element.
std::vector<std::string> parentsOf(const std::vector<std::string>& elements, const std::string& separator = "/") {
  std::vector<std::string> out;
  std::string path;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    path = i == 0 ? elements[i] : path + separator + elements[i];
    out.push_back(path);
  }
  return out;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameLocal(const struct stat& a, const struct stat& b) {
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim);
}

bool sameRemote(const attributes& a, const attributes& b) {
  return a.size == b.size && a.sizeKnown == b.sizeKnown && a.mode == b.mode && a.modeKnown == b.modeKnown &&
         a.modified == b.modified;
}

}  // namespace

problem contentChanged() {
  return issue("Compare folders", "CONTENT_CHANGED", "A file changed during verification",
               "No comparison was published. Refresh both folders and verify again. Metadata cannot detect every "
               "concurrent change.");
}

problem comparisonInterrupted(const context& ctx) {
  auto why = ctx.err();
  if (why && why->type() == error::kind::cancelled)
    return issue("Compare folders", "COMPARISON_CANCELLED", "Folder scan stopped",
                 "No files were changed. Start a new scan when you are ready.");
  return issue("Compare folders", "COMPARISON_TIMEOUT", "The folder scan took too long",
               "No results were published. Choose smaller folders and scan again.");
}

result<std::string> hashContent(const context& ctx, std::uint64_t size, const contentReader& read) {
  sha256Stream digest;
  std::vector<char> buffer(contentBlock);
  std::uint64_t count = 0;
  for (;;) {
    if (ctx.done()) return comparisonInterrupted(ctx);
    auto got = read(buffer.data(), buffer.size());
    if (!got) {
      if (ctx.done()) return comparisonInterrupted(ctx);
      return explain("Read file contents", got.failure());
    }
    if (got->n > contentBlock || got->n > size - count) return contentChanged();  // longer than listed
    if (got->n > 0) {
      digest.add(std::string_view(buffer.data(), got->n));
      verifyTick(ctx);
      count += got->n;
    }
    if (got->eof) {
      if (count != size) return contentChanged();  // shorter than listed
      return digest.hex();
    }
    if (got->n == 0) return contentChanged();
  }
}

result<std::string> hashLocalContent(const context& ctx, const rooted& root, const entry& e) {
  auto elements = relativeElements(e.name);
  if (!elements) return contentChanged();
  for (const std::string& parent : parentsOf(*elements)) {
    auto st = root.lstat(parent);
    if (!st || !S_ISDIR(st->st_mode)) return contentChanged();
  }
  auto initial = root.lstat(e.name);
  if (!initial || !S_ISREG(initial->st_mode) || !e.sizeKnown || static_cast<std::uint64_t>(initial->st_size) != e.size ||
      initial->st_mtim.tv_sec != e.modified)
    return contentChanged();
  // A FIFO put in place meanwhile cannot block the open.
  auto fd = root.openAt(e.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, rooted::links::never);
  if (!fd) return explain("Read local contents", fd.failure());
  if (auto opened = statFile(fd->get()); !opened || !sameLocal(*initial, *opened)) return contentChanged();
  const int file = fd->get();
  auto digest = hashContent(ctx, e.size, [file](char* buffer, std::size_t capacity) -> fallible<contentRead> {
    auto n = readSome(file, buffer, capacity);
    if (!n) return error::system(n.failure().number(), "read");
    return contentRead{*n, *n == 0};
  });
  if (!digest) return digest;
  auto after = statFile(file);
  auto again = root.lstat(e.name);
  if (!after || !sameLocal(*initial, *after) || !again || !sameLocal(*initial, *again))
    return contentChanged();
  return digest;
}

bool validContentPath(const std::string& root, const entry& e) {
  const std::string& name = e.name;
  if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') return false;
  if (!relativeElements(name)) return false;  // also refuses "../", "." and ".."
  const std::string joined = root.empty() || root.back() == '/' ? root + name : root + "/" + name;
  return joined == e.path;
}

result<std::string> hashSFTPContent(const context& ctx, wire& w, const std::string& root, const entry& e) {
  if (!validContentPath(root, e)) return contentChanged();
  const std::string base = root.empty() || root.back() == '/' ? root : root + "/";
  for (const std::string& parent : parentsOf(*relativeElements(e.name))) {
    auto st = w.stat(base + parent);
    if (!st || st->kind() != "folder") return contentChanged();
  }
  auto initial = w.stat(e.path);
  if (!initial || initial->kind() != "file" || !initial->sizeKnown || initial->size != e.size ||
      initial->modified != e.modified)
    return contentChanged();
  auto handle = w.open(e.path, sftp::openRead);
  if (!handle) return explain("Read server contents", handle.failure());
  struct closer {
    wire& w;
    std::string handle;
    bool open = true;
    ~closer() {
      if (open) (void)w.closeHandle(handle);
    }
  } close{w, *handle};
  auto opened = w.fstat(*handle);
  if (!opened || !sameRemote(*initial, *opened)) return contentChanged();
  std::uint64_t offset = 0;
  auto digest = hashContent(ctx, e.size, [&](char* buffer, std::size_t capacity) -> fallible<contentRead> {
    // One READ in flight, paced like a download.
    if (auto limited = throttle(ctx, transferDirection::download, contentBlock)) return *limited;
    auto got = w.read(*handle, offset);
    if (!got) return got.failure();
    if (got->data.size() > capacity) return error::text("short buffer");
    std::copy(got->data.begin(), got->data.end(), buffer);
    offset += got->data.size();
    return contentRead{got->data.size(), got->eof};
  });
  if (!digest) return digest;
  auto after = w.fstat(*handle);
  auto again = w.stat(e.path);
  if (!after || !again || !sameRemote(*initial, *after) || !sameRemote(*initial, *again)) return contentChanged();
  close.open = false;
  if (auto err = w.closeHandle(*handle)) return explain("Close verified server file", *err);
  return digest;
}

}  // namespace corvidel
