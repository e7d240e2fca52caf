/*
 * Copies selected files and folders from one local folder into another, or into the same one under
 * a new name. copyLocal checks the request, then walks the selection into a plan, and writes only
 * after the whole plan has passed its limits. Each top item is built under a temporary name in the
 * target folder and then takes the first free name from its candidates. The stat data taken while
 * planning travels with each item, so that a file swapped before its turn is noticed when it is
 * opened. Items are copied one after the other, and the first failure ends the run with the
 * earlier items left in place and reported.
 */
#include "transfer/local_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/names.hpp"
#include "core/number_text.hpp"
#include "core/unique_fd.hpp"
#include "system/file_io.hpp"
#include "system/held_temporary.hpp"
#include "system/rooted.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

// The suffix goes before the last dot of a file: "a.txt" gives "a copy.txt" for n = 1 and "a copy
// 2.txt" for n = 2, or "a (kopi).txt" and "a (kopi 2).txt" with "da". Only the last extension is
// split off, so "a.tar.gz" becomes "a.tar copy.gz". A folder's dots are part of its name: "v1.2"
// becomes "v1.2 copy".
std::string copyName(const std::string& name, bool isFile, int n, const std::string& naming) {
  if (n == 0) return name;
  std::string base = name, extension;
  if (isFile) {
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name and no extension, so ".profile" becomes ".profile copy".
    if (dot != std::string::npos && dot != 0) {
      base = name.substr(0, dot);
      extension = name.substr(dot);
    }
  }
  const bool danish = naming == "da";
  if (n == 1) return base + (danish ? " (kopi)" : " copy") + extension;
  const std::string number = std::to_string(n);
  return base + (danish ? " (kopi " + number + ")" : " copy " + number) + extension;
}

// The names to try in order, the plain name first and then up to 999 numbered ones. Without
// `rename` the plain name is the only candidate, so a taken name ends the copy.
std::vector<std::string> copyNames(const std::string& name, bool isFile, bool rename, const std::string& naming) {
  if (!rename) return {name};
  std::vector<std::string> out;
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = copyName(name, isFile, n, naming);
    // A suffix can turn a valid name into an invalid one; such candidates are dropped, so the list
    // may have gaps or even be empty.
    if (validArchiveItemName(candidate)) out.push_back(std::move(candidate));
  }
  return out;
}

namespace {

constexpr std::string_view localCopyStage = "Copy items";
constexpr auto never = rooted::links::never;

problem copyIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(localCopyStage), std::move(code), std::move(title), std::move(next));
}

// The text says that nothing was copied, which holds because `count` raises this only during
// planning, before the first write.
problem tooLarge() {
  return copyIssue("COPY_TOO_LARGE", "This is too much to copy at once",
                   "Corvidel copies up to " + groupDigits(copyMaxEntries) + " items and " + describeBytes(copyMaxBytes) +
                       " at a time. Nothing was copied. Choose fewer items.");
}

problem explained(const error& e) { return explain(localCopyStage, e); }

// An empty folder adds no slash: planFolder starts with an empty `sub`, so the first level below a
// top item is "x" and not "/x".
std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// One item below a copied top folder.
struct copyItem {
  std::string rel;  // below the source folder
  std::string sub;  // below the top item
  struct stat info {};
};

// `info` is what lstat saw while planning. It later decides between file and folder, and
// identifies the file when it is opened for copying.
struct topItem {
  std::string name;
  struct stat info {};
  std::vector<copyItem> below;  // a folder's items in plan order
};

// What planning counts for the whole selection.
struct planCounts {
  // Skipped entries are counted apart and use up none of the item or byte limits.
  std::uint64_t items = 0, bytes = 0, skipped = 0;
};

bool copyable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Adds the entry first and compares afterwards, so a selection of exactly the limit passes and one
// item or byte more fails. A folder counts as one item and no bytes.
std::optional<problem> count(planCounts& c, const struct stat& st) {
  ++c.items;
  if (S_ISREG(st.st_mode)) c.bytes += static_cast<std::uint64_t>(st.st_size);
  if (c.items > copyMaxEntries || c.bytes > copyMaxBytes) return tooLarge();
  return std::nullopt;
}

