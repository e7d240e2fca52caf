#include "transfer/ftp_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "core/ascii.hpp"
#include "core/bandwidth.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_files.hpp"
#include "ftp/ftp_list.hpp"
#include "ftp/ftp_reply.hpp"
#include "system/disk_place.hpp"
#include "system/file_io.hpp"
#include "transfer/partial_download.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/upload_sweep.hpp"

namespace corvidel {

namespace {

// Bytes moved between a data connection and a file per step: large enough
// that a gigabyte is few system calls, small enough for the speed limit.
constexpr std::size_t ftpCopyBlock = 256 * 1024;

constexpr std::string_view downloadStage = "Download file";
constexpr std::string_view uploadStage = "Upload file";

copied ftpFail(problem p) { return {{}, std::move(p)}; }

bool lineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

problem sizeMismatch() {
  return issue("Verify download", "FTP_SIZE_MISMATCH", "The download size did not match",
               "Refresh the folder and try again. If it repeats, ask the hosting provider to check the file.");
}

// --- download ----------------------------------------------------------------

// What one RETR attempt found besides its problem.
struct retrieval {
  std::optional<problem> failure;
  bool shortRead = false;  // the server sent fewer bytes than SIZE said
  bool mismatch = false;   // the kept bytes are not the server's
};

// Reads exactly the buffer's length; false when the stream ended first.
fallible<bool> readExactly(netStream& s, std::string& into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = s.read(into.data() + got, into.size() - got);
    if (!n) return n.failure();
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

// Copies the stream into the part from `position`: `limit` bytes when the
// size is known (fewer is a short read), else to the stream's end.
struct copyOut {
  bool ended = false;  // the stream ended before the limit
  std::uint64_t position = 0;
};
fallible<copyOut> copyToPart(const context& ctx, netStream& s, partialDownload& part, std::uint64_t position,
                             std::optional<std::uint64_t> limit, transferProgress* progress) {
  std::vector<char> buffer(ftpCopyBlock);
  copyOut out{false, position};
  std::uint64_t left = limit.value_or(UINT64_MAX);
  std::optional<std::uint64_t> whole;  // the file's size, when the server told it
  if (limit) whole = position + *limit;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    auto n = s.read(buffer.data(), want);
    if (!n) return n.failure();
    if (*n == 0) {
      out.ended = limit.has_value();
      return out;
    }
    std::optional<error> local;
    const throttledWriter into(
        [&](std::string_view piece) -> std::optional<error> {
          auto written = part.writeAt(piece, out.position);
          if (!written) {
            local = part.placed(written.failure(), whole);
            return local;
          }
          out.position += piece.size();
          return std::nullopt;
        },
        ctx, transferDirection::download);
    if (auto e = into.write(std::string_view(buffer.data(), *n))) return local ? ftpLocalError(*local) : *e;
    left -= *n;
    if (progress) progress->add(static_cast<std::int64_t>(*n));
  }
  return out;
}

// The kept bytes are compared with what the server sends from the REST
// offset; writing goes on after them only when they match.
retrieval retrieveOnce(ftpClient& c, const context& ctx, const std::string& path, partialDownload& part,
                       const ftpFileProbe& probe, transferProgress* progress, bool resumable) {
  retrieval r;
  partTail tail;
  if (part.start() > 0) {
    auto t = part.tail();
    if (!t) {
      r.failure = explain("Read local file", t.failure());
      return r;
    }
    tail = std::move(*t);
  }
  const std::uint64_t restOffset = part.start() > 0 ? tail.offset : 0;
  if (resumable && progress) progress->resumeFrom(part.start());

  auto outcome = c.transferDataAt(
      ctx, downloadStage, "RETR " + path, restOffset,
      [&](ftpDataStream& s, const std::string&, bool restAccepted) -> std::optional<problem> {
        std::uint64_t position = 0;
        if (part.start() > 0 && (restOffset == 0 || restAccepted)) {
          std::string server(tail.bytes.size(), '\0');
          auto whole = readExactly(s, server);
          if (!whole) return ftpDataProblem(downloadStage, whole.failure());
          if (auto e = throttle(ctx, transferDirection::download, server.size()))
            return ftpDataProblem(downloadStage, *e);
          if (!*whole || !part.matchesTail(server)) {
            r.mismatch = true;
            if (!*whole) return std::nullopt;
            // The rest of this stream is not ours to keep.
            std::vector<char> sink(ftpCopyBlock);
            for (;;) {
              auto n = s.read(sink.data(), sink.size());
              if (!n) return ftpDataProblem(downloadStage, n.failure());
              if (*n == 0) return std::nullopt;
            }
          }
          position = part.start();
        } else if (part.start() > 0) {
          // The server would not start midway: the whole file again.
          if (auto e = part.restart()) return explain("Write local file", *e);
          if (progress) progress->resumeFrom(0);
        }
        std::optional<std::uint64_t> limit;
        if (probe.sizeKnown) limit = probe.size > position ? probe.size - position : 0;
        fallible<copyOut> copied = copyOut{};
        {
          // A crash meanwhile leaves a record the next attempt resumes from.
          partCheckpoints checkpoints(part);
          copied = copyToPart(ctx, s, part, position, limit, progress);
        }
        if (!copied) return ftpDataProblem(downloadStage, copied.failure());
        if (copied->ended) {
          r.shortRead = true;
          return std::nullopt;
        }
        if (!limit) return std::nullopt;
        char extra = 0;
        auto more = s.read(&extra, 1);
        if (!more) return ftpDataProblem(downloadStage, more.failure());
        if (*more > 0) return sizeMismatch();  // longer than SIZE said
        return std::nullopt;
      });
  r.failure = std::move(outcome.failure);
  return r;
}

result<std::string> downloadName(const std::string& serverPath) {
  const std::string name = baseName(serverPath);
  if (serverPath.empty() || serverPath.front() != '/' || lineBreak(serverPath) || !validName(name) ||
      !validUTF8(name))
    return issue("Prepare download", "INVALID_NAME", "This file name is unavailable",
                 "Choose a file with a name supported by this computer.");
  return name;
}

// --- upload ------------------------------------------------------------------

constexpr std::string_view publishStage = "Complete upload";

problem stagedSizeMismatch() {
  return issue("Verify upload", "FTP_SIZE_MISMATCH", "The upload size did not match",
               "The server did not store every byte that was sent. Try again. If it repeats, ask the hosting "
               "provider to check the space left on the server.");
}

problem publishedSizeMismatch(const std::string& destination) {
  problem p = issue("Verify upload", "FTP_SIZE_MISMATCH", "The upload size did not match",
                    "The server does not show " + destination +
                        " with the size that was sent. Check that file before uploading again.");
  p.noRetry = true;
  return p;
}

// The local file an upload sends, open, and what it was when it was opened.
struct uploadSource {
  int fd = -1;
  struct stat ref {};
  std::uint64_t size = 0;
  std::string path;
};

// What sending the file found: a failure of this computer's side, which
// ends the data connection normally, or one of the connection.
struct sendOutcome {
  std::optional<problem> local, remote;
};

// Sends exactly `size` bytes of the open file.
sendOutcome sendFile(const context& ctx, const uploadSource& src, netStream& s, transferProgress* progress) {
  std::vector<char> buffer(ftpCopyBlock);
  std::uint64_t left = src.size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    auto k = readSome(src.fd, buffer.data(), want);
    if (!k) return {explain("Read local file", error::system(k.failure().number(), "read")), std::nullopt};
    if (*k == 0) return {ftpProblem("Send file", 0, error::text("the local file ended early")), std::nullopt};
    const std::size_t n = *k;
    const throttledWriter out([&s](std::string_view piece) { return s.write(piece); }, ctx,
                              transferDirection::upload);
    if (auto e = out.write(std::string_view(buffer.data(), n)))
      return {std::nullopt, ftpProblem("Send file", 0, e)};
    left -= n;
    if (progress) progress->add(static_cast<std::int64_t>(n));
  }
  return {};
}

// SOURCE_CHANGED when the open file is no longer what was examined before
// it went up.
std::optional<problem> localChange(const uploadSource& src) {
  auto seen = statFile(src.fd);
  if (!seen) return explain("Check local file", error::system(seen.failure().number(), "fstat " + src.path));
  if (unchangedFile(src.ref, *seen)) return std::nullopt;
  return issue("Check local file", "SOURCE_CHANGED", "The local file changed during upload",
               "Wait for it to finish saving, then verify the remote file before uploading again.");
}

struct storeAttempt {
  bool started = false;  // the server may hold a file under the temporary name
  std::optional<problem> failure;
};

// STOR to the temporary: a random name looked up free a moment ago, so the
// truncation STOR may do meets nothing of anyone's, and the name the data
// lands under is ours, where STOU would let the server pick one that its
// reply may not make known. A failure of this computer's side still ends
// the data connection normally, so that the control connection stays
// usable for removing what the server kept.
storeAttempt storeUploadTemporary(ftpClient& c, const context& ctx, const uploadSource& src,
                                  const std::string& temporary, transferProgress* progress) {
  std::optional<problem> local;
  auto outcome = c.transferData(ctx, uploadStage, "STOR " + temporary,
                                [&](ftpDataStream& s, const std::string&, bool) -> std::optional<problem> {
                                  sendOutcome sent = sendFile(ctx, src, s, progress);
                                  if (sent.remote) return sent.remote;
                                  local = sent.local ? std::move(sent.local) : localChange(src);
                                  return std::nullopt;
                                });
  if (outcome.failure) return {outcome.started, std::move(outcome.failure)};
  return {true, std::move(local)};
}

// A hidden name for the upload that is free in the folder, looked up
// together with the upload's own name when that must be free as well.
result<std::string> freeTemporary(ftpClient& c, const context& ctx, const std::string& folder,
                                  const std::string& ownName) {
  auto token = randomToken();
  if (!token) return explain("Prepare upload", token.failure());
  const std::string name = ".corvidel-" + *token + ".part";
  std::vector<std::string> names{name};
  if (!ownName.empty()) names.insert(names.begin(), ownName);
  auto looked = lookInFTPFolder(c, ctx, folder, names);
  if (!looked) return looked.takeFailure();
  // 192 random bits: the temporary is taken only on a server that claims
  // every name, which claims the upload's own name too.
  for (const ftpPresence& seen : *looked)
    if (seen.present) return destinationExists();
  return joinServerPath(folder, name);
}

context cleanupContext(const context& ctx) { return ctx.withoutCancel().withTimeout(uploadCleanupTimeout); }

// Removes the temporary after a failure and says in the problem what became
// of it; when the control connection is gone, it is left in `leftover`.
void dropTemporary(ftpClient& c, const context& ctx, const std::string& temporary, std::string& leftover,
                   problem& p) {
  const bool removed = !c.closed() && removeFTPTemporary(c, cleanupContext(ctx), temporary);
  if (!removed && c.closed()) leftover = temporary;
  reportUploadTemp(p, temporary, removed);
}

}  // namespace

