#include "transfer/partial_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvidel {

namespace {

// Names tried before the folder is given up on: a clash of 64 random bits
// means someone else made the name.
constexpr int partNameAttempts = 8;

bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool partName(std::string_view name) {
  constexpr std::string_view head = ".corvidel-", tail = ".part";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return false;
  std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (middle.size() == 48) return allOf(middle, lowerHex);
  return middle.size() <= 20 && allOf(middle, digit);
}

fallible<partialDownload> prepareDownload(const std::string& folder, const std::string&,
                                          const std::string&, const std::string&, std::uint64_t,
                                          bool, std::int64_t) {
  auto root = rooted::open(folder);
  if (!root) return root.failure();
  for (int attempt = 0;; ++attempt) {
    std::uint64_t n = 0;
    if (auto e = randomBytes(&n, sizeof n)) return *e;
    std::string name = ".corvidel-" + std::to_string(n) + ".part";
    auto fd = root->openAt(name, O_RDWR | O_CREAT | O_EXCL, 0600, rooted::links::never);
    if (!fd) {
      if (fd.failure().is(EEXIST) && attempt + 1 < partNameAttempts) continue;
      return fd.failure();
    }
    partialDownload p;
    p.folder_ = std::move(*root);
    p.name_ = name;
    p.file_ = std::move(*fd);
    p.part_ = (folder == "/" ? "" : folder) + "/" + name;
    p.done_ = false;
    return p;
  }
}

partialDownload& partialDownload::operator=(partialDownload&& o) noexcept {
  if (this == &o) return *this;
  discard();
  folder_ = std::move(o.folder_);
  name_ = std::move(o.name_);
  file_ = std::move(o.file_);
  part_ = std::move(o.part_);
  start_ = o.start_;
  have_ = o.have_;
  ahead_ = std::move(o.ahead_);
  kept_ = o.kept_;
  done_ = std::exchange(o.done_, true);
  return *this;
}

fallible<std::size_t> partialDownload::writeAt(std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset + done));
    if (k < 0) {
      if (errno == EINTR) continue;
      return error::system(errno, "write " + part_);
    }
    done += static_cast<std::size_t>(k);
  }
  const std::uint64_t end = offset + done;
  if (offset > have_) {
    auto& known = ahead_[offset];
    known = std::max(known, end);
  } else {
    have_ = std::max(have_, end);
  }
  for (auto it = ahead_.find(have_); it != ahead_.end(); it = ahead_.find(have_)) {
    have_ = std::max(have_, it->second);
    ahead_.erase(it);
  }
  return done;
}

bool partialDownload::keep() { return false; }

std::optional<error> partialDownload::close() {
  if (!file_) return std::nullopt;
  int fd = file_.release();
  if (::close(fd) != 0 && errno != EINTR) return error::system(errno, "close " + part_);
  return std::nullopt;
}

void partialDownload::discard() {
  if (done_) return;
  done_ = true;
  (void)close();
  if (kept_ || !folder_) return;
  ::unlinkat(folder_->fd(), name_.c_str(), 0);
}

}  // namespace corvidel
