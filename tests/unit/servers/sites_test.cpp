// The saved-server book and its actions: the file and its limits, the
// keyring account key, and what each save leaves in the keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "api/app.hpp"
#include "servers/connections.hpp"
#include "core/digest.hpp"
#include "memory_vault.hpp"
#include "remember_cases.hpp"
#include "core/profile.hpp"
#include "processes_at_once.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// Leaves the id empty, which makes a save treat the server as a new one. A test that writes the
// book directly has to set the id itself.
site server(std::string name, profile p = testing::sftpAccount("h.example", "u")) {
  site s;
  s.name = std::move(name);
  s.profile = std::move(p);
  return s;
}

class book : public ::testing::Test {
 protected:
  // Puts the in-memory vault in place before a test runs, so no action of the fixture's app
  // touches the keyring of the user running the tests.
  void SetUp() override { a.vault = vault.vault(); }

  std::string path() const { return data / "sites.json"; }
  std::string fileText() const { return testing::readFile(path()); }

  // Runs the save action without judging the result, so tests of refusals can read the error.
  // `tab` names an open connection whose held password can serve when none is typed.
  response save(const site& s, std::string password = {}, std::string tab = {}) {
    request r;
    r.action = "save-site";
    r.site = s;
    r.password = std::move(password);
    r.connectionId = std::move(tab);
    return storeSite(a, context(), r);
  }
  // Saves and expects success; the stored server.
  site saved(const site& s, std::string password = {}) {
    // After a failure the test goes on with an empty site, and the expectation above the return
    // has already recorded the error.
    auto out = save(s, std::move(password));
    EXPECT_FALSE(out.error) << out.error->code;
    return out.saved.value_or(site{});
  }
  // Reads the file anew on each call, so a test sees what was written to disk and not what an
  // action answered. An unreadable book is reported and comes back empty.
  sitebook stored() {
    auto b = readSites(a.data);
    EXPECT_TRUE(b) << b.failure().message();
    return b ? *b : sitebook{};
  }
  // The key depends on the data folder as well as on the server, so it is made with the folder of
  // the fixture's app.
  std::string keyOf(const site& s) { return secretKey(a.data, s); }
  // Account key to password. The vault's own keys are pairs, and only the second half, the one
  // secretKey makes, is kept.
  std::map<std::string, std::string> items() {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : vault.items()) out[k.second] = v;
    return out;
  }
  // Files whose name begins with .sites-; rfind at position 0 is a test for the beginning only.
  // Neither a finished save nor a refused one may leave such a file beside the book.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data.path()))
      if (e.path().filename().string().rfind(".sites-", 0) == 0) out.push_back(e.path());
    return out;
  }

  // The folder and the vault are declared before the app, so they exist when it is set up and are
  // destroyed after it.
  testing::tempFolder data;
  testing::memoryVault vault;
  app a{data.path()};
};

// Two engines that ever meet on one folder: each save reads the book, adds
// its server and writes the whole book back, so a save of the other process
// between the two would be undone (3 and 12 of 30 servers were lost so).
// Two processes save 30 servers each at once: all 60 are in the book.
TEST(SavedServers, TwoProcessesSavingAtOnceLoseNone) {
  testing::tempFolder data;
  testing::memoryVault vault;
  constexpr int each = 30;
  // Makes the work of one process. `who` is copied into the inner function because the argument is
  // gone once saver returns; the rest outlives both runs and is taken by reference.
  auto saver = [&](std::string who) {
    return [&, who] {
      for (int i = 0; i < each; ++i) {
        const std::string name = who + std::to_string(i);
        if (!saveSite(data.path(), vault.vault(), server(name, testing::sftpAccount(name + ".example", "u")), "",
                      nullptr))
          return false;
      }
      return true;
    };
  };
  // One result per process, 0 for a saver that returned true. A save that fails stops its loop and
  // shows here, apart from a save that succeeded and was later overwritten.
  EXPECT_EQ(testing::runAtOnce({saver("a"), saver("b")}), (std::vector<int>{0, 0})) << "a save failed or hung";
  auto stored = readSites(data.path());
  ASSERT_TRUE(stored) << stored.failure().message();
  // The names that are absent are collected into one string, such as " a3 b12", so a failure shows
  // which saves were lost.
  std::set<std::string> names;
  for (const auto& s : stored->sites) names.insert(s.name);
  std::string missing;
  for (const char* who : {"a", "b"})
    for (int i = 0; i < each; ++i)
      if (!names.count(who + std::to_string(i))) missing += " " + (who + std::to_string(i));
  EXPECT_EQ(missing, "") << "saved, then lost";
  // Counts the rows themselves, since the set of names would hide a server stored twice.
  EXPECT_EQ(stored->sites.size(), 2u * each);
}

