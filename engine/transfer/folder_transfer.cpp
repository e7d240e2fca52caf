#include "transfer/folder_transfer.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_list.hpp"
#include "ftp/ftp_reply.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer/sftp_tree.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

bool lineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Absolute and clean paths, a source name the protocol can carry, and
// nothing that would end an FTP command line early.
bool validFolderRequest(const transferJob& job) {
  const std::string name = baseName(job.source);
  const bool carried = isSFTP(job.server) ? validSFTPName(name) : validFTPName(name);
  return !job.source.empty() && job.source.front() == '/' && cleanPath(job.source) == job.source &&
         !job.path.empty() && job.path.front() == '/' && carried && !lineBreakOrNul(job.path) &&
         !lineBreakOrNul(job.source);
}

copyNote noteFor(const folderRoutes& routes, const context& ctx) {
  return [&routes, ctx](const std::string& name, const std::string& local, const std::string& server) {
    if (routes.hooks.noteCopied) routes.hooks.noteCopied(ctx, name, local, server);
  };
}

// While extra sessions carry work beside the main one, a run whose progress
// stands still this long is taken to run on a server that holds every
// channel still once several receive data: well inside the stall limit, and
// far longer than any server that serves its channels pauses them all.
constexpr std::chrono::seconds sharedChannelsStill{20};

// Watches a run on shared channels for that stillness and then ends the
// connection (`endStillShare`), so the run fails at once and goes again on
// one channel. `inUse` wraps the extra sessions so the watch knows when more
// than one channel works.
class stillChannelsWatch {
 public:
  stillChannelsWatch(sshClient& ssh, const profile& server, transferProgress& progress)
      : thread_([this, &ssh, &server, &progress](std::stop_token stop) { watch(stop, ssh, server, progress); }) {}
  ~stillChannelsWatch() { thread_.request_stop(); }
  stillChannelsWatch(const stillChannelsWatch&) = delete;
  stillChannelsWatch& operator=(const stillChannelsWatch&) = delete;

  sftpExtraSessions inUse(sftpExtraSessions extras) {
    if (!extras) return extras;
    return [this, extras = std::move(extras)](int n, const context& stop, const std::function<void(wire&)>& use) {
      extras(n, stop, [&](wire& w) {
        shared_ = true;
        ++extrasWorking_;
        use(w);
        --extrasWorking_;
      });
    };
  }

  // Whether an extra session carried work beside the main one.
  bool shared() const { return shared_.load(); }

 private:
  void watch(const std::stop_token& stop, sshClient& ssh, const profile& server, transferProgress& progress) {
    using clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable_any tick;
    std::uint64_t last = progress.marker();
    clock::time_point since = clock::now();
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      (void)tick.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
      if (stop.stop_requested()) return;
      const std::uint64_t now = progress.marker();
      if (now != last || extrasWorking_.load() == 0) {
        last = now;
        since = clock::now();
        continue;
      }
      if (clock::now() - since < sharedChannelsStill) continue;
      endStillShare(ssh, server);
      return;
    }
  }

  std::atomic<int> extrasWorking_{0};
  std::atomic<bool> shared_{false};
  std::jthread thread_;  // last: it stops and joins before the count goes
};

bool droppedConnection(const std::optional<problem>& fault) {
  return fault && !fault->warning && fault->code == "CONNECTION_CLOSED";
}

// The SFTP route: the sessions under a context that lingers a moment past a
// stop (when connections are shared), the copies under the request's own.
treeRun sftpFolderOnce(const folderRoutes& routes, const context& ctx, const transferJob& job,
                       const std::string& destination, transferProgress& progress) {
  std::unique_ptr<lingering> linger;
  std::unique_ptr<stillChannelsWatch> still;
  context sessions = ctx;
  sftpExtraSessions extras;
  if (routes.ssh.share) {
    linger = lingerContext(ctx, treeStopGrace);
    sessions = linger->ctx();
    still = std::make_unique<stillChannelsWatch>(routes.ssh, job.server, progress);
    extras = still->inUse(extraSessions(routes.ssh, sessions, job.server, routes.reserveExtra));
  }
  const copyNote note = noteFor(routes, ctx);
  treeRun run;
  run.fault = openSession(routes.ssh, sessions, job.server, transferMaxDuration, false,
                          [&](wire& w) -> std::optional<problem> {
                            treeRun copied = sftpTreeWith(ctx, w, job, destination, progress, extras, note, routes.sweeps);
                            run.present = copied.present;
                            if (copied.fault && !copied.fault->warning) return copied.fault;
                            if (routes.hooks.verifyCopied) {
                              if (auto p = routes.hooks.verifyCopied(ctx, w)) return p;
                            }
                            return copied.fault;
                          });
  // A connection that ends under a run whose work was spread over several
  // channels is taken as a server that cannot serve them at once: ProFTPD's
  // mod_sftp can misread a request while several channels receive data, and
  // then drops the connection. The account is served one channel from now
  // on, so the run goes again on one.
  if (still && still->shared() && droppedConnection(run.fault) && !ctx.done()) endStillShare(routes.ssh, job.server);
  return run;
}

