/*
 * Writes selected items of an indexed archive to disk, either into a given destination or into a
 * staging folder for an upload. Both ways turn the selection into a plan first, a flat list in
 * which a folder precedes its contents, and hand it to extractPlan, which creates the folders and
 * streams each file through unzipFile. Guard objects remove new items unless their keep flag is
 * set, so a step that can fail belongs before that point. Staging folders are removed singly, or
 * swept by comparing them with the job queue.
 */
#include "zip/archive_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "system/file_io.hpp"
#include "system/held_temporary.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

constexpr auto never = rooted::links::never;

// The part before the last slash: "a/b/c" gives "a/b", while a top item such as "c" gives an empty
// string.
std::string parentRel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// One write may take fewer bytes than offered, so the rest is offered again until nothing is left.
[[nodiscard]] std::optional<error> writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    auto w = writeSome(fd, data, n);
    if (!w) return error::system(w.failure().number(), "write");
    data += *w;
    n -= *w;
  }
  return std::nullopt;
}

// A time of 0 means that none is known, and the file keeps the one it has. The access time is set
// to now; failures are ignored.
void setTimeOf(int fd, std::int64_t modified) {
  if (modified == 0) return;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(modified);
  times[1].tv_nsec = 0;
  (void)setFileTimes(fd, times);
}

std::optional<problem> stageEnded(const archiveOperation& op) { return op.ended("Extract archive"); }

problem unsupportedMethod() {
  return unzipProblem("ZIP_UNSUPPORTED", "This archive uses an unsupported compression method",
                      "Nothing was extracted.");
}

// DESTINATION_EXISTS for the top items already in the destination folder.
problem existingItems(const std::string& stage, const std::vector<std::string>& names) {
  const std::string title = names.size() == 1 ? "An item named " + names.front() + " already exists"
                                              : std::to_string(names.size()) + " items already exist";
  return issue(stage, "DESTINATION_EXISTS", title,
               "Nothing was extracted. Replace them, or choose another destination folder.");
}

}  // namespace

std::optional<problem> archiveOperation::ended(std::string_view stage) const {
  if (auto e = ctx.err()) return explain(stage, *e);
  return std::nullopt;
}

void archiveOperation::touch() const {
  if (progress) progress->touch();
}

// Looks at each prefix in turn, so "a/b" checks or creates "a" and then "a/b". An existing folder
// is accepted, while a link or file in the way gives EEXIST, since lstat does not look through
// links. An empty path creates nothing.
std::optional<error> makeFoldersBeneath(const rooted& out, std::string_view rel) {
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view prefix = rel.substr(0, slash);
    at = slash + 1;
    if (prefix.empty()) continue;
    auto st = out.lstat(prefix, never);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return error::system(EEXIST, "mkdir " + std::string(prefix));
      continue;
    }
    if (!st.failure().is(ENOENT)) return st.failure();
    // EEXIST after a failed look means that something else created the name in between, which does
    // not stop the walk.
    if (auto e = out.mkdir(prefix, 0755, never); e && !e->is(EEXIST)) return e;
  }
  return std::nullopt;
}