// Listing comes first, while there is no file: a missing book is an empty one and not an error.
TEST_F(book, missingFileIsEmptyAndTheFirstSaveWritesItPrivately) {
  auto listed = testing::call(listSites, a);
  ASSERT_FALSE(listed.error);
  EXPECT_EQ(encodeResponse(listed), R"({"book":{"sites":[],"last":""}})");

  // The name is empty, so the host takes its place. Blanks are trimmed around each part of the
  // group, and its closing slash is dropped.
  site s = server("");
  s.group = " Clients / Acme/ ";
  s.startPath = " /var/www ";
  s.favorite = true;  // a new server starts without mark and bookmarks
  s.bookmarks = {{"/tmp", "t"}};
  site got = saved(s);
  EXPECT_EQ(got.id.size(), 48u);
  EXPECT_EQ(got.name, "h.example");
  EXPECT_EQ(got.group, "Clients/Acme");
  EXPECT_EQ(got.startPath, "/var/www");
  EXPECT_FALSE(got.favorite);
  EXPECT_TRUE(got.bookmarks.empty());

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask removes the file type, leaving the permission bits: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  // Compares the whole file, so the order of the fields, the indentation and the final line feed
  // are fixed too. The favourite mark, the bookmarks and the FTPS mode are unset and therefore not
  // written at all, while an empty key and the two false flags are.
  EXPECT_EQ(fileText(), "{\n  \"sites\": [\n    {\n      \"id\": \"" + got.id +
                            "\",\n      \"name\": \"h.example\",\n      \"profile\": {\n"
                            "        \"protocol\": \"sftp\",\n        \"host\": \"h.example\",\n"
                            "        \"user\": \"u\",\n        \"port\": 22,\n        \"key\": \"\"\n"
                            "      },\n      \"remember\": false,\n      \"restore\": false,\n"
                            "      \"group\": \"Clients/Acme\",\n      \"startPath\": \"/var/www\"\n"
                            "    }\n  ],\n  \"last\": \"\"\n}\n");
}

TEST_F(book, unknownKeysAreIgnoredAndAbsentSitesReadAsNone) {
  // A null list counts as no servers, and `last` is still read from beside it.
  testing::writeFile(path(), R"({"future": 1, "last": "x", "sites": null})", 0600);
  EXPECT_TRUE(stored().sites.empty());
  EXPECT_EQ(stored().last, "x");
  testing::writeFile(path(), R"({"sites": [{"id": "a", "name": "n", "color": "red",
      "profile": {"host": "h", "user": "u", "port": 21, "key": "", "protocol": "ftp",
                  "password": "from-elsewhere", "proxy": {}},
      "remember": false, "restore": false}], "last": "", "localBookmarks": [{"path": "/tmp", "x": 1}]})",
                     0600);
  auto b = stored();
  ASSERT_EQ(b.sites.size(), 1u);
  EXPECT_EQ(b.sites[0].profile.port, 21);
  EXPECT_EQ(b.sites[0].profile.password, "");  // a password in the file is never taken up
  ASSERT_EQ(b.localBookmarks.size(), 1u);
  // The next write keeps what this version knows, and never the password.
  ASSERT_FALSE(testing::call(favoriteSite, a, testing::siteRequest("a", true)).error);
  // The mark had to change from false to true for this: setting it to the value it already has
  // writes nothing, and the file would still hold both strings.
  EXPECT_EQ(fileText().find("from-elsewhere"), std::string::npos);
  EXPECT_EQ(fileText().find("color"), std::string::npos);
  EXPECT_NE(fileText().find("\"localBookmarks\""), std::string::npos);
}