std::optional<problem> endedProblem(const context& ctx) {
  if (auto e = ctx.err()) return explained(*e);
  return std::nullopt;
}

// The items below a selected folder, each folder's entries in byte order.
std::optional<problem> planFolder(const context& ctx, transferProgress& progress, const rooted& source, topItem& top,
                                  planCounts& c) {
  // A stack of folders still to list, as pairs of path below the source and path below the top
  // item. It replaces recursion, so a deep tree does not use up the call stack.
  std::vector<std::pair<std::string, std::string>> folders{{top.name, ""}};
  while (!folders.empty()) {
    auto [rel, sub] = std::move(folders.back());
    folders.pop_back();
    auto folder = source.openFolder(rel, never);
    if (!folder) return entryChanged(localCopyStage);
    auto names = folder->names();
    if (!names) return explained(names.failure());
    std::sort(names->begin(), names->end());
    std::vector<std::pair<std::string, std::string>> inner;
    for (const std::string& name : *names) {
      if (auto p = endedProblem(ctx)) return p;
      progress.touch();
      if (!validUTF8(name)) {
        // Skipped before lstat, so a folder with such a name counts as one skipped entry, whatever
        // it holds.
        ++c.skipped;
        continue;
      }
      // For top item "docs", an entry may have rel "docs/a/x" and sub "a/x". The first finds the
      // source, the second is put below the temporary folder's name.
      copyItem item{joined(rel, name), joined(sub, name), {}};
      auto st = source.lstat(item.rel, never);
      if (!st) return entryChanged(localCopyStage);
      if (!copyable(*st)) {
        ++c.skipped;
        continue;
      }
      item.info = *st;
      if (auto p = count(c, *st)) return p;
      // Has to come before the move below, which empties the item's strings.
      if (S_ISDIR(st->st_mode)) inner.emplace_back(item.rel, item.sub);
      top.below.push_back(std::move(item));
    }
    // Pushed in reverse so that the first folder in byte order is popped first. A folder's own
    // entry joins `below` before its contents are listed; copyLocalFolder relies on parents coming
    // before their children.
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) folders.push_back(std::move(*it));
  }
  return std::nullopt;
}

