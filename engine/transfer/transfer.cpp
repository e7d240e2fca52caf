#include "transfer/transfer.hpp"

#include <thread>

#include "api/app.hpp"
#include "transfer/file_transfer.hpp"
#include "core/names.hpp"
#include "core/profile.hpp"
#include "ssh/ssh.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

constexpr const char* keptPartSentence =
    " The part already downloaded was kept: Resume download continues where it stopped.";

problem chooseFile() {
  return issue("Choose file", "INVALID_TRANSFER", "Choose a file and a destination",
               "Open both folders and select a file to transfer.");
}

problem unavailable(std::string stage, std::string title) {
  return issue(std::move(stage), "INVALID_PROTOCOL", std::move(title),
               "Use an SFTP server and single files for transfers in this version.");
}

std::string lastOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimmed(std::string s) {
  const char* space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// Paths from the page are absolute, clean, valid UTF-8 without control
// characters: a relative or unclean path would name what the user did not see.
bool pathsValid(const request& req) {
  const std::string& local = req.direction == "upload" ? req.source : req.path;
  const std::string& remote = req.direction == "upload" ? req.path : req.source;
  return validLocalFolder(local) && validRemoteFolder(remote);
}

}  // namespace

transferHooks& transferFeatureHooks() {
  static transferHooks hooks;
  return hooks;
}

response startTransfer(app& a, const context& ctx, const request& req) {
  auto& hooks = transferFeatureHooks();
  if (req.direction == "relay") {
    if (hooks.startRelay) return hooks.startRelay(a, ctx, req);
    return failed(unavailable("Copy between servers", "Copies between servers are not available yet"));
  }
  if (req.path.empty() || req.source.empty() ||
      (req.direction != "upload" && req.direction != "download") || !pathsValid(req))
    return failed(chooseFile());
  if (!req.kind.empty() && req.kind != "file" && req.kind != "folder")
    return failed(issue("Choose item", "INVALID_TRANSFER", "Choose a file or folder",
                        "Refresh the source folder and select an item again."));

  auto admitted = a.gate.tryTransfer(req);
  if (!admitted) return failed(admitted.failure());
  releaseFn release = *admitted;
  struct releaser {
    releaseFn& fn;
    ~releaser() { fn(); }
  } releaseSlots{release};

  // An FTP transfer holds its tab's control connection for its whole run.
  std::shared_ptr<remoteConn> entry;
  std::unique_lock<std::mutex> held;
  if (!isSFTP(req.profile)) {
    entry = conn(a, req.connectionId);
    if (entry) held = std::unique_lock(entry->mu);
  }
  response answer = trackTransfer(a, ctx, req);
  if (held) held.unlock();  // the connection before the slots
  return answer;
}