bool resumableFTPProblem(const context& ctx, const std::optional<problem>& p) {
  if (!p) return false;
  if (ctx.done()) return true;
  return p->code == "FTP_425" || p->code == "FTP_426" || p->code == "FTPS_DATA_TLS" || p->code == "FTP_CONNECTION";
}

copied downloadResumable(ftpClient& c, const context& ctx, const std::string& serverPath,
                         const std::string& localFolder, transferProgress* progress, const std::string& account,
                         bool overwrite) {
  auto name = downloadName(serverPath);
  if (!name) return ftpFail(name.takeFailure());
  const std::string destination = joinPath(localFolder, *name);
  if (auto p = checkLocalDestination(destination, overwrite)) return ftpFail(*p);

  auto probe = probeFTPFile(c, ctx, serverPath, !account.empty());
  if (!probe) return ftpFail(probe.takeFailure());
  if (probe->sizeKnown && progress) progress->setTotal(probe->size);
  auto prepared = prepareDownload(localFolder, destination, account, serverPath, probe->size, probe->sizeKnown,
                                  probe->modified);
  if (!prepared) {
    std::optional<std::uint64_t> needed;
    if (probe->sizeKnown) needed = probe->size;
    return ftpFail(explain("Open local destination", placedError(prepared.failure(), localFolder, needed)));
  }
  partialDownload& part = *prepared;

  retrieval r = retrieveOnce(c, ctx, serverPath, part, *probe, progress, !account.empty());
  if (r.mismatch) {
    if (auto e = part.restart()) return ftpFail(explain("Write local file", *e));
    if (!r.failure) r = retrieveOnce(c, ctx, serverPath, part, *probe, progress, !account.empty());
  }
  if (r.failure) {
    if (resumableFTPProblem(ctx, r.failure)) return ftpFail(keptIfPossible(std::move(*r.failure), part));
    return ftpFail(std::move(*r.failure));
  }
  if (r.shortRead) return ftpFail(sizeMismatch());
  if (part.restored()) {
    // A download that went on from kept bytes (no restart cleared them): the
    // file must still be the one those bytes came from.
    auto again = probeFTPFile(c, ctx, serverPath, true);
    if (!again) return ftpFail(again.takeFailure());
    if (!again->sizeKnown || again->size != probe->size || again->modified != probe->modified)
      return ftpFail(serverFileChanged());
  }
  if (auto e = part.close()) return ftpFail(explain("Close local file", part.placed(*e, std::nullopt)));
  if (auto e = publishLocal(part.part(), destination, overwrite))
    return ftpFail(explain("Complete download", part.placed(*e, std::nullopt)));
  return {destination, std::nullopt};
}