// The character after the prefix has to be a slash, so "/a/b" lies within "/a" but "/ab" does not.
// The root is a case of its own, since its one slash is already part of the prefix.
bool pathWithin(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

// Copies the file's data; the copied length, or the error that stopped it.
fallible<std::uint64_t> copyData(const context& ctx, transferProgress& progress, int in, int out,
                                 std::uint64_t limit) {
  std::uint64_t done = 0;
  // Starts with copyRange and falls back to reading and writing through a buffer, which is
  // allocated only then.
  bool kernel = true;
  std::vector<char> buffer;
  while (done < limit) {
    if (auto e = ctx.err()) return *e;
    // Pieces of at most 8 MiB let the loop look at the context and report progress between them.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, 8u << 20));
    std::size_t n = 0;
    if (kernel) {
      auto k = copyRange(in, out, want);
      if (!k) {
        const error& e = k.failure();
        // These errors mean that this pair of files cannot be copied this way, and lead to the
        // fallback only while nothing is copied. After the first byte the same error ends the
        // copy.
        if ((e.is(EXDEV) || e.is(EINVAL) || e.is(ENOSYS) || e.is(EOPNOTSUPP)) && done == 0) {
          kernel = false;
          continue;
        }
        return error::system(e.number(), "copy");
      }
      n = *k;
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      auto r = readSome(in, buffer.data(), std::min(want, buffer.size()));
      if (!r) return error::system(r.failure().number(), "read");
      n = *r;
      // A write may take less than it was given, so the rest is offered again until the whole
      // piece is out.
      for (std::size_t at = 0; at < n;) {
        auto w = writeSome(out, buffer.data() + at, n - at);
        if (!w) return error::system(w.failure().number(), "write");
        at += *w;
      }
    }
    // The source ended before the limit; the caller judges from the length whether that is right.
    if (n == 0) break;
    done += n;
    progress.add(static_cast<std::int64_t>(n));
  }
  return done;
}

// One file's data from the source root into the open output `out`, which
// then carries the source's permission bits and modification time; the
// copied length.
result<std::uint64_t> copyLocalFile(const context& ctx, transferProgress& progress, const rooted& source,
                                    const std::string& rel, const struct stat& planned, int out) {
  // The path may have changed since planning. O_NONBLOCK keeps the open from hanging on a FIFO put
  // in the file's place, and the check of type, device and inode below then turns it away.
  auto in = source.openAt(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, never);
  if (!in) return explained(in.failure());
  auto seen = statFile(in->get());
  if (!seen) return explained(error::system(seen.failure().number(), "fstat"));
  const struct stat st = *seen;
  if (!S_ISREG(st.st_mode) || st.st_dev != planned.st_dev || st.st_ino != planned.st_ino) return entryChanged(localCopyStage);
  (void)setBlocking(in->get());

  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit is one byte above the planned size. A file of 10 bytes that grows during the copy
  // gives 11, which differs from `size` and is told as a change, while a file that keeps growing
  // cannot hold the copy forever.
  auto copied = copyData(ctx, progress, in->get(), out, static_cast<std::uint64_t>(planned.st_size) + 1);
  // Kept back rather than returned at once, so that an ended operation or a changed source is
  // reported ahead of it.
  std::optional<error> finish;
  if (copied && *copied == size) {
    // Set after the data, because writing would move the modification time again. The access time
    // becomes now, and the mask 0777 leaves out the set-user-ID, set-group-ID and sticky bits.
    timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
    if (auto e = chmodFile(out, st.st_mode & 0777)) finish = error::system(e->number(), "chmod");
    else if (auto t = setFileTimes(out, times)) finish = error::system(t->number(), "set times");
  }
  if (auto p = endedProblem(ctx)) return *p;
  if (!copied) return explained(copied.failure());
  // A second stat catches a rewrite that kept the length. A stat that fails is treated as a change
  // too.
  auto after = statFile(in->get());
  if (*copied != size || !after || !unchangedFile(st, *after))
    return copyIssue("SOURCE_CHANGED", "The local file changed", "Wait for the file to finish saving, then try again.");
  if (finish) return explained(*finish);
  return size;
}

// A file inside a top folder's copy: written under a hidden name in its
// folder and given its own name once complete.
result<std::uint64_t> copyInnerFile(const context& ctx, transferProgress& progress, const rooted& source,
                                    const copyItem& item, const rooted& target, const std::string& path) {
  // The caller builds `path` as base + "/" + sub, so there is a slash to find.
  const std::size_t slash = path.rfind('/');
  auto held = heldTemporary::create(target, path.substr(0, slash), heldTemporary::kind::file, 0600);
  if (!held) return explained(held.failure());
  auto copied = copyLocalFile(ctx, progress, source, item.rel, item.info, held->fd());
  if (!copied) return copied;
  // There are no other candidates inside the new tree: any failure to publish, a taken name
  // included, ends the copy.
  if (auto e = held->publish(path.substr(slash + 1))) return explained(*e);
  return copied;
}

// Marks a folder's copy with its source's permissions and time.
std::optional<problem> finishFolder(const rooted& target, const std::string& out, const struct stat& info) {
  auto fd = target.openAt(out, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, never);
  if (!fd) return explained(fd.failure());
  timespec times[2] = {{0, UTIME_NOW}, info.st_mtim};
  if (auto e = chmodFile(fd->get(), info.st_mode & 0777)) return explained(error::system(e->number(), "chmod"));
  if (auto e = setFileTimes(fd->get(), times)) return explained(error::system(e->number(), "set times"));
  return std::nullopt;
}

using noFreeNameFn = std::function<problem()>;

// Gives a finished temporary the first free candidate from `from` on,
// never replacing: another writer may have taken a name meanwhile.
result<std::string> publishTop(heldTemporary& held, const rooted& target, const std::vector<std::string>& candidates,
                               std::size_t from, const noFreeNameFn& noFreeName) {
  // The caller has just found candidate `from` free, so only later ones are looked up first. The
  // lookup alone is not enough, as a name can be taken before publish; EEXIST then moves on to the
  // next candidate.
  for (std::size_t i = from; i < candidates.size(); ++i) {
    if (i > from) {
      auto st = target.lstat(candidates[i], never);
      if (st) continue;
      if (!st.failure().is(ENOENT)) return explained(st.failure());
    }
    auto e = held.publish(candidates[i]);
    if (!e) return candidates[i];
    if (!e->is(EEXIST)) return explained(*e);
  }
  return noFreeName();
}

// A top folder: built whole under a hidden name in the target folder, so a
// stop or a crash never leaves a partial tree under a name that looks like
// a finished copy; named at the end.
result<std::string> copyLocalFolder(const context& ctx, transferProgress& progress, const rooted& source,
                                    const topItem& top, const rooted& target,
                                    const std::vector<std::string>& candidates, std::size_t from,
                                    copyResult& result, const noFreeNameFn& noFreeName) {
  auto held = heldTemporary::create(target, "", heldTemporary::kind::folder, 0700);
  if (!held) return explained(held.failure());
  const std::string& base = held->rel();
  // `folders` starts at 1 for the top folder itself. The counts stay local until the folder has
  // its final name, so a failed folder adds nothing to the result.
  std::uint64_t files = 0, folders = 1, bytes = 0;
  for (const copyItem& item : top.below) {
    if (auto p = endedProblem(ctx)) return *p;
    const std::string path = base + "/" + item.sub;
    if (S_ISDIR(item.info.st_mode)) {
      // Made with 0700 whatever the source has, so that the contents can be written; the source's
      // mode follows in the second pass.
      if (auto e = target.mkdir(path, 0700, never)) return explained(*e);
      progress.touch();
      ++folders;
      continue;
    }
    auto copied = copyInnerFile(ctx, progress, source, item, target, path);
    if (!copied) return copied.takeFailure();
    ++files;
    bytes += *copied;
  }
  // Backwards, so that children are finished before their parents. A parent given a mode without
  // search permission first would put its subfolders out of reach.
  for (auto it = top.below.rbegin(); it != top.below.rend(); ++it) {
    if (!S_ISDIR(it->info.st_mode)) continue;
    if (auto p = finishFolder(target, base + "/" + it->sub, it->info)) return *p;
  }
  if (auto p = finishFolder(target, base, top.info)) return *p;
  auto named = publishTop(*held, target, candidates, from, noFreeName);
  if (!named) return named;
  result.files += files;
  result.folders += folders;
  result.bytes += bytes;
  return named;
}

// A top file: its data under a hidden temporary name, then the first free
// candidate from `from` on, never replacing. The final name, or the problem.
result<std::string> copyLocalTopFile(const context& ctx, transferProgress& progress, const rooted& source,
                                     const topItem& top, const rooted& target,
                                     const std::vector<std::string>& candidates, std::size_t from,
                                     copyResult& result, const noFreeNameFn& noFreeName) {
  auto held = heldTemporary::create(target, "", heldTemporary::kind::file, 0600);
  if (!held) return explained(held.failure());
  auto copied = copyLocalFile(ctx, progress, source, top.name, top.info, held->fd());
  if (!copied) return copied.takeFailure();
  auto named = publishTop(*held, target, candidates, from, noFreeName);
  if (!named) return named;
  // Counted only after publishing, as for folders.
  ++result.files;
  result.bytes += *copied;
  return named;
}

}  // namespace

