// The connection registry and the parts of connect that run before any
// network traffic.
#include <gtest/gtest.h>

#include "api/actions/servers.hpp"
#include "api/app.hpp"
#include "memory_vault.hpp"
#include "servers/connections.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {

namespace {

// A client handle whose deleter only counts: the registry's part is to drop
// the handle of a replaced or removed entry. (A stand-in class of the same
// name would break the one-definition rule now that the FTP unit exists.)
int closedClients = 0;
// The handle points at a static byte, not at a client, so it may be held and dropped but never
// used. It only has to be non-null, since a unique pointer does not run its deleter on null; the
// deleter frees nothing and adds one to closedClients.
ftpClientPtr countedClient() {
  static char token;
  return ftpClientPtr(reinterpret_cast<ftpClient*>(&token), [](ftpClient*) { ++closedClients; });
}

// Builds an entry like that of a signed-in tab, without any connection behind it. Only tests that
// watch the client being dropped ask for the counting handle.
std::shared_ptr<remoteConn> entryFor(profile p, std::string password, bool withClient = false) {
  auto e = std::make_shared<remoteConn>();
  e->profile = std::move(p);
  e->password = std::move(password);
  if (withClient) e->client = countedClient();
  return e;
}

// Gives each test an empty registry in an app with its own data folder. The vault is declared
// before the app, so it is still there while the app is destroyed.
class registry : public ::testing::Test {
 protected:
  // Swaps the app's vault before the test body runs, so the secrets stored and looked up below
  // stay within the test.
  void SetUp() override { a.vault = vault.vault(); }
  testing::tempFolder data;
  testing::memoryVault vault;
  app a{data.path()};
};

TEST_F(registry, tenConnectionsAndReplacingOne) {
  for (int i = 0; i < 10; ++i)
    a.conns.store("tab-" + std::to_string(i), entryFor(testing::sftpAccount("h.example", "u"), ""));
  // A new tab would be the eleventh and finds the registry full, while tab-3 already has a place
  // and may be replaced.
  EXPECT_TRUE(a.conns.full("tab-new"));
  EXPECT_FALSE(a.conns.full("tab-3"));
  request r;
  r.action = "connect";
  r.connectionId = "tab-new";
  r.profile = testing::sftpAccount("h.example", "u");
  auto out = connectServer(a, context(), r);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "CONNECTION_LIMIT");
  // The refused connect neither added an entry nor pushed out an old one.
  EXPECT_EQ(a.conns.profiles().size(), 10u);
}

TEST_F(registry, replacedAndRemovedEntriesCloseTheirClientAndStopWatchers) {
  std::vector<std::string> stopped;
  a.conns.stopWatchers = [&](const std::string& id) { stopped.push_back(id); };
  // The counter is shared by the whole file, so it starts from zero here.
  closedClients = 0;
  // The test keeps its own reference, so the entry outlives its replacement. The client can then
  // be closed only if the registry drops the handle itself, not as a side effect of the entry
  // being destroyed.
  auto first = entryFor(testing::sftpAccount("h.example", "u"), "pw", true);
  a.conns.store("", first);
  EXPECT_EQ(a.conns.find(""), first);
  a.conns.store("", entryFor(testing::sftpAccount("h.example", "u"), "pw"));
  EXPECT_EQ(closedClients, 1);
  EXPECT_FALSE(first->client);
  a.conns.store("", nullptr);
  EXPECT_EQ(a.conns.find(""), nullptr);
  a.conns.store("", nullptr);  // nothing to remove: no watcher is stopped
  // Three stops for four calls: the first store, the replacement and the removal. Storing into an
  // empty tab counts too; only the removal that finds nothing does not.
  EXPECT_EQ(stopped, (std::vector<std::string>{"", "", ""}));
}

TEST_F(registry, tabLockIsTheEntrysLock) {
  EXPECT_EQ(a.lockOfTab("t"), nullptr);
  auto e = entryFor(testing::sftpAccount("h.example", "u"), "");
  a.conns.store("t", e);
  // The address is compared, so locking through the app and locking the entry are the same lock. A
  // tab without an entry has no lock, and callers must expect null.
  EXPECT_EQ(a.lockOfTab("t"), &e->mu);
}

