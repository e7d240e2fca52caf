/*
 * Plans a source folder, makes the destination and walks the plan in order, one item at a time.
 * treeWork drives it: countedReader feeds the planner, startTree prepares the destination, then
 * resumeTree sends folder items to makeTreeFolder and the rest to copyTreeFile. The first problem
 * ends the run. One from creating the destination goes out through refreshForm, later ones through
 * stopForm, because by then a partial folder may exist. A null treeResume means a plain copy
 * without clean-up or present checks.
 */
#include "transfer/tree_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "core/paths.hpp"
#include "ssh/sftp.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/partial_download.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/transfer_filter.hpp"

namespace corvidel {

namespace {

// A new destination folder: what the process's mask leaves of this.
constexpr mode_t treeFolderMode = 0777;

// The creator's problem: nothing was copied yet, and the destination must
// be looked at before another copy.
problem refreshForm(problem p) {
  p.noRetry = true;
  p.next += " Refresh the destination before starting another copy.";
  return p;
}

std::string treeKindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISREG(mode)) return "file";
  return "other";
}

// Looks only at the names directly in this folder. Subfolders get their own call when
// makeTreeFolder reaches them.
std::optional<problem> cleanLocalFolder(const std::string& folder) {
  constexpr std::string_view stage = "Clean up destination folder";
  auto root = rooted::open(folder);
  if (!root) return explain(stage, root.failure());
  auto names = root->names();
  if (!names) return explain(stage, names.failure());
  for (const std::string& name : *names) {
    if (!partName(name)) continue;
    // The item itself is examined, not what a link points to, so a link or folder with a part's
    // name fails the regular-file test below and stays.
    auto st = statIn(root->fd(), name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
      // A name that vanished after the listing is already cleaned up. The unlink below treats
      // ENOENT the same way.
      if (st.failure().is(ENOENT)) continue;
      return explain(stage, error::system(st.failure().number(), "lstat " + joinPath(folder, name)));
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (auto e = root->unlink(name); e && !e->is(ENOENT)) return explain(stage, *e);
  }
  return std::nullopt;
}

// An absent target is a success holding an empty optional. Any other lstat failure is a problem,
// so an unreadable target is never taken for a free one.
result<std::optional<destinationFile>> localExisting(const std::string& target) {
  auto seen = lstatPath(target);
  if (!seen) {
    if (seen.failure().is(ENOENT)) return std::optional<destinationFile>();
    return explain("Check local destination", error::system(seen.failure().number(), "lstat " + target));
  }
  const struct stat& st = *seen;
  destinationFile d;
  d.kind = treeKindOf(st.st_mode);
  d.size = static_cast<std::uint64_t>(st.st_size);
  d.sizeKnown = d.kind == "file";
  d.modified = st.st_mtim.tv_sec;
  return std::optional<destinationFile>(d);
}

}  // namespace

// Makes only the last path component: the parent has to open first, so a plan must list a folder
// before what lies inside it.
std::optional<problem> mkdirLocalTree(const std::string& folder, bool merge) {
  auto parent = rooted::open(folderOf(folder));
  if (!parent) return explain("Check destination folder", parent.failure());
  const std::string name = baseName(folder);
  auto st = parent->lstat(name);
  if (!st) {
    if (!st.failure().is(ENOENT)) return explain("Check destination folder", st.failure());
    if (auto e = parent->mkdir(name, treeFolderMode)) return explain("Create destination folder", *e);
    return std::nullopt;
  }
  if (merge && S_ISDIR(st->st_mode)) return std::nullopt;
  return destinationExists();
}

std::optional<problem> mkdirSFTPTree(wire& w, const std::string& folder, bool merge,
                                     std::optional<std::uint32_t> mode, bool* existed) {
  auto a = w.stat(folder);
  if (!a) {
    // Only "no such file" proves the folder absent. After another failure, such as a refused
    // permission, a mkdir would hide the real cause.
    if (sftpStatusOf(a.failure()) != sftp::statusNoSuchFile)
      return explain("Check destination folder", a.failure());
    if (auto e = w.mkdir(folder, mode)) return explain("Create destination folder", *e);
    return std::nullopt;
  }
  // Set before the merge test, so it is true even when DESTINATION_EXISTS is returned. It is never
  // set to false here: the caller must initialise it.
  if (existed) *existed = true;
  if (merge && a->kind() == "folder") return std::nullopt;
  return destinationExists();
}

treeResume localTreeResume() { return {localExisting, cleanLocalFolder}; }

problem stopForm(problem p, const std::string& destination) {
  // A step may have ended in a mere warning, but a stopped run has to count as a failure.
  p.warning = false;
  p.noRetry = true;
  p.next += " The folder may be incomplete at " + destination + ". Review it before starting another copy.";
  return p;
}

problem treeStopped(const context& ctx) {
  return explain("Transfer folder", ctx.err().value_or(error::cancelled()));
}

std::optional<problem> presentNotice(std::size_t present) {
  if (present == 0) return std::nullopt;
  return warningIssue("Transfer folder", "ALREADY_PRESENT",
                      "Folder resumed. " + std::to_string(present) + " already present file(s) were kept",
                      "These files matched the source size and date, so they were not copied again.");
}

