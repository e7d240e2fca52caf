#include "files/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/names.hpp"
#include "files/file_actions.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

void note(const snapshotRules& rules, snapshotStep step, std::size_t collected) {
  if (rules.between) rules.between(step, collected);
}

// Appends up to `most` bytes from the file to `out`, reading until that many
// came or the file ended. Reads go into the room `out` already has; only
// what comes beyond it (a file that grew, or the look for its end) goes
// through a buffer of its own, so a file read whole is never copied again.
std::optional<error> readUpTo(int fd, std::string& out, std::size_t most) {
  constexpr std::size_t piece = 1 << 16;
  char spill[piece];
  while (most > 0) {
    const std::size_t at = out.size();
    const std::size_t room = out.capacity() - at;
    const std::size_t want = std::min(most, room > 0 ? room : piece);
    char* into = spill;
    if (room > 0) {
      out.resize(at + want);
      into = out.data() + at;
    }
    auto n = readSome(fd, into, want);
    if (room > 0) out.resize(at + (n ? *n : 0));
    if (!n) return error::system(n.failure().number(), "read");
    if (*n == 0) return std::nullopt;
    if (room == 0) out.append(spill, *n);
    most -= *n;
  }
  return std::nullopt;
}

bool sameAttributes(const attributes& a, const attributes& b) {
  return a.size == b.size && a.sizeKnown == b.sizeKnown && a.mode == b.mode && a.modeKnown == b.modeKnown &&
         a.modified == b.modified;
}

// A server handle that is closed on every way out; the answer is not waited for.
struct serverHandle {
  wire& w;
  std::string handle;
  ~serverHandle() { (void)w.closeHandle(handle); }
};

}  // namespace

result<std::string> readLocalSnapshot(const std::string& folder, const std::string& name,
                                      const snapshotRules& rules) {
  auto root = rooted::open(folder);
  if (!root) return explain(rules.stage, root.failure());
  return readRootSnapshot(*root, name, rules);
}

result<std::string> readRootSnapshot(const rooted& folder, const std::string& name, const snapshotRules& rules,
                                     struct stat* openedInfo) {
  const std::string& stage = rules.stage;
  // A name with "/" or ".." would be resolved below the folder's own items.
  if (!validName(name)) return explain(stage, error::system(EINVAL, "snapshot " + name));
  const rooted* root = &folder;

  auto looked = root->lstat(name);
  if (!looked) return explain(stage, looked.failure());
  if (!S_ISREG(looked->st_mode)) return rules.notFile();
  if (looked->st_size > rules.limit) return rules.tooLarge();
  note(rules, snapshotStep::looked, 0);

  // Never through a link, and without waiting: a FIFO swapped in since the
  // look would hold a plain open, and the read slot with it, beyond any
  // cancel; a link swapped in fails with ELOOP. Both are a changed item.
  auto file = root->openAt(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, rooted::links::never);
  if (!file) {
    if (file.failure().is(ELOOP)) return entryChanged(stage);
    return explain(stage, file.failure());
  }
  auto seen = statFile(file->get());
  if (!seen || !S_ISREG(seen->st_mode) || seen->st_dev != looked->st_dev || seen->st_ino != looked->st_ino)
    return entryChanged(stage);
  const struct stat opened = *seen;
  // Reads of the regular file it is then block as they always do.
  if (auto e = setBlocking(file->get())) return explain(stage, error::system(e->number(), "fcntl " + name));
  note(rules, snapshotStep::opened, 0);

  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(rules.limit, 0));
  std::string bytes;
  bytes.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(opened.st_size, 0)), limit) + 1);
  if (auto e = readUpTo(file->get(), bytes, snapshotHeaderBytes)) return explain(stage, *e);
  if (rules.peek) {
    if (auto p = rules.peek(bytes, opened.st_size)) return *p;
  }
  note(rules, snapshotStep::read, bytes.size());
  // One byte past the limit tells a file that grew beyond it.
  const std::size_t rest = bytes.size() > limit ? 0 : limit - bytes.size() + 1;
  if (auto e = readUpTo(file->get(), bytes, rest)) return explain(stage, *e);
  note(rules, snapshotStep::read, bytes.size());
  if (bytes.size() > limit) return rules.tooLarge();
  note(rules, snapshotStep::ended, bytes.size());

  auto after = statFile(file->get());
  if (!after || !unchangedFile(opened, *after) || bytes.size() != static_cast<std::size_t>(opened.st_size))
    return entryChanged(stage);
  if (openedInfo) *openedInfo = opened;
  return bytes;
}

result<std::string> readSFTPSnapshot(wire& w, const std::string& path, const snapshotRules& rules) {
  const std::string& stage = rules.stage;
  auto first = w.stat(path);
  if (!first) return explain(stage, first.failure());
  if (first->kind() != "file") return rules.notFile();
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(rules.limit, 0));
  if (!first->sizeKnown || first->size > limit) return rules.tooLarge();
  note(rules, snapshotStep::looked, 0);

  auto handle = w.open(path, sftp::openRead);
  if (!handle) return explain(stage, handle.failure());
  serverHandle closer{w, *handle};
  auto opened = w.fstat(*handle);
  if (!opened) return explain(stage, opened.failure());
  if (!sameAttributes(*opened, *first)) return entryChanged(stage);
  note(rules, snapshotStep::opened, 0);

  const std::uint64_t size = first->size;
  const auto signedSize = static_cast<std::int64_t>(size);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  bool peeked = !rules.peek;
  auto peekOnce = [&]() -> std::optional<problem> {
    if (peeked) return std::nullopt;
    peeked = true;
    return rules.peek(bytes, signedSize);
  };
  for (;;) {
    auto piece = w.read(*handle, bytes.size());
    if (!piece) return explain(stage, piece.failure());
    if (piece->eof) break;
    if (bytes.size() + piece->data.size() > size) return entryChanged(stage);
    bytes += piece->data;
    note(rules, snapshotStep::read, bytes.size());
    if (bytes.size() >= snapshotHeaderBytes) {
      if (auto p = peekOnce()) return *p;
    }
  }
  if (auto p = peekOnce()) return *p;
  note(rules, snapshotStep::ended, bytes.size());

  auto again = w.fstat(*handle);
  if (!again) return explain(stage, again.failure());
  auto last = w.stat(path);
  if (!last || !sameAttributes(*again, *first) || !sameAttributes(*last, *first) || bytes.size() != size)
    return entryChanged(stage);
  return bytes;
}

}  // namespace corvidel