TEST_F(book, damagedOrOversizedFileStopsEveryActionAndIsLeftAsItIs) {
  std::string exact = R"({"sites": [], "last": ""})";
  // The document is filled up with blanks to exactly the limit, which must still be read.
  exact.resize(sitesFileLimit, ' ');  // white space may follow the document
  testing::writeFile(path(), exact, 0600);
  EXPECT_FALSE(testing::call(listSites, a).error);

  // Three kinds of damage: JSON that breaks off, a well-formed text one byte over the limit, and a
  // `sites` that is not a list.
  for (std::string text : {std::string(R"({"sites": [)"), exact + " ",
                           std::string(R"({"sites": {"not": "a list"}})")}) {
    testing::writeFile(path(), text, 0600);
    site s = server("x");
    // The four actions run in this order before the first response is checked, so the comparison
    // of the file below covers what any of them may have done to it.
    for (response r : {testing::call(listSites, a), save(s), testing::call(favoriteSite, a, testing::siteRequest("a", true)), testing::call(forgetSite, a, testing::siteRequest("a"))}) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, "SITE_STORE");
      EXPECT_EQ(r.error->stage, "Saved servers");
    }
    // connect's first-tab bookkeeping and the saved-server lookup see it too.
    EXPECT_EQ(testing::call(disconnectConn, a, testing::tabRequest("")).error->code, "SITE_STORE");
    // A save that took the damaged book for an empty one would replace every server in it, so the
    // text has to be the same byte for byte.
    EXPECT_EQ(fileText(), text);
  }
  EXPECT_TRUE(items().empty());
}

