// The action table as the engine starts it: every name has its handler, or
// is answered as an action of a feature this build does not have.
#include <gtest/gtest.h>

#include <set>

#include "api/app.hpp"
#include "api/features.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

response none(app&, const context&, request&) { return {}; }

// What a request of that table name dispatches as.
request requestFor(const std::string& name) {
  request r;
  r.action = name;
  if (name == aiCloudFamily) r.action = "ai-cloud-status";
  if (name == watchFamily) r.action = "watch-status";
  if (name == ftpRemoteAction) {
    r.action = "remote";
    r.profile.protocol = "ftp";
  }
  return r;
}

TEST(ActionTable, OnlyNamesOfTheTableTakeAHandler) {
  app a;
  EXPECT_FALSE(a.actions.set("no-such-action", none));
  EXPECT_FALSE(a.actions.set("ai-cloud-status", none)) << "a family is set by its pattern";
  EXPECT_TRUE(a.actions.set(aiCloudFamily, none));
  EXPECT_TRUE(a.actions.set("local", none));
}

// Rows reach the table once: a second row of a name, or a row the table
// never admitted, is named back instead of taking the handler.
TEST(ActionTable, ServesEachAdmittedRowOnce) {
  actionTable t;
  const actionRow rows[] = {{"x-list", admission::browse, none}, {"x-*", admission::early, none}};
  const actionRow again[] = {{"x-list", admission::gated, none}};
  const actionRow stranger[] = {{"y-other", admission::direct, none}};
  t.admit(rows);
  EXPECT_EQ(t.handlerOf("x-list"), nullptr) << "admitted, not served";
  EXPECT_EQ(t.serve(rows), std::nullopt);
  EXPECT_EQ(t.handlerOf("x-list"), &none);
  EXPECT_EQ(t.ruleFor("x-anything", "sftp")->handler, &none) << "a family serves its whole prefix";
  EXPECT_EQ(t.serve(again), "x-list");
  EXPECT_EQ(t.ruleFor("x-list", "sftp")->cls, admission::browse) << "the first row stays";
  EXPECT_EQ(t.serve(stranger), "y-other");
  EXPECT_FALSE(t.ruleFor("y-other", "sftp"));
}

TEST(ActionTable, EveryNameHasItsHandlerOrIsAnsweredAsUnavailable) {
  testing::tempFolder data;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);

  const std::set<std::string> built = {
      "local", "mkdir-local", "default-local-path", "set-default-local-path", "sites", "save-site",
      "favorite-site", "delete-site", "connect", "disconnect", "remote", std::string(ftpRemoteAction),
      "mkdir-remote", "host-keys", "forget-host-key", "transfer", "transfer-progress",
      "cancel-transfer", "save-queue", "load-queue",
      // File tools
      "rename-local", "delete-local", "rename-remote", "delete-remote", "preview-local",
      "preview-remote", "text-diff",
      // Zip archives
      "archive-list", "archive-preview", "archive-extract", "archive-stage", "zip-local", "unzip-local",
      "archive-unstage",
      // File tools 2: the editor and edit sessions.
      "local-text-read", "local-text-write", "edit-start", "edit-open", "edit-status", "edit-upload",
      "edit-close", "edit-read", "edit-write", "chmod-remote",
      "search", "search-progress", "cancel-search", "folder-size", "cancel-folder-size",
      // Copies within one side and moves.
      "copy-local", "duplicate-remote", "move-local", "move-remote",
      // Server groups.
      "rename-group",
      // Sync profiles and their schedule.
      "sync-profiles", "save-sync-profile", "delete-sync-profile", "sync-profile-ran",
      "sync-schedule-ran", "sync-schedule-resume", "sync-schedule-connect",
      // Folder bookmarks.
      "bookmarks", "add-bookmark", "remove-bookmark",
      // The server backup and imports.
      "export-sites", "import-sites", "import-sites-apply",
      // SSH keys
      "ssh-keys", "ssh-key-create", "ssh-key-install",
      // The assistant.
      "ai-models", "ai-explain",
      // A file prepared for the assistant.
      "zivi-file-prepare",
      // Corvidel AI, the hosted assistant.
      std::string(aiCloudFamily), "zivi-change-read", "zivi-change-diff", "zivi-apply-change",
      "zivi-plan",
      // The page's own records.
      "page-records", "set-page-records",
      // Recent folders and servers.
      "recents", "add-recent-folder", "add-recent-server", "clear-recents",
      // Folder comparison.
      "compare-tree", "cancel-comparison",
      // Update plans.
      "execute-plan", "cancel-plan",
      // Transfer controls: the speed limit, the filters and the history.
      "bandwidth", "set-bandwidth", "transfer-filters", "set-transfer-filters",
      "history", "history-clear", "history-export",
      // Watch and upload.
      std::string(watchFamily)};
  // Answered by the dispatcher itself, with or without a handler.
  const std::map<std::string, std::string> answered = {
      {"heartbeat", "{}"},
      {"about", R"({"version":")" + std::string(CORVIDEL_VERSION) + R"(","platform":"linux"})"}};

  std::set<std::string> withHandler;
  for (const std::string& name : a.actions.names()) {
    SCOPED_TRACE(name);
    if (a.actions.handlerOf(name)) {
      withHandler.insert(name);
      continue;
    }
    response r = a.handle(context(), requestFor(name));
    if (auto it = answered.find(name); it != answered.end()) {
      EXPECT_EQ(encodeResponse(r), it->second);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "UNKNOWN_ACTION");
  }
  EXPECT_EQ(withHandler, built);
}

}  // namespace
}  // namespace corvidel
