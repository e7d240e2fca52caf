// Applying an import: rows validated again, saved servers never added twice,
// backup rows merged into the server they match, the limits of one apply and
// of the book; and the backup's round trip through two engines' API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "servers/imports.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// Runs the import on two levels and judges it by both the answer and what ends up in sites.json.
// The fixture calls the apply handler in process on an app with a temporary data folder, seeded
// with writeSites and read back with readSites. The round trip tests start two engine processes
// with a folder each, carry the backup text from one to the other, and send the previewed rows on
// to the apply action. Calls within a test build on the book the earlier ones left, so their order
// matters.
importedSite row(std::string host, std::string user = "u") {
  importedSite r;
  r.name = host;
  r.profile = testing::sftpAccount(std::move(host), std::move(user));
  return r;
}

// The index makes the id unique and keeps it 48 characters long: 40 letters plus eight digits, so
// 0 ends in 10000000. The user is the default of row(), so row(host) names the same account, while
// the name differs and cannot be what matches them.
site savedSite(std::size_t i, std::string host) {
  site s;
  s.id = std::string(40, 'c') + std::to_string(10000000 + i);
  s.name = "saved " + host;
  s.profile = testing::sftpAccount(std::move(host), "u");
  return s;
}

// Keeps the order of the skipped list, so comparisons with it check the order as well as the
// codes.
std::vector<std::string> codes(const response& r) {
  std::vector<std::string> out;
  for (const skippedSite& s : r.skipped) out.push_back(s.code);
  return out;
}