// Streams one entry into a held temporary and names it as the last step, so every early return
// leaves the final name untouched. The archive's permission bits are cut to 0755 with owner read
// added: 0666 becomes 0644, and 0111 becomes 0511. Absent or zero bits leave the 0600 from
// creation. Returns the number of bytes written.
result<std::uint64_t> unzipFile(const archiveOperation& op, const rooted& out, const zipReader& reader,
                                const zipEntryInfo& entry, const std::string& rel, std::uint64_t limit,
                                bool replace) {
  const std::string parent = parentRel(rel);
  if (!parent.empty()) {
    if (auto e = makeFoldersBeneath(out, parent)) return extractProblem(*e);
  }
  auto stream = reader.openEntry(entry);
  if (!stream || (*stream)->fault() == zipDataFault::unsupported) {
    // Methods 0 (stored) and 8 (deflate) are the ones treated as supported, so a failure to open
    // such an entry counts as damage.
    if (entry.method != 0 && entry.method != 8) return unsupportedMethod();
    return damagedArchive();
  }
  // Written under a hidden name beside its place and named when complete,
  // so no half entry ever stands under its own name.
  auto file = heldTemporary::create(out, parent, heldTemporary::kind::file, 0600);
  if (!file) return extractProblem(file.failure());

  // The declared size and the caller's remaining allowance both bound the output, whichever is
  // smaller.
  const std::uint64_t most = std::min(limit, entry.size);
  std::unique_ptr<char[]> buffer(new char[archiveCopyChunk]);
  std::uint64_t written = 0;
  zipDataFault dataFault = zipDataFault::none;
  std::optional<error> copyError;
  while (true) {
    if (op.ctx.done()) break;
    if (op.beforeRead) op.beforeRead(op.ctx);
    // Asked a second time because the operation may have ended while beforeRead ran.
    if (op.ctx.done()) break;
    // Asks for one byte beyond the bound, so an overrun is noticed without reading much further:
    // with most at 100, a stream that goes on reaches 101 and the loop stops before writing that
    // block. As written never exceeds most here, room is at least 1 and a read of 0 bytes can only
    // mean the end.
    const std::uint64_t room = most + 1 - written;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, archiveCopyChunk));
    long n = (*stream)->read(buffer.get(), want);
    if (n < 0) {
      dataFault = (*stream)->fault();
      copyError = (*stream)->failure();
      break;
    }
    if (n == 0) break;
    if (op.progress) op.progress->add(n);
    written += static_cast<std::uint64_t>(n);
    if (written > most) break;
    if (auto e = writeAll(file->fd(), buffer.get(), static_cast<std::size_t>(n))) {
      copyError = e;
      break;
    }
  }
  // The loop leaves for several reasons, sorted out here. An ended operation comes first, as it
  // also breaks out with a short count that would otherwise pass for damage.
  if (auto p = stageEnded(op)) return *p;
  if (written > most) return extractTooLarge();
  if (dataFault == zipDataFault::damaged) return damagedArchive();
  if (dataFault == zipDataFault::unsupported) return unsupportedMethod();
  if (copyError) return extractProblem(*copyError);
  // More bytes than declared were refused above, so this catches a stream that ended early.
  if (written != entry.size) return damagedArchive();

  // Its own permission bits, always readable by the owner; its time. Both
  // are a courtesy: failures here lose nothing.
  if (entry.mode && (*entry.mode & 0755) != 0) (void)chmodFile(file->fd(), (*entry.mode & 0755) | 0400);
  // Follows the last write, which would move the modification time again, and precedes the naming,
  // so the file appears with its time already set.
  setTimeOf(file->fd(), entry.modified);
  const std::string name = rel.substr(parent.empty() ? 0 : parent.size() + 1);
  if (auto e = replace ? file->publishOver(name) : file->publish(name)) return extractProblem(*e);
  return written;
}

// --- the plan -------------------------------------------------------------------

result<archivePlan> planArchive(archiveIndex& index, const std::string& inner,
                                const std::vector<std::string>& names, const std::string& stage,
                                archiveResult& result) {
  // Builds the list of items to write without touching the disk. An invalid, repeated or missing
  // name, or a chosen item with an issue of its own, refuses the whole request; a problem deeper
  // in a chosen folder only skips that item and records it in the result.
  if (names.empty() || names.size() > archiveListMaxEntries) return chooseArchiveItems(stage);
  std::set<std::string_view> seen;
  for (const auto& n : names)
    if (!validArchiveItemName(n) || !seen.insert(n).second) return chooseArchiveItems(stage);

  const std::uint64_t limit = extractByteLimit(index.size);
  const archiveNode* folder = index.tree.find(inner);
  if (!folder || !folder->dir) return archiveEntryMissing(stage);
  archivePlan plan;
  for (const std::string& name : names) {
    auto found = folder->children.find(name);
    if (found == folder->children.end()) return archiveEntryMissing(stage);
    const archiveNode* top = found->second.get();
    if (!top->issue.empty()) return archiveIssueProblem(stage, top->issue);
    plan.tops.push_back({top, name});
    // Depth first, without recursion: a node, then its children in order.
    std::vector<archivePlanItem> pending{{top, name}};
    while (!pending.empty()) {
      archivePlanItem item = std::move(pending.back());
      pending.pop_back();
      // Counts folders as well as files, over all chosen items together.
      if (plan.items.size() >= archiveMaxEntries) return extractTooLarge();
      if (!item.node->issue.empty()) {
        result.skip(item.rel, item.node->issue);
        continue;
      }
      if (!item.node->dir) {
        const std::uint64_t size = item.node->file ? item.node->file->size : 0;
        if (size > unzipMaxEntryBytes) return extractTooLarge();
        // These are the sizes the archive declares, so an excessive selection is refused before
        // anything is written. extractPlan bounds the bytes really produced once more.
        plan.total += size;
        if (plan.total > limit) return extractTooLarge();
      }
      // Node and path are copied out first, because the next line moves the item into the plan.
      const archiveNode* node = item.node;
      const std::string rel = item.rel;
      plan.items.push_back(std::move(item));
      if (!node->dir) continue;
      const std::size_t mark = pending.size();
      for (const auto& [childName, child] : node->children) {
        // A child name has to come back unchanged from zipEntryPath; one that is refused or
        // altered is skipped as "unsafe" together with everything below it.
        auto clean = zipEntryPath(childName);
        if (!clean || *clean != childName) {
          result.skip(rel + "/" + childName, "unsafe");
          continue;
        }
        pending.push_back({child.get(), rel + "/" + childName});
      }
      // The stack is popped from its end, so the new children are turned around: a, b, c are
      // stored as c, b, a and come out as a, b, c. Items below mark wait from earlier levels and
      // keep their order.
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    }
  }
  return plan;
}

