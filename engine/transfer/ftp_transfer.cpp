#include "transfer/ftp_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/ascii.hpp"
#include "core/bandwidth.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_files.hpp"
#include "ftp/ftp_list.hpp"
#include "ftp/ftp_reply.hpp"
#include "transfer/partial_download.hpp"
#include "transfer/transfer_progress.hpp"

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

problem serverFileChanged() {
  return issue("Read server file", "SOURCE_CHANGED", "The server file changed during the download",
               "The download was not saved. Wait until the file is no longer being updated, refresh the server "
               "folder and try again.");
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
            local = written.failure();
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
        auto copied = copyToPart(ctx, s, part, position, limit, progress);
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

problem stouUnavailable() {
  problem p = issue(std::string(uploadStage), "FTP_STOU_UNAVAILABLE", "This server does not accept unique uploads",
                    "Connect with SFTP or ask your host to enable the FTP STOU command.");
  p.noRetry = true;
  return p;
}

// Refusals of the command itself, before any data: the server may not know
// STOU, or not with a name.
bool stouRefused(const ftpClient::dataOutcome& o, std::initializer_list<std::string_view> codes) {
  if (o.started || !o.failure || o.failure->stage != uploadStage) return false;
  return std::find(codes.begin(), codes.end(), o.failure->code) != codes.end();
}

// Sends exactly `size` bytes of the open file.
std::optional<problem> sendFile(const context& ctx, int fd, netStream& s, std::uint64_t size,
                                transferProgress* progress) {
  std::vector<char> buffer(ftpCopyBlock);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    ssize_t k = ::read(fd, buffer.data(), want);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return explain("Read local file", error::system(errno, "read"));
    if (k == 0) return ftpProblem("Send file", 0, error::text("the local file ended early"));
    const auto n = static_cast<std::size_t>(k);
    const throttledWriter out([&s](std::string_view piece) { return s.write(piece); }, ctx,
                              transferDirection::upload);
    if (auto e = out.write(std::string_view(buffer.data(), n))) return ftpProblem("Send file", 0, e);
    left -= n;
    if (progress) progress->add(static_cast<std::int64_t>(n));
  }
  return std::nullopt;
}

bool ftpSameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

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
  if (!prepared) return ftpFail(explain("Open local destination", prepared.failure()));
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
  if (auto e = part.close()) return ftpFail(explain("Close local file", *e));
  if (auto e = publishLocal(part.part(), destination, overwrite)) return ftpFail(explain("Complete download", *e));
  return {destination, std::nullopt};
}

copied download(ftpClient& c, const context& ctx, const std::string& serverPath, const std::string& localFolder,
                transferProgress* progress, bool overwrite) {
  return downloadResumable(c, ctx, serverPath, localFolder, progress, "", overwrite);
}

copied upload(ftpClient& c, const context& ctx, const std::string& localPath, const std::string& serverFolder,
              transferProgress* progress) {
  const std::string name = baseName(localPath);
  if (!validFTPName(name))
    return ftpFail(issue("Prepare upload", "INVALID_NAME", "This file name is unavailable",
                      "Rename the local file before uploading."));
  auto opened = openUploadSource(localPath);
  if (!opened) {
    problem p = opened.takeFailure();
    if (p.code == "FILE_REQUIRED") {
      p.title = "Choose a file to upload";
      p.next = "Open a folder and select an individual file.";
    }
    return ftpFail(std::move(p));
  }
  const struct stat ref = opened->st;
  const auto size = static_cast<std::uint64_t>(ref.st_size);
  if (progress) progress->setTotal(size);

  auto folder = c.directory(ctx, serverFolder);
  if (!folder) return ftpFail(folder.takeFailure());
  const std::string here = cleanPath(*folder);

  std::string serverPath;
  auto send = [&](const std::string& command, const std::string& requested) {
    return c.transferData(ctx, uploadStage, command,
                          [&](ftpDataStream& s, const std::string& preliminary, bool) -> std::optional<problem> {
                            auto named = ftpUniquePath(here, preliminary, requested);
                            if (!named)
                              return issue(std::string(uploadStage), "FTP_UPLOAD_NAME_UNKNOWN",
                                           "The server did not confirm a filename",
                                           "Check the server folder for an empty file before uploading again.");
                            serverPath = *named;
                            if (auto p = sendFile(ctx, opened->fd.get(), s, size, progress)) return p;
                            struct stat now {};
                            if (::fstat(opened->fd.get(), &now) != 0)
                              return explain("Check local file", error::system(errno, "fstat " + localPath));
                            if (static_cast<std::uint64_t>(now.st_size) != size || !ftpSameTime(now.st_mtim, ref.st_mtim))
                              return issue("Check local file", "SOURCE_CHANGED", "The local file changed during upload",
                                           "Wait for it to finish saving, then verify the remote file before "
                                           "uploading again.");
                            return std::nullopt;
                          });
  };
  auto outcome = send("STOU " + name, name);
  // Some servers take STOU only without a name (ProFTPD answers 500 to one
  // holding a blank); one without STOU refuses the bare command too.
  if (stouRefused(outcome, {"FTP_500", "FTP_501", "FTP_504"})) outcome = send("STOU", "");
  if (!outcome.failure) return {serverPath, std::nullopt};
  if (stouRefused(outcome, {"FTP_500", "FTP_501", "FTP_502", "FTP_504"})) return {serverPath, stouUnavailable()};
  problem p = std::move(*outcome.failure);
  if (outcome.started) {
    p.noRetry = true;
    if (!serverPath.empty())
      p.next += " Check for an incomplete copy at " + serverPath + " before uploading again.";
    else if (p.code != "FTP_UPLOAD_NAME_UNKNOWN")
      p.next += " Check the server folder for an incomplete file before uploading again.";
  }
  return {serverPath, std::move(p)};
}

transferAnswer ftpTransfer(const context& ctx, transferProgress& progress, const transferJob& job,
                           const ftpLender& lend, const transferHooks& hooks) {
  transferAnswer answer;
  const bool uploading = job.direction == "upload";
  if (uploading && job.overwrite) {
    answer.error = issue("Replace file", "FTP_REPLACE_UNAVAILABLE", "Use SFTP to replace server files",
                         "FTP uploads create a separate copy. Use SFTP for confirmed replacement.");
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
  copied c;
  if (uploading) {
    c = upload(**client, ctx, job.source, job.path, &progress);
    if (!c.fault || c.fault->warning) note(baseName(c.path), job.source, c.path);
  } else {
    const std::string account = signature(checked(job.server).value);
    c = downloadResumable(**client, ctx, job.source, job.path, &progress, account, job.overwrite);
    if (!c.fault || c.fault->warning) note(baseName(c.path), c.path, job.source);
  }
  if ((!c.fault || c.fault->warning) && hooks.verifyCopiedFTP) {
    if (auto p = hooks.verifyCopiedFTP(ctx, **client, progress)) c.fault = p;
  }
  answer.destination = c.path;
  answer.error = std::move(c.fault);
  return answer;
}

}  // namespace corvidel
