/*
 * Packs selected items of a local folder into a new zip in that folder, and extracts a whole zip
 * into a new folder. Each job plans first, writes under a hidden temporary name, and takes the
 * visible name last, so a failed run leaves no partial result under that name. compressLocal goes
 * through collectItems and zipFile; unzipLocal goes through planWhole, unzipFile and
 * publishUniqueFolder. runArchive runs an archive body under transfer tracking and settles which
 * problem is reported.
 */
#include "zip/archive_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "files/file_actions.hpp"
#include "system/disk_place.hpp"
#include "system/file_io.hpp"
#include "system/held_temporary.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/tracked_run.hpp"
#include "transfer/transfer_problems.hpp"
#include "zip/zip_writer.hpp"

namespace corvidel {

namespace {

constexpr auto archiveNever = rooted::links::never;
// The most numbered names ("Name (2)" ... "Name (1000)") tried for a new folder.
constexpr int uniqueFolderTries = 1000;

bool archiveEndsWithZip(std::string_view s) { return s.size() >= 4 && asciiLower(s.substr(s.size() - 4)) == ".zip"; }

problem invalidFolder(const std::string& stage) {
  return localFolderNotOpen(stage);
}

// One item collected for compression.
struct zipItem {
  std::string rel;   // below the folder
  std::string name;  // inside the archive; folders end in "/"
  // What lstat saw during the walk. openListed compares device and inode with it, and zipFile
  // takes the mode, time and declared size from it.
  struct stat info {};
};

// Opens a local file for reading without following a link or waiting on a
// special file, and proves it is the item the walk listed.
result<uniqueFd> openListed(const rooted& root, const zipItem& item, const std::string& stage) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the walk.
  auto file = root.openAt(item.rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, archiveNever);
  if (!file) {
    // A link at the last element gives ELOOP, and a socket gives ENXIO. Either means the item is
    // no longer the regular file that was listed, so it is reported as changed.
    if (file.failure().is(ELOOP) || file.failure().is(ENXIO)) return entryChanged(stage);
    return explain(stage, file.failure());
  }
  auto st = statFile(file->get());
  if (!st) return explain(stage, error::system(st.failure().number(), "fstat " + item.rel));
  // Checked on the open descriptor, not on the path, so the file tested is the file read. Another
  // file renamed to this path has a different inode and is refused.
  if (!S_ISREG(st->st_mode) || st->st_dev != item.info.st_dev || st->st_ino != item.info.st_ino)
    return entryChanged(stage);
  // Non-blocking mode was needed only for the open; the reads that follow expect ordinary blocking
  // behaviour.
  if (auto e = setBlocking(file->get())) return explain(stage, error::system(e->number(), "fcntl " + item.rel));
  return std::move(*file);
}

// Adds one file: its header, then at most limit + 1 bytes of its data.
result<std::uint64_t> zipFile(const archiveOperation& op, const rooted& root, const zipItem& item,
                              zipWriter& writer, std::uint64_t limit, const std::string& stage) {
  auto file = openListed(root, item, stage);
  if (!file) return file.takeFailure();
  // The size declared here is the one from the walk, while the loop below reads whatever the file
  // holds now.
  if (auto e = writer.beginFile(item.name, (item.info.st_mode & 07777) | S_IFREG, item.info.st_mtim.tv_sec,
                                static_cast<std::uint64_t>(item.info.st_size)))
    return explain(stage, *e);
  std::unique_ptr<char[]> buffer(new char[archiveCopyChunk]);
  std::uint64_t read = 0;
  while (true) {
    if (auto p = op.ended(stage)) return *p;
    if (op.beforeRead) op.beforeRead(op.ctx);
    // Asked again because the hook may have held the operation for a while.
    if (auto p = op.ended(stage)) return *p;
    // The extra byte tells a full file from one that is too long. With a limit of 10, a file of 10
    // bytes leaves room for 1 more and the next read returns 0, the end. Without it that read
    // would ask for 0 bytes, and a longer file would look complete. The value stays at least 1,
    // because read > limit returns below.
    const std::uint64_t room = limit + 1 - read;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, archiveCopyChunk));
    auto n = readSome(file->get(), buffer.get(), want);
    if (!n) return explain(stage, error::system(n.failure().number(), "read " + item.rel));
    if (*n == 0) break;
    read += *n;
    if (op.progress) op.progress->add(static_cast<std::int64_t>(*n));
    if (read > limit) return archiveTooLarge(stage);
    if (auto e = writer.write(buffer.get(), *n)) return explain(stage, *e);
  }
  if (auto e = writer.endFile()) {
    // Reported as an item that changed since the walk, not as a write error.
    if (e->is(EFBIG)) return entryChanged(stage);
    return explain(stage, *e);
  }
  return read;
}