std::optional<problem> archiveConflicts(const rooted& out, const archivePlan& plan, bool overwrite,
                                        const std::string& stage) {
  // Only the chosen top items are looked at here; collisions deeper inside surface in extractPlan.
  // Without overwrite all existing names are gathered first, so that the problem can give their
  // number.
  std::vector<std::string> existing;
  for (const archivePlanItem& top : plan.tops) {
    auto st = out.lstat(top.rel, never);
    if (!st) {
      if (st.failure().is(ENOENT)) continue;
      return explain(stage, st.failure());
    }
    if (overwrite) {
      // A link is never replaced, merged into or followed.
      const bool fits = top.node->dir ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
      if (!fits) return archiveKindConflict(stage, top.rel, true);
      continue;
    }
    existing.push_back(top.rel);
  }
  if (existing.empty()) return std::nullopt;
  return existingItems(stage, existing);
}

namespace {

// The item in the way of a planned one: another kind, or (without
// overwrite) any item at all.
problem extractExisting(const std::string& rel, bool overwrite, const std::string& stage) {
  if (overwrite) return archiveKindConflict(stage, rel, false);
  return extractProblem(error::system(EEXIST, rel));
}

// Removes the recorded items on destruction unless keep is set, newest first, so contents go
// before the folder that was created for them. Only items that did not exist before may be
// recorded: anything else would delete what the user already had.
struct createdItems {
  const rooted& out;
  std::vector<std::string> rels;
  bool keep = false;
  ~createdItems() {
    if (keep) return;
    for (auto it = rels.rbegin(); it != rels.rend(); ++it) (void)out.removeAll(*it, never);
  }
};

// Runs after everything is written and named, because adding an entry changes its folder's
// modification time and the folders are opened under their final paths. Folders without a recorded
// time are passed over, and failures are ignored.
void setFolderTimes(const rooted& out, const std::vector<const archivePlanItem*>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const archivePlanItem& item = **it;
    if (!item.node->file || item.node->file->modified == 0) continue;
    if (auto fd = out.openAt(item.rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, never))
      setTimeOf(fd->get(), item.node->file->modified);
  }
}

}  // namespace

