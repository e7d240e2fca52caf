#include "api/features.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "api/actions/compare.hpp"
#include "api/actions/files.hpp"
#include "api/actions/assistant.hpp"
#include "api/actions/local.hpp"
#include "api/actions/servers.hpp"
#include "api/actions/ssh.hpp"
#include "api/actions/store.hpp"
#include "api/actions/sync.hpp"
#include "api/actions/tools.hpp"
#include "api/actions/transfer.hpp"
#include "api/actions/zip.hpp"
#include "api/app.hpp"
#include "ftp/demo_session.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_config.hpp"
#include "sync/watch.hpp"
#include "transfer/content_digest.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/verifier.hpp"

namespace corvidel {

std::optional<std::string> startFeatures(app& a) {
  const std::initializer_list<std::pair<std::string_view, actionHandler>> handlers = {
      // This computer: listing, new folders and the default local folder.
      {"local", localListingRequest},
      {"mkdir-local", mkdirLocalRequest},
      {"default-local-path", defaultLocalPathRequest},
      {"set-default-local-path", defaultLocalPathRequest},

      // Saved servers: the book, favourites, removal, remembered passwords.
      {"sites", listSites},
      {"save-site", storeSite},
      {"favorite-site", favoriteSite},
      {"delete-site", forgetSite},

      // Server groups: renaming a group with its subgroups.
      {"rename-group", renameGroupRequest},

      // Folder bookmarks of this computer and of each saved server.
      {"bookmarks", bookmarkRequest},
      {"add-bookmark", bookmarkRequest},
      {"remove-bookmark", bookmarkRequest},

      // The server backup, and imports: the preview, then the chosen rows.
      {"export-sites", exportSitesRequest},
      {"import-sites", importSitesRequest},
      {"import-sites-apply", importApplyRequest},

      // Connections and the server panel's folders, SFTP and FTP alike.
      {"connect", connectServer},
      {"disconnect", disconnectConn},
      {"remote", remoteSFTP},
      {ftpRemoteAction, ftpRemote},
      {"mkdir-remote", mkdirRemote},

      // Trusted servers: SSH host keys and FTPS certificates.
      {"host-keys", listHostKeys},
      {"forget-host-key", forgetHostKey},

      // SSH keys: the key pairs of ~/.ssh, new ones, and adding one to the
      // connected server.
      {"ssh-keys", sshKeysRequest},
      {"ssh-key-create", sshKeysRequest},
      {"ssh-key-install", sshKeysRequest},

      // Transfers: the tracked single-file transfer, its progress and its
      // stop, and the saved queue.
      {"transfer", startTransfer},
      {"transfer-progress", transferProgressRequest},
      {"cancel-transfer", cancelTransfer},
      {"save-queue", queueRequest},
      {"load-queue", queueRequest},

      // Copies within one side (copy and duplicate, tracked like transfers)
      // and moves that never replace anything.
      {"copy-local", copyRequest},
      {"duplicate-remote", copyRequest},
      {"move-local", moveRequest},
      {"move-remote", moveRequest},

      // Folder comparison: the recursive scan of both folders and its stop.
      {"compare-tree", compareTreeRequest},
      {"cancel-comparison", cancelComparisonRequest},
      // Update plans: the checked run of a plan and its stop.
      {"execute-plan", executePlanRequest},
      {"cancel-plan", cancelPlanRequest},

      // The speed limit of all transfers together.
      {"bandwidth", bandwidthRequest},
      {"set-bandwidth", bandwidthRequest},

      // The transfer history: the table's pages, its export and its clearing.
      {"history", historyRequest},
      {"history-clear", historyRequest},
      {"history-export", historyRequest},

      // Transfer filters: the stored skip patterns.
      {"transfer-filters", transferFiltersRequest},
      {"set-transfer-filters", transferFiltersRequest},

      // File tools: rename and delete here and on the server, previews,
      // and the text comparison.
      {"rename-local", changeLocalRequest},
      {"delete-local", changeLocalRequest},
      {"rename-remote", changeRemoteRequest},
      {"delete-remote", changeRemoteRequest},
      {"preview-local", previewLocalRequest},
      {"preview-remote", previewRemoteRequest},
      {"text-diff", textDiffRequest},

      // Zip archives: browsing, previews, extraction, upload staging,
      // compression and whole-archive extraction.
      {"archive-list", archiveListRequest},
      {"archive-preview", archivePreviewRequest},
      {"archive-extract", archiveRequest},
      {"archive-stage", archiveRequest},
      {"zip-local", archiveRequest},
      {"unzip-local", archiveRequest},
      {"archive-unstage", unstageArchiveRequest},

      // File tools: permissions of server items.
      {"chmod-remote", chmodRemoteRequest},

      // File tools: name search and folder sizes.
      {"search", searchRequest},
      {"search-progress", searchControlRequest},
      {"cancel-search", searchControlRequest},
      {"folder-size", folderSizeRequest},
      {"cancel-folder-size", cancelFolderSizeRequest},

      // File tools: the built-in editor and the edit sessions of server files.
      {"local-text-read", localTextReadRequest},
      {"local-text-write", localTextWriteRequest},
      {"edit-start", editRequest},
      {"edit-open", editRequest},
      {"edit-status", editRequest},
      {"edit-upload", editRequest},
      {"edit-close", editRequest},
      {"edit-read", editRequest},
      {"edit-write", editRequest},

      // The assistant: the local model service's models and explanations.
      {"ai-models", aiRequest},
      {"ai-explain", aiRequest},

      // The assistant: a file of either side read, masked and cut for it.
      {"zivi-file-prepare", ziviFilePrepareRequest},

      // Sync profiles and their schedule: the stored folder pairs, the
      // records of their runs, and the schedule's resume.
      {"sync-profiles", syncProfilesRequest},
      {"save-sync-profile", syncProfilesRequest},
      {"delete-sync-profile", syncProfilesRequest},
      {"sync-profile-ran", syncProfilesRequest},
      {"sync-schedule-ran", syncProfilesRequest},
      {"sync-schedule-resume", syncProfilesRequest},
      {"sync-schedule-connect", scheduledConnect},

      // Corvidel AI, the hosted assistant: consent, health and chats.
      {aiCloudFamily, aiCloudRequest},
      // Zivi's suggested change: read, compared and saved while unchanged.
      {"zivi-change-read", ziviChangeActionRequest},
      {"zivi-change-diff", ziviChangeActionRequest},
      {"zivi-apply-change", ziviChangeActionRequest},
      // Zivi's plans: a task turned into a proposal the person checks first.
      {"zivi-plan", ziviPlanActionRequest},

      // The page's own records: the welcome guide and the news last shown.
      {"page-records", pageRecordsRequest},
      {"set-page-records", pageRecordsRequest},
      // Recent folders and servers: the ◷ menus and the empty server panel.
      {"recents", recentsRequest},
      {"add-recent-folder", recentsRequest},
      {"add-recent-server", recentsRequest},
      {"clear-recents", recentsRequest},
  };
  for (const auto& [name, handler] : handlers)
    if (!a.actions.set(name, handler)) return std::string(name);

  // Folder transfers: whole trees over SFTP (lanes and extra sessions) and FTP.
  a.transfers.hooks.folder = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runFolderTransfer(a, ctx, job, progress);
  };
  // FTP and FTPS single files: resumable downloads, uploads that keep their names.
  a.transfers.hooks.ftp = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runFTPTransfer(a, ctx, job, progress);
  };

  // Copies between servers: down into a private folder here, then up.
  a.transfers.hooks.relay = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runRelay(a, ctx, job, progress);
  };

  // Update plans: the run over one SFTP session, tracked like a transfer.
  a.transfers.hooks.plan = [&a](const context& ctx, const transferJob& job, transferProgress& progress) {
    return runPlan(a, ctx, job, progress);
  };

  // The speed limit: every tracked operation waits for the one limiter.
  a.transfers.hooks.bandwidth = [&a](transferProgress& progress) {
    return bandwidthScopeFor(a.bandwidth(), progress);
  };

  // Verification after transfer: SHA-256 of both copies, over SFTP by
  // reading the server file, over FTP by the server's HASH or XSHA256.
  a.transfers.hooks.attachVerifier = [](const context& ctx, transferProgress& progress) {
    return withVerifier(ctx, progress);
  };
  a.transfers.hooks.noteCopied = noteCopied;
  a.transfers.hooks.verifyCopied = [](const context& ctx, wire& w) { return verifyCopied(ctx, sftpRemoteHasher(w)); };
  a.transfers.hooks.verifyCopiedFTP = [](const context& ctx, ftpClient& c, transferProgress& progress) {
    return verifyCopied(ctx, ftpRemoteHasher(c, progress));
  };
  a.transfers.hooks.applyVerifier = applyVerifier;

  // The transfer history: one line per finished operation.
  a.transfers.hooks.record = [&a](const transferProgress& progress, std::chrono::system_clock::time_point started,
                                  const transferJob& job, const transferAnswer& answer) {
    recordTransfer(a.history, a.data, progress, started, job, answer);
  };

  // Folder comparison: the content check hashes both sides' files, which
  // must still be the ones the scan listed.
  a.digests.local = hashLocalContent;
  a.digests.server = hashSFTPContent;

  // Transfer filters: every request's own patterns are checked before it runs.
  a.actions.jobPatterns = checkJobExclude;

  // The ssh configuration: ~/.ssh/config for the servers that ask for it.
  a.ssh.config = sshConfigHooksFor(defaultSSHConfigTools());

  // Watch and upload: the "watch-" actions, the watchers' uploads as ordinary
  // transfers (those of one cycle on one kept session), their server folders
  // under the work gate, and the stop of a tab's watchers when its connection
  // is closed or replaced.
  if (!a.actions.set(watchFamily, watchRequest)) return std::string(watchFamily);
  a.watchers.services.dataFolder = a.data;
  a.watchers.services.connected = [&a](const std::string& connectionId) -> std::optional<profile> {
    auto entry = a.conns.find(connectionId);
    if (!entry) return std::nullopt;
    return entry->profile;
  };
  a.watchers.services.upload = [&a](const context& ctx, const watchUpload& up) -> std::optional<problem> {
    request r;
    r.action = "transfer";
    r.kind = "file";
    r.direction = "upload";
    r.transferId = up.transferId;
    r.profile = up.server;
    r.connectionId = up.connectionId;
    r.source = up.source;
    r.path = up.path;
    r.overwrite = up.overwrite;
    return startTransferShown(a, ctx, r, up.shownSource, up.session).error;
  };
  a.watchers.services.keepSession = [&a](const context& ctx) {
    return std::make_shared<keptSession>(a.ssh, ctx, a.transfers.limits.maxDuration);
  };
  a.watchers.services.tryGate = [&a]() -> std::function<void()> {
    if (!a.gate.tryLock()) return nullptr;
    return [&a] { a.gate.unlock(); };
  };
  a.watchers.services.session = [&a](const context& ctx, const profile& p, const sessionWork& work) {
    return openSession(a.ssh, ctx, withHeldPassword(a.conns, p), sessionListLimit, false, work);
  };
  a.conns.stopWatchers = [&a](const std::string& connectionId) { a.watchers.stopConnection(connectionId); };
  a.watchers.cleanStaleCopies();

  // The demo server's login is a setting of the data folder.
  a.demo.setLogin([data = a.data] { return readDemoLogin(data); });
  return std::nullopt;
}

}  // namespace corvidel