copied download(ftpClient& c, const context& ctx, const std::string& serverPath, const std::string& localFolder,
                transferProgress* progress, bool overwrite) {
  return downloadResumable(c, ctx, serverPath, localFolder, progress, "", overwrite);
}

result<ftpStaged> stageFTPUpload(ftpClient& c, const context& ctx, const std::string& localPath,
                                 const std::string& serverFolder, transferProgress* progress, std::string& leftover,
                                 bool ownNameFree) {
  const std::string name = baseName(localPath);
  if (!validFTPName(name))
    return issue("Prepare upload", "INVALID_NAME", "This file name is unavailable",
                 "Rename the local file before uploading.");
  auto opened = openUploadSource(localPath);
  if (!opened) {
    problem p = opened.takeFailure();
    if (p.code == "FILE_REQUIRED") {
      p.title = "Choose a file to upload";
      p.next = "Open a folder and select an individual file.";
    }
    return p;
  }
  const uploadSource src{opened->fd.get(), opened->st, static_cast<std::uint64_t>(opened->st.st_size), localPath};
  if (progress) progress->setTotal(src.size);

  auto folder = c.directory(ctx, serverFolder);
  if (!folder) return folder.takeFailure();
  const std::string here = cleanPath(*folder);
  auto temporary = freeTemporary(c, ctx, here, ownNameFree ? name : std::string());
  if (!temporary) return temporary.takeFailure();

  storeAttempt sent = storeUploadTemporary(c, ctx, src, *temporary, progress);
  std::optional<problem> failure = std::move(sent.failure);
  if (!failure) {
    // A temporary not seen at all is left to RNFR: a LIST may hide a name
    // beginning with a dot.
    auto looked = lookInFTPFolder(c, ctx, here, {baseName(*temporary)});
    if (!looked) failure = looked.takeFailure();
    else if ((*looked)[0].size && *(*looked)[0].size != src.size) failure = stagedSizeMismatch();
  }
  if (failure) {
    if (sent.started) dropTemporary(c, ctx, *temporary, leftover, *failure);
    return *failure;
  }
  return ftpStaged{*temporary, src.size};
}