class applying : public ::testing::Test {
 protected:
  // Takes the rows by value, so a test can change and send the same row again. Each call goes to
  // the same app, so a second one meets what the first saved.
  response apply(std::vector<importedSite> rows, std::vector<bookmark> local = {}) {
    request r;
    r.sites = std::move(rows);
    r.localBookmarks = std::move(local);
    return testing::call(importApplyRequest, a, r);
  }
  // A file put in place of the old one has another inode number, so an equal number before and
  // after shows that no new file was swapped in. 0 means that stat failed.
  ino_t inode() {
    struct stat st {};
    return ::stat((data / "sites.json").c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Must stay above the app: members are initialised in the order of declaration, and the app
  // takes its path from this folder.
  testing::tempFolder data, keys;
  app a{data.path()};
};

TEST_F(applying, newRowsBecomeServersWithoutSecretsAndSavedOnesAreNeverAddedTwice) {
  site kept = savedSite(0, "saved.example");
  kept.group = "Mine";
  ASSERT_EQ(writeSites(a.data, {kept}, "", {}), std::nullopt);

  const std::string key = keys / "id_ed25519";
  testing::writeFile(key, "key", 0600);
  importedSite withKey = row("key.example");
  withKey.keyFile = key;
  withKey.path = "/srv/../var//www/";
  importedSite gone = row("gone.example");
  gone.keyFile = keys / "missing";
  gone.path = "/";
  importedSite fromOther = row(" SAVED.example ");  // the saved server's account, another program's row
  fromOther.group = "Elsewhere";
  importedSite bad = row("bad host");
  // ssh would expand "${" in the key path: such a key is left out like a missing one.
  const std::string expanding = keys / "${HOME}";
  // The file exists under this literal name, so a missing file cannot be the reason its key is
  // dropped.
  testing::writeFile(expanding, "key", 0600);
  importedSite dollar = row("dollar.example");
  dollar.keyFile = expanding;

  // Of the six rows, withKey, gone and dollar become servers. The second key.example repeats the
  // account of withKey within the same request.
  response r = apply({withKey, gone, fromOther, bad, row("key.example"), dollar});
  ASSERT_FALSE(r.error) << r.error->code;
  // Not the order of the rows: the already saved row was sent third, before the bad host and the
  // duplicate, yet is reported last. The next check relies on it standing at index 2.
  EXPECT_EQ(codes(r), (std::vector<std::string>{"IMPORT_INVALID_HOST", "IMPORT_DUPLICATE", "IMPORT_ALREADY_SAVED"}));
  EXPECT_EQ(r.skipped[2].reason, "Already in Saved servers as \u201csaved saved.example\u201d");
  ASSERT_EQ(r.imported.size(), 3u);
  auto book = readSites(a.data);
  ASSERT_TRUE(book);
  // One saved server plus three new ones, appended in the order they were sent: withKey at 1, gone
  // at 2, dollar at 3.
  ASSERT_EQ(book->sites.size(), 4u);
  EXPECT_EQ(book->sites[3].profile.key, "");
  EXPECT_EQ(book->sites[0].group, "Mine") << "a saved server is never changed by another program's row";
  const site& added = book->sites[1];
  EXPECT_EQ(added.id.size(), 48u);
  EXPECT_EQ(added.profile.key, key);
  EXPECT_EQ(added.startPath, "/var/www");
  EXPECT_FALSE(added.remember);
  EXPECT_FALSE(added.restore);
  EXPECT_EQ(book->sites[2].profile.key, "") << "a key that is not here is left out";
  EXPECT_EQ(book->sites[2].startPath, "") << "the root is no start folder";

  // Nothing new: the book is not written again.
  const ino_t file = inode();
  response again = apply({fromOther});
  ASSERT_FALSE(again.error);
  EXPECT_EQ(codes(again), (std::vector<std::string>{"IMPORT_ALREADY_SAVED"}));
  EXPECT_EQ(inode(), file);
}

TEST_F(applying, aBackupRowMergesOnceThenIsAlreadySaved) {
  site s = savedSite(0, "h.example");
  s.bookmarks = {{"/srv", "srv"}};
  ASSERT_EQ(writeSites(a.data, {s}, "", {{"/home", "home"}}), std::nullopt);
  importedSite backup = row("h.example");
  // Marks the row as one from a backup, which lets it fill gaps in the server with the same
  // account.
  backup.backup = true;
  backup.group = "Clients";
  backup.path = "/var/www";
  backup.bookmarks = {{"/srv", "other label"}, {"/data", "data"}};

  response first = apply({backup}, {{"/home", "again"}, {"/tmp", "tmp"}});
  ASSERT_FALSE(first.error);
  // A merge changes the book but adds no server, so it is reported among the skipped rows and the
  // imported list stays empty.
  EXPECT_EQ(codes(first), (std::vector<std::string>{"IMPORT_MERGED"}));
  EXPECT_TRUE(first.imported.empty());
  auto book = readSites(a.data);
  EXPECT_EQ(book->sites[0].group, "Clients");
  EXPECT_EQ(book->sites[0].startPath, "/var/www");
  // Bookmarks are matched by path: /srv is there already, so only /data is added.
  ASSERT_EQ(book->sites[0].bookmarks.size(), 2u);
  EXPECT_EQ(book->sites[0].bookmarks[0].name, "srv") << "a bookmark the server has keeps its label";
  ASSERT_EQ(book->localBookmarks.size(), 2u);
  EXPECT_EQ(book->localBookmarks[0].name, "home");

  // The first apply filled the start folder and the bookmarks, so a different group is all that is
  // new, and that is not enough for a merge.
  backup.group = "Other";
  response second = apply({backup}, {{"/tmp", "tmp"}});
  EXPECT_EQ(codes(second), (std::vector<std::string>{"IMPORT_ALREADY_SAVED"}));
  EXPECT_EQ(readSites(a.data)->sites[0].group, "Clients") << "only a missing group is filled in";

  // A full local list takes none.
  std::vector<bookmark> full;
  for (int i = 0; i < 100; ++i) full.push_back({"/f" + std::to_string(i), "f"});
  ASSERT_EQ(writeSites(a.data, readSites(a.data)->sites, "", full), std::nullopt);
  // No rows at all is a valid request, and a bookmark that finds no room is dropped without an
  // error.
  ASSERT_FALSE(apply({}, {{"/new", "new"}}).error);
  EXPECT_EQ(readSites(a.data)->localBookmarks.size(), 100u);
}

TEST_F(applying, theLimitsOfOneApplyAndOfTheBook) {
  std::vector<site> sites;
  // One short of the limit, which leaves a single free place for the second apply below.
  for (std::size_t i = 0; i < maxSites - 1; ++i) sites.push_back(savedSite(i, "s" + std::to_string(i) + ".example"));
  ASSERT_EQ(writeSites(a.data, sites, "", {}), std::nullopt);
  const std::string before = testing::readFile(data / "sites.json");

  std::vector<importedSite> tooMany;
  // One row over the limit of a single apply. The whole request is refused and the file keeps its
  // bytes; the first 500 are not taken.
  for (int i = 0; i < 501; ++i) tooMany.push_back(row("n" + std::to_string(i) + ".example"));
  response refused = apply(tooMany);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "IMPORT_LIMIT");
  EXPECT_EQ(refused.error->title, "Choose at most 500 servers");
  EXPECT_EQ(testing::readFile(data / "sites.json"), before);

  // Leaves n0, n1 and n2 for one free place: n0 takes it and the other two are told that the list
  // is full.
  tooMany.resize(3);
  response r = apply(tooMany);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.imported.size(), 1u);
  EXPECT_EQ(r.imported[0].name, "n0.example");
  EXPECT_EQ(codes(r), (std::vector<std::string>{"IMPORT_LIST_FULL", "IMPORT_LIST_FULL"}));
  EXPECT_EQ(readSites(a.data)->sites.size(), maxSites);

