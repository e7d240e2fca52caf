#include "transfer/content_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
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

bool sameRemote(const attributes& a, const attributes& b) {
  return a.size == b.size && a.sizeKnown == b.sizeKnown && a.mode == b.mode && a.modeKnown == b.modeKnown &&
         a.modified == b.modified;
}

// Bytes of a server file read ahead of the digest at most: the READs in
// flight (64 × 32 KiB = 2 MiB) land out of order only by what a short reply
// leaves to ask again, so twice the window never holds the reader back.
constexpr std::size_t hashAhead = std::size_t(4) << 20;
// Bytes held ahead of a gap at most (32 MiB). While the digest waits for a
// gap the hasher takes blocks past `hashAhead`, since the one that fills it
// may come behind more of the window. A server answers READs in the order
// they came (OpenSSH's strictly) or close to it, so the gap is filled within
// the READs in flight (2 MiB; on two lanes twice that) and less than
// `hashAhead` plus those is ever held. Eight times `hashAhead` is far beyond
// that, and it bounds what a server that answers the later READs and never
// the one the digest waits for makes us hold: else the rest of the file,
// up to the gigabytes a verification takes.
constexpr std::size_t heldAheadCap = 8 * hashAhead;
// A server file this large is read on lanes of its session in stripes taken
// in turn: while one lane hands its block to the hasher and asks for the
// next, the other reads the pipe, which keeps the pipe drained. Stripes are
// small beside `hashAhead`, so the lanes stay close and no lane waits on the
// other's stripe for long.
constexpr std::uint64_t laneFileSize = std::uint64_t(64) << 20;
constexpr int hashLanes = 2;
constexpr std::uint64_t laneStripe = std::uint64_t(1) << 20;
// Reply bodies kept for the reader once hashed, so it reads into memory that
// is already there; a handful covers the hand back and forth.
constexpr std::size_t sparesKept = 16;

// SHA-256 of blocks that may come in any order: each block waits by its
// offset until the bytes before it came, and a thread of its own hashes them
// in order, so the SFTP reader goes on with the next replies meanwhile. A
// block stays in the reply body it came in: the reader gets a hashed body
// back in its place, and no byte is copied on the way.
class orderedHasher {
 public:
  explicit orderedHasher(const context& ctx) : ctx_(ctx) {
    try {
      worker_ = std::jthread([this] { hashInOrder(); });
    } catch (const std::system_error&) {
      alone_ = true;  // no thread to spare: the caller hashes as it adds
    }
  }
  ~orderedHasher() { stop(); }
  orderedHasher(const orderedHasher&) = delete;
  orderedHasher& operator=(const orderedHasher&) = delete;

  // Takes the body with the block in it and leaves a spare one (or none) in
  // its place; waits while too much is read ahead and the digest has bytes
  // to take (a block that fills a gap is never held back). False, with the
  // body left as it is, for a block that would hold more than `heldAheadCap`
  // ahead of the gap, and for every block after it.
  bool add(std::uint64_t offset, std::string& body, std::size_t at, std::size_t length) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return refused_ || queued_ < hashAhead || !(busy_ || inOrder()); });
    if (refused_ || (offset != hashed_ && queued_ + length > heldAheadCap)) {
      refused_ = true;
      room_.notify_all();  // a lane waiting beside this one is refused too
      return false;
    }
    waiting_.emplace(offset, block{std::move(body), at, length});
    queued_ += length;
    body = std::string();
    if (!spares_.empty()) {
      body = std::move(spares_.back());
      spares_.pop_back();
    }
    if (alone_) {
      // Another lane may be hashing: it takes this block after its own.
      while (!busy_ && inOrder()) hashNext(lock);
      return true;
    }
    if (inOrder()) ready_.notify_one();
    return true;
  }

  // The digest of every byte from offset 0 once the blocks all came, joined
  // end to end; nothing when one is missing. The hasher is done after it.
  std::optional<std::string> finish(std::uint64_t size) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
    if (!waiting_.empty() || hashed_ != size) return std::nullopt;
    return digest_.hex();
  }

 private:
  struct block {
    std::string body;
    std::size_t at = 0, length = 0;
  };

  bool inOrder() const { return !waiting_.empty() && waiting_.begin()->first == hashed_; }

  void hashInOrder() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return closed_ || inOrder(); });
      if (!inOrder()) return;  // closed, and what is left has a gap before it
      hashNext(lock);
    }
  }

  // Hashes the next block in order with the lock released.
  void hashNext(std::unique_lock<std::mutex>& lock) {
    auto node = waiting_.extract(waiting_.begin());
    block& b = node.mapped();
    hashed_ += b.length;
    busy_ = true;
    lock.unlock();
    digest_.add(std::string_view(b.body).substr(b.at, b.length));
    verifyTick(ctx_);
    lock.lock();
    busy_ = false;
    queued_ -= b.length;
    if (spares_.size() < sparesKept) spares_.push_back(std::move(b.body));
    room_.notify_all();  // lanes may wait side by side, only one of them with the next block
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      waiting_.clear();
      closed_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  const context& ctx_;
  std::mutex mu_;
  std::condition_variable ready_;  // a block in order came, or the reading ended
  std::condition_variable room_;   // a block was hashed
  std::map<std::uint64_t, block> waiting_;  // offset → bytes not hashed yet
  std::vector<std::string> spares_;         // hashed bodies for the reader
  std::size_t queued_ = 0;    // bytes waiting or being hashed
  std::uint64_t hashed_ = 0;  // the offset the next block in order starts at
  bool busy_ = false;         // a block is being hashed
  bool closed_ = false;
  bool alone_ = false;
  bool refused_ = false;      // a block came too far ahead of the gap
  sha256Stream digest_;
  std::jthread worker_;  // started once the rest exists, joined by `finish` or `stop`
};