copied upload(ftpClient& c, const context& ctx, const std::string& localPath, const std::string& serverFolder,
              transferProgress* progress, std::string& leftover) {
  auto staged = stageFTPUpload(c, ctx, localPath, serverFolder, progress, leftover, true);
  if (!staged) return ftpFail(staged.takeFailure());
  const std::string folder = folderOf(staged->temporary), name = baseName(localPath);
  const std::string destination = joinServerPath(folder, name);
  auto fail = [&](problem p) {
    dropTemporary(c, ctx, staged->temporary, leftover, p);
    return ftpFail(std::move(p));
  };

  // From the last look on, only the server's answers tell whether the name
  // holds the file: a Stop meanwhile waits for them, and one that came first
  // publishes nothing.
  stopHold hold(progress);
  if (hold.refused()) return fail(explain(publishStage, error::cancelled()));
  // FTP has no rename that refuses an existing name, and most servers' RNTO
  // replaces one: the name is looked at once more right before it.
  auto looked = lookInFTPFolder(c, ctx, folder, {name});
  if (!looked) return fail(looked.takeFailure());
  if ((*looked)[0].present) return fail(destinationExists());
  ftpReply from = c.command(ctx, "RNFR " + staged->temporary);
  if (from.err || from.code != 350) return fail(ftpProblem(publishStage, from.code, from.err));
  ftpReply to = c.command(ctx, "RNTO " + destination);
  if (to.err) {
    // The rename may have happened before the connection went.
    problem p = ftpProblem(publishStage, to.code, to.err);
    p.noRetry = true;
    p.next += " Check for an incomplete copy at " + destination + " before uploading again.";
    return fail(std::move(p));
  }
  if (to.code / 100 != 2) {
    // A server that refuses to rename over a name taken meanwhile.
    auto now = lookInFTPFolder(c, ctx, folder, {name});
    return fail(now && (*now)[0].present ? destinationExists() : ftpProblem(publishStage, to.code, to.err));
  }

  auto there = lookInFTPFolder(c, ctx, folder, {name});
  if (!there) {
    problem p = there.takeFailure();
    p.noRetry = true;
    return {destination, std::move(p)};
  }
  const ftpPresence& seen = (*there)[0];
  if (!seen.present || (seen.size && *seen.size != staged->size))
    return {destination, publishedSizeMismatch(destination)};
  return {destination, std::nullopt};
}