  // Broken JSON stands for a book that cannot be read; the apply must report that instead of
  // starting a new one.
  testing::writeFile(data / "sites.json", "{", 0600);
  EXPECT_EQ(apply({row("x.example")}).error->code, "SITE_STORE");
}

// --- The backup's round trip through two engines ---

json seededBook(const std::string& key, const std::string& missingKey) {
  // Serves as both the seed and the expected result. The paths go into the JSON text as they are,
  // so they may hold no quote or backslash. The third server has no protocol field and takes the
  // key path that does not exist.
  return json::parse(R"({"sites": [
    {"id": ")" + std::string(48, '1') + R"(", "name": "Web", "profile": {"protocol": "sftp", "host": "web.example",
     "user": "deploy", "port": 2222, "key": ")" + key + R"("}, "remember": true, "restore": true, "favorite": true,
     "group": "Clients/Acme", "startPath": "/var/www", "bookmarks": [{"path": "/srv", "name": "Data"}]},
    {"id": ")" + std::string(48, '2') + R"(", "name": "Files", "profile": {"protocol": "ftps", "host": "files.example",
     "user": "u", "port": 990, "key": "", "tls": "implicit"}, "remember": false, "restore": false},
    {"id": ")" + std::string(48, '3') + R"(", "name": "Gone key", "profile": {"host": "gone.example", "user": "u",
     "port": 22, "key": ")" + missingKey + R"("}, "remember": true, "restore": false, "group": "Old"}
  ], "last": ")" + std::string(48, '1') + R"(", "localBookmarks": [{"path": "/home/me", "name": "Mine"}]})");
}

// Uses EXPECT because ASSERT needs a function returning void; after an error the test goes on with
// the answer it got.
json call(testing::engineProcess& engine, json body) {
  json answer = engine.api(body);
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  return answer;
}

// Previews the backup text on the engine and applies every row it offers.
json restore(testing::engineProcess& engine, const std::string& text, json* preview = nullptr) {
  json shown = call(engine, {{"action", "import-sites"}, {"format", "corvidel"}, {"content", text}});
  if (preview) *preview = shown;
  // Without offered rows the apply is still sent, with an empty list, so a repeated import runs
  // both steps too.
  json apply = {{"action", "import-sites-apply"}, {"sites", shown.value("imported", json::array())}};
  if (shown.contains("localBookmarks")) apply["localBookmarks"] = shown["localBookmarks"];
  return call(engine, apply);
}

// An empty code counts every item under the key, and a missing key counts as 0.
std::size_t count(const json& answer, std::string_view key, std::string_view code = {}) {
  std::size_t n = 0;
  for (const json& item : answer.value(std::string(key), json::array()))
    if (code.empty() || item.value("code", "") == code) ++n;
  return n;
}