TEST_F(book, aWriteTheReaderWouldRefuseIsRefusedAndChangesNothing) {
  // One server whose bookmarks bring the book close to the limit.
  site big = server("big");
  // writeSites is called directly here, so the server gets an id of the usual 48 characters by
  // hand.
  big.id = std::string(48, 'a');
  // 100 paths of 41,001 characters make about 4.1 million bytes.
  for (int i = 0; i < 100; ++i) big.bookmarks.push_back({"/" + std::string(41'000, 'p'), ""});
  ASSERT_FALSE(writeSites(a.data, {big}, "", {}));
  // 300 bytes short of the limit: too little room for one more server.
  big.bookmarks.back().path += std::string(sitesFileLimit - 300 - fileText().size(), 'q');
  ASSERT_FALSE(writeSites(a.data, {big}, "", {}));
  const std::string before = fileText();
  // The added letters need no escaping in JSON, so each one makes the file exactly one byte longer
  // and the padding lands on the wanted size.
  ASSERT_EQ(before.size(), sitesFileLimit - 300);

  // The name of 120 characters and the id of 48 take 168 bytes, and the field names, the account
  // and the indentation take more than the 132 that are left.
  site more = server(std::string(120, 'n'));
  more.remember = true;
  auto out = save(more, "pw");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "SITE_LIMIT");
  EXPECT_EQ(fileText(), before);
  EXPECT_TRUE(items().empty());  // the password stored for it went again
  EXPECT_TRUE(leftovers().empty());

  // Two copies of the nearly full server come to about twice the limit. This asks writeSites
  // itself, which answers EFBIG; the save action turns the same case into SITE_LIMIT.
  std::vector<site> tooMany(2, big);
  auto e = writeSites(a.data, tooMany, "", {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(EFBIG));
  EXPECT_EQ(fileText(), before);
  EXPECT_FALSE(testing::call(listSites, a).error);
}

// The limit counts servers and not saves: a full book refuses a new one but still takes changes to
// those it has.
TEST_F(book, fiveThousandServersAtMost) {
  std::vector<site> all;
  for (int i = 0; i < static_cast<int>(maxSites); ++i) {
    site s = server("s" + std::to_string(i));
    // Hashing the index gives ids that differ from each other, have the stored length of 48 and
    // are the same on each run.
    s.id = sha256Hex(std::to_string(i)).substr(0, 48);
    all.push_back(s);
  }
  ASSERT_FALSE(writeSites(a.data, all, "", {}));
  auto out = save(server("one more"));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "SITE_LIMIT");
  // Carries the id of a stored server, so it replaces that entry and the count stays at maxSites.
  site change = all[17];
  change.name = "renamed";
  EXPECT_EQ(saved(change).name, "renamed");
  EXPECT_EQ(stored().sites.size(), maxSites);
  EXPECT_EQ(stored().sites[17].name, "renamed");  // replaced in place
}

TEST_F(book, saveRules) {
  EXPECT_EQ(save(server(std::string(121, 'n'))).error->code, "SITE_NAME");
  // 123 characters as typed, 120 after trimming: the length is checked on the trimmed name.
  EXPECT_EQ(saved(server("  " + std::string(120, 'n') + " ")).name, std::string(120, 'n'));
  // One server is reused for the refusals that follow. Each fault is repaired before the next is
  // tried, so that the code belongs to the fault just put in.
  site bad = server("x");
  bad.startPath = "var/www";
  EXPECT_EQ(save(bad).error->code, "SITE_START_PATH");
  bad.startPath = "/var/www/";
  EXPECT_EQ(save(bad).error->code, "SITE_START_PATH");
  bad.startPath.clear();
  // Four levels are refused. This is the limit that makes the import of site lists join deeper
  // folders into the third level.
  bad.group = "a/b/c/d";
  EXPECT_EQ(save(bad).error->code, "SITE_GROUP");
  bad.group = std::string(101, 'g');
  EXPECT_EQ(save(bad).error->code, "SITE_GROUP");
  // A tab, the delete character, the control character U+0085 written as two bytes, and a byte
  // that is not valid UTF-8.
  for (const char* refused : {"a\tb", "a\x7f", "next\xc2\x85line", "bad\xff"}) {
    bad.group = refused;
    EXPECT_EQ(save(bad).error->code, "SITE_GROUP") << refused;
  }
  // The letter here is c3 85 in UTF-8. Its second byte equals the number of the control character
  // refused above, so the check has to look at characters and not at bytes.
  EXPECT_EQ(normalizeGroup(" Kunder / \xc3\x85lborg /"), "Kunder/\xc3\x85lborg");
  bad.group.clear();
  bad.profile.protocol = "gopher";
  EXPECT_EQ(save(bad).error->code, "INVALID_PROTOCOL");  // the profile check's own problem
  bad.profile.protocol = "sftp";
  // An id of the right length that is not in the book is an error; the save does not create a
  // server under it.
  bad.id = std::string(48, 'f');
  EXPECT_EQ(save(bad).error->code, "SITE_NOT_FOUND");

  // Restoring at start needs a remembered password for FTP, not for SFTP.
  site ftp = server("ftp", testing::sftpAccount("f.example", "u"));
  ftp.profile.protocol = "ftp";
  ftp.profile.port = 21;
  ftp.restore = true;
  // The save succeeds and only the restore flag is turned off, because this server does not
  // remember a password.
  EXPECT_FALSE(saved(ftp).restore);
  site sftp = server("sftp");
  sftp.restore = true;
  site kept = saved(sftp);
  EXPECT_TRUE(kept.restore);

  // Favourite mark and bookmarks stay as stored, whatever the request holds.
  ASSERT_FALSE(testing::call(favoriteSite, a, testing::siteRequest(kept.id, true)).error);
  auto b = stored();
  // The SFTP server was saved last, so it is at the back. Its bookmark is written straight into
  // the book because a save ignores the bookmarks in the request.
  b.sites.back().bookmarks = {{"/srv", "srv"}};
  ASSERT_FALSE(writeSites(a.data, b.sites, kept.id, {}));
  kept.favorite = false;
  kept.bookmarks.clear();
  kept.name = "renamed";
  site again = saved(kept);
  EXPECT_TRUE(again.favorite);
  ASSERT_EQ(again.bookmarks.size(), 1u);
  EXPECT_EQ(stored().last, kept.id);  // same account, still restoring

  // `last` goes when the server stops restoring or names another account.
  kept.profile.port = 2222;
  // Another port is another account, even under the same id, so `last` no longer stands for what
  // was open.
  saved(kept);
  EXPECT_EQ(stored().last, "");
  // Sets `last` again, which the save above cleared, so the next save shows the effect of the
  // restore flag alone.
  ASSERT_FALSE(writeSites(a.data, stored().sites, kept.id, {}));
  kept.restore = false;
  saved(kept);
  EXPECT_EQ(stored().last, "");
}

TEST_F(book, favouriteAndRemoval) {
  site one = saved(server("one"));
  site two = saved(server("two"));
  // Makes the first server the one to reopen, which its removal further down has to undo.
  ASSERT_FALSE(writeSites(a.data, stored().sites, one.id, {}));
  struct stat before {}, after {};
  ::stat(path().c_str(), &before);
  auto same = testing::call(favoriteSite, a, testing::siteRequest(one.id, false));  // unchanged: nothing written
  ASSERT_FALSE(same.error);
  ::stat(path().c_str(), &after);
  // A write that puts a new file in place of the old one gives it another inode, so equal numbers
  // mean the file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  auto fav = testing::call(favoriteSite, a, testing::siteRequest(two.id, true));
  // The action answers with the whole book after the change, in stored order, so the second server
  // is at index 1.
  ASSERT_TRUE(fav.book);
  EXPECT_TRUE(fav.book->sites[1].favorite);
  EXPECT_EQ(testing::call(favoriteSite, a, testing::siteRequest("nope", true)).error->code, "SITE_NOT_FOUND");

  EXPECT_EQ(testing::call(forgetSite, a, testing::siteRequest("nope")).error->code, "SITE_NOT_FOUND");
  auto gone = testing::call(forgetSite, a, testing::siteRequest(one.id));
  ASSERT_FALSE(gone.error);
  ASSERT_EQ(gone.book->sites.size(), 1u);
  EXPECT_EQ(gone.book->sites[0].id, two.id);
  EXPECT_EQ(gone.book->last, "");  // it named the removed server
}

TEST_F(book, accountKeyInputs) {
  site s = server("n");
  s.id = std::string(48, 'c');
  // The key is the SHA-256 of the data folder, the id and the account's signature, with a zero
  // byte between them so that two different splits cannot give the same input. std::string(1,
  // '\0') is needed because the literal "\0" would turn into an empty string.
  EXPECT_EQ(keyOf(s), sha256Hex(a.data + std::string(1, '\0') + s.id + std::string(1, '\0') +
                                signature(s.profile)));
  const std::string base = keyOf(s);
  // One edit to a server and whether it must lead to another keyring entry. The lambdas capture
  // nothing, which lets them convert to a plain function pointer.
  struct change {
    const char* what;
    void (*edit)(site&);
    bool newAccount;
  };
  // After an edit marked false the stored password must still be found. After one marked true the
  // old password must not be used for what is now a different account.
  const change changes[] = {
      {"name", [](site& x) { x.name = "other"; }, false},
      {"group", [](site& x) { x.group = "g"; }, false},
      {"start folder", [](site& x) { x.startPath = "/srv"; }, false},
      {"key path", [](site& x) { x.profile.key = "/k"; }, false},
      {"FTPS mode", [](site& x) { x.profile.tls = "implicit"; }, false},
      {"host case", [](site& x) { x.profile.host = "H.EXAMPLE"; }, false},
      {"id", [](site& x) { x.id = std::string(48, 'd'); }, true},
      {"protocol", [](site& x) { x.profile.protocol = "ftp"; }, true},
      {"host", [](site& x) { x.profile.host = "other.example"; }, true},
      {"port", [](site& x) { x.profile.port = 2222; }, true},
      {"user", [](site& x) { x.profile.user = "v"; }, true},
      {"ssh configuration", [](site& x) { x.profile.useSSHConfig = true; }, true},
  };
  for (const auto& c : changes) {
    // Each edit starts from a fresh copy; otherwise the changes would pile up and each later row
    // would differ from the base.
    site x = s;
    c.edit(x);
    EXPECT_EQ(keyOf(x) != base, c.newAccount) << c.what;
  }
  EXPECT_NE(secretKey(a.data + "-moved", s), base);  // the data folder moved
  EXPECT_EQ(base.size(), 64u);
}

// New server, existing ticked, unticked, profile changed, deleted.
TEST_F(book, rememberCases) { testing::checkRememberCases(a, [this] { return items(); }); }

TEST_F(book, keyringFailures) {
  site s = server("s");
  s.remember = true;
  // The vault keeps failing with this status until it is set again, so each part of the test
  // switches it on just before the call that is meant to fail.
  vault.failWith(keychainUnavailable);
  auto out = save(s, "pw");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "CREDENTIAL_STORE");
  EXPECT_EQ(out.error->title, "The saved password is unavailable");
  EXPECT_TRUE(stored().sites.empty());  // nothing saved without its password

  vault.failWith(0);
  site kept = saved(s, "pw");
  vault.failWith(keychainRefused);
  kept.remember = false;
  // Unticking has to remove the keyring entry. The book is changed even though the removal fails,
  // and the leftover password is reported as a warning instead of an error, unlike a failed store,
  // which stops the save.
  out = save(kept);
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(out.notice);
  EXPECT_EQ(out.notice->code, "CREDENTIAL_CLEANUP");
  EXPECT_TRUE(out.notice->warning);
  EXPECT_FALSE(stored().sites[0].remember);

  kept.remember = true;
  // The vault has to work again here, because this save stores a password that the removal below
  // then fails to delete.
  vault.failWith(0);
  kept = saved(kept, "pw");
  vault.failWith(keychainRefused);
  out = testing::call(forgetSite, a, testing::siteRequest(kept.id));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.notice->code, "CREDENTIAL_CLEANUP");
  EXPECT_TRUE(stored().sites.empty());
}