copyOutcome copyLocal(const context& ctx, transferProgress& progress, const localCopyRequest& req) {
  copyOutcome out;
  // Returns `out` as it stands, so the names and counts of items finished before the failure reach
  // the caller with the fault. `destination` is set only on success.
  auto fail = [&](problem p) {
    out.fault = std::move(p);
    return out;
  };
  if (!validLocalFolderPath(req.path)) return fail(localFolderNotOpen(localCopyStage));
  if (!req.destination.empty() && !validLocalFolderPath(req.destination))
    return fail(localDestinationInvalid(localCopyStage));
  // An empty onConflict is valid and acts as "rename". copyNaming is not checked here, and
  // copyName uses the English words for anything but "da".
  bool invalid = (!req.onConflict.empty() && req.onConflict != "rename" && req.onConflict != "fail") ||
                 req.names.empty() || req.names.size() > copyMaxEntries;
  // A sorted copy brings duplicates side by side for adjacent_find; req.names keeps its order for
  // the copying.
  std::vector<std::string> sorted = req.names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) invalid = true;
  for (const std::string& n : req.names)
    if (!validArchiveItemName(n)) invalid = true;
  if (invalid) return fail(copyItemsInvalid(localCopyStage));

  const std::string targetFolder = req.destination.empty() ? req.path : req.destination;
  auto source = rooted::open(req.path);
  if (!source) return fail(explained(source.failure()));
  auto target = rooted::open(targetFolder);
  if (!target) return fail(explained(target.failure()));
  // The path is asked of the opened folder and not taken from the request, to be compared below
  // with the paths of the selected folders.
  auto targetReal = target->path();
  if (!targetReal) return fail(explained(targetReal.failure()));

  std::vector<topItem> plan;
  planCounts c;
  for (const std::string& name : req.names) {
    if (auto p = endedProblem(ctx)) return fail(*p);
    progress.touch();
    auto st = source->lstat(name, never);
    if (!st) return fail(explained(st.failure()));
    if (!copyable(*st)) {
      ++c.skipped;
      continue;
    }
    if (auto p = count(c, *st)) return fail(*p);
    topItem top{name, *st, {}};
    if (S_ISDIR(st->st_mode)) {
      auto folder = source->openFolder(name, never);
      if (!folder) return fail(explained(folder.failure()));
      auto real = folder->path();
      if (!real) return fail(explained(real.failure()));
      // Copying "/x/a" into "/x/a/b" is refused, since the copy would land in the tree being read.
      // Copying it into "/x" passes and makes a duplicate beside it.
      if (pathWithin(*targetReal, *real))
        return fail(copyIssue("COPY_INTO_ITSELF", "A folder cannot be copied into itself",
                              "Choose a destination folder outside the folder you copy."));
      if (auto p = planFolder(ctx, progress, *source, top, c)) return fail(*p);
    }
    plan.push_back(std::move(top));
  }
  // Stored before the empty check, so that a selection of nothing but skipped items still reports
  // how many there were.
  out.copy.skipped = c.skipped;
  if (plan.empty())
    return fail(copyIssue("COPY_NOTHING", "There is nothing to copy",
                          "The selection holds only links or special files, which Corvidel does not copy."));
  progress.setTotal(c.bytes);

  // What a copy killed earlier left in the target folder goes first.
  sweepTemporaries(*target);
  // Anything but "fail" renames, the empty value included.
  const bool rename = req.onConflict != "fail";
  for (const topItem& top : plan) {
    const bool folder = S_ISDIR(top.info.st_mode);
    const auto candidates = copyNames(top.name, !folder, rename, req.copyNaming);
    auto noFreeName = [&]() -> problem {
      return rename ? noFreeCopyName(localCopyStage) : nameInUseThere(localCopyStage);
    };
    std::optional<std::string> finalName;
    // Looks for the first free name before any data is copied, so with "fail" a name already taken
    // costs no copying. The item is copied once, from that candidate on, and the loop ends.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto st = target->lstat(candidates[i], never);
      // lstat sees a link itself, so even a link that leads nowhere makes the name taken.
      if (st) continue;
      if (!st.failure().is(ENOENT)) return fail(explained(st.failure()));
      auto named = folder ? copyLocalFolder(ctx, progress, *source, top, *target, candidates, i, out.copy, noFreeName)
                          : copyLocalTopFile(ctx, progress, *source, top, *target, candidates, i, out.copy, noFreeName);
      if (!named) return fail(named.takeFailure());
      finalName = *named;
      break;
    }
    // Reached without a name when every candidate was taken, or when copyNames left none.
    if (!finalName) return fail(noFreeName());
    // In plan order, under the names the items really got; skipped items have no entry here.
    out.copy.names.push_back(*finalName);
  }
  out.destination = targetFolder;
  return out;
}

}  // namespace corvidel
