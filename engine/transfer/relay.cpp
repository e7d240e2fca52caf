/*
 * Runs a server-to-server copy as measure, check, stage and send, with relayTransfer in charge.
 * relaySize yields the byte total that relayFits judges and the file modes that stageModes later
 * puts on the staged copies, so the order of these steps matters. relayDownload and relayUpload
 * handle one half each and split three ways: a folder becomes a new job for routes.folder, a
 * single file goes over a borrowed FTP client or through an SSH session. A warning from the
 * download lets the upload go on. checkRelay is a separate gate, which relayTransfer calls itself
 * only for a job without relay data.
 */
#include "transfer/relay.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_list.hpp"
#include "ftp/ftp_reply.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "system/file_io.hpp"
#include "system/private_folder.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/tree_plan.hpp"
#include "transfer/tree_transfer.hpp"
#include "transfer/sftp_tree.hpp"

namespace corvidel {

namespace {

constexpr std::string_view relayStage = "Copy between servers";
// Stands in wherever the source gives no permission bits, as with an FTP SIZE reply: the owner may
// read and write, others may read.
constexpr std::uint32_t unknownMode = 0644;

problem relayIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(relayStage), std::move(code), std::move(title), std::move(next));
}

// An unknown size has to stop the copy, because relayFits would otherwise compare a total that is
// too small with the limit and the free space.
problem sizeUnknown() {
  return relayIssue("RELAY_SIZE_UNKNOWN", "The source server did not report the size",
                    "Corvidel checks the size before copying between servers. Download the item and upload it "
                    "yourself instead.");
}

problem fileRequired() { return downloadFileRequired(); }

// The FTP half puts the source path straight into a command line, where a CR or LF would end the
// command early. The explicit length 3 keeps the NUL in the search set; without it the view would
// stop before that character.
bool lineSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What measuring learnt of the item: its bytes and every file's permission
// bits by its source path, for the staged copies.
struct measured {
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint32_t> modes;
};

// The reader of a measurement: counts every level read and keeps the modes
// of its files.
folderReader measuringReader(const folderReader& inner, transferProgress& progress, measured& m) {
  // The lambda holds references, so the inner reader, the progress and the measurement must
  // outlive it. measureTree meets this by using it up within one planning call.
  return [&inner, &progress, &m](const std::string& folder) -> result<listing> {
    auto l = inner(folder);
    progress.touch();
    // A failed listing is passed on unchanged and adds no modes. An entry without a path of its
    // own is keyed by folder and name, so the keys are full source paths either way.
    if (l)
      for (const entry& e : l->entries)
        if (e.kind == "file") m.modes[e.path.empty() ? joinPath(folder, e.name) : e.path] = e.mode.value_or(unknownMode);
    return l;
  };
}

// Planning the tree does the measuring: the plan walks the folders through measuringReader, which
// fills the modes on the way, and the plan's own total becomes the byte count. The modes can
// include files that the filter then leaves out of the plan; stageModes skips those for want of a
// staged copy.
result<measured> measureTree(const context& ctx, const std::string& source, const folderReader& reader,
                             treeNames names, transferProgress& progress, transferFilter* filter) {
  measured m;
  auto plan = planTreeFiltered(ctx, source, measuringReader(reader, progress, m), names, filter);
  if (!plan) return plan.takeFailure();
  for (const treeItem& item : plan->items)
    if (item.kind == "file" && !item.sizeKnown) return sizeUnknown();
  m.bytes = plan->bytes;
  return m;
}

// Borrows the client and the context by reference, so the reader may be used only while the lent
// connection is held.
folderReader ftpReader(ftpClient& c, const context& ctx) {
  return [&c, &ctx](const std::string& folder) -> result<listing> {
    auto l = c.list(ctx, folder, true);
    if (!l) return l.takeFailure();
    return std::move(*l);
  };
}

bool folderJob(const transferJob& job) { return job.kind == "folder"; }