// The walk of the selection: every item in byte order, a folder before
// its contents, without recursion.
result<std::vector<zipItem>> collectItems(const archiveOperation& op, const rooted& root,
                                          std::vector<std::string> names, const std::string& stage,
                                          archiveResult& result, std::uint64_t& total) {
  std::sort(names.begin(), names.end());
  std::vector<zipItem> items;
  struct pendingItem {
    std::string rel, name;
    bool top;
  };
  std::vector<pendingItem> pending;
  // Pushed in reverse so that the smallest name is popped first. For "b" and "a" the stack holds
  // b, a; a's children then land above b, so all of a comes before b.
  for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back({*it, *it, true});
  while (!pending.empty()) {
    pendingItem at = std::move(pending.back());
    pending.pop_back();
    if (auto p = op.ended(stage)) return *p;
    op.touch();
    auto st = root.lstat(at.rel, archiveNever);
    // A missing selected item is reported with its own error. A deeper one was listed by its
    // folder moments ago, so its loss means the tree changed during the walk.
    if (!st) return at.top ? explain(stage, st.failure()) : entryChanged(stage);
    if (S_ISLNK(st->st_mode)) {
      result.skip(at.name, "link");
      continue;
    }
    const bool folder = S_ISDIR(st->st_mode);
    if (!folder && !S_ISREG(st->st_mode)) {
      result.skip(at.name, "special");
      continue;
    }
    // The final "/" is also how compressLocal later tells a folder from a file.
    items.push_back({at.rel, folder ? at.name + "/" : at.name, *st});
    if (!folder) total += static_cast<std::uint64_t>(st->st_size);
    // Tested after each item, so a huge tree stops the walk early. The total rests on sizes from
    // lstat; zipFile checks the bytes really read.
    if (items.size() > archiveMaxEntries || total > archiveMaxBytes) return archiveTooLarge(stage);
    if (!folder) continue;
    auto sub = root.openFolder(at.rel, archiveNever);
    if (!sub) return explain(stage, sub.failure());
    auto children = sub->names();
    if (!children) return explain(stage, children.failure());
    std::sort(children->begin(), children->end());
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      // Such a name is skipped and listed with "?" for its bad bytes; the rest of the folder is
      // still packed.
      if (!validUTF8(*it)) {
        result.skip(shownArchiveName(at.name + "/" + *it, 4096), "name");
        continue;
      }
      pending.push_back({at.rel + "/" + *it, at.name + "/" + *it, false});
    }
  }
  return items;
}

}  // namespace