// Looks a password up by account across the registered tabs, without naming a tab.
TEST_F(registry, heldPasswordIsPerAccountAndKey) {
  a.conns.store("a", entryFor(testing::sftpAccount("h.example", "u", "/k1"), "secret"));
  a.conns.store("b", entryFor(testing::sftpAccount("h.example", "v"), ""));
  EXPECT_EQ(a.conns.heldSFTPPassword(testing::sftpAccount("h.example", "u", "/k1")), "secret");
  profile spelled = testing::sftpAccount("h.example", "u", "/k1");
  // Blanks around the host and capital letters do not make it another account.
  spelled.host = " H.EXAMPLE ";
  EXPECT_EQ(a.conns.heldSFTPPassword(spelled), "secret");
  EXPECT_EQ(a.conns.heldSFTPPassword(testing::sftpAccount("h.example", "u", "/k2")), "");
  // This account is registered, but with an empty password, which gives the same answer as no
  // match at all.
  EXPECT_EQ(a.conns.heldSFTPPassword(testing::sftpAccount("h.example", "v")), "");
  profile ftp = testing::sftpAccount("h.example", "u", "/k1");
  ftp.protocol = "ftp";
  EXPECT_EQ(a.conns.heldSFTPPassword(ftp), "");
}

// Walks through the sources in order: the typed password, the one the tab holds for the same
// account and key, then the keyring for a server that remembers its password. With none of these
// the secret is empty, which is not a failure.
TEST_F(registry, connectionSecretOrder) {
  a.conns.store("t", entryFor(testing::sftpAccount("h.example", "u"), "held"));
  EXPECT_EQ(*connectionSecret(a.servers(), "t", "typed", std::nullopt, testing::sftpAccount("h.example", "u")),
            "typed");
  EXPECT_EQ(*connectionSecret(a.servers(), "t", "", std::nullopt, testing::sftpAccount("h.example", "u")), "held");
  // One differs in the user, the other in the key; the tab's password must be given to neither.
  for (profile other : {testing::sftpAccount("h.example", "w"), testing::sftpAccount("h.example", "u", "/key")}) {
    EXPECT_EQ(*connectionSecret(a.servers(), "t", "", std::nullopt, other), "");
  }
  site s;
  s.remember = true;
  // Tab x has no entry, so the keyring is the only source left. The password held by tab t for the
  // same account is not borrowed.
  auto fromKeyring = connectionSecret(a.servers(), "x", "", s, testing::sftpAccount("h.example", "u"));
  ASSERT_FALSE(fromKeyring);  // nothing in the keyring for it
  EXPECT_EQ(fromKeyring.failure().code, "CREDENTIAL_STORE");
  // The lookup below finds the secret only if it forms its key as secretKey does, from the data
  // folder and the server.
  ASSERT_FALSE(a.vault.store(a.data, secretKey(a.data, s), "kept"));
  EXPECT_EQ(*connectionSecret(a.servers(), "x", "", s, testing::sftpAccount("h.example", "u")), "kept");
}

// Sends connects that each fail at a different check, and keeps the entry of tab t to show that
// none of them touched it.
TEST_F(registry, refusalsBeforeAnyTraffic) {
  auto before = entryFor(testing::sftpAccount("h.example", "u"), "old");
  a.conns.store("t", before);
  request r;
  r.action = "connect";
  r.connectionId = "t";
  r.profile = testing::sftpAccount("h.example", "u");
  for (std::string pw : {std::string("line\nbreak"), std::string(1024, 'p')}) {
    r.password = pw;
    auto out = connectServer(a, context(), r);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "LOGIN_REJECTED");
    EXPECT_EQ(out.error->title, "This password cannot be used");
  }
  // Without this the password check would answer first and hide the refusals that follow.
  r.password.clear();
  r.siteId = "abc";
  EXPECT_EQ(connectServer(a, context(), r).error->code, "SITE_NOT_FOUND");  // an empty book

  // A saved server that remembers a password the keyring no longer has.
  site saved;
  saved.id = "abc";
  saved.name = "saved";
  saved.remember = true;
  saved.profile = testing::sftpAccount("h.example", "u");
  // With the server saved, the same id passes the lookup in the book and the connect gets as far
  // as the keyring.
  ASSERT_FALSE(writeSites(a.data, {saved}, "", {}));
  // A tab without an entry is needed here: t holds a password for this very account, which would
  // be used before the keyring is asked.
  r.connectionId = "fresh";
  EXPECT_EQ(connectServer(a, context(), r).error->code, "CREDENTIAL_STORE");
  EXPECT_EQ(a.conns.find("fresh"), nullptr);
  EXPECT_EQ(a.conns.find("t"), before);  // a failed connect leaves the tab as it was

  // Leaves the saved server out, so the request's own profile counts, now as FTP and with the
  // password still empty.
  r.siteId.clear();
  r.profile.protocol = "ftp";
  r.profile.port = 21;
  EXPECT_EQ(connectServer(a, context(), r).error->code, "PASSWORD_REQUIRED");  // FTP needs one
}

}  // namespace
}  // namespace corvidel
