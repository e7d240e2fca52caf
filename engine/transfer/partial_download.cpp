/*
 * Creates, fills, checkpoints and removes the hidden part file that receives a download's blocks.
 * prepareDownload takes up a kept part whose record matches, or makes a new one; writeAt then
 * accepts blocks in any order and tracks the gap-free length in have_, mirrored in the atomic
 * written_ for the thread of partCheckpoints. The checkpoints must be gone before the part is
 * moved, restarted, kept or discarded, since their thread holds its address and shares recorded_
 * and the record file with it. At the end discard removes part and record, unless keep succeeded
 * first.
 */
#include "transfer/partial_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/context.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "system/atomic_file.hpp"
#include "system/disk_place.hpp"
#include "system/file_io.hpp"
#include "system/store_file.hpp"

namespace corvidel {

namespace {

// Names tried before the folder is given up on: a clash of 64 random bits
// means someone else made the name.
constexpr int partNameAttempts = 8;
// Readable and writable by the owner alone, for parts and records alike.
constexpr mode_t partMode = 0600;

constexpr std::string_view partHead = ".corvidel-", partTailText = ".part", recordTail = ".json";

bool allOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The record of a kept download, when it can be read: a regular file of at
// most 4 KiB that parses, unknown keys ignored.
std::optional<resumeRecord> readRecord(const rooted& folder, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging should the name belong to a FIFO; O_NOFOLLOW refuses a
  // symbolic link.
  auto fd = folder.openAt(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, rooted::links::never);
  if (!fd) return std::nullopt;
  std::string text;
  if (readStoreOpened(fd->get(), name, resumeRecordLimit, text)) return std::nullopt;
  auto parsed = parseJSON(text);
  if (!parsed) return std::nullopt;
  resumeRecord r;
  if (json_fields::decodeRecord(*parsed, r, {.ignoreUnknown = true})) return std::nullopt;
  return r;
}

// The offset must be above 0, so the record written when a part is made, which claims 0 bytes,
// never counts as something to resume. An offset equal to the size is accepted: all the data is
// there.
bool sameDownload(const resumeRecord& kept, const resumeRecord& now) {
  return kept.format == now.format && kept.profile == now.profile && kept.source == now.source &&
         kept.destination == now.destination && kept.size == now.size && kept.modified == now.modified &&
         kept.offset > 0 && kept.offset <= now.size;
}

// The kept part itself, examined twice around its opening and cut to the
// kept bytes.
fallible<uniqueFd> reopenPart(const rooted& folder, const std::string& name, std::uint64_t offset) {
  auto before = folder.lstat(name);
  if (!before) return before.failure();
  if (!S_ISREG(before->st_mode)) return error::text("resume file is not a regular file");
  // A longer file is fine, a shorter one is not: truncating it up to the offset would fill the end
  // with zeros that pass for downloaded bytes.
  if (static_cast<std::uint64_t>(before->st_size) < offset) return error::text("resume file is too short");
  auto fd = folder.openAt(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0, rooted::links::never);
  if (!fd) return fd.failure();
  auto st = statFile(fd->get());
  if (!st) return error::system(st.failure().number(), "fstat " + name);
  // Same device and inode as before the opening, or the name was given to another file in between;
  // the check has to come before the truncation, which would damage that file.
  if (st->st_dev != before->st_dev || st->st_ino != before->st_ino) return error::text("resume file changed");
  if (auto e = truncateFile(fd->get(), static_cast<off_t>(offset))) return error::system(e->number(), "truncate " + name);
  return std::move(*fd);
}

// O_EXCL makes an existing name fail with EEXIST, so a part never shares a file that was already
// there.
fallible<uniqueFd> createPart(const rooted& folder, const std::string& name) {
  return folder.openAt(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, partMode, rooted::links::never);
}

std::optional<error> removeIfThere(const rooted& folder, const std::string& name) {
  if (auto e = folder.unlink(name); e && !e->is(ENOENT)) return e;
  return std::nullopt;
}

}  // namespace

bool partName(std::string_view name) {
  // The "<=" demands at least one character between head and tail: ".corvidel-.part" has 15 and is
  // refused.
  if (name.size() <= partHead.size() + partTailText.size() || !name.starts_with(partHead) ||
      !name.ends_with(partTailText))
    return false;
  std::string_view middle = name.substr(partHead.size(), name.size() - partHead.size() - partTailText.size());
  if (middle.size() == 48) return allOf(middle, lowerHex);
  // 20 digits are enough for the largest 64-bit number, 18446744073709551615.
  return middle.size() <= 20 && allOf(middle, digit);
}

bool resumeName(std::string_view name) {
  // Dropping ".json" first lets one test serve both names: what remains must have 10 + 64 + 5 = 79
  // characters.
  if (name.ends_with(recordTail)) name.remove_suffix(recordTail.size());
  return name.size() == partHead.size() + 64 + partTailText.size() && name.starts_with(partHead) &&
         name.ends_with(partTailText) && allOf(name.substr(partHead.size(), 64), lowerHex);
}

std::string resumeID(const std::string& resumeKey, const std::string& serverPath,
                     const std::string& absoluteDestination) {
  // The zero bytes keep the fields apart: without them "ab" with "c" and "a" with "bc" would give
  // the same name.
  std::string joined = resumeKey;
  joined += '\0';
  joined += serverPath;
  joined += '\0';
  joined += absoluteDestination;
  return sha256Hex(joined);
}

void sweepResumeParts(const rooted& folder, std::int64_t now) {
  auto names = folder.names();
  if (!names) return;
  for (const std::string& name : *names) {
    if (!resumeName(name)) continue;
    auto st = folder.lstat(name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    // Age is counted from the last change of each file by itself; one exactly 604800 seconds old
    // still stays.
    if (now - static_cast<std::int64_t>(st->st_mtim.tv_sec) > resumePartLifetime) (void)folder.unlink(name);
  }
}

fallible<partialDownload> prepareDownload(const std::string& folder, const std::string& destination,
                                          const std::string& resumeKey, const std::string& serverPath,
                                          std::uint64_t size, bool sizeKnown, std::int64_t modified) {
  auto root = rooted::open(folder);
  if (!root) return root.failure();
  partialDownload p;
  // Without a key, a size and a time a later attempt could not tell whether the source is still
  // the same, so the part gets a random name and no record.
  if (resumeKey.empty() || !sizeKnown || modified == 0) {
    for (int attempt = 0;; ++attempt) {
      std::uint64_t n = 0;
      if (auto e = randomBytes(&n, sizeof n)) return *e;
      std::string name = std::string(partHead) + std::to_string(n) + std::string(partTailText);
      auto fd = createPart(*root, name);
      if (!fd) {
        // Only a taken name is worth another number. The eighth clash, at attempt 7, is returned
        // like any other failure.
        if (fd.failure().is(EEXIST) && attempt + 1 < partNameAttempts) continue;
        return fd.failure();
      }
      p.file_ = std::move(*fd);
      p.name_ = std::move(name);
      break;
    }
  } else {
    auto absolute = absolutePath(destination);
    // The offset stays 0 in this copy; writeRecord puts the current one into a copy of its own. If
    // the absolute path cannot be had, the destination is used as given.
    p.record_ = resumeRecord{1, resumeKey, serverPath, absolute ? *absolute : destination, size, modified, 0};
    const std::string id = resumeID(resumeKey, serverPath, p.record_.destination);
    p.name_ = std::string(partHead) + id + std::string(partTailText);
    p.recordName_ = p.name_ + std::string(recordTail);
    // Sweeping before the record is read means that expired leftovers, this download's own
    // included, are removed instead of resumed.
    sweepResumeParts(*root, static_cast<std::int64_t>(std::time(nullptr)));

    auto kept = readRecord(*root, p.recordName_);
    if (kept && sameDownload(*kept, p.record_)) {
      if (auto fd = reopenPart(*root, p.name_, kept->offset)) {
        p.file_ = std::move(*fd);
        // recorded_ starts at the kept offset too, so the checkpoints write nothing until the part
        // has grown past it.
        p.start_ = p.have_ = p.recorded_ = kept->offset;
        p.written_ = kept->offset;
        p.restored_ = true;
      }
    }
    if (!p.file_) {
      // Unusable, or another download's: this one starts over under the same names.
      (void)root->unlink(p.recordName_);
      // createPart needs the name free, so only a part that is already absent is excused here.
      if (auto e = removeIfThere(*root, p.name_)) return *e;
      auto fd = createPart(*root, p.name_);
      if (!fd) return fd.failure();
      p.file_ = std::move(*fd);
    }
  }
  p.part_ = joinPath(folder, p.name_);
  p.folder_ = std::move(*root);
  // Until now done_ was true, so the early returns above removed nothing; from here the destructor
  // cleans up.
  p.done_ = false;
  // A new resumable part has its record from the start, claiming nothing
  // yet; the checkpoints move it on (a failure here leaves that to them).
  if (p.resumable() && !p.restored_) (void)p.writeRecord(0);
  return p;
}

partialDownload& partialDownload::operator=(partialDownload&& o) noexcept {
  if (this == &o) return *this;
  // The part held so far is closed and, unless kept, removed before its members are overwritten.
  discard();
  folder_ = std::move(o.folder_);
  name_ = std::move(o.name_);
  recordName_ = std::move(o.recordName_);
  file_ = std::move(o.file_);
  part_ = std::move(o.part_);
  record_ = std::move(o.record_);
  start_ = o.start_;
  have_ = o.have_;
  ahead_ = std::move(o.ahead_);
  written_ = o.written_.load();
  recorded_ = o.recorded_;
  kept_ = o.kept_;
  restored_ = o.restored_;
  // Marking the source as done stops its destructor from unlinking files that now belong to this
  // object.
  done_ = std::exchange(o.done_, true);
  return *this;
}

// A failed write returns before have_ moves, so bytes of a block written in part are not counted.
fallible<std::size_t> partialDownload::writeAt(std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto k = writeSomeAt(file_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (!k) return error::system(k.failure().number(), "write " + part_);
    done += *k;
  }
  const std::uint64_t end = offset + done;
  if (offset > have_) {
    auto& known = ahead_[offset];
    known = std::max(known, end);
  } else {
    have_ = std::max(have_, end);
  }
  // Joins the waiting blocks that the new end has reached. With have_ at 100, a block 200 to 300
  // waits in ahead_; when 100 to 200 arrives, have_ becomes 200, finds the entry at 200 and moves
  // to 300. An entry joins only when it begins exactly at have_, so have_ may lag but never covers
  // a gap.
  for (auto it = ahead_.find(have_); it != ahead_.end(); it = ahead_.find(have_)) {
    have_ = std::max(have_, it->second);
    ahead_.erase(it);
  }
  // Stored after the writes, so a checkpoint that reads this value and then flushes covers all the
  // bytes it counts.
  written_.store(have_, std::memory_order_release);
  return done;
}

fallible<partTail> partialDownload::tail() const {
  partTail t;
  // With start_ at 100000 the tail is 65536 bytes from offset 34464; with start_ at 0 it is empty.
  const std::uint64_t length = std::min(start_, resumeTailLength);
  t.offset = start_ - length;
  t.bytes.resize(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < t.bytes.size()) {
    auto k = readSomeAt(file_.get(), t.bytes.data() + got, t.bytes.size() - got, static_cast<off_t>(t.offset + got));
    if (!k) return error::system(k.failure().number(), "read " + part_);
    if (*k == 0) return error::text("resume file is too short");
    got += *k;
  }
  return t;
}

bool partialDownload::matchesTail(std::string_view server) const {
  auto t = tail();
  return t && t->bytes.size() == server.size() && t->bytes == server;
}

std::optional<error> partialDownload::restart() {
  // The record goes before the data: a stop in between then leaves no record claiming bytes that
  // were cut away.
  if (folder_ && !recordName_.empty()) {
    if (auto e = removeIfThere(*folder_, recordName_)) return e;
  }
  start_ = have_ = 0;
  written_ = 0;
  recorded_ = 0;
  ahead_.clear();
  restored_ = false;
  if (auto e = truncateFile(file_.get(), 0)) return error::system(e->number(), "truncate " + part_);
  return std::nullopt;
}

std::optional<error> partialDownload::writeRecord(std::uint64_t offset) {
  resumeRecord r = record_;
  r.offset = offset;
  std::string text;
  json_fields::writeRecord(text, r);
  auto fd = folder_->openAt(recordName_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, partMode,
                            rooted::links::never);
  if (!fd) return fd.failure();
  // The mode given to open applies only to a new file and is narrowed by the umask, so it is set
  // again for a record that already existed.
  if (auto e = chmodFile(fd->get(), partMode)) return error::system(e->number(), "chmod " + recordName_);
  if (auto e = writeAll(fd->get(), text, "write " + recordName_)) return e;
  if (auto e = syncFile(fd->get())) return error::system(e->number(), "sync " + recordName_);
  if (auto e = closeFile(std::move(*fd)); e && !e->is(EINTR)) return error::system(e->number(), "close " + recordName_);
  return std::nullopt;
}

// The cut and the flush come before the record, so that it claims only bytes that are on disk. If
// a step fails, the record is removed and kept_ stays false, which leaves the part for discard to
// remove.
bool partialDownload::keep() {
  if (!resumable() || have_ == 0 || !file_ || !folder_) return false;
  // Bytes beyond a gap are not provably the file's: only the gap-free
  // beginning is kept.
  if (truncateFile(file_.get(), static_cast<off_t>(have_)) || syncFile(file_.get()) || writeRecord(have_)) {
    (void)folder_->unlink(recordName_);
    return false;
  }
  kept_ = true;
  return true;
}

std::optional<std::uint64_t> partialDownload::unrecorded() const {
  if (!resumable() || !file_ || !folder_) return std::nullopt;
  // Reads written_ and not have_, which the writing thread changes without a lock.
  const std::uint64_t offset = written_.load(std::memory_order_acquire);
  if (offset == recorded_) return std::nullopt;
  return offset;
}

fallible<uniqueFd> partialDownload::duplicateFile() const { return duplicateFd(file_.get()); }

std::optional<error> partialDownload::recordFlushed(std::uint64_t offset) {
  if (auto e = writeRecord(offset)) return e;
  recorded_ = offset;
  return std::nullopt;
}

partCheckpoints::partCheckpoints(partialDownload& part, std::chrono::milliseconds every) {
  if (!part.resumable()) return;
  // A descriptor of its own lets the thread finish a flush after the part has closed file_.
  auto file = part.duplicateFile();
  if (!file) return;  // kept only by an orderly failure, as without checkpoints
  state_ = std::make_shared<shared>();
  state_->part = &part;
  try {
    thread_ = std::jthread([state = state_, file = std::move(*file), every,
                            waiting = context().withCancel()](std::stop_token stop) {
      // Wakes the thread from its wait as soon as a stop is requested, instead of after the rest
      // of the interval.
      std::stop_callback end(stop, [&waiting] { waiting.cancel(); });
      while (!waiting.waitFor(every)) {
        std::optional<std::uint64_t> offset;
        {
          std::lock_guard lock(state->mu);
          if (!state->part) return;
          offset = state->part->unrecorded();
        }
        // Read before the flush: what was written by then is on the disk
        // after it. A failed flush or record leaves the last record
        // standing; the next checkpoint tries again.
        if (!offset || syncData(file.get())) continue;
        // The flush ran without the lock, so the destructor may have cleared the pointer
        // meanwhile; it is tested again before the part is touched.
        std::lock_guard lock(state->mu);
        if (!state->part) return;
        (void)state->part->recordFlushed(*offset);
      }
    });
  } catch (const std::system_error&) {
    state_.reset();
  }
}

partCheckpoints::~partCheckpoints() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // Cleared under the lock, so the thread is not using the part now and finds no pointer later.
    // The thread's own share of the state keeps the mutex alive after the detach.
    state_->part = nullptr;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.detach();
}

std::optional<error> partialDownload::close() {
  if (!file_) return std::nullopt;
  // On Linux the descriptor is released even when close reports EINTR, so that counts as closed.
  // file_ is moved out first, which makes a second call do nothing.
  if (auto e = closeFile(std::move(file_)); e && !e->is(EINTR)) return error::system(e->number(), "close " + part_);
  return std::nullopt;
}

error partialDownload::placed(error e, std::optional<std::uint64_t> needed) const {
  // The part and its resume record both go once a download fails this way.
  std::uint64_t held = 0;
  if (file_) {
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 2048 blocks
    // are 1 MiB. It tells the room really taken, which a sparse part's length would overstate.
    if (auto st = statFile(file_.get())) held = static_cast<std::uint64_t>(st->st_blocks) * 512;
  }
  if (folder_ && !recordName_.empty()) {
    if (auto st = folder_->lstat(recordName_); st && S_ISREG(st->st_mode))
      held += static_cast<std::uint64_t>(st->st_blocks) * 512;
  }
  return placedError(std::move(e), folderOf(part_), needed, held);
}

void partialDownload::discard() {
  if (done_) return;
  // Set before the work, so a later call or the destructor does not unlink the names again.
  done_ = true;
  (void)close();
  if (kept_ || !folder_) return;
  (void)folder_->unlink(name_);
  if (!recordName_.empty()) (void)folder_->unlink(recordName_);
}

}  // namespace corvidel