result<archiveDone> compressLocal(const archiveOperation& op, const std::string& path,
                                  const std::vector<std::string>& names, const std::string& archiveName) {
  const std::string stage = "Compress to .zip";
  if (!validLocalFolderPath(path)) return invalidFolder(stage);
  if (auto p = nameLengthProblem(stage, archiveName)) return *p;
  // The last test reads the first character, which exists because the test for ".zip" came before
  // it. Names starting with a dot are refused, as the archive must be visible.
  if (!validArchiveItemName(archiveName) || !archiveEndsWithZip(archiveName) || archiveName.front() == '.')
    return issue(stage, "INVALID_NAME", "Choose a valid archive name",
                 "Enter a visible name that ends in .zip, without slashes or unsupported characters.");
  std::set<std::string_view> seen;
  bool namesOk = !names.empty() && names.size() <= archiveMaxEntries;
  // Refuses repeated names and an item that has the new archive's own name. The set holds views
  // into `names`, which outlives it.
  for (const auto& n : names)
    namesOk = namesOk && validArchiveItemName(n) && n != archiveName && seen.insert(n).second;
  if (!namesOk) return chooseArchiveItems(stage);
  auto root = rooted::open(path);
  if (!root) return explain(stage, root.failure());

  archiveDone done;
  done.archive.name = archiveName;
  std::uint64_t total = 0;
  auto items = collectItems(op, *root, names, stage, done.archive, total);
  if (!items) return items.takeFailure();
  // Only skipped items can lead here, since an empty selection was refused above.
  if (items->empty())
    return archiveEmpty(stage, "There is nothing to compress",
                        "The selection holds only links or special files, which Corvidel does not add to archives.");
  if (op.progress) op.progress->setTotal(total);

  auto token = randomToken();
  if (!token) return explain(stage, token.failure());
  const std::string temp = ".corvidel-" + token->substr(0, 16) + ".zip.part";
  // O_EXCL makes the open fail rather than reuse an item that already has this name.
  auto file = root->openAt(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, archiveNever);
  if (!file) return explain(stage, placedError(file.failure(), path));
  // Runs on every return from here on, closing the file before removing its temporary name. It is
  // declared before the writer, so the writer, which was given the descriptor, is destroyed first.
  struct remover {
    const rooted& root;
    const std::string& temp;
    uniqueFd& file;
    ~remover() {
      file.reset();
      (void)root.unlink(temp);
    }
  } cleanup{*root, temp, *file};

  zipWriter writer(file->get());
  for (const zipItem& item : *items) {
    if (auto p = op.ended(stage)) return *p;
    op.touch();
    if (item.name.back() == '/') {
      if (auto e = writer.addFolder(item.name, (item.info.st_mode & 07777) | S_IFDIR, item.info.st_mtim.tv_sec))
        return explain(stage, *e);
      ++done.archive.folders;
      continue;
    }
    // What is left of the limit for the whole archive. It cannot wrap below zero, because zipFile
    // fails as soon as a file passes the room it was given.
    auto n = zipFile(op, *root, item, writer, archiveMaxBytes - done.archive.bytes, stage);
    if (!n) return n.takeFailure();
    ++done.archive.files;
    done.archive.bytes += *n;
  }
  // The order matters: finish the archive, sync it, close it, and only then publish it, so the
  // visible name stands for complete, synced data.
  if (auto e = writer.finish()) return explain(stage, placedError(*e, path));
  if (auto e = syncFile(file->get())) return explain(stage, placedError(error::system(e->number(), "fsync " + temp), path));
  if (auto e = closeFile(std::move(*file)))
    return explain(stage, placedError(error::system(e->number(), "close " + temp), path));

  const std::string destination = joinPath(path, archiveName);
  // A taken name is found here, at the end, and not by an earlier check that could be out of date
  // by now.
  if (auto e = publishLocal(joinPath(path, temp), destination, false)) {
    if (e->is(EEXIST))
      return issue(stage, "DESTINATION_EXISTS", "An item named " + archiveName + " already exists",
                   "Choose a different archive name. The existing item was kept.");
    return explain(stage, *e);
  }
  done.destination = destination;
  return done;
}

// "Photos.ZIP" gives "Photos" and "a. .zip" gives "a", as trailing dots and blanks are dropped.
// ".hidden.zip" leaves ".hidden", which would be a hidden folder, so "Archive" is used.
std::string archiveFolderName(std::string_view name) {
  std::string stem(name);
  if (archiveEndsWithZip(stem)) stem.resize(stem.size() - 4);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  if (!validArchiveItemName(stem) || stem.front() == '.') return "Archive";
  return stem;
}

