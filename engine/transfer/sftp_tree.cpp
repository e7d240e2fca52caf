#include "transfer/sftp_tree.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/paths.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/sftp_prefetch.hpp"
#include "system/file_io.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/partial_download.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

bool treeNoSuchFile(const error& e) { return sftpStatusOf(e) == sftp::statusNoSuchFile; }

// What a resume check found, as the upload's destination check takes it.
checkedDestination checkedOf(const std::optional<destinationFile>& there) {
  checkedDestination c;
  if (!there) {
    c.err = protocolError(sftp::statusNoSuchFile);
    return c;
  }
  c.attrs.size = there->size;
  c.attrs.sizeKnown = there->sizeKnown;
  c.attrs.mode = there->mode;
  c.attrs.modeKnown = true;
  c.attrs.modified = there->modified;
  return c;
}

result<std::optional<destinationFile>> serverExisting(wire& w, const std::string& target) {
  auto a = w.stat(target);
  if (!a) {
    if (treeNoSuchFile(a.failure())) return std::optional<destinationFile>();
    return explain("Check server destination", a.failure());
  }
  destinationFile d{a->kind(), a->size, a->sizeKnown, a->modified, a->mode};
  return std::optional<destinationFile>(d);
}

std::optional<problem> cleanServerFolder(wire& w, const std::string& folder) {
  constexpr std::string_view stage = "Clean up destination folder";
  auto l = listFolder(w, folder);
  if (!l) return explain(stage, l.failure());
  for (const entry& e : l->entries) {
    if (e.kind != "file" || !partName(e.name)) continue;
    if (auto err = w.remove(e.path); err && !treeNoSuchFile(*err)) return explain(stage, *err);
  }
  return std::nullopt;
}

// The mode of the server folder made for `target`: its local original's
// bits, no more open than a new folder, as for uploaded files.
std::uint32_t folderModeFor(const std::string& source, const std::string& destination, const std::string& target) {
  // An original that cannot be read now gets a private folder rather than
  // one more open than it was.
  constexpr std::uint32_t unknownOriginal = 0700;
  if (!target.starts_with(destination)) return unknownOriginal;
  const std::string local = source + target.substr(destination.size());
  auto st = lstatPath(local);
  if (!st || !S_ISDIR(st->st_mode)) return unknownOriginal;
  return uploadedMode(st->st_mode, true);
}

// The plan of a download: the server tree read as `sftpFolderReader` reads
// it, with the next folders of the walk in flight while it checks one. The
// session is in step again before the first copy starts.
result<treePlan> planServerTree(const context& ctx, wire& w, const transferJob& job, transferProgress& progress) {
  transferFilter* filter = job.filter.get();
  prefetchRules rules;
  rules.maxDepth = treeMaxDepth;
  rules.order = walkOrder::firstEntryFirst;
  rules.strict = true;
  rules.lstat = true;
  rules.maxEntries = treeMaxItems;
  rules.enters = [filter](const entry&, const std::string& relative) { return !filter || !filter->skips(relative, true); };
  folderPrefetch ahead(w, rules);
  const folderReader reader = [&ahead](const std::string& folder) -> result<listing> {
    checkedListing c = ahead.readChecked(folder);
    if (!c.itself) return explain("Read source folder", c.itself.failure());
    if (c.itself->kind() != "folder") return notRegularFolder();
    if (!c.listed) return explain("Read source folder", c.listed.failure());
    return std::move(*c.listed);
  };
  auto plan = planTreeFiltered(ctx, job.source, countedReader(reader, progress), treeNames::sftp, filter);
  // A session that failed fails the copies that follow, as it would have
  // without the reading ahead.
  (void)ahead.settle();
  return plan;
}

}  // namespace

folderReader sftpFolderReader(wire& w) {
  return [&w](const std::string& folder) -> result<listing> {
    auto a = w.stat(folder);
    if (!a) return explain("Read source folder", a.failure());
    if (a->kind() != "folder") return notRegularFolder();
    auto l = listFolder(w, folder, true);
    if (!l) return explain("Read source folder", l.failure());
    return std::move(*l);
  };
}

