// The FTP and FTPS halves of edit sessions. FTP cannot look at a file
// without following links and has no safe replace: the server's identity of
// a file is what SIZE and MDTM report, and an upload goes to a hidden
// temporary name that is renamed over the file only after the change check
// passed once more.
#include "tools/remote_edit.hpp"

#include "core/paths.hpp"
#include "ftp/ftp_files.hpp"
#include "servers/ftp_remote.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

problem ftpMissing() {
  return issue("Open server file", "FTP_550", "The server could not find this file",
               "Refresh the server folder and select the file again.");
}

problem replaceUnavailable() {
  return issue("Edit file", "FTP_REPLACE_UNAVAILABLE", "The server did not replace the file",
               "The server file was kept. The server may not allow renaming over an existing file; use SFTP to "
               "replace it.");
}

}  // namespace

// SIZE, then MDTM of the server path.
result<ftpFileProbe> ftpIdentity(ftpClient& c, const context& ctx, const std::string& path) {
  return probeFTPFile(c, ctx, path, true);
}

std::optional<problem> downloadFTPEdit(editPlace& place, const context& ctx, editSession& s,
                                       transferProgress* progress) {
  auto entry = readyFTP(place.servers, ctx, s.connectionId, s.account);
  if (!entry) return entry.takeFailure();
  ftpClient& client = *(*entry)->client;
  auto first = ftpIdentity(client, ctx, s.path);
  if (!first) return first.takeFailure();
  if (first->missing) return ftpMissing();
  if (!first->sizeKnown)
    return issue("Edit file", "EDIT_UNAVAILABLE", "The server does not report the file size",
                 "Without a size Corvidel cannot tell whether the file changed before uploading. Use SFTP, or "
                 "download and upload the file yourself.");
  if (first->size > static_cast<std::uint64_t>(editFileLimit)) return editTooLarge();
  copied got = download(client, ctx, s.path, s.dir, progress, false);
  if (got.fault && !got.fault->warning) return got.fault;
  auto again = ftpIdentity(client, ctx, s.path);
  if (!again) return again.takeFailure();
  if (again->missing || again->size != first->size || again->sizeKnown != first->sizeKnown ||
      again->modified != first->modified)
    return serverFileChanged();
  s.server.size = first->size;
  s.server.sizeKnown = true;
  s.server.modified = first->modified;
  s.weakCheck = first->modified == 0;
  return std::nullopt;
}

result<editMeta> ftpEditUpload(editPlace& place, const context& ctx, const editSession& s, const std::string& local,
                               bool force, transferProgress* progress) {
  auto entry = readyFTP(place.servers, ctx, s.connectionId, s.account);
  if (!entry) return entry.takeFailure();
  ftpClient& client = *(*entry)->client;
  auto check = [&]() -> std::optional<problem> {
    auto now = ftpIdentity(client, ctx, s.path);
    if (!now) return now.takeFailure();
    return checkServerUnchanged(s, now->missing, now->sizeKnown, now->size, now->modified, force);
  };
  if (auto p = check()) return *p;

  const std::string folder = folderOf(s.path);
  // The tab's connection once more, signed in again if it went: for removing the copy.
  const ftpLender again = [&](const context& c) -> result<ftpClient*> {
    auto e = readyFTP(place.servers, c, s.connectionId, s.account);
    if (!e) return e.takeFailure();
    return (*e)->client.get();
  };
  std::string leftover;
  auto staged = stageFTPUpload(client, ctx, local, folder, progress, leftover, false);
  if (!staged) {
    problem p = staged.takeFailure();
    removeFTPLeftover(again, ctx, leftover, p);
    return p;
  }
  const std::string temporary = staged->temporary;
  // The copy goes again when anything after fails.
  auto fail = [&](problem p) -> result<editMeta> {
    const context cleanup = ctx.withoutCancel().withTimeout(uploadCleanupTimeout);
    bool gone = false;
    if (!client.closed()) {
      gone = removeFTPTemporary(client, cleanup, temporary);
    } else if (auto c = again(cleanup)) {
      gone = removeFTPTemporary(**c, cleanup, temporary);  // a new sign-in: `client` is not used again
    }
    if (!gone) p.next += " The uploaded copy remains at " + temporary + ".";
    return p;
  };
  if (folderOf(temporary) != folder) return fail(editUnsafePath());
  if (auto p = check()) return fail(*p);
  ftpReply from = client.command(ctx, "RNFR " + temporary);
  if (from.err || from.code != 350) return fail(replaceUnavailable());
  // Over the file on purpose: the change check just passed.
  ftpReply to = client.command(ctx, "RNTO " + s.path);
  if (to.err || to.code / 100 != 2) return fail(replaceUnavailable());
  auto fresh = ftpIdentity(client, ctx, s.path);
  if (!fresh) return fresh.takeFailure();
  editMeta out;
  out.size = fresh->size;
  out.sizeKnown = fresh->sizeKnown;
  out.modified = fresh->modified;
  return out;
}

}  // namespace corvidel