TEST(backupRoundTrip, aFreshDataFolderGetsTheSameServersAndASecondImportAddsNothing) {
  testing::tempFolder from, to, keys;
  const std::string key = keys / "id_ed25519";
  testing::writeFile(key, "private", 0600);
  testing::writeFile(from / "sites.json", seededBook(key, keys / "gone").dump(), 0600);
  testing::engineProcess source(from.path()), target(to.path());
  ASSERT_TRUE(source.started() && target.started());

  const std::string text = call(source, {{"action", "export-sites"}})["backup"];
  // The text "private" is the content of the key file, so this shows that the backup does not
  // carry the key itself.
  EXPECT_EQ(text.find("private"), std::string::npos);
  json preview;
  json applied = restore(target, text, &preview);
  EXPECT_EQ(count(preview, "imported"), 3u);
  EXPECT_EQ(count(applied, "imported"), 3u);

  json want = seededBook(key, keys / "gone");
  json got = json::parse(testing::readFile(to / "sites.json"));
  EXPECT_EQ(got["last"], "");
  EXPECT_EQ(got["localBookmarks"], want["localBookmarks"]);
  ASSERT_EQ(got["sites"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    json& mine = got["sites"][i];
    json& theirs = want["sites"][i];
    SCOPED_TRACE(theirs["name"].get<std::string>());
    EXPECT_EQ(mine["id"].get<std::string>().size(), 48u);
    EXPECT_NE(mine["id"], theirs["id"]);
    EXPECT_EQ(mine["remember"], false);
    EXPECT_EQ(mine["restore"], false);
    // Ids are drawn anew and the two flags are reset, as checked above, so they are taken out of
    // both sides. The rest can then be compared whole.
    for (json* j : {&mine, &theirs}) {
      j->erase("id");
      j->erase("remember");
      j->erase("restore");
    }
  }
  // A stored empty protocol comes back as SFTP; a key file that is not on
  // this computer stays out.
  want["sites"][2]["profile"] = json::parse(R"({"protocol": "sftp", "host": "gone.example", "user": "u", "port": 22, "key": ""})");
  EXPECT_EQ(got["sites"], want["sites"]);

  // Again: nothing is offered or added.
  json second = restore(target, text, &preview);
  EXPECT_EQ(count(preview, "imported"), 0u);
  EXPECT_EQ(count(preview, "skipped", "IMPORT_ALREADY_SAVED"), 3u);
  EXPECT_EQ(count(second, "imported"), 0u);

  // A server that lost a bookmark gets it back once, then is already saved.
  json web = got["sites"][0];
  // Read from the file again because the loop above erased the id from got.
  const std::string webId = json::parse(testing::readFile(to / "sites.json"))["sites"][0]["id"];
  call(target, {{"action", "remove-bookmark"}, {"side", "remote"}, {"siteId", webId}, {"path", "/srv"}});
  json merged = restore(target, text, &preview);
  EXPECT_EQ(count(preview, "imported"), 1u) << "the row that would still merge is offered";
  EXPECT_EQ(count(merged, "skipped", "IMPORT_MERGED"), 1u);
  restore(target, text, &preview);
  EXPECT_EQ(count(preview, "imported"), 0u);
  // The bookmark is back with its old label, and the third import did not add it twice.
  EXPECT_EQ(json::parse(testing::readFile(to / "sites.json"))["sites"][0]["bookmarks"], web["bookmarks"]);
}

TEST(backupRoundTrip, sixHundredServersComeInAsFiveHundredThenOneHundred) {
  testing::tempFolder from, to;
  json book = {{"sites", json::array()}, {"last", ""}};
  // Every host differs, so no row can be dropped as a duplicate and only the limit decides what is
  // left out.
  for (int i = 0; i < 600; ++i)
    book["sites"].push_back({{"id", std::string(40, 'd') + std::to_string(10000000 + i)},
                             {"name", "s" + std::to_string(i)},
                             {"profile", {{"host", "s" + std::to_string(i) + ".example"}, {"user", "u"}, {"port", 22}, {"key", ""}}},
                             {"remember", false},
                             {"restore", false}});
  testing::writeFile(from / "sites.json", book.dump(), 0600);
  testing::engineProcess source(from.path()), target(to.path());
  ASSERT_TRUE(source.started() && target.started());
  const std::string text = call(source, {{"action", "export-sites"}})["backup"];

  json preview;
  restore(target, text, &preview);
  EXPECT_EQ(count(preview, "imported"), 500u);
  EXPECT_EQ(count(preview, "skipped", "IMPORT_TOO_MANY"), 100u);
  // The 500 servers saved by the first pass do not use up the limit of the second, so the
  // remaining 100 fit.
  restore(target, text, &preview);
  EXPECT_EQ(count(preview, "imported"), 100u);
  EXPECT_EQ(count(preview, "skipped", "IMPORT_ALREADY_SAVED"), 500u);
  EXPECT_EQ(count(preview, "skipped", "IMPORT_TOO_MANY"), 0u);
  json saved = json::parse(testing::readFile(to / "sites.json"));
  ASSERT_EQ(saved["sites"].size(), 600u);
  // The last server of the source is also last here, so the order holds across both passes.
  EXPECT_EQ(saved["sites"][599]["name"], "s599");
}

}  // namespace
}  // namespace corvidel