result<measured> relaySize(const relayRoutes& routes, const context& ctx, transferProgress& progress,
                           const transferJob& job) {
  // The filter applies to folders alone. This frame keeps the owning pointer, since measureTree
  // receives just the raw one, and null means nothing is left out.
  auto filter = folderJob(job) && routes.filterFor ? routes.filterFor(job) : nullptr;
  if (!isSFTP(job.relay->sourceServer)) {
    auto c = routes.lendFTP(ctx, job.relay->sourceConnectionId, job.relay->sourceServer);
    if (!c) return c.takeFailure();
    ftpClient& client = **c;
    if (folderJob(job))
      return measureTree(ctx, job.source, ftpReader(client, ctx), treeNames::ftp, progress, filter.get());
    measured m;
    // SIZE is tried first because it answers for one file without listing its folder. An error
    // ends the measurement, while a reply that is not 213 with a plain number falls through to the
    // listing of the parent folder.
    ftpReply r = client.command(ctx, "SIZE " + job.source);
    if (r.err) return ftpProblem("Open server file", r.code, r.err);
    if (r.code == 213) {
      std::string text(trimSpace(r.text()));
      if (!text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos) {
        m.bytes = std::stoull(text);
        // A SIZE reply carries no permissions, so the default mode is recorded.
        m.modes[job.source] = unknownMode;
        return m;
      }
    }
    // The listing is the second source for the size, and it also tells whether the item is a file
    // and what its mode is. The entry is matched by exact name.
    auto parent = client.list(ctx, folderOf(job.source), false);
    if (!parent) return parent.takeFailure();
    const std::string name = baseName(job.source);
    for (const entry& e : parent->entries) {
      if (e.name != name) continue;
      if (e.kind != "file") return fileRequired();
      if (!e.sizeKnown) return sizeUnknown();
      m.bytes = e.size;
      m.modes[job.source] = e.mode.value_or(unknownMode);
      return m;
    }
    // The folder was listed but holds no such name. The SFTP status is borrowed here so that a
    // missing file is explained in the same terms for both protocols.
    return explain("Open server file", protocolError(sftp::statusNoSuchFile));
  }
  // Carries the measurement out of the session callback, which can return only a problem. Each
  // callback path that returns no problem fills it first, and the dereference at the end relies on
  // that.
  std::optional<measured> out;
  auto p = openSession(routes.ssh, ctx, job.relay->sourceServer, transferMaxDuration, false,
                       [&](wire& w) -> std::optional<problem> {
                         if (folderJob(job)) {
                           auto reader = sftpFolderReader(w);
                           // Both halves must carry every name: FTP's rule when
                           // the copy goes up over FTP.
                           const treeNames names = isSFTP(job.server) ? treeNames::sftp : treeNames::ftp;
                           auto m = measureTree(ctx, job.source, reader, names, progress, filter.get());
                           if (!m) return m.takeFailure();
                           out = std::move(*m);
                           return std::nullopt;
                         }
                         auto a = w.stat(job.source);
                         if (!a) return explain("Open server file", a.failure());
                         if (a->kind() != "file") return fileRequired();
                         if (!a->sizeKnown) return sizeUnknown();
                         measured m;
                         m.bytes = a->size;
                         // The mask drops the file type and the special bits: a reported 0100755
                         // is kept as 0755.
                         m.modes[job.source] = a->modeKnown ? a->mode & 0777 : unknownMode;
                         out = std::move(m);
                         return std::nullopt;
                       });
  if (p) return *p;
  return std::move(*out);
}

// The staged copies get their sources' permission bits, so an upload of
// them gives the server the mode a direct upload of the original would.
void stageModes(const privateFolder& here, const std::string& staged, const transferJob& job, const measured& m) {
  for (const auto& [path, mode] : m.modes) {
    std::string rel;
    // Turns a source path into one relative to the private folder. With source /srv/www staged as
    // www, /srv/www/css/a.css becomes www/css/a.css. The added slash in the prefix test keeps a
    // sibling such as /srv/www2 from matching.
    if (path == job.source) rel = baseName(staged);
    else if (startsWith(path, job.source + "/")) rel = baseName(staged) + path.substr(job.source.size());
    else continue;
    // Links are not followed, and O_NONBLOCK keeps the open from hanging on a FIFO. Type check and
    // mode change use the same descriptor, so both concern the same file. A file that cannot be
    // opened is skipped and keeps its mode.
    if (auto fd = here.root().openAt(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, rooted::links::never)) {
      if (auto st = statFile(fd->get()); st && S_ISREG(st->st_mode)) (void)chmodFile(fd->get(), mode & 0777);
    }
  }
}