treeResume sftpTreeResume(wire& w) {
  return {[&w](const std::string& target) { return serverExisting(w, target); },
          [&w](const std::string& folder) { return cleanServerFolder(w, folder); }};
}

fileCopier sftpUploader(wire& w, const transferJob& job, transferProgress& progress, const context& stop,
                        const copyNote& note) {
  return [&w, &job, &progress, stop, &note](const treeItem& item, const std::string& folder) {
    transferOptions o;
    o.overwrite = job.overwrite;
    o.ctx = stop;
    uploadExtras folderItem;
    if (item.checked) folderItem.checked = checkedOf(item.existing);
    copied c = uploadWith(w, item.source, folder, &progress, o, folderItem);
    if (note && (!c.fault || c.fault->warning)) note(item.relative, item.source, c.path);
    return c.fault;
  };
}

fileCopier sftpDownloader(wire& w, const transferJob& job, transferProgress& progress, const context& stop,
                          const copyNote& note) {
  return [&w, &job, &progress, stop, &note](const treeItem& item, const std::string& folder) {
    transferOptions o;
    o.overwrite = job.overwrite;
    o.ctx = stop;
    copied c = downloadWith(w, item.source, folder, &progress, o);
    if (note && (!c.fault || c.fault->warning)) note(item.relative, c.path, item.source);
    return c.fault;
  };
}

treeRun sftpTreeWith(const context& ctx, wire& w, const transferJob& job, const std::string& destination,
                     transferProgress& progress, const sftpExtraSessions& extrasGiven, const copyNote& note,
                     uploadSweeps* sweeps) {
  const bool upload = job.direction == "upload";
  const bool merge = job.merge || job.resume;
  const std::string account = sweepAccount(job.server);
  // A folder made just now holds nothing to sweep; a resume's clean-up lists
  // each folder and removes every leftover.
  const folderCreator create =
      upload ? folderCreator([&w, &job, &destination, merge, sweeps, &account](const std::string& f) {
                 bool existed = false;
                 auto p = mkdirSFTPTree(w, f, merge, folderModeFor(job.source, destination, f), &existed);
                 if (!p && existed && !job.resume) sweepSFTPUploads(w, f, sweeps, account);
                 return p;
               })
             : folderCreator([merge](const std::string& f) { return mkdirLocalTree(f, merge); });
  std::optional<treeResume> resume;
  if (job.resume) resume = upload ? sftpTreeResume(w) : localTreeResume();
  const treeResume* resuming = resume ? &*resume : nullptr;

  // Uploads publish by hard link or atomic rename, each lane with its own
  // temporary name; downloads gain nothing from lanes on one session.
  int lanes = 1;
  if (upload && (w.hardlink || w.atomicRename)) lanes = std::max(1, sftpUploadLanes);
  const sftpExtraSessions extras = sftpTreeSessions < 2 ? sftpExtraSessions() : extrasGiven;

  auto plan = upload ? planTreeFiltered(ctx, job.source, countedReader(readLocalTree, progress), treeNames::sftp,
                                        job.filter.get())
                     : planServerTree(ctx, w, job, progress);
  if (!plan) return {0, plan.takeFailure()};
  // With pick patterns a plan can be empty on purpose: done, nothing to copy.
  if (pickedNothing(*plan, job.filter.get())) return {};
  if (!extras && lanes < 2) {
    const fileCopier copy = upload ? sftpUploader(w, job, progress, ctx, note) : sftpDownloader(w, job, progress, ctx, note);
    return resumeTree(ctx, *plan, destination, progress, create, copy, resuming);
  }
  const laneCopierMaker makeCopier = [&](wire& lane, const context& stop) {
    treeCopier c;
    c.copyFile = upload ? sftpUploader(lane, job, progress, stop, note) : sftpDownloader(lane, job, progress, stop, note);
    if (job.resume) c.resume = upload ? sftpTreeResume(lane) : localTreeResume();
    return c;
  };
  return parallelTree(ctx, *plan, destination, progress, create, resuming,
                      sftpWorkers(w, lanes, plan->files(), extras, makeCopier));
}

}  // namespace corvidel