TEST_F(book, passwordsNeverReachTheFile) {
  site s = server("s");
  s.remember = true;
  saved(s, "very-secret-typed");
  auto held = std::make_shared<remoteConn>();
  // The open connection has the same account as the server saved below; checked gives the profile
  // in its verified form.
  held->profile = checked(testing::sftpAccount("t.example", "u")).value;
  held->password = "very-secret-held";
  a.conns.store("tab", held);
  site t = server("t", testing::sftpAccount("t.example", "u"));
  t.remember = true;
  // No password is typed, only the tab is named, so the one held by the open connection is what
  // this save has to work with.
  ASSERT_FALSE(save(t, "", "tab").error);
  // Both ways a password can come in, typed and held, are looked for in the raw text of the book.
  for (const char* pw : {"very-secret-typed", "very-secret-held"}) {
    EXPECT_EQ(fileText().find(pw), std::string::npos) << pw;
  }
  // A password inside the site record is not part of the request at all.
  EXPECT_FALSE(decodeRequest(R"({"action":"save-site","site":{"name":"x","profile":{"host":"h",
      "user":"u","port":22,"key":"","password":"p"}}})"));
}

TEST_F(book, connectFindsSavedServersAndTheirPasswords) {
  request r;
  r.action = "connect";
  r.connectionId = "tab";
  // An id no server was saved under, so the lookup fails before there is an account to connect to.
  r.siteId = std::string(48, 'e');
  EXPECT_EQ(connectServer(a, context(), r).error->code, "SITE_NOT_FOUND");

  site s = server("s");
  s.remember = true;
  site kept = saved(s, "pw");
  (void)a.vault.remove(a.data, keyOf(kept));  // the item went missing
  r.siteId = kept.id;
  // The server says its password is remembered, but the keyring has none. The connect stops there
  // with an error, and the next line shows that no connection was registered for the tab.
  EXPECT_EQ(connectServer(a, context(), r).error->code, "CREDENTIAL_STORE");
  EXPECT_EQ(a.conns.find("tab"), nullptr);

  // Neither source of a password is given: nothing is typed and no connection is open under this
  // tab. The keyring is the one left, and it is empty until the store below.
  auto secret = connectionSecret(a.servers(), "other", "", kept, kept.profile);
  EXPECT_FALSE(secret);
  ASSERT_FALSE(a.vault.store(a.data, keyOf(kept), "from-keyring"));
  secret = connectionSecret(a.servers(), "other", "", kept, kept.profile);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, "from-keyring");

  // Disconnecting the first tab forgets the server to reopen.
  ASSERT_FALSE(writeSites(a.data, stored().sites, kept.id, {}));
  // The empty tab id stands for the first tab, the one whose server `last` remembers.
  EXPECT_FALSE(testing::call(disconnectConn, a, testing::tabRequest("")).error);
  EXPECT_EQ(stored().last, "");
}

}  // namespace
}  // namespace corvidel