struct downloaded {
  std::string path;
  std::optional<excludedSummary> excluded;
  // May be a mere warning, in which case the path still names a usable staged copy and
  // relayTransfer carries on.
  std::optional<problem> fault;
};

downloaded relayDownload(const relayRoutes& routes, const context& ctx, const std::string& folder,
                         transferProgress& progress, const transferJob& job) {
  downloaded out;
  const std::string name = baseName(job.source);
  if (folderJob(job)) {
    // The half is built field by field, not copied from the job, so it has no relay data and names
    // the source's account. Overwrite, merge and resume are left at their defaults, as they
    // concern the final destination.
    transferJob half;
    half.transferId = job.transferId;
    half.kind = "folder";
    half.direction = "download";
    half.server = job.relay->sourceServer;
    half.connectionId = job.relay->sourceConnectionId;
    half.source = job.source;
    half.path = folder;
    half.verify = job.verify;
    half.noFilters = job.noFilters;
    // The patterns the measurement used, so what comes down is what was measured.
    half.jobExclude = job.jobExclude;
    half.jobInclude = job.jobInclude;
    transferAnswer a = routes.folder(ctx, half, progress);
    // The folder transfer may report no destination; the staged path is then derived from the
    // source name, because stageModes and the upload need one.
    out.path = a.destination.empty() ? joinPath(folder, name) : a.destination;
    out.excluded = std::move(a.excluded);
    out.fault = std::move(a.error);
    return out;
  }
  auto note = [&](const std::string& local) {
    if (routes.hooks.noteCopied) routes.hooks.noteCopied(ctx, name, local, job.source);
  };
  if (!isSFTP(job.relay->sourceServer)) {
    auto c = routes.lendFTP(ctx, job.relay->sourceConnectionId, job.relay->sourceServer);
    if (!c) {
      out.fault = c.takeFailure();
      return out;
    }
    copied got = download(**c, ctx, job.source, folder, &progress);
    out.path = got.path;
    out.fault = std::move(got.fault);
    // A warning still means a copy arrived, so it is noted and verified. The verify hook takes no
    // path, hence the note comes first. A problem found by verifying replaces the warning.
    if (!out.fault || out.fault->warning) {
      note(got.path);
      if (routes.hooks.verifyCopiedFTP)
        if (auto p = routes.hooks.verifyCopiedFTP(ctx, **c, progress)) out.fault = p;
    }
    return out;
  }
  out.fault = openSession(routes.ssh, ctx, job.relay->sourceServer, transferMaxDuration, false,
                          [&](wire& w) -> std::optional<problem> {
                            transferOptions o;
                            o.ctx = ctx;
                            copied got = downloadWith(w, job.source, folder, &progress, o);
                            out.path = got.path;
                            if (got.fault) return got.fault;
                            note(got.path);
                            if (routes.hooks.verifyCopied) return routes.hooks.verifyCopied(ctx, w);
                            return std::nullopt;
                          });
  return out;
}

struct uploaded {
  std::string destination;
  std::optional<problem> fault;
};

