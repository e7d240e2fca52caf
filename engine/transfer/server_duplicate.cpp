/*
 * Duplicates one file inside its server, under the first free name of a candidate list.
 * `duplicateRemote` checks the request and builds the candidates before anything touches the
 * network, then runs `duplicateSFTP` in a session or `duplicateFTP` on a lent client. Over SFTP
 * each free candidate goes to `copySFTPOnServer` when the session can do it, and to
 * `copySFTPThroughHere` when it cannot or the server declines. Both report a name that was taken
 * meanwhile, which moves the loop to the next candidate. A fault that is a warning still counts as
 * a finished copy and keeps its path; any other fault clears it.
 */
#include "transfer/server_duplicate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_list.hpp"
#include "ssh/ssh.hpp"
#include "system/file_io.hpp"
#include "system/private_folder.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

constexpr std::string_view duplicateStage = "Duplicate";
constexpr std::uint32_t duplicateUnknownMode = 0644;

problem duplicateIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(duplicateStage), std::move(code), std::move(title), std::move(next));
}

problem filesOnly() {
  return duplicateIssue("DUPLICATE_FILES_ONLY", "Only files can be duplicated on the server",
                        "Select a file. Server folders are not duplicated.");
}

// With a single candidate there was no other name to try, so the answer is that the destination
// exists; otherwise the whole list was used up.
problem noFreeName(std::size_t candidates) {
  if (candidates == 1) return destinationExists();
  return noFreeCopyName(duplicateStage);
}

bool noSuchFile(const error& e) { return sftpStatusOf(e) == sftp::statusNoSuchFile; }

// Only the nine permission bits are carried over: 0104755 becomes 0755, without the set-user-ID
// bit.
std::uint32_t permissionsOf(const attributes& a) { return a.modeKnown ? a.mode & 0777 : duplicateUnknownMode; }

// The explicit length 3 keeps the NUL in the searched set; without it the literal would end there.
// CR and LF matter because they end an FTP command line.
bool duplicateLineSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Accepts only absolute paths that `cleanPath` leaves unchanged, so "docs" and an empty path are
// both refused.
bool cleanServerFolder(std::string_view path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path && duplicateLineSafe(path);
}

}  // namespace

// Replaces the single size that `duplicateSFTP` set at first: a 5 MB file counts 5 MB down and 5
// MB up, so the total becomes 10 MB.
void progressBothWays(transferProgress& progress, std::uint64_t size) { progress.setTreeTotal(2 * size); }

std::optional<error> setSFTPModeAndTime(wire& w, std::string_view handle, std::uint32_t mode, std::int64_t modified) {
  auto done = w.call(sftp::FSETSTAT, sftp::STATUS, [&](fields& f) {
    f.blob(handle);
    // The protocol sends access and modification time only as a pair of 32-bit seconds, so setting
    // one means supplying the other. A time of 0 or below sends the permissions alone.
    if (modified > 0)
      f.permissionsAndTimes(mode, static_cast<std::uint32_t>(std::time(nullptr)), static_cast<std::uint32_t>(modified));
    else
      f.permissions(mode);
  });
  if (!done) return done.failure();
  return std::nullopt;
}