// A server that serves fewer channels than the run asked for either drops
// the whole connection when asked for one more (ProFTPD's SFTPMaxChannels)
// or takes the channel, never answers it and holds the other channels still
// (its default while a channel receives file data), or drops the connection
// under several busy channels; the master then ends and the main session
// fails with it. Once that limit is known, the run goes once more, over a
// fresh connection that asks for no channel more: as a resume, so the files
// the first run published stay and its temporaries go.
bool lostToAChannelLimit(const treeRun& run, int servedBefore, int servedAfter) {
  if (!run.fault || run.fault->warning) return false;
  return servedAfter > 0 && (servedBefore == 0 || servedAfter < servedBefore);
}

treeRun sftpFolder(const folderRoutes& routes, const context& ctx, const transferJob& job,
                   const std::string& destination, transferProgress& progress) {
  const int served = routes.ssh.share ? servedChannels(routes.ssh, job.server) : 0;
  treeRun run = sftpFolderOnce(routes, ctx, job, destination, progress);
  if (ctx.done() || !routes.ssh.share || !lostToAChannelLimit(run, served, servedChannels(routes.ssh, job.server)))
    return run;
  transferJob again = job;
  again.resume = true;
  treeRun second = sftpFolderOnce(routes, ctx, again, destination, progress);
  // Into a folder the first run made, what is there is what it copied.
  if (!job.merge && !job.resume) second.present = 0;
  return second;
}

problem renamedFile(const std::string& expected, const std::string& received) {
  return treeProblem("FTP_RENAMED_FILE", "The server changed a filename",
                     "Expected " + expected + " but received " + received +
                         ". Use SFTP to preserve this folder's filenames.");
}

// The copies of a run that went through, checked on the same connection.
treeRun verifiedOverFTP(const folderRoutes& routes, const context& ctx, ftpClient& c, transferProgress& progress,
                        treeRun run) {
  if (run.fault && !run.fault->warning) return run;
  if (routes.hooks.verifyCopiedFTP) {
    if (auto p = routes.hooks.verifyCopiedFTP(ctx, c, progress)) run.fault = p;
  }
  return run;
}

// The FTP and FTPS route, on the tab's control connection for the whole run.
// An upload only makes new items: FTP cannot replace a file safely.
treeRun ftpFolder(const folderRoutes& routes, const context& ctx, const transferJob& job,
                  const std::string& destination, transferProgress& progress) {
  auto lent = routes.lendFTP(ctx);
  if (!lent) return {0, lent.takeFailure()};
  ftpClient& c = **lent;
  const copyNote note = noteFor(routes, ctx);
  if (job.direction == "upload") {
    if (job.merge || job.overwrite || job.resume)
      return {0, treeProblem("FTP_MERGE_UNAVAILABLE", "Use SFTP to update an existing server folder",
                             "FTP folder uploads create a new copy. Connect with SFTP to merge folders, resume a "
                             "folder or replace matching files.")};
    const folderCreator create = [&](const std::string& folder) -> std::optional<problem> {
      ftpReply r = c.command(ctx, "MKD " + folder);
      if (!r.err && r.code == 257) return std::nullopt;
      return ftpProblem("Create destination folder", r.code, r.err);
    };
    std::string leftover;
    const fileCopier copy = [&](const treeItem& item, const std::string& folder) -> std::optional<problem> {
      copied sent = upload(c, ctx, item.source, folder, &progress, leftover);
      if (sent.fault) return sent.fault;
      const std::string name = baseName(item.source);
      if (sent.path != joinPath(folder, name)) return renamedFile(name, sent.path);
      note(item.relative, item.source, sent.path);
      return std::nullopt;
    };
    treeRun run = treeWork(ctx, job.source, destination, progress, readLocalTree, treeNames::ftp, create, copy, nullptr,
                           job.filter.get());
    // A new sign-in may replace the client: only a run that failed left anything.
    if (run.fault) removeFTPLeftover(routes.lendFTP, ctx, leftover, *run.fault);
    return verifiedOverFTP(routes, ctx, c, progress, std::move(run));
  }
  const bool merge = job.merge || job.resume;
  const folderReader reader = [&](const std::string& folder) -> result<listing> {
    auto l = c.list(ctx, folder, true);
    if (!l) return l.takeFailure();
    return std::move(*l);
  };
  const folderCreator create = [merge](const std::string& folder) { return mkdirLocalTree(folder, merge); };
  const fileCopier copy = [&](const treeItem& item, const std::string& folder) -> std::optional<problem> {
    copied got = download(c, ctx, item.source, folder, &progress, job.overwrite);
    if (!got.fault || got.fault->warning) note(item.relative, got.path, item.source);
    return got.fault;
  };
  const treeResume local = localTreeResume();
  treeRun run = treeWork(ctx, job.source, destination, progress, reader, treeNames::ftp, create, copy,
                         job.resume ? &local : nullptr, job.filter.get());
  return verifiedOverFTP(routes, ctx, c, progress, std::move(run));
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
  treeRun run = isSFTP(job.server) ? sftpFolder(routes, ctx, job, answer.destination, progress)
                                    : ftpFolder(routes, ctx, job, answer.destination, progress);
  answer.error = run.fault ? std::move(run.fault) : presentNotice(run.present);
  if (job.filter && job.filter->excluded().count > 0) answer.excluded = job.filter->excluded();
  return answer;
}

}  // namespace corvidel