uploaded relayUpload(const relayRoutes& routes, const context& ctx, const std::string& local,
                     transferProgress& progress, const transferJob& job) {
  uploaded out;
  if (folderJob(job)) {
    // Mirrors the download half, now with the staged copy as source and the destination's account.
    // The choices about existing items at the destination are passed on here.
    transferJob half;
    half.transferId = job.transferId;
    half.kind = "folder";
    half.direction = "upload";
    half.noFilters = true;  // what came down goes up whole
    half.server = job.server;
    half.connectionId = job.connectionId;
    half.source = local;
    half.path = job.path;
    half.verify = job.verify;
    half.overwrite = job.overwrite;
    half.merge = job.merge;
    half.resume = job.resume;
    transferAnswer a = routes.folder(ctx, half, progress);
    out.destination = a.destination;
    out.fault = std::move(a.error);
    return out;
  }
  if (!isSFTP(job.server)) {
    auto c = routes.lendFTP(ctx, job.connectionId, job.server);
    if (!c) {
      out.fault = c.takeFailure();
      return out;
    }
    std::string leftover;
    copied sent = upload(**c, ctx, local, job.path, &progress, leftover);
    out.destination = sent.path;
    out.fault = std::move(sent.fault);
    // A fault with a leftover, even a warning, ends this half without noting or verifying. The
    // cleanup gets a way to borrow the connection again instead of the client in hand, since that
    // one may no longer be usable after the fault.
    if (out.fault && !leftover.empty()) {
      removeFTPLeftover([&](const context& again) { return routes.lendFTP(again, job.connectionId, job.server); },
                        ctx, leftover, *out.fault);
      return out;  // the client may have been replaced by a new sign-in
    }
    if (!out.fault || out.fault->warning) {
      if (routes.hooks.noteCopied) routes.hooks.noteCopied(ctx, baseName(local), local, sent.path);
      if (routes.hooks.verifyCopiedFTP)
        if (auto p = routes.hooks.verifyCopiedFTP(ctx, **c, progress)) out.fault = p;
    }
    return out;
  }
  transferOptions o;
  o.ctx = ctx;
  o.overwrite = job.overwrite;
  // These two outlive the session because settleUploadTemp needs them after it has ended. If the
  // session fails before the callback runs, they stay empty and false.
  std::string leftover;
  bool published = false;
  out.fault = openSession(routes.ssh, ctx, job.server, transferMaxDuration, false,
                          [&](wire& w) -> std::optional<problem> {
                            copiedFile sent = uploadWith(w, local, job.path, &progress, o);
                            // Copied out before the fault is looked at, so that a failed upload
                            // also leaves its details for the settling step.
                            leftover = sent.leftover;
                            published = sent.publishAnswered;
                            out.destination = sent.path;
                            // Only a hard fault returns here. A warning waits until the copy is
                            // noted and verified, and a verification problem then takes its place.
                            if (sent.fault && !sent.fault->warning) return sent.fault;
                            if (routes.hooks.noteCopied) routes.hooks.noteCopied(ctx, baseName(local), local, sent.path);
                            if (routes.hooks.verifyCopied)
                              if (auto p = routes.hooks.verifyCopied(ctx, w)) return p;
                            return sent.fault;
                          });
  if (out.fault && !out.fault->warning) settleUploadTemp(routes.ssh, ctx, leftover, published, job.server, *out.fault);
  return out;
}

}  // namespace

namespace {

// A name both servers carry: FTP's rule as soon as one side speaks FTP.
bool carriedName(const transferJob& job, const std::string& name) {
  if (isSFTP(job.server) && isSFTP(job.relay->sourceServer)) return validSFTPName(name);
  return validName(name) && validFTPName(name);
}

}  // namespace

std::optional<problem> checkRelay(const transferJob& job) {
  const std::string name = baseName(job.source);
  // The test for relay data must stay first, as later terms dereference it. The source must
  // already equal its cleaned form, because stageModes matches recorded paths against it as plain
  // text prefixes. Differing connection ids rule out a copy within one tab.
  const bool valid = job.relay && !job.source.empty() && job.source.front() == '/' && cleanPath(job.source) == job.source &&
                     !job.path.empty() && job.path.front() == '/' && lineSafe(job.source) && lineSafe(job.path) &&
                     carriedName(job, name) && job.connectionId != job.relay->sourceConnectionId &&
                     !checkConnectionID(job.relay->sourceConnectionId);
  if (!valid)
    return relayIssue("RELAY_INVALID", "Choose a server item and a destination on another connection",
                      "Open the item in one connection tab and the destination folder in another, then try again.");
  // An empty kind is accepted and handled as a single file, since folderJob is true for "folder"
  // alone.
  if (!job.kind.empty() && job.kind != "file" && job.kind != "folder")
    return invalidTransferItem();
  if (job.kind == "folder" && !isSFTP(job.server) && !isSFTP(job.relay->sourceServer))
    return relayIssue("RELAY_FOLDER_FTP", "Folders are copied between servers only when one of them uses SFTP",
                      "Copy the files one by one, or connect one of the servers with SFTP.");
  return std::nullopt;
}