serverCopy copySFTPOnServer(wire& w, const std::string& source, const attributes& attrs, const std::string& folder,
                            const std::string& target, transferProgress& progress) {
  serverCopy out;
  // Set first so that every early failure below is final for the caller; only a declined copy
  // request turns it off again.
  out.used = true;
  auto fail = [&](problem p) {
    out.fault = std::move(p);
    return out;
  };
  auto reading = w.open(source, sftp::openRead);
  if (!reading) return fail(explain(duplicateStage, reading.failure()));
  struct closer {
    wire& w;
    std::string handle;
    ~closer() {
      if (!handle.empty()) (void)w.closeHandle(handle);
    }
  } readHandle{w, *reading};
  auto now = w.fstat(readHandle.handle);
  if (!now) return fail(explain(duplicateStage, now.failure()));
  // Compares the opened file with what the caller's stat saw, so a source replaced or modified
  // between the two calls is refused rather than copied.
  if (now->kind() != "file" || now->size != attrs.size || now->sizeKnown != attrs.sizeKnown ||
      now->modified != attrs.modified)
    return fail(serverFileChanged());

  auto token = randomToken();
  if (!token) return fail(explain(duplicateStage, token.failure()));
  const std::string temporary = joinPath(folder, ".corvidel-" + *token + ".part");
  // The exclusive flag makes the open fail instead of writing into an existing file, and 0600
  // keeps the content private until the final mode is set.
  auto writing = w.open(temporary, sftp::openWrite | sftp::openCreate | sftp::openExclusive, 0600);
  if (!writing) return fail(explain(duplicateStage, writing.failure()));
  // Runs on every exit, after a successful publish too, and closes the handle before removing the
  // temporary name. It is declared after `readHandle`, so it is destroyed first. Its own failures
  // are ignored.
  struct remover {
    wire& w;
    std::string handle;
    const std::string& temporary;
    ~remover() {
      if (!handle.empty()) (void)w.closeHandle(handle);
      (void)w.remove(temporary);
    }
  } written{w, *writing, temporary};

  auto copied = w.call(sftp::EXTENDED, sftp::STATUS, [&](fields& f) {
    // Source offset 0 and length 0 ask for everything up to the end of the file, written from
    // offset 0 of the temporary file.
    f.str(w.copyData).blob(readHandle.handle).u64(0).u64(0).blob(written.handle).u64(0);
  });
  if (!copied) {
    const int status = sftpStatusOf(copied.failure());
    // A refusal for lack of permission, or a failure that carries no SFTP status, is reported as
    // it is. Any other status means another route may still work.
    if (status != 0 && status != sftp::statusPermissionDenied) {
      out.used = false;  // the server declines: the copy goes through here
      return out;
    }
    return fail(explain(duplicateStage, copied.failure()));
  }
  auto made = w.fstat(written.handle);
  if (!made) return fail(explain(duplicateStage, made.failure()));
  if (!made->sizeKnown || made->size != attrs.size) return fail(serverFileChanged());

  const std::uint32_t mode = permissionsOf(attrs);
  // Applied through the handle before the file gets its final name, so the copy never appears
  // there with its mode still to come. A failure does not stop the copy; it is reported once the
  // file is in place.
  const bool modeSet = !setSFTPModeAndTime(w, written.handle, mode, attrs.modified);
  auto closing = w.closeHandle(written.handle);
  // Cleared even when closing failed, so that `remover` does not close the same handle twice.
  written.handle.clear();
  if (closing) return fail(explain(duplicateStage, *closing));

  if (auto e = w.publish(temporary, target)) {
    // Tells a lost race from a real failure: if the target exists now, the caller tries its next
    // candidate.
    if (w.stat(target)) {
      out.taken = true;
      return out;
    }
    return fail(explain(duplicateStage, *e));
  }
  // The bytes never pass through here, so the whole size is added in one step, against the
  // single-size total.
  progress.add(static_cast<std::int64_t>(attrs.size));
  if (!modeSet) out.fault = privatePermissionsKept(mode);
  return out;
}

hereCopy copySFTPThroughHere(const context& ctx, wire& w, const std::string& source, const attributes& attrs,
                             const std::string& folder, const std::string& name, transferProgress& progress) {
  hereCopy out;
  auto here = privateFolder::make("corvidel-duplicate-");
  if (!here) {
    out.fault = explain(duplicateStage, here.failure());
    return out;
  }
  progressBothWays(progress, attrs.size);
  transferOptions down;
  down.ctx = ctx;
  copied got = downloadWith(w, source, here->path(), &progress, down);
  if (got.fault) {
    out.fault = std::move(got.fault);
    return out;
  }
  const std::string downloaded = baseName(got.path);
  // The upload is given no separate target name and takes it from the local file, so the download
  // is renamed to the candidate first.
  if (downloaded != name) {
    if (auto e = here->root().renameNoReplace(downloaded, name, rooted::links::never)) {
      out.fault = explain(duplicateStage, *e);
      return out;
    }
  }
  // The copy gets the source's permissions before it takes its name, and
  // a server that refuses them is told as a warning.
  transferOptions up;
  up.ctx = ctx;
  uploadExtras duplicate;
  duplicate.mode = permissionsOf(attrs);
  copied sent = uploadWith(w, joinPath(here->path(), name), folder, &progress, up, duplicate);
  // Only this fault leads to another candidate; all others, warnings included, go back to the
  // caller.
  if (sent.fault && sent.fault->code == "DESTINATION_EXISTS" && !sent.fault->warning) {
    out.taken = true;
    return out;
  }
  out.fault = std::move(sent.fault);
  return out;
}

createdCopy duplicateSFTP(const context& ctx, wire& w, const std::string& source, const std::string& folder,
                          const std::vector<std::string>& candidates, transferProgress& progress) {
  createdCopy out;
  auto fail = [&](problem p) {
    out.fault = std::move(p);
    return out;
  };
  auto attrs = w.stat(source);
  if (!attrs) return fail(explain(duplicateStage, attrs.failure()));
  if (attrs->kind() != "file") return fail(filesOnly());
  auto into = w.stat(folder);
  if (!into) return fail(explain(duplicateStage, into.failure()));
  if (into->kind() != "folder")
    return fail(serverFolderRequired(duplicateStage));
  progress.setTotal(attrs->size);

  const bool byServer = !w.copyData.empty() && w.hardlink;
  for (const std::string& candidate : candidates) {
    const std::string target = joinPath(folder, candidate);
    auto present = w.stat(target);
    if (present) continue;
    // Only a clear "no such file" makes a name free. Any other failure leaves that open, so the
    // duplicate stops instead of guessing.
    if (!noSuchFile(present.failure())) return fail(explain(duplicateStage, present.failure()));
    if (auto e = ctx.err()) return fail(explain(duplicateStage, *e));
    if (byServer) {
      serverCopy s = copySFTPOnServer(w, source, *attrs, folder, target, progress);
      if (s.taken) continue;
      // When the server declined, `used` is false and the same candidate goes on to the copy
      // through here.
      if (s.used) {
        out.path = target;
        out.server = true;
        out.fault = std::move(s.fault);
        if (out.fault && !out.fault->warning) out.path.clear();
        return out;
      }
    }
    hereCopy h = copySFTPThroughHere(ctx, w, source, *attrs, folder, candidate, progress);
    if (h.taken) continue;
    out.fault = std::move(h.fault);
    if (!out.fault || out.fault->warning) out.path = target;
    return out;
  }
  return fail(noFreeName(candidates.size()));
}

