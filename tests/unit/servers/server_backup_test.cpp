// The server backup: what the export writes (and never writes), how its
// preview reads it, and the files it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "memory_vault.hpp"
#include "servers/server_backup.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

std::vector<std::string> keysOf(const json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class backup : public ::testing::Test {
 protected:
  void SetUp() override {
    a.vault = vault.vault();
    keyFile = keys / "id_ed25519";
    testing::writeFile(keyFile, "-----BEGIN OPENSSH PRIVATE KEY-----\nkey-content-never-travels\n", 0600);
  }

  // A book with every field a backup carries, and a remembered password.
  void fillBook() {
    site web;
    web.name = "Web";
    web.profile = testing::sftpAccount("h1.example", "deploy", keyFile);
    web.group = "Clients/Acme";
    web.startPath = "/var/www";
    web.remember = true;
    web.restore = true;
    auto saved = saveSite(a.data, a.vault, web, "pw-secret-123", nullptr);
    ASSERT_TRUE(saved) << saved.failure().code;
    ASSERT_FALSE(testing::call(favoriteSite, a, testing::siteRequest(saved->saved.id, true)).error);
    request mark;
    mark.action = "add-bookmark";
    mark.side = "remote";
    mark.siteId = saved->saved.id;
    mark.path = "/srv/data";
    ASSERT_FALSE(testing::call(bookmarkRequest, a, mark).error);
    mark.side = "local";
    mark.path = "/home/me";
    mark.name = "Mine";
    ASSERT_FALSE(testing::call(bookmarkRequest, a, mark).error);

    auto book = readSites(a.data);
    site files;
    files.id = std::string(48, 'f');
    files.name = "Files";
    files.profile = testing::sftpAccount("h2.example", "u");
    files.profile.protocol = "ftps";
    files.profile.port = 990;
    files.profile.tls = "implicit";
    site old;
    old.id = std::string(48, 'e');
    old.name = "Old";
    old.profile = testing::sftpAccount("h3.example", "u", keys / "gone");
    old.profile.protocol = "";  // written by an older version
    book->sites.push_back(files);
    book->sites.push_back(old);
    ASSERT_EQ(writeSites(a.data, book->sites, book->sites[0].id, book->localBookmarks), std::nullopt);
  }

  std::string exported() {
    response r = testing::call(exportSitesRequest, a);
    EXPECT_FALSE(r.error) << r.error->code;
    EXPECT_FALSE(r.notice);
    return r.backup;
  }

  response preview(app& on, std::string content, std::string format = "corvidel") {
    request r;
    r.format = std::move(format);
    r.content = std::move(content);
    return testing::call(importSitesRequest, on, r);
  }

  testing::tempFolder data, keys, elsewhere;
  testing::memoryVault vault;
  app a{data.path()};
  app fresh{elsewhere.path()};
  std::string keyFile;
};

TEST_F(backup, theExportCarriesTheBookButNoSecretIdOrPin) {
  fillBook();
  const std::time_t start = std::time(nullptr);
  const std::string text = exported();
  const std::time_t end = std::time(nullptr);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 34), "{\n  \"format\": \"corvidel-servers\",\n");
  for (const std::string& never : {std::string("pw-secret-123"), std::string("key-content-never-travels"),
                                   std::string("\"remember\""), std::string("\"restore\""), std::string("\"id\""),
                                   std::string("\"last\""), std::string(48, 'f')})
    EXPECT_EQ(text.find(never), std::string::npos) << never;

  json file = json::parse(text);
  EXPECT_EQ(keysOf(file), (std::vector<std::string>{"format", "version", "exportedAt", "note", "servers",
                                                    "localBookmarks"}));
  EXPECT_EQ(file["version"], 1);
  std::vector<std::string> times;
  for (std::time_t t = start; t <= end; ++t) times.push_back(localTimestamp(t));
  EXPECT_NE(std::find(times.begin(), times.end(), file["exportedAt"].get<std::string>()), times.end());
  EXPECT_EQ(file["note"], "Sign-in secrets, SSH key contents and trusted server keys are never included. "
                          "Sign in again after importing.");
  ASSERT_EQ(file["servers"].size(), 3u);
  const json& web = file["servers"][0];
  EXPECT_EQ(keysOf(web), (std::vector<std::string>{"name", "group", "protocol", "host", "port", "user", "sshKeyFile",
                                                   "startPath", "favorite", "bookmarks"}));
  EXPECT_EQ(web["sshKeyFile"], json::parse(R"({"path": ")" + keyFile + R"(", "contentIncluded": false,
      "note": "Path only: the key file itself is not in this backup. It must exist at this path on the computer you import on."})"));
  EXPECT_EQ(web["bookmarks"], json::parse(R"([{"path": "/srv/data", "name": "data"}])"));
  EXPECT_EQ(keysOf(file["servers"][1]), (std::vector<std::string>{"name", "protocol", "host", "port", "user", "tls"}));
  EXPECT_EQ(file["servers"][1]["tls"], "implicit");
  EXPECT_EQ(file["servers"][2]["protocol"], "sftp");
  EXPECT_EQ(file["localBookmarks"], json::parse(R"([{"path": "/home/me", "name": "Mine"}])"));

  // An empty book: an empty list, and neither bookmarks nor sync profiles.
  EXPECT_EQ(keysOf(json::parse(testing::call(exportSitesRequest, fresh).backup)),
            (std::vector<std::string>{"format", "version", "exportedAt", "note", "servers"}));
}