std::optional<problem> extractPlan(const archiveOperation& op, const rooted& out, const zipReader& reader,
                                   const archivePlan& plan, bool overwrite, std::uint64_t limit,
                                   const std::string& stage, archiveResult& result) {
  // Covers items created directly under their final names. Those inside a top folder still being
  // built are not recorded; they belong to its held temporary until it is published.
  createdItems created{out, {}};
  // A new top folder is built under a hidden name and named once the whole
  // plan is written: a crash leaves no partial tree under its name.
  struct newTop {
    std::string name;
    heldTemporary held;
  };
  std::vector<newTop> building;
  // Maps a planned path to where it is written now. While "photos" is being built,
  // "photos/a/b.jpg" becomes the hidden name followed by "/a/b.jpg"; a path under any other top
  // stays as it is.
  auto placeOf = [&](const std::string& rel) {
    const std::string top = rel.substr(0, rel.find('/'));
    for (const newTop& t : building)
      if (t.name == top) return t.held.rel() + rel.substr(top.size());
    return rel;
  };
  std::vector<const archivePlanItem*> folders;
  for (const archivePlanItem& item : plan.items) {
    op.touch();
    if (auto p = op.ended(stage)) return p;
    const std::string place = placeOf(item.rel);
    auto st = out.lstat(place, never);
    if (!st && !st.failure().is(ENOENT)) return explain(stage, st.failure());
    if (item.node->dir) {
      if (st) {
        // An existing item is acceptable only as a real folder with overwrite set. A link to a
        // folder fails S_ISDIR, because the look does not follow it.
        if (!(overwrite && S_ISDIR(st->st_mode))) return extractExisting(item.rel, overwrite, stage);
        // Merged into: what an extraction killed here earlier goes first.
        if (auto merged = out.openFolder(place, never)) sweepTemporaries(*merged);
      } else if (place == item.rel && item.rel.find('/') == std::string::npos) {
        // Reached for a top folder that does not exist yet. From here on placeOf sends its
        // contents to the hidden folder.
        auto held = heldTemporary::create(out, "", heldTemporary::kind::folder, 0755);
        if (!held) return extractProblem(held.failure());
        building.push_back({item.rel, std::move(*held)});
        ++result.folders;
      } else {
        if (auto e = out.mkdir(place, 0755, never)) return extractProblem(*e);
        // An unchanged place means that the folder was made inside an existing one being merged
        // into, so a later failure has to remove it by itself.
        if (place == item.rel) created.rels.push_back(item.rel);
        ++result.folders;
      }
      folders.push_back(&item);
      continue;
    }
    // The inner min keeps the unsigned subtraction from wrapping: with a limit of 100 and 120
    // bytes already written the room is 0, not a huge number.
    const std::uint64_t room = std::min(limit - std::min(limit, result.bytes), unzipMaxEntryBytes);
    if (st && !(overwrite && S_ISREG(st->st_mode))) return extractExisting(item.rel, overwrite, stage);
    // After the check above, an existing item can only be a regular file with overwrite set, so
    // st.ok() serves as the replace flag.
    auto written = unzipFile(op, out, reader, *item.node->file, place, room, st.ok());
    if (!written) return written.takeFailure();
    // A replaced file is not recorded, so a later failure neither removes it nor brings back its
    // former content.
    if (!st && place == item.rel) created.rels.push_back(item.rel);
    ++result.files;
    result.bytes += *written;
  }
  // The finished folders get their names one after another. Each is recorded as soon as it is
  // named, so if a later one fails, those already visible are removed again.
  for (newTop& t : building) {
    if (auto e = t.held.publish(t.name)) {
      if (e->is(EEXIST)) return existingItems(stage, {t.name});
      return explain(stage, *e);
    }
    created.rels.push_back(t.name);
  }
  // Set before the folder times, the one step left, whose failures do not count.
  created.keep = true;
  setFolderTimes(out, folders);
  return std::nullopt;
}

// Everything that can refuse the request without writing comes first: the destination's form, the
// archive, the plan, then conflicts in the destination. Only after these are leftovers swept and
// files written.
result<archiveDone> extractArchive(const archiveOperation& op, const std::string& display,
                                   const std::vector<std::string>& names, const std::string& destination,
                                   bool overwrite) {
  const std::string stage = "Extract from archive";
  if (!validLocalFolderPath(destination)) return localDestinationInvalid(stage);
  auto loaded = loadArchive(display, stage);
  if (!loaded) return loaded.takeFailure();
  archiveDone done;
  auto plan = planArchive(loaded->index, loaded->place.inner, names, stage, done.archive);
  if (!plan) return plan.takeFailure();
  auto out = rooted::open(destination);
  if (!out) return explain(stage, out.failure());
  if (auto p = archiveConflicts(*out, *plan, overwrite, stage)) return *p;
  // What an extraction killed here earlier left behind goes first.
  sweepTemporaries(*out);
  if (op.progress) op.progress->setTotal(plan->total);
  if (auto p = extractPlan(op, *out, *loaded->opened.reader, *plan, overwrite,
                           extractByteLimit(loaded->index.size), stage, done.archive))
    return *p;
  if (names.size() == 1) done.archive.name = names.front();
  done.destination = destination;
  return done;
}

