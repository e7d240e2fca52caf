#include "api/dispatcher.hpp"

#include "core/ascii.hpp"
#include "core/profile.hpp"

namespace corvidel {

actionTable::actionTable() {
  using enum admission;
  auto add = [&](std::string name, admission cls, bool id = false, tabLock lock = tabLock::none) {
    exact_[std::move(name)] = actionRule{cls, id, lock, nullptr};
  };
  const auto W = tabLock::registry;
  const auto tab = tabLock::tab;

  for (auto n : {"cancel-comparison", "cancel-search", "search-progress", "ai-models", "ai-explain"})
    add(n, early);

  for (auto n : {"zivi-plan", "heartbeat", "about", "cancel-plan", "cancel-transfer", "load-queue",
                 "save-queue", "transfer-progress", "transfer-filters", "set-transfer-filters",
                 "sync-profiles", "save-sync-profile", "delete-sync-profile", "sync-profile-ran",
                 "sync-schedule-ran", "sync-schedule-resume", "archive-unstage"})
    add(n, direct);

  add("local", browse);
  add("remote", browse, true);  // SFTP; other protocols take the late FTP path
  add("search", browse, true);
  for (auto n : {"history", "history-clear", "history-export", "bandwidth", "set-bandwidth",
                 "cancel-folder-size"})
    add(n, browse);
  add("text-diff", browse, true);
  for (auto n : {"edit-open", "edit-read", "edit-close", "edit-write", "edit-status"}) add(n, browse);
  add("folder-size", browse, true);
  add("archive-list", browse);
  add("preview-local", browse);
  add("preview-remote", browse, true);
  add("archive-preview", browse);
  add("local-text-read", browse);
  for (auto n : {"zivi-change-read", "zivi-change-diff", "zivi-file-prepare"}) add(n, browse, true);

  add("host-keys", late);
  add("ssh-keys", late);
  add("mkdir-local", late);
  add("transfer", late, true);

  add("sites", gated);
  add("connect", gated, true, W);
  add("disconnect", gated, true, W);
  add("sync-schedule-connect", gated, true, W);
  add("forget-host-key", gated, false, W);
  for (auto n : {"bookmarks", "add-bookmark", "remove-bookmark"}) add(n, gated);
  add("save-site", gated, true);
  for (auto n : {"delete-site", "favorite-site", "rename-group", "export-sites", "import-sites",
                 "import-sites-apply", "zip-local", "unzip-local", "archive-stage", "archive-extract"})
    add(n, gated);
  add("edit-start", gated, true, tab);
  add("edit-upload", gated, true, tab);
  add("move-local", gated);
  add("move-remote", gated, true, tab);
  add("copy-local", gated);
  add("duplicate-remote", gated, true, tab);
  add("mkdir-remote", gated, true, tab);
  add("compare-tree", gated, true, tab);
  add("execute-plan", gated, true, tab);
  add("delete-local", gated);
  add("rename-local", gated);
  add("delete-remote", gated, true, tab);
  add("rename-remote", gated, true, tab);
  add("chmod-remote", gated, true, tab);
  add("local-text-write", gated);
  add("ssh-key-create", gated);
  add("ssh-key-install", gated, true, tab);
  add("zivi-apply-change", gated, true, tab);
  add("default-local-path", gated);
  add("set-default-local-path", gated);

  // The page's own records: the welcome guide, the news last shown, the
  // recent folders and servers.
  add("page-records", direct);
  add("set-page-records", direct);
  add("recents", direct);
  add("add-recent-folder", direct);
  add("add-recent-server", direct);
  add("clear-recents", direct);
}

std::optional<actionRule> actionTable::ruleFor(std::string_view action, std::string_view protocol) const {
  if (action == "remote" && !sftpProtocol(protocol)) return ftpRemote_;
  if (auto it = exact_.find(action); it != exact_.end()) return it->second;
  if (startsWith(action, "ai-cloud-")) return aiCloud_;
  if (startsWith(action, "watch-")) return watch_;
  return std::nullopt;
}

const actionRule* actionTable::find(std::string_view name) const {
  if (name == aiCloudFamily) return &aiCloud_;
  if (name == watchFamily) return &watch_;
  if (name == ftpRemoteAction) return &ftpRemote_;
  auto it = exact_.find(name);
  return it == exact_.end() ? nullptr : &it->second;
}

bool actionTable::set(std::string_view name, actionHandler handler) {
  auto* rule = const_cast<actionRule*>(find(name));
  if (!rule) return false;
  rule->handler = handler;
  return true;
}

actionHandler actionTable::handlerOf(std::string_view name) const {
  const actionRule* rule = find(name);
  return rule ? rule->handler : nullptr;
}

std::vector<std::string> actionTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, rule] : exact_) out.push_back(name);
  for (auto family : {aiCloudFamily, watchFamily, ftpRemoteAction}) out.emplace_back(family);
  return out;
}

}  // namespace corvidel