// Reads the whole file into the hasher; the first failure, or nothing.
std::optional<error> readServerFile(const context& ctx, wire& w, const std::string& handle, std::uint64_t size,
                                    orderedHasher& hasher) {
  // A block refused so far ahead of the gap means the server will not answer
  // the READ the digest waits for.
  const blockKeeper keep = [&hasher](std::uint64_t offset, std::string& body, std::size_t at,
                                     std::size_t length) -> std::optional<error> {
    if (!hasher.add(offset, body, at, length)) return errReadUnanswered();
    return std::nullopt;
  };
  if (size < laneFileSize) return w.keepFileRange(handle, 0, size, size, keep, &ctx);
  std::mutex mu;
  std::uint64_t next = 0;  // where the next stripe starts
  std::optional<error> failed;
  w.lanes(hashLanes, [&](wire& lane) {
    for (;;) {
      std::uint64_t from = 0, until = 0;
      {
        std::lock_guard lock(mu);
        if (failed || next >= size) return;
        from = next;
        until = next = std::min(size, from + laneStripe);
      }
      if (auto e = lane.keepFileRange(handle, from, until, size, keep, &ctx)) {
        std::lock_guard lock(mu);
        // The lane that found the READ unanswered tells why the other one's
        // wait was ended.
        if (!failed || isReadUnanswered(*e)) failed = std::move(e);
        return;
      }
    }
  });
  return failed;
}

// The server answered later READs of the file and never an earlier one; the
// session was given up, since its replies were out of step.
problem readLeftUnanswered() {
  return issue("Read file contents", "CONNECTION_CLOSED", "The server stopped answering",
               "The server sent later parts of this file but never an earlier one, so Corvidel ended the session. "
               "Reconnect and try again. If this keeps happening, ask your hosting provider to check the server's "
               "SFTP service.");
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
  if (auto opened = statFile(fd->get()); !opened || !unchangedFile(*initial, *opened)) return contentChanged();
  const int file = fd->get();
  auto digest = hashContent(ctx, e.size, [file](char* buffer, std::size_t capacity) -> fallible<contentRead> {
    auto n = readSome(file, buffer, capacity);
    if (!n) return error::system(n.failure().number(), "read");
    return contentRead{*n, *n == 0};
  });
  if (!digest) return digest;
  auto after = statFile(file);
  auto again = root.lstat(e.name);
  if (!after || !unchangedFile(*initial, *after) || !again || !unchangedFile(*initial, *again))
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
  // Paced by the caller's context like a download, the digest off this thread.
  std::optional<std::string> digest;
  {
    orderedHasher hasher(ctx);
    auto failed = readServerFile(ctx, w, *handle, e.size, hasher);
    if (ctx.done()) return comparisonInterrupted(ctx);
    if (failed && isSizeChanged(*failed)) return contentChanged();
    if (failed && isReadUnanswered(*failed)) return readLeftUnanswered();
    if (failed) return explain("Read file contents", *failed);
    digest = hasher.finish(e.size);
    if (!digest) return contentChanged();
  }
  auto after = w.fstat(*handle);
  auto again = w.stat(e.path);
  if (!after || !again || !sameRemote(*initial, *after) || !sameRemote(*initial, *again)) return contentChanged();
  close.open = false;
  if (auto err = w.closeHandle(*handle)) return explain("Close verified server file", *err);
  return *digest;
}

}  // namespace corvidel