namespace {

// One step of a whole-archive extraction.
struct unzipItem {
  zipEntryInfo file;
  std::string rel;
  bool dir = false;
};

problem encryptedArchive() {
  return unzipProblem("ZIP_ENCRYPTED", "This archive is password-protected",
                      "Corvidel does not open encrypted archives. Nothing was extracted. Use an archive tool that "
                      "supports its encryption.");
}

// Plans every entry in directory order; the first refusal stops all.
result<std::vector<unzipItem>> planWhole(const zipReader& reader, std::uint64_t limit, archiveResult& result,
                                         std::uint64_t& total) {
  if (reader.count() > archiveMaxEntries) return extractTooLarge();
  std::vector<unzipItem> plan;
  // Every folder the names imply counts toward the limit as well.
  archiveTree names;
  for (std::uint64_t i = 0; i < reader.count(); ++i) {
    auto e = reader.entry(i);
    if (!e) return damagedArchive();
    // Unlike indexArchive, which marks one encrypted item and goes on, a whole extraction stops
    // here.
    if (e->encrypted) return encryptedArchive();
    const std::string& raw = e->rawName;
    auto cleaned = normalizeArchiveName(raw);
    // An entry for the root itself, such as "./", needs no folder and would otherwise be refused
    // as unsafe below.
    if (cleaned && cleaned->empty() && !raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;
    auto rel = zipEntryPath(raw);
    if (!rel) return unsafeArchive(raw);
    // Links and special items are left out and the rest goes on; an unsupported method further
    // down ends the whole plan.
    if (e->isLink()) {
      result.skip(*rel, "link");
      continue;
    }
    const bool dir = e->isFolder();
    if (!dir && !e->isRegular()) {
      result.skip(*rel, "special");
      continue;
    }
    if (!dir && e->method != 0 && e->method != 8)
      return unzipProblem("ZIP_UNSUPPORTED", "This archive uses an unsupported compression method",
                          "Corvidel extracts stored and deflated entries. Nothing was extracted.");
    if (!dir) {
      // Tested before adding, which also keeps the sum from overflowing: neither term can pass 20
      // GiB. These are declared sizes; unzipLocal limits the bytes really written.
      if (e->size > unzipMaxEntryBytes) return extractTooLarge();
      total += e->size;
      if (total > limit) return extractTooLarge();
    }
    (void)names.insert(*rel, dir, std::nullopt);
    // One entry "a/b/c" counts as three nodes. The result of insert is ignored, so a file listed
    // twice stays in the plan and fails when it is written.
    if (names.nodes > archiveMaxEntries) return extractTooLarge();
    plan.push_back({std::move(*e), std::move(*rel), dir});
  }
  return plan;
}

// Names the finished folder "Name", else "Name (2)" ... "Name (1000)",
// archiveNever replacing; the name taken.
result<std::string> publishUniqueFolder(heldTemporary& held, const std::string& base, const std::string& stage) {
  // Publishing is itself the test for a free name, so nothing can take the name between a check
  // and its use. Only EEXIST moves on to the next number; another error ends the search.
  for (int i = 1; i <= uniqueFolderTries; ++i) {
    // The number goes on a stem cut to leave it room: an archive's own name
    // may already use almost all the bytes a name can have.
    const std::string number = " (" + std::to_string(i) + ")";
    // For the second try the suffix " (2)" takes 4 bytes, so the base is clipped to the maximum
    // less 4.
    std::string name = i == 1 ? base : clipUTF8(base, maxFolderNameBytes - number.size()) + number;
    auto e = held.publish(name);
    if (!e) return name;
    if (!e->is(EEXIST)) return explain(stage, *e);
  }
  return explain(stage, error::system(EEXIST, "mkdir " + base));
}

}  // namespace

result<archiveDone> unzipLocal(const archiveOperation& op, const std::string& path, const std::string& name,
                               const std::string& destinationIn) {
  const std::string stage = "Extract archive";
  if (!validLocalFolderPath(path)) return invalidFolder(stage);
  if (!destinationIn.empty() && !validLocalFolderPath(destinationIn))
    return localDestinationInvalid(stage);
  // An empty destination means the folder that holds the archive.
  const std::string destination = destinationIn.empty() ? path : destinationIn;
  if (!validArchiveItemName(name)) return chooseArchiveItems(stage);
  auto opened = openArchive(joinPath(path, name), stage,
                            "The file may be damaged or use a format Corvidel does not support. Nothing was "
                            "extracted.");
  if (!opened) return opened.takeFailure();
  const zipReader& reader = *opened->reader;

  archiveDone done;
  std::uint64_t total = 0;
  // Based on the size of the opened archive file, so a small file cannot expand without bound.
  const std::uint64_t limit = extractByteLimit(opened->st.st_size);
  auto plan = planWhole(reader, limit, done.archive, total);
  if (!plan) return plan.takeFailure();
  if (op.progress) op.progress->setTotal(total);

  auto out = rooted::open(destination);
  if (!out) return explain(stage, out.failure());
  // What an extraction killed here earlier left behind goes first; the new
  // folder is built under a hidden name and named when it is complete.
  sweepTemporaries(*out);
  auto held = heldTemporary::create(*out, "", heldTemporary::kind::folder, 0755);
  if (!held) return explain(stage, placedError(held.failure(), destination, total));
  // Entry paths are resolved below the new hidden folder, not below the destination.
  auto inside = out->openFolder(held->rel(), archiveNever);
  if (!inside) return explain(stage, inside.failure());

  // Points into the plan, which must not change until the folder times are set.
  std::vector<const unzipItem*> folders;
  for (const unzipItem& item : *plan) {
    op.touch();
    if (auto p = op.ended(stage)) return *p;
    if (item.dir) {
      // Works in either order: a folder already made for a file's path is accepted, and missing
      // parents are created.
      if (auto e = makeFoldersBeneath(*inside, item.rel)) return extractProblem(*e);
      ++done.archive.folders;
      folders.push_back(&item);
      continue;
    }
    // The inner min keeps the subtraction from wrapping: with a limit of 10 and 12 bytes written
    // the room is 0, not a huge number.
    const std::uint64_t room = std::min(limit - std::min(limit, done.archive.bytes), unzipMaxEntryBytes);
    auto n = unzipFile(op, *inside, reader, item.file, item.rel, room);
    if (!n) return n.takeFailure();
    ++done.archive.files;
    done.archive.bytes += *n;
  }
  // Folder times are set only after the last file, because creating an item inside a folder
  // changes that folder's modification time.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A recorded time of 0 is not applied, so the folder keeps the time it got when written.
    if ((*it)->file.modified == 0) continue;
    // A folder that cannot be opened is passed over; its time alone does not fail the extraction.
    if (auto fd = inside->openAt((*it)->rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, archiveNever)) {
      timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>((*it)->file.modified), 0}};
      (void)setFileTimes(fd->get(), times);
    }
  }
  // The first moment the result is visible; a failure before this leaves no folder of that name.
  auto folder = publishUniqueFolder(*held, archiveFolderName(name), stage);
  if (!folder) return folder.takeFailure();
  // The name really taken, which may be "Name (2)".
  done.archive.name = *folder;
  done.destination = joinPath(destination, *folder);
  return done;
}

archiveRun runArchive(transferTracking& tracking, const context& ctx, const std::string& transferId,
                      const std::string& stage, const archiveBody& body,
                      const std::function<void(const context&)>& beforeRead) {
  archiveRun out;
  trackedRun run(tracking.running, tracking.limits, ctx, trackedWork::archive, transferId, stage);
  // A refused start returns before the body runs, and its problem goes out as it is, without
  // noRetry set here.
  if (auto busy = run.start()) {
    out.error = std::move(busy);
    return out;
  }
  auto outcome = body(archiveOperation{run.op(), run.progress().get(), beforeRead});
  run.stopWatch();

  // A finished body counts as success even if its context ended at the last moment, since
  // endProblem is asked only after a failure.
  if (outcome) {
    out.done = std::move(*outcome);
    return out;
  }
  problem p = outcome.takeFailure();
  // When the run itself was ended, that reason replaces the body's problem, which may be only a
  // consequence of the stop.
  if (auto ended = run.endProblem()) p = std::move(*ended);
  p.noRetry = true;
  out.error = p;
  return out;
}

}  // namespace corvidel