response trackTransfer(app& a, const context& ctx, const request& req) {
  auto& hooks = transferFeatureHooks();
  response answer;
  const transferLimits limits = a.transferTimes;
  context bounded = ctx.withTimeout(limits.maxDuration);
  context op = bounded.withCancel();
  struct ender {
    context& a;
    context& b;
    ~ender() {
      a.cancel();
      b.cancel();
    }
  } endContexts{op, bounded};

  const bool plan = req.action == "execute-plan";
  auto progress = std::make_shared<transferProgress>(req.transferId, [op] { op.cancel(); }, plan);
  if (hooks.bandwidth) {
    if (auto scope = hooks.bandwidth(a, *progress)) op = withBandwidthScope(op, scope);
  }
  if (req.verify && !plan && hooks.attachVerifier) op = hooks.attachVerifier(op, *progress);

  if (!a.running.add(progress))
    return failed(issue("Wait", "BUSY", "This transfer is already running",
                        "Wait for it to finish, then check its status in Transfers."));
  struct unregister {
    app& a;
    std::shared_ptr<transferProgress>& p;
    ~unregister() { a.running.remove(p); }
  } registered{a, progress};

  const auto started = std::chrono::system_clock::now();
  context watching = op.withCancel();
  std::thread watchdog;
  try {
    watchdog = std::thread([progress, watching, stall = limits.stall] { progress->watch(watching, stall); });
  } catch (const std::system_error&) {
    // Without its own thread the operation runs unwatched; the time limit still holds.
  }

  transferOptions uploadOptions;
  const bool folder = req.kind == "folder";
  if (plan) {
    answer = hooks.plan ? hooks.plan(a, op, req, *progress)
                        : failed(unavailable("Apply plan", "Update plans are not available yet"));
  } else if (req.direction == "relay") {
    answer = hooks.relay ? hooks.relay(a, op, req, *progress)
                         : failed(unavailable("Copy between servers",
                                              "Copies between servers are not available yet"));
  } else if (folder) {
    answer = hooks.folder ? hooks.folder(a, op, req, *progress)
                          : failed(unavailable("Transfer folder", "Folder transfers are not available yet"));
  } else if (!isSFTP(req.profile)) {
    answer = hooks.ftp ? hooks.ftp(a, op, req, *progress)
                       : failed(unavailable("Transfer", "FTP transfers are not available yet"));
  } else {
    auto note = [&](const std::string& name, const std::string& local, const std::string& server) {
      if (hooks.noteCopied) hooks.noteCopied(op, name, local, server);
    };
    answer.error = openSession(
        a, op, req.profile, limits.maxDuration, false, [&](wire& w) -> std::optional<problem> {
          copied c;
          if (req.direction == "upload") {
            uploadOptions.overwrite = req.overwrite;
            c = uploadWith(w, req.source, req.path, progress.get(), uploadOptions);
            answer.destination = c.path;
            if (!c.fault || c.fault->warning) note(lastOf(c.path), req.source, c.path);
          } else {
            transferOptions o;
            o.overwrite = req.overwrite;
            o.ctx = op;
            o.resume = signature(checked(req.profile).value);
            c = downloadWith(w, req.source, req.path, progress.get(), o);
            answer.destination = c.path;
            if (!c.fault || c.fault->warning) note(lastOf(c.path), c.path, req.source);
          }
          if (c.fault && !c.fault->warning) return c.fault;
          if (hooks.verifyCopied) {
            if (auto p = hooks.verifyCopied(op, w)) return p;
          }
          return c.fault;
        });
  }

  watching.cancel();
  if (watchdog.joinable()) watchdog.join();
  if (hooks.applyVerifier) hooks.applyVerifier(op, answer);
  if (folder && answer.error) answer.error->noRetry = true;

  const bool cancelled = progress->cancelled();
  const bool stalled = progress->stalled();
  const bool failedRun = answer.error && !answer.error->warning && !plan;
  const bool featureResumable = failedRun && answer.error->resumable;
  if (failedRun) {
    if (cancelled) {
      problem p = issue("Stop transfer", "TRANSFER_CANCELLED", "Transfer stopped",
                        folder ? "Files already copied are kept. Check the destination folder "
                                 "before sending it again."
                               : "Check the destination for a complete, partial or temporary file "
                                 "before sending it again.");
      p.noRetry = true;
      answer.error = p;
    } else if (stalled) {
      const std::string quiet = "No data moved for " + describeDuration(limits.stall) + ".";
      problem p = issue("Transfer", "TRANSFER_STALLED", "The transfer stopped making progress",
                        folder ? quiet + " Files already copied are kept. Check the destination "
                                         "folder before sending it again."
                               : quiet + " Check the network and the server, then try again. The "
                                         "destination may hold a partial or temporary file.");
      p.noRetry = folder;
      answer.error = p;
    } else if (!ctx.done()) {
      auto why = bounded.err();
      if (why && why->type() == error::kind::deadline) {
        problem p = issue("Transfer", "TRANSFER_TIME_LIMIT",
                          "The transfer reached the " + describeDuration(limits.maxDuration) + " limit",
                          "Split the transfer into smaller parts and try again. The destination may "
                          "hold a partial or temporary file.");
        p.noRetry = folder;
        answer.error = p;
      }
    }
    if (!uploadOptions.leftover.empty()) {
      bool removed = cleanUpUpload(a, ctx, uploadOptions.leftover, req.profile);
      reportUploadTemp(*answer.error, uploadOptions.leftover, removed);
    }
    if (featureResumable && !answer.error->resumable) {
      answer.error->resumable = true;
      answer.error->next = trimmed(answer.error->next + keptPartSentence);
    }
  }

  answer.progress = progress->snapshot();
  if (hooks.record) hooks.record(a, *progress, started, req, answer);
  return answer;
}

response cancelTransfer(app& a, const std::string& transferId) {
  auto p = a.running.find(transferId);
  if (!p)
    return failed(issue("Stop transfer", "TRANSFER_NOT_ACTIVE", "This transfer is no longer active",
                        "Check its final status in Transfers."));
  p->stop();
  return {};
}

response transferProgressRequest(app& a, const std::string& transferId) {
  response r;
  if (auto p = a.running.find(transferId)) r.progress = p->snapshot();
  return r;
}

}  // namespace corvidel