bool removeFTPTemporary(ftpClient& c, const context& ctx, const std::string& temporary) {
  if (!uploadTempName(baseName(temporary))) return false;
  ftpReply r = c.command(ctx, "DELE " + temporary);
  if (!r.err && r.code / 100 == 2) return true;
  if (r.err || r.code == 421) return false;
  auto looked = lookInFTPFolder(c, ctx, folderOf(temporary), {baseName(temporary)});
  return looked && !(*looked)[0].present;
}

namespace {

// A LIST of one item is at most a few lines; a folder's listing for a
// sweep ends there (a folder beyond it is not swept).
constexpr std::size_t itemListingLimit = 4096;
constexpr std::size_t folderListingLimit = 16u << 20;

// The lines of a LIST `arguments`, each parsed as an item of `folder`; none
// when the listing failed or passed `limit` bytes.
std::optional<std::vector<std::pair<entry, listStatus>>> listedLines(ftpClient& c, const context& ctx,
                                                                     const std::string& arguments,
                                                                     const std::string& folder, std::int64_t now,
                                                                     std::size_t limit) {
  std::string text;
  const auto reader = [&](ftpDataStream& s) -> std::optional<error> {
    char buffer[4096];
    while (text.size() <= limit) {
      auto n = s.read(buffer, sizeof buffer);
      if (!n) return n.failure();
      if (*n == 0) return std::nullopt;
      text.append(buffer, *n);
    }
    return std::nullopt;
  };
  if (c.data(ctx, "Clean up server folder", "LIST " + arguments, reader) || text.size() > limit) return std::nullopt;
  std::vector<std::pair<entry, listStatus>> out;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = parseLIST(line, folder, now);
    if (parsed.second != listStatus::skip) out.push_back(std::move(parsed));
  }
  return out;
}

// What the server's LIST of one path shows of the item itself: a listing by
// MLSD may follow a link (pyftpdlib's does), a LIST shows it as one. A
// server that hides dot files from LIST (ProFTPD) shows them with "-a",
// which another (pyftpdlib) takes for part of the name; ProFTPD names the
// item by the whole path it was given. None unless one of them showed the
// item alone.
std::optional<entry> listedAlone(ftpClient& c, const context& ctx, const std::string& path, std::int64_t now) {
  const std::string name = baseName(path);
  for (const std::string& arguments : {path, "-a " + path}) {
    auto lines = listedLines(c, ctx, arguments, folderOf(path), now, itemListingLimit);
    if (c.closed()) return std::nullopt;
    if (!lines || lines->size() != 1) continue;
    auto& [e, status] = lines->front();
    if (status == listStatus::unusable && e.name == path) {
      e.name = name;
      e.path = path;
    } else if (status != listStatus::entry || e.name != name) {
      continue;
    }
    return std::move(e);
  }
  return std::nullopt;
}