std::optional<problem> relayFits(std::uint64_t size, std::optional<std::uint64_t> free) {
  if (size > relayLimit) {
    problem p = relayIssue("RELAY_TOO_LARGE",
                           "This is larger than " + std::to_string(relayLimit >> 30) +
                               " GiB, the most Corvidel copies between servers at once",
                           "Nothing was copied. Copy a smaller folder or fewer files, or download the item and upload "
                           "it yourself.");
    // Trying the same item again would meet the same limit. The space problem below is not marked
    // this way, because freeing disk space can cure it.
    p.noRetry = true;
    return p;
  }
  // The comparison has to precede the subtraction, which would wrap around on unsigned values. For
  // an item of 100 MiB, 164 MiB free leaves exactly the 64 MiB margin and passes, while 163 MiB is
  // refused. An unreadable free space counts as too little.
  if (!free || *free < size || *free - size < relayMargin)
    return relayIssue("RELAY_NO_SPACE", "There is not enough free space on this computer",
                      "A copy between servers passes through a temporary folder here. Free some space on the system "
                      "disk, then try again.");
  return std::nullopt;
}

transferAnswer relayTransfer(const relayRoutes& routes, const context& ctx, transferProgress& progress,
                             const transferJob& job) {
  transferAnswer answer;
  // checkRelay answers RELAY_INVALID for a job without relay data, and returning here protects the
  // later steps, which dereference it.
  if (!job.relay) {
    answer.error = checkRelay(job);
    return answer;
  }
  const std::string name = baseName(job.source);
  // Set early so that a refusal or failure below still names the intended destination; the
  // upload's own answer replaces it later.
  answer.destination = joinPath(job.path, name);
  // Replacing a single file over FTP is refused before any connection is used or any byte is
  // moved.
  if (!folderJob(job) && job.overwrite && !isSFTP(job.server)) {
    answer.error = ftpReplaceUnavailable();
    return answer;
  }
  auto size = relaySize(routes, ctx, progress, job);
  if (!size) {
    answer.error = size.takeFailure();
    return answer;
  }
  const std::string base = temporaryFolderBase();
  auto free = routes.freeSpace ? routes.freeSpace(base) : diskFree(base);
  if (auto p = relayFits(size->bytes, free ? std::optional<std::uint64_t>(*free) : std::nullopt)) {
    answer.error = p;
    return answer;
  }
  // This object must stay in scope until relayUpload has returned, because both halves work on
  // paths inside the folder.
  auto here = privateFolder::make("corvidel-relay-");
  if (!here) {
    answer.error = explain("Prepare temporary folder", here.failure());
    return answer;
  }
  // Each byte is moved twice, once down and once up, so a 3 GiB item counts as 6 GiB of progress.
  const std::uint64_t total = 2 * size->bytes;
  progress.relayPhase("download", 1, total);
  downloaded got = relayDownload(routes, ctx, here->path(), progress, job);
  // Taken before the fault is examined, so the summary of left-out items is reported for a failed
  // download too.
  answer.excluded = std::move(got.excluded);
  if (got.fault && !got.fault->warning) {
    answer.error = std::move(got.fault);
    return answer;
  }
  // A cancellation that came during the download is caught here, before anything is sent to the
  // destination.
  if (auto e = ctx.err()) {
    answer.error = explain(relayStage, *e);
    return answer;
  }
  // Must come between the halves: the files have to exist first, and the upload reads their modes
  // from the staged copies.
  stageModes(*here, got.path, job, *size);
  progress.relayPhase("upload", 2, total);
  uploaded sent = relayUpload(routes, ctx, got.path, progress, job);
  if (!sent.destination.empty()) answer.destination = sent.destination;
  // An upload fault takes precedence. Otherwise the download's fault is reported, which can only
  // be a warning by now, as a hard one returned above.
  answer.error = sent.fault ? std::move(sent.fault) : std::move(got.fault);
  return answer;
}

}  // namespace corvidel