TEST_F(backup, thePreviewReadsEveryServerAsABackupRowAndStoresNothing) {
  fillBook();
  const std::string text = exported();
  for (std::string format : {"corvidel", "auto", ""}) {
    SCOPED_TRACE(format);
    response r = preview(fresh, "\xef\xbb\xbf" + text, format);
    ASSERT_FALSE(r.error) << r.error->code;
    ASSERT_EQ(r.imported.size(), 3u);
    const importedSite& web = r.imported[0];
    EXPECT_EQ(web.name, "Web");
    EXPECT_EQ(web.group, "Clients/Acme");
    EXPECT_EQ(web.path, "/var/www");
    EXPECT_TRUE(web.favorite);
    EXPECT_TRUE(web.backup);
    EXPECT_EQ(web.keyFile, keyFile);
    EXPECT_FALSE(web.keyMissing);
    EXPECT_EQ(web.profile.key, "");  // a row never carries the key in its profile
    ASSERT_EQ(web.bookmarks.size(), 1u);
    EXPECT_EQ(r.imported[1].profile.tls, "implicit");
    EXPECT_EQ(r.imported[2].keyFile, keys / "gone");
    EXPECT_TRUE(r.imported[2].keyMissing);
    ASSERT_EQ(r.localBookmarks.size(), 1u);
    EXPECT_EQ(r.localBookmarks[0].name, "Mine");
    EXPECT_TRUE(r.skipped.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "sites.json"));
}

TEST(backupTime, localTimeWithItsOffset) {
  // 2024-06-15 12:00:00 UTC in three zones; the zone is read when converting.
  const std::time_t t = 1718452800;
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  for (auto [zone, want] : std::vector<std::pair<std::string, std::string>>{
           {"UTC0", "2024-06-15T12:00:00Z"},
           {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-06-15T14:00:00+02:00"},
           {"NST3:30", "2024-06-15T08:30:00-03:30"}}) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    EXPECT_EQ(localTimestamp(t), want) << zone;
  }
  if (before) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(backup, filesThatAreNoBackupOfThisVersionAreRefused) {
  const std::string head = R"({"format": "corvidel-servers", )";
  struct row {
    std::string text, code;
  };
  const std::vector<row> rows = {
      {head + R"("version": 2, "servers": []})", "BACKUP_VERSION"},
      {head + R"("version": 2, "servers": {"a new": "shape"}})", "BACKUP_VERSION"},
      {head + R"("servers": []})", "BACKUP_INVALID"},
      {head + R"("version": 0, "servers": []})", "BACKUP_INVALID"},
      {head + R"("version": "1", "servers": []})", "BACKUP_INVALID"},
      {head + R"("version": 1, "servers": {}})", "BACKUP_INVALID"},
      {head + R"("version": 1, "servers": [{"name": 5}]})", "BACKUP_INVALID"},
      {R"({"format": "corvidel-servers-2", "version": 1, "servers": []})", "BACKUP_INVALID"},
      {R"([1, 2])", "BACKUP_INVALID"},
      {head, "BACKUP_INVALID"},
      {"", "BACKUP_INVALID"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    response out = preview(fresh, r.text);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, r.code);
    EXPECT_EQ(out.error->stage, "Import servers");
  }
  // Unknown keys are read past; the limit is on the text, BOM included.
  EXPECT_FALSE(preview(fresh, head + R"("version": 1, "servers": [], "later": {"x": 1}})").error);
  std::string big = head + R"("version": 1, "servers": []})";
  big.resize(backupReadLimit, ' ');
  EXPECT_FALSE(preview(fresh, big).error);
  EXPECT_EQ(preview(fresh, big + " ").error->code, "BACKUP_TOO_LARGE");
}

TEST_F(backup, anExportLargerThanAnImportReadsStillExportsWithAWarning) {
  std::vector<site> sites;
  for (int i = 0; i < 170; ++i) {
    site s;
    s.id = std::string(44, 'a') + std::to_string(1000 + i);
    s.name = "server " + std::to_string(i);
    s.profile = testing::sftpAccount("h" + std::to_string(i) + ".example");
    for (int b = 0; b < 100; ++b) s.bookmarks.push_back({"/" + std::string(120, 'p') + "/" + std::to_string(b), "b"});
    sites.push_back(s);
  }
  ASSERT_EQ(writeSites(a.data, sites, "", {}), std::nullopt);
  response r = testing::call(exportSitesRequest, a);
  ASSERT_FALSE(r.error);
  EXPECT_GT(r.backup.size(), backupReadLimit);
  ASSERT_TRUE(r.notice);
  EXPECT_EQ(r.notice->code, "BACKUP_TOO_LARGE");
  EXPECT_TRUE(r.notice->warning);
  EXPECT_EQ(preview(fresh, r.backup).error->code, "BACKUP_TOO_LARGE");
}

}  // namespace
}  // namespace corvidel
