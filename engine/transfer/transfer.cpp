#include "transfer/transfer.hpp"


#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "core/wipe.hpp"
#include "ssh/ssh.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/tracked_run.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

problem chooseFile() {
  return issue("Choose file", "INVALID_TRANSFER", "Choose a file and a destination",
               "Open both folders and select a file to transfer.");
}

// Paths from the page are absolute, clean and valid UTF-8: a relative or
// unclean path would name what the user did not see. The source is a listed
// item and may hold any character a name can; the destination folder is
// held to the rules of folder paths.
bool pathsValid(const transferJob& job) {
  const bool upload = job.direction == "upload";
  return validItemPath(job.source) &&
         (upload ? validRemoteFolder(job.path) : validLocalFolder(job.path));
}

}  // namespace

relayRecord::~relayRecord() { wipe(sourceServer.password); }

transferJob::~transferJob() { wipe(server.password); }

problem unavailableTransfer(std::string stage, std::string title) {
  return issue(std::move(stage), "INVALID_PROTOCOL", std::move(title),
               "Use an SFTP server and single files for transfers in this version.");
}

std::optional<problem> checkTransfer(const transferJob& job) {
  if (job.path.empty() || job.source.empty() ||
      (job.direction != "upload" && job.direction != "download") || !pathsValid(job))
    return chooseFile();
  if (!job.kind.empty() && job.kind != "file" && job.kind != "folder")
    return invalidTransferItem();
  return std::nullopt;
}

transferAnswer trackTransfer(transferTracking& t, sshClient& ssh, const context& ctx, const transferJob& job) {
  const transferHooks& hooks = t.hooks;
  transferAnswer answer;
  const transferLimits limits = t.limits;
  const bool plan = job.plan.has_value();
  const bool folder = job.kind == "folder";
  trackedRun tracked(t.running, limits, ctx, plan ? trackedWork::plan : folder ? trackedWork::folder : trackedWork::file,
                     job.transferId);
  const std::shared_ptr<transferProgress>& progress = tracked.progress();
  if (hooks.bandwidth) {
    if (auto scope = hooks.bandwidth(*progress)) tracked.narrow(withBandwidthScope(tracked.op(), scope));
  }
  if (job.verify && !plan && hooks.attachVerifier) tracked.narrow(hooks.attachVerifier(tracked.op(), *progress));
  const context& op = tracked.op();

  if (auto busy = tracked.start()) {
    answer.error = std::move(busy);
    return answer;
  }

  auto run = [&](const transferHooks::runner& feature, std::string stage, std::string title) {
    if (feature) return feature(op, job, *progress);
    transferAnswer none;
    none.error = unavailableTransfer(std::move(stage), std::move(title));
    return none;
  };
  std::string uploadLeftover;  // an upload's temporary server file while it may still exist
  bool uploadPublished = false;  // the server answered the upload's publish OK
  if (plan) {
    answer = run(hooks.plan, "Apply plan", "Update plans are not available yet");
  } else if (job.relay) {
    answer = run(hooks.relay, "Copy between servers", "Copies between servers are not available yet");
  } else if (folder) {
    answer = run(hooks.folder, "Transfer folder", "Folder transfers are not available yet");
  } else if (!isSFTP(job.server)) {
    answer = run(hooks.ftp, "Transfer", "FTP transfers are not available yet");
  } else {
    auto note = [&](const std::string& name, const std::string& local, const std::string& server) {
      if (hooks.noteCopied) hooks.noteCopied(op, name, local, server);
    };
    // A stopped download keeps what the server already sent: its session
    // outlives the stop by a moment, so the replies in flight still land.
    const context session =
        job.direction == "upload" || job.session ? op : op.withGrace(downloadStopGrace);
    const sessionWork copy = [&](wire& w) -> std::optional<problem> {
      copied c;
      if (job.direction == "upload") {
        sweepSFTPUploads(w, job.path, &t.sweeps, sweepAccount(job.server));
        transferOptions o;
        o.overwrite = job.overwrite;
        copiedFile sent = uploadWith(w, job.source, job.path, progress.get(), o);
        uploadLeftover = sent.leftover;
        uploadPublished = sent.publishAnswered;
        c = std::move(sent);
        answer.destination = c.path;
        if (!c.fault || c.fault->warning) note(baseName(c.path), job.source, c.path);
      } else {
        transferOptions o;
        o.overwrite = job.overwrite;
        o.ctx = session;
        downloadExtras resumable;
        resumable.resume = signature(checked(job.server).value);
        c = downloadWith(w, job.source, job.path, progress.get(), o, resumable);
        answer.destination = c.path;
        if (!c.fault || c.fault->warning) note(baseName(c.path), c.path, job.source);
      }
      if (c.fault && !c.fault->warning) return c.fault;
      // A Stop that came while the file was published leaves it complete;
      // only its check is not started.
      if (hooks.verifyCopied && !progress->cancelled()) {
        if (auto p = hooks.verifyCopied(op, w)) return p;
      }
      return c.fault;
    };
    answer.error = job.session ? job.session->run(op, job.server, copy)
                               : openSession(ssh, session, job.server, limits.maxDuration, false, copy);
  }

  tracked.stopWatch();
  if (hooks.applyVerifier) hooks.applyVerifier(op, answer);
  if (folder && answer.error) answer.error->noRetry = true;

  const bool failedRun = answer.error && !answer.error->warning && !plan;
  const bool featureResumable = failedRun && answer.error->resumable;
  if (failedRun) {
    if (auto ended = tracked.endProblem()) answer.error = std::move(ended);
    settleUploadTemp(ssh, ctx, uploadLeftover, uploadPublished, job.server, *answer.error);
    if (featureResumable && !answer.error->resumable) noteKeptPart(*answer.error);
  }

  answer.progress = progress->snapshot();
  if (hooks.record) hooks.record(*progress, tracked.started(), job, answer);
  return answer;
}

}  // namespace corvidel