// The items of a server folder a sweep looks at: its MLSD listing, or,
// from a server without MLSD, its "LIST -a" (vsftpd hides dot files from a
// plain LIST).
std::optional<std::vector<entry>> sweptItems(ftpClient& c, const context& ctx, const std::string& folder,
                                             std::int64_t now) {
  std::vector<entry> items;
  if (c.mlsdSupported()) {
    auto listed = c.list(ctx, folder);
    if (!listed) return std::nullopt;
    items = std::move(listed->entries);
  }
  // A server may answer MLSD with a refusal only now.
  if (!c.mlsdSupported()) {
    auto lines = listedLines(c, ctx, "-a " + folder, folder, now, folderListingLimit);
    if (!lines) return std::nullopt;
    items.clear();
    for (auto& [e, status] : *lines)
      if (status == listStatus::entry) items.push_back(std::move(e));
  }
  return items;
}

}  // namespace

void sweepFTPUploads(ftpClient& c, const context& ctx, const std::string& folder, uploadSweeps* sweeps,
                     const std::string& account) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (sweeps && !sweeps->due(account, folder, now)) return;
  auto items = sweptItems(c, ctx, folder, now);
  if (!items || c.closed()) return;
  for (const entry& e : *items) {
    if (!uploadTempListed(e)) continue;
    auto itself = listedAlone(c, ctx, e.path, now);
    if (c.closed()) return;
    if (!itself || !uploadTempListed(*itself)) continue;
    // A listing may give the server's local time, to the minute: MDTM gives
    // it in UTC (RFC 3659), and nothing goes whose time is not known.
    auto probe = probeFTPFile(c, ctx, e.path, true);
    if (!probe) return;
    entry seen = *itself;
    seen.modified = probe->sizeKnown ? probe->modified : 0;
    if (seen.modified == 0) continue;
    if (!staleUploadTemp(seen, now)) {
      if (sweeps) sweeps->keptYoung(account, folder, seen.modified);
      continue;
    }
    (void)removeFTPTemporary(c, ctx, e.path);
  }
}

void removeFTPLeftover(const ftpLender& lend, const context& ctx, const std::string& leftover, problem& p) {
  if (leftover.empty() || !lend) return;
  const context cleanup = cleanupContext(ctx);
  auto c = lend(cleanup);
  reportUploadTemp(p, leftover, c && removeFTPTemporary(**c, cleanup, leftover));
}

transferAnswer ftpTransfer(const context& ctx, transferProgress& progress, const transferJob& job,
                           const ftpLender& lend, const transferHooks& hooks, uploadSweeps* sweeps) {
  transferAnswer answer;
  const bool uploading = job.direction == "upload";
  if (uploading && job.overwrite) {
    answer.error = ftpReplaceUnavailable();
    return answer;
  }
  auto client = lend(ctx);
  if (!client) {
    answer.error = client.takeFailure();
    return answer;
  }
  auto note = [&](const std::string& name, const std::string& local, const std::string& server) {
    if (hooks.noteCopied) hooks.noteCopied(ctx, name, local, server);
  };
  if (uploading) {
    sweepFTPUploads(**client, ctx, job.path, sweeps, sweepAccount(job.server));
    // A sweep that lost the connection leaves the upload a new sign-in.
    if ((*client)->closed()) client = lend(ctx);
    if (!client) {
      answer.error = client.takeFailure();
      return answer;
    }
  }
  copied c;
  if (uploading) {
    std::string leftover;
    c = upload(**client, ctx, job.source, job.path, &progress, leftover);
    // A new sign-in may replace the client: nothing below uses it after a failure.
    if (c.fault) removeFTPLeftover(lend, ctx, leftover, *c.fault);
    if (!c.fault || c.fault->warning) note(baseName(c.path), job.source, c.path);
  } else {
    const std::string account = signature(checked(job.server).value);
    c = downloadResumable(**client, ctx, job.source, job.path, &progress, account, job.overwrite);
    if (!c.fault || c.fault->warning) note(baseName(c.path), c.path, job.source);
  }
  // A Stop that came while the file was published leaves it complete; only
  // its check is not started.
  if ((!c.fault || c.fault->warning) && hooks.verifyCopiedFTP && !progress.cancelled()) {
    if (auto p = hooks.verifyCopiedFTP(ctx, **client, progress)) c.fault = p;
  }
  answer.destination = c.path;
  answer.error = std::move(c.fault);
  return answer;
}

}  // namespace corvidel
