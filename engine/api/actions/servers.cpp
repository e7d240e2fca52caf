/*
 * Turns requests about saved servers, their connections and their backup into calls on the server
 * modules, and packs the results into responses. Handlers that change the book answer with the
 * book that the change returned, so the caller need not ask for it again. Connection handlers work
 * through a.servers(), while the saved-server handlers work on the data folder and, where
 * passwords matter, the vault. A failed result leaves its handler early, before anything is moved
 * out of it. The rows near the end tie each action name to its handler, admission and locking.
 */
#include "api/actions/servers.hpp"

#include <mutex>
#include <shared_mutex>

#include "ftp/demo_session.hpp"
#include "servers/bookmarks.hpp"
#include "servers/connections.hpp"
#include "servers/ftp_remote.hpp"
#include "servers/groups.hpp"
#include "servers/imports.hpp"
#include "servers/server_backup.hpp"
#include "servers/server_folders.hpp"
#include "servers/sites.hpp"
#include "sync/sync_profiles.hpp"

namespace corvidel {

namespace {

response withBook(sitebook book) {
  response r;
  r.book = std::move(book);
  return r;
}

// Sync profiles in the server backup: they sit above the saved servers, so
// these handlers read and write them under their lock and hand the lists down.
// The export only reads a file that is replaced whole.
std::vector<backupSyncProfile> exportSyncProfiles(app& a, const sitebook& book) {
  std::lock_guard hold(a.syncProfilesMu);
  // The corvidel:: prefix picks the function declared directly in the namespace, not this wrapper
  // of the same name in the unnamed one.
  return corvidel::exportSyncProfiles(a.data, book);
}
std::pair<std::int64_t, std::optional<problem>> importSyncProfiles(app& a, const sitebook& book,
                                                                   const std::vector<backupSyncProfile>& entries) {
  // Unlike the export's plain lock, this hold can fail. The answer is then a count of 0 and a
  // problem that carries the store's cause. The hold lasts until the import has returned.
  auto held = holdSyncProfiles(a.data, a.syncProfilesMu);
  if (!held) return {0, withStoreCause(syncProfileStoreProblem(), held.failure())};
  return corvidel::importSyncProfiles(syncEnv{a.data}, book, entries);
}

response withList(result<listing> l) {
  if (!l) return failed(l.takeFailure());
  response r;
  r.list = std::move(*l);
  return r;
}

}  // namespace

response connectServer(app& a, const context& ctx, request& req) {
  connectOrder order;
  order.connectionId = req.connectionId;
  order.profile = req.profile;
  order.siteId = req.siteId;
  order.password = req.password;
  order.fingerprint = req.fingerprint;
  connectOutcome made = connectTo(a.servers(), ctx, order);
  response out;
  // The keys are moved before the error check, so an answer with an error still carries them.
  // Below the early return they would be lost on failures.
  out.keys = std::move(made.keys);
  if (made.error) {
    out.error = std::move(made.error);
    return out;
  }
  out.list = std::move(made.list);
  out.saved = std::move(made.saved);
  out.profile = std::move(made.profile);
  out.notice = std::move(made.notice);
  return out;
}

response disconnectConn(app& a, const context&, request& req) {
  if (auto p = disconnectTab(a.servers(), req.connectionId)) return failed(*p);
  return {};
}

response remoteSFTP(app& a, const context& ctx, request& req) {
  return withList(listServerFolder(a.servers(), ctx, req.connectionId, req.profile, req.path));
}

response ftpRemote(app& a, const context& ctx, request& req) {
  // The row of this action names no tab lock, so the handler takes the registry itself. The shared
  // mode lets other shared holders run beside the listing, while an exclusive holder waits until
  // it has ended.
  std::shared_lock registry(a.connection);
  return withList(listServerFolder(a.servers(), ctx, req.connectionId, req.profile, req.path));
}

response mkdirRemote(app& a, const context& ctx, request& req) {
  if (auto p = makeServerFolder(a.servers(), ctx, req.connectionId, req.profile, req.path, req.name))
    return failed(*p);
  return {};
}

response listSites(app& a, const context&, request&) {
  auto book = readSites(a.data);
  if (!book) return failed(siteReadProblem(book.failure()));
  return withBook(std::move(*book));
}

response storeSite(app& a, const context&, request& req) {
  // A request without a site passes a default one, and saveSite decides what becomes of it. The
  // connection lookup can come back empty, so its result may stand for no open connection.
  auto saved = saveSite(a.data, a.vault, req.site.value_or(site{}), req.password,
                        a.conns.find(req.connectionId));
  if (!saved) return failed(saved.takeFailure());
  response out = withBook(std::move(saved->book));
  out.saved = std::move(saved->saved);
  out.notice = std::move(saved->notice);
  return out;
}

response favoriteSite(app& a, const context&, request& req) {
  auto book = setFavorite(a.data, req.siteId, req.favorite);
  if (!book) return failed(book.takeFailure());
  return withBook(std::move(*book));
}

response forgetSite(app& a, const context&, request& req) {
  auto removed = removeSite(a.data, a.vault, req.siteId);
  if (!removed) return failed(removed.takeFailure());
  response out = withBook(std::move(removed->book));
  out.notice = std::move(removed->notice);
  return out;
}

// --- Server groups ---

response renameGroupRequest(app& a, const context&, request& req) {
  auto book = renameGroup(a.data, req.path, req.newName);
  if (!book) return failed(book.takeFailure());
  return withBook(std::move(*book));
}

// --- Folder bookmarks ---

response bookmarkRequest(app& a, const context&, request& req) {
  // The plain "bookmarks" action stays at none, so one call serves the listing and both changes. A
  // new action routed here without its own branch would also count as none.
  bookmarkChange change = bookmarkChange::none;
  if (req.action == "add-bookmark") change = bookmarkChange::add;
  else if (req.action == "remove-bookmark") change = bookmarkChange::remove;
  auto done = changeBookmarks(a.data, change, req.side, req.siteId, req.path, req.name);
  if (!done) return failed(done.takeFailure());
  response out = withBook(std::move(done->book));
  out.bookmarks = std::move(done->list);
  return out;
}

// --- Server backup and imports ---

response exportSitesRequest(app& a, const context&, request&) {
  // The profiles are fetched through a callback because they are exported against the book that
  // exportSites has read. The sync profiles' lock is held only inside that callback, not for the
  // whole export.
  auto backup = exportSites(a.data, [&a](const sitebook& book) { return exportSyncProfiles(a, book); },
                            std::time(nullptr));
  if (!backup) return failed(backup.takeFailure());
  response out;
  out.backup = std::move(backup->text);
  out.notice = std::move(backup->notice);
  return out;
}

response importSitesRequest(app& a, const context&, request& req) {
  // The preview's rows go back to the caller, and importApplyRequest later takes sites, local
  // bookmarks and sync profiles from its own request. Nothing is remembered here between the two
  // actions.
  auto preview = previewImport(a.data, req.format, req.content, cleanBackupSyncProfiles);
  if (!preview) return failed(preview.takeFailure());
  response out;
  out.imported = std::move(preview->imported);
  out.skipped = std::move(preview->skipped);
  out.localBookmarks = std::move(preview->localBookmarks);
  out.backupSyncProfiles = std::move(preview->syncProfiles);
  return out;
}

response importApplyRequest(app& a, const context&, request& req) {
  // The sites are moved out of the request, so req.sites must not be read after this call. The
  // servers go first because the sync profiles are imported against the resulting book, which may
  // be moved into the answer only after that.
  auto applied = applyImport(a.data, std::move(req.sites), req.localBookmarks);
  if (!applied) return failed(applied.takeFailure());
  // The servers are written; sync profiles that fail come back as a warning.
  auto [added, trouble] = importSyncProfiles(a, applied->book, req.backupSyncProfiles);
  response out = withBook(std::move(applied->book));
  out.imported = std::move(applied->imported);
  out.skipped = std::move(applied->skipped);
  out.syncProfilesImported = added;
  // If three servers were written but the profile store could not be held, the answer has the new
  // book, a syncProfilesImported of 0 and a warning notice, and no error.
  if (trouble) {
    out.notice = std::move(*trouble);
    out.notice->warning = true;
  }
  return out;
}

actionRows serverActions() {
  using enum admission;
  using enum tabLock;
  // Connecting and disconnecting name the registry lock and a new server folder names the tab
  // lock. The two listing rows name neither.
  static constexpr actionRow rows[] = {
      // Saved servers: the book, favourites, removal, remembered passwords.
      {"sites", gated, listSites},
      {"save-site", gated, storeSite, checksId},
      {"favorite-site", gated, favoriteSite},
      {"delete-site", gated, forgetSite},
      // Server groups: renaming a group with its subgroups.
      {"rename-group", gated, renameGroupRequest},
      // Folder bookmarks of this computer and of each saved server.
      {"bookmarks", gated, bookmarkRequest},
      {"add-bookmark", gated, bookmarkRequest},
      {"remove-bookmark", gated, bookmarkRequest},
      // The server backup, and imports: the preview, then the chosen rows.
      {"export-sites", gated, exportSitesRequest},
      {"import-sites", gated, importSitesRequest},
      {"import-sites-apply", gated, importApplyRequest},
      // Connections and the server panel's folders, SFTP and FTP alike.
      {"connect", gated, connectServer, checksId, registry},
      {"disconnect", gated, disconnectConn, checksId, registry},
      {"remote", browse, remoteSFTP, checksId},  // SFTP; other protocols take the late FTP path
      {ftpRemoteAction, late, ftpRemote, checksId},
      {"mkdir-remote", gated, mkdirRemote, checksId, tab},
  };
  return rows;
}

void startServers(app& a) {
  // The demo server's login is a setting of the data folder.
  a.demo.setLogin([data = a.data] { return readDemoLogin(data); });
}

}  // namespace corvidel