std::optional<problem> startTree(const treePlan& plan, const std::string& destination, transferProgress& progress,
                                 const folderCreator& create, const treeResume* resume) {
  progress.setTreeTotal(plan.bytes);
  // The destination must exist before the clean-up can open it. If its creation fails nothing was
  // copied, hence the other form of the problem.
  if (auto p = create(destination)) return refreshForm(std::move(*p));
  if (resume) {
    if (auto p = resume->cleanup(destination)) return stopForm(std::move(*p), destination);
  }
  return std::nullopt;
}

std::optional<problem> makeTreeFolder(const treeItem& item, const std::string& destination,
                                      transferProgress& progress, const folderCreator& create,
                                      const treeResume* resume) {
  const std::string folder = joinPath(destination, item.relative);
  // Problems are returned as they come; resumeTree puts them into stop form.
  if (auto p = create(folder)) return p;
  if (resume) {
    if (auto p = resume->cleanup(folder)) return p;
  }
  progress.touch();
  return std::nullopt;
}

treeFileCopied copyTreeFile(const treeItem& item, const std::string& target, const std::string& folder,
                            transferProgress& progress, const fileCopier& copy, const treeResume* resume) {
  if (!resume) return {false, copy(item, folder)};
  auto found = resume->existing(target);
  if (!found) return {false, found.takeFailure()};
  const std::optional<destinationFile>& there = *found;
  // Example: for a source of 500 bytes dated 1000, a target of 500 bytes dated 1000 or 1200 is
  // present, one dated 900 is copied. A target time of 0 never counts, although 0 >= 0 would
  // otherwise pass for a source without a time.
  if (there && there->kind == "file" && item.kind == "file" && there->sizeKnown && item.sizeKnown &&
      there->size == item.size && there->modified > 0 && there->modified >= item.modified) {
    // Kept files still count toward the total set in startTree, or the progress could not reach
    // it. The size is capped because the signed argument would turn negative above its maximum.
    progress.add(static_cast<std::int64_t>(
        std::min<std::uint64_t>(item.size, std::numeric_limits<std::int64_t>::max())));
    return {true, std::nullopt};
  }
  // The plan is const, so the finding travels in a copy of the item. With checked set, an empty
  // existing means the target was looked at and nothing was there.
  treeItem handed = item;
  handed.checked = true;
  handed.existing = there;
  auto p = copy(handed, folder);
  // Only the wording changes for a resume. The code stays, so callers can still test for it.
  if (p && p->code == "DESTINATION_EXISTS") {
    p->title = "A different file already exists in the destination folder";
    p->next = "The existing file " + item.relative +
              " differs from the source in size or date, so it was kept. Choose Merge folders to replace "
              "differing files.";
  }
  return {false, std::move(p)};
}

treeRun resumeTree(const context& ctx, const treePlan& plan, const std::string& destination,
                   transferProgress& progress, const folderCreator& create, const fileCopier& copy,
                   const treeResume* resume) {
  treeRun run;
  if (auto p = startTree(plan, destination, progress, create, resume)) {
    run.fault = std::move(p);
    return run;
  }
  for (const treeItem& item : plan.items) {
    // Tested before each item, so a stop between two items starts no further copy.
    if (ctx.done()) {
      run.fault = stopForm(treeStopped(ctx), destination);
      return run;
    }
    std::optional<problem> p;
    if (item.kind == "folder") {
      p = makeTreeFolder(item, destination, progress, create, resume);
    } else {
      const std::string target = joinPath(destination, item.relative);
      auto done = copyTreeFile(item, target, folderOf(target), progress, copy, resume);
      // The count survives a later fault: a stopped run still reports the files it kept.
      if (done.present) ++run.present;
      p = std::move(done.fault);
      progress.touch();
    }
    if (p) {
      run.fault = stopForm(std::move(*p), destination);
      return run;
    }
  }
  return run;
}

// An empty source folder without pick patterns is not this case: its plan is run and the
// destination folder is created.
bool pickedNothing(const treePlan& plan, const transferFilter* filter) {
  return filter && filter->hasInclude() && plan.items.empty();
}

// The returned reader holds both arguments by reference and must not outlive them. A failed read
// counts as activity too.
folderReader countedReader(const folderReader& reader, transferProgress& progress) {
  return [&reader, &progress](const std::string& folder) {
    auto l = reader(folder);
    progress.touch();
    return l;
  };
}

treeRun treeWork(const context& ctx, const std::string& source, const std::string& destination,
                 transferProgress& progress, const folderReader& reader, treeNames names, const folderCreator& create,
                 const fileCopier& copy, const treeResume* resume, transferFilter* filter) {
  auto plan = planTreeFiltered(ctx, source, countedReader(reader, progress), names, filter);
  // A planning problem keeps its own form, since no destination was made yet.
  if (!plan) return {0, plan.takeFailure()};
  // With pick patterns a plan can be empty on purpose: done, nothing to copy.
  if (pickedNothing(*plan, filter)) return {};
  return resumeTree(ctx, *plan, destination, progress, create, copy, resume);
}

}  // namespace corvidel
