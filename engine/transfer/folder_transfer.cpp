#include "transfer/folder_transfer.hpp"

#include <memory>

#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_list.hpp"
#include "ssh/ssh.hpp"
#include "transfer/sftp_tree.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

bool lineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Absolute and clean paths, a source name every protocol can carry, and
// nothing that would end an FTP command line early.
bool validFolderRequest(const transferJob& job) {
  const std::string name = baseName(job.source);
  return !job.source.empty() && job.source.front() == '/' && cleanPath(job.source) == job.source &&
         !job.path.empty() && job.path.front() == '/' && validFTPName(name) && !lineBreakOrNul(job.path) &&
         !lineBreakOrNul(job.source);
}

copyNote noteFor(const folderRoutes& routes, const context& ctx) {
  return [&routes, ctx](const std::string& name, const std::string& local, const std::string& server) {
    if (routes.hooks.noteCopied) routes.hooks.noteCopied(ctx, name, local, server);
  };
}

// The SFTP route: the sessions under a context that lingers a moment past a
// stop (when connections are shared), the copies under the request's own.
treeRun sftpFolder(const folderRoutes& routes, const context& ctx, const transferJob& job,
                   const std::string& destination, transferProgress& progress) {
  std::unique_ptr<lingering> linger;
  context sessions = ctx;
  sftpExtraSessions extras;
  if (routes.ssh.share) {
    linger = lingerContext(ctx, treeStopGrace);
    sessions = linger->ctx();
    extras = extraSessions(routes.ssh, sessions, job.server, routes.reserveExtra);
  }
  const copyNote note = noteFor(routes, ctx);
  treeRun run;
  run.fault = openSession(routes.ssh, sessions, job.server, transferMaxDuration, false,
                          [&](wire& w) -> std::optional<problem> {
                            treeRun copied = sftpTreeWith(ctx, w, job, destination, progress, extras, note);
                            run.present = copied.present;
                            if (copied.fault && !copied.fault->warning) return copied.fault;
                            if (routes.hooks.verifyCopied) {
                              if (auto p = routes.hooks.verifyCopied(ctx, w)) return p;
                            }
                            return copied.fault;
                          });
  return run;
}

}  // namespace

transferAnswer transferFolder(const folderRoutes& routes, const context& ctx, const transferJob& job,
                              transferProgress& progress) {
  transferAnswer answer;
  if (!validFolderRequest(job)) {
    answer.error = issue("Transfer folder", "INVALID_PATH", "Choose a regular source folder and destination",
                         "Open both parent folders and select the folder to copy.");
    return answer;
  }
  answer.destination = joinPath(job.path, baseName(job.source));
  if (!isSFTP(job.server)) {
    answer.error = unavailableTransfer("Transfer folder", "FTP folder transfers are not available yet");
    return answer;
  }
  treeRun run = sftpFolder(routes, ctx, job, answer.destination, progress);
  answer.error = run.fault ? std::move(run.fault) : presentNotice(run.present);
  return answer;
}

}  // namespace corvidel