// Exactly 32 lowercase hex digits, the form of name that stageArchive gives its folders. Both
// removal routines rely on it to leave other items in the staging root alone.
bool stagingName(std::string_view name) {
  if (name.size() != 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Extracts into a new folder with a random name under the data folder and returns the path and
// kind of each top item. On success the folder stays, until unstageArchive or cleanArchiveStaging
// removes it.
result<archiveDone> stageArchive(const archiveOperation& op, const std::string& dataFolder,
                                 const std::string& display, const std::vector<std::string>& names) {
  const std::string stage = "Prepare upload from archive";
  auto loaded = loadArchive(display, stage);
  if (!loaded) return loaded.takeFailure();
  archiveDone done;
  auto plan = planArchive(loaded->index, loaded->place.inner, names, stage, done.archive);
  if (!plan) return plan.takeFailure();
  if (plan->items.empty())
    return archiveEmpty(stage, "There is nothing to upload", "The selection holds only items Corvidel does not extract.");

  const std::string root = joinPath(dataFolder, archiveStagingFolder);
  if (auto e = makeFolders(root, 0700)) return explain(stage, *e);
  auto staging = rooted::open(root);
  if (!staging) return explain(stage, staging.failure());
  auto token = randomToken();
  if (!token) return explain(stage, token.failure());
  // The name must satisfy stagingName, or neither removal routine would accept the folder later.
  const std::string name = token->substr(0, 32);
  if (auto e = staging->mkdir(name, 0700, never)) return explain(stage, *e);
  // Removes the whole new folder on any return before keep is set. It holds references to staging
  // and name, so it has to be declared after both.
  struct remover {
    const rooted& staging;
    const std::string& name;
    bool keep = false;
    ~remover() {
      if (!keep) (void)staging.removeAll(name, never);
    }
  } made{*staging, name};
  auto out = staging->openFolder(name, never);
  if (!out) return explain(stage, out.failure());
  if (op.progress) op.progress->setTotal(plan->total);
  if (auto p = extractPlan(op, *out, *loaded->opened.reader, *plan, false, extractByteLimit(loaded->index.size),
                           stage, done.archive))
    return *p;
  done.destination = joinPath(root, name);
  for (const archivePlanItem& top : plan->tops) {
    auto st = out->lstat(top.rel, never);
    if (!st) continue;
    done.archive.items.push_back(
        {top.rel, joinPath(done.destination, top.rel), S_ISDIR(st->st_mode) ? "folder" : "file"});
  }
  made.keep = true;
  return done;
}

// Accepts only a direct child of the staging root with a staging name, so a path from the caller
// cannot lead the recursive removal elsewhere. A staging root that does not exist counts as
// already cleaned.
std::optional<problem> unstageArchive(const std::string& dataFolder, const std::string& path) {
  const std::string stage = "Clean up upload";
  const std::string root = joinPath(dataFolder, archiveStagingFolder);
  if (!validLocalFolderPath(path) || folderOf(path) != root || !stagingName(baseName(path)))
    return issue(stage, "ARCHIVE_STAGING_INVALID", "This is not a temporary upload folder", "Nothing was removed.");
  auto staging = rooted::open(root);
  if (!staging) {
    if (staging.failure().is(ENOENT)) return std::nullopt;
    return explain(stage, staging.failure());
  }
  if (auto e = staging->removeAll(baseName(path), never)) return explain(stage, *e);
  return std::nullopt;
}

// Removes the staging folders that no listed job still needs. The list has to be complete, because
// a folder whose job is absent from it is deleted. Failures end or pass over the cleaning
// silently.
void cleanArchiveStaging(const std::string& dataFolder, const std::vector<queuedJob>& jobs) {
  const std::string root = joinPath(dataFolder, archiveStagingFolder);
  auto staging = rooted::open(root);
  if (!staging) return;
  auto names = staging->names();
  if (!names) return;
  std::set<std::string> needed;
  const std::string prefix = root + "/";
  for (const queuedJob& job : jobs) {
    const bool waiting = job.status == "Waiting";
    // An upload that failed on an existing destination still needs its source for a retry that
    // replaces the item, so it keeps its folder just like a waiting one.
    const bool replaceable = job.status == "Failed" && job.error && job.error->code == "DESTINATION_EXISTS";
    if (job.direction != "upload" || !(waiting || replaceable)) continue;
    if (!job.source.starts_with(prefix)) continue;
    // Only the first component below the root matters: several jobs reading from one staging
    // folder all keep that same folder. Sources that leave the root once cleaned protect nothing.
    const std::string rel = cleanPath(job.source.substr(prefix.size()));
    if (rel.empty() || rel.starts_with("..") || rel.front() == '/') continue;
    needed.insert(rel.substr(0, rel.find('/')));
  }
  for (const std::string& name : *names)
    if (stagingName(name) && !needed.count(name)) (void)staging->removeAll(name, never);
}

}  // namespace corvidel