createdCopy duplicateFTP(const context& ctx, ftpClient& c, const std::string& folder,
                         const std::vector<std::string>& candidates, transferProgress& progress,
                         const std::string& sourcePath, std::string& leftover) {
  createdCopy out;
  auto fail = [&](problem p) {
    out.fault = std::move(p);
    return out;
  };
  auto listed = c.list(ctx, folder);
  if (!listed) return fail(listed.takeFailure());
  std::optional<std::string> chosen;
  // Names are checked against one listing, taken before the download. A candidate that FTP cannot
  // carry is passed over like a taken one. If the chosen name appears later, the upload's fault is
  // returned and no further candidate is tried.
  for (const std::string& candidate : candidates) {
    bool taken = false;
    for (const entry& e : listed->entries)
      if (e.name == candidate) taken = true;
    if (!taken && validFTPName(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return fail(noFreeName(candidates.size()));

  auto here = privateFolder::make("corvidel-duplicate-");
  if (!here) return fail(explain(duplicateStage, here.failure()));
  copied got = download(c, ctx, sourcePath, here->path(), &progress);
  if (got.fault) return fail(std::move(*got.fault));
  auto st = statPath(got.path);
  if (!st) return fail(explain(duplicateStage, error::system(st.failure().number(), "stat " + got.path)));
  // The size comes from the downloaded file, so the doubled total is set only once the first half
  // is done.
  progressBothWays(progress, static_cast<std::uint64_t>(st->st_size));
  const std::string downloaded = baseName(got.path);
  if (downloaded != *chosen) {
    if (auto e = here->root().renameNoReplace(downloaded, *chosen, rooted::links::never))
      return fail(explain(duplicateStage, *e));
  }
  copied sent = upload(c, ctx, joinPath(here->path(), *chosen), folder, &progress, leftover);
  out.path = sent.path;
  out.fault = std::move(sent.fault);
  if (out.fault && !out.fault->warning) out.path.clear();
  return out;
}

copyOutcome duplicateRemote(const context& ctx, transferProgress& progress, const duplicateRequest& req,
                            sshClient& ssh, const ftpLender& lend) {
  copyOutcome out;
  auto fail = [&](problem p) {
    out.fault = std::move(p);
    return out;
  };
  // An empty `onConflict` is accepted and acts like "rename", since only "fail" turns off the
  // alternative names below.
  if ((!req.onConflict.empty() && req.onConflict != "rename" && req.onConflict != "fail") || !validName(req.name) ||
      !validUTF8(req.name) || !duplicateLineSafe(req.name) || !cleanServerFolder(req.path))
    return fail(copyItemsInvalid(duplicateStage));
  if (!req.destination.empty() && !cleanServerFolder(req.destination))
    return fail(destinationFolderInvalid(duplicateStage));
  if (req.kind != "file") return fail(filesOnly());

  const auto candidates = copyNames(req.name, true, req.onConflict != "fail", req.copyNaming);
  const std::string folder = req.destination.empty() ? req.path : req.destination;
  const std::string source = joinPath(req.path, req.name);
  createdCopy made;
  if (isSFTP(req.server)) {
    auto p = openSession(ssh, ctx, req.server, transferMaxDuration, false, [&](wire& w) -> std::optional<problem> {
      made = duplicateSFTP(ctx, w, source, folder, candidates, progress);
      return made.fault;
    });
    // The session can fail without the callback ever running, which would leave `made` without a
    // fault; its problem is therefore copied in.
    if (p) made.fault = p;
  } else {
    auto client = lend(ctx);
    if (!client) return fail(client.takeFailure());
    std::string leftover;
    made = duplicateFTP(ctx, **client, folder, candidates, progress, source, leftover);
    if (made.fault) removeFTPLeftover(lend, ctx, leftover, *made.fault);
  }
  // From here on the copy exists, possibly with a warning, which is passed on beside the result.
  if (made.fault && !made.fault->warning) return fail(std::move(*made.fault));
  out.copy.names = {baseName(made.path)};
  out.copy.files = 1;
  out.copy.server = made.server;
  out.fault = std::move(made.fault);
  out.destination = folder;
  return out;
}

}  // namespace corvidel
