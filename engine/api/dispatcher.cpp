#include "api/dispatcher.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "api/app.hpp"
#include "api/browse.hpp"

namespace corvidel {

namespace {

struct action_table {
  std::map<std::string, action_rule, std::less<>> exact;
  action_rule aiCloud{admission::early};
  action_rule watch{admission::direct};
  action_rule ftpRemote{admission::late, true};
  job_pattern_check jobPatterns = nullptr;
};

action_table makeTable() {
  using enum admission;
  action_table t;
  auto add = [&](std::string name, admission cls, bool id = false, tab_lock lock = tab_lock::none) {
    t.exact[std::move(name)] = action_rule{cls, id, lock, nullptr};
  };
  const auto W = tab_lock::registry;
  const auto tab = tab_lock::tab;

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
  return t;
}

// Filled once at start, before serving; read without a lock afterwards.
action_table& table() {
  static action_table t = makeTable();
  return t;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isSFTP(std::string_view protocol) { return protocol.empty() || protocol == "sftp"; }

response run(app& a, const action_rule& rule, const context& ctx, const request& req) {
  if (!rule.handler) return failed(unknownActionProblem());
  request copy = req;  // every handler gets its own copy
  return rule.handler(a, ctx, copy);
}

}  // namespace

std::optional<action_rule> ruleFor(std::string_view action, std::string_view protocol) {
  auto& t = table();
  if (action == "remote" && !isSFTP(protocol)) return t.ftpRemote;
  if (auto it = t.exact.find(action); it != t.exact.end()) return it->second;
  if (startsWith(action, "ai-cloud-")) return t.aiCloud;
  if (startsWith(action, "watch-")) return t.watch;
  return std::nullopt;
}

void setActionHandler(std::string_view action, action_handler handler) {
  auto& t = table();
  if (action == "ai-cloud-*") t.aiCloud.handler = handler;
  else if (action == "watch-*") t.watch.handler = handler;
  else if (auto it = t.exact.find(action); it != t.exact.end()) it->second.handler = handler;
}

void setFTPRemoteHandler(action_handler handler) { table().ftpRemote.handler = handler; }

void setJobPatternCheck(job_pattern_check check) { table().jobPatterns = check; }

job_pattern_check jobPatternCheck() { return table().jobPatterns; }

std::optional<problem> checkConnectionID(std::string_view id) {
  if (id.empty()) return std::nullopt;
  bool ok = id.size() <= 40;
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return std::nullopt;
  return issue("Connect", "INVALID_CONNECTION", "This connection is unavailable",
               "Close the tab and connect again.");
}

problem busyProblem() {
  return issue("Wait", "BUSY", "Corvidel is working on another request",
               "Wait for it to finish, then try again.");
}

problem unknownActionProblem() {
  return issue("Request", "UNKNOWN_ACTION", "This action is unavailable",
               "Return to Files and try again.");
}

response app::handle(const context& ctx, const request& req) {
  const std::string& action = req.action;
  std::optional<action_rule> rule = ruleFor(action, req.profile.protocol);

  // Early actions run before every check.
  if (rule && rule->cls == admission::early) return run(*this, *rule, ctx, req);

  // Every later action, known or not, is refused when its own patterns are bad.
  if (auto check = table().jobPatterns) {
    for (const auto* list : {&req.jobExclude, &req.jobInclude}) {
      if (list->empty()) continue;
      if (auto p = check(*list)) return failed(*p);
    }
  }

  if (rule && rule->cls == admission::direct) {
    if (action == "heartbeat") return {};
    if (action == "about") {
      response r;
      r.version = "0.18.0";
      r.platform = "linux";
      return r;
    }
    if (action == "transfer-progress" && !rule->handler) return {};  // no transfer of that id runs
    return run(*this, *rule, ctx, req);
  }

  if (rule && rule->checkId) {
    if (auto p = checkConnectionID(req.connectionId)) return failed(*p);
  }

  if (rule && rule->cls == admission::browse) return browse(*this, ctx, req, rule->handler);

  if (rule && rule->cls == admission::late) return run(*this, *rule, ctx, req);

  // Gated actions and every unknown action: the work gate, never waited for.
  if (!gate.TryLock()) return failed(busyProblem());
  struct gate_release {
    workGate& g;
    ~gate_release() { g.Unlock(); }
  } releaseGate{gate};

  std::unique_lock<std::shared_mutex> registryLock;
  if (rule && rule->lock == tab_lock::registry) registryLock = std::unique_lock(connection);

  std::unique_lock<std::mutex> tabGuard;
  if (rule && rule->lock == tab_lock::tab) {
    if (std::mutex* m = tabLock(req.connectionId)) tabGuard = std::unique_lock(*m);
  }

  if (!rule) return failed(unknownActionProblem());
  return run(*this, *rule, ctx, req);
}

}  // namespace corvidel
