// The connection registry and the parts of connect that run before any
// network traffic.
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "servers/connections.hpp"
#include "test_support.hpp"

namespace corvidel {

namespace {

// A client handle whose deleter only counts: the registry's part is to drop
// the handle of a replaced or removed entry. (A stand-in class of the same
// name would break the one-definition rule now that the FTP unit exists.)
int closedClients = 0;
ftpClientPtr countedClient() {
  static char token;
  return ftpClientPtr(reinterpret_cast<ftpClient*>(&token), [](ftpClient*) { ++closedClients; });
}

profile sftpProfile(std::string user, std::string key = {}) {
  profile p;
  p.protocol = "sftp";
  p.host = "h.example";
  p.user = std::move(user);
  p.port = 22;
  p.key = std::move(key);
  return p;
}

std::shared_ptr<remoteConn> entryFor(profile p, std::string password, bool withClient = false) {
  auto e = std::make_shared<remoteConn>();
  e->profile = std::move(p);
  e->password = std::move(password);
  if (withClient) e->client = countedClient();
  return e;
}

class registry : public ::testing::Test {
 protected:
  void SetUp() override { a.data = data.path(); }
  void TearDown() override { setSavedServerHooks({}); }
  testing::temp_folder data;
  app a;
};

TEST_F(registry, tenConnectionsAndReplacingOne) {
  for (int i = 0; i < 10; ++i) storeConn(a, "tab-" + std::to_string(i), entryFor(sftpProfile("u"), ""));
  EXPECT_TRUE(connectionFull(a, "tab-new"));
  EXPECT_FALSE(connectionFull(a, "tab-3"));
  request r;
  r.action = "connect";
  r.connectionId = "tab-new";
  r.profile = sftpProfile("u");
  auto out = connectServer(a, context(), r);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "CONNECTION_LIMIT");
  EXPECT_EQ(connectedProfiles(a).size(), 10u);
}

TEST_F(registry, replacedAndRemovedEntriesCloseTheirClientAndStopWatchers) {
  std::vector<std::string> stopped;
  a.conns.stopWatchers = [&](const std::string& id) { stopped.push_back(id); };
  closedClients = 0;
  auto first = entryFor(sftpProfile("u"), "pw", true);
  storeConn(a, "", first);
  EXPECT_EQ(conn(a, ""), first);
  storeConn(a, "", entryFor(sftpProfile("u"), "pw"));
  EXPECT_EQ(closedClients, 1);
  EXPECT_FALSE(first->client);
  storeConn(a, "", nullptr);
  EXPECT_EQ(conn(a, ""), nullptr);
  storeConn(a, "", nullptr);  // nothing to remove: no watcher is stopped
  EXPECT_EQ(stopped, (std::vector<std::string>{"", "", ""}));
}

TEST_F(registry, tabLockIsTheEntrysLock) {
  EXPECT_EQ(a.tabLock("t"), nullptr);
  auto e = entryFor(sftpProfile("u"), "");
  storeConn(a, "t", e);
  EXPECT_EQ(a.tabLock("t"), &e->mu);
}

TEST_F(registry, heldPasswordIsPerAccountAndKey) {
  storeConn(a, "a", entryFor(sftpProfile("u", "/k1"), "secret"));
  storeConn(a, "b", entryFor(sftpProfile("v"), ""));
  EXPECT_EQ(heldSFTPPassword(a, sftpProfile("u", "/k1")), "secret");
  profile spelled = sftpProfile("u", "/k1");
  spelled.host = " H.EXAMPLE ";
  EXPECT_EQ(heldSFTPPassword(a, spelled), "secret");
  EXPECT_EQ(heldSFTPPassword(a, sftpProfile("u", "/k2")), "");
  EXPECT_EQ(heldSFTPPassword(a, sftpProfile("v")), "");
  profile ftp = sftpProfile("u", "/k1");
  ftp.protocol = "ftp";
  EXPECT_EQ(heldSFTPPassword(a, ftp), "");
}

TEST_F(registry, connectionSecretOrder) {
  storeConn(a, "t", entryFor(sftpProfile("u"), "held"));
  EXPECT_EQ(*connectionSecret(a, "t", "typed", std::nullopt, sftpProfile("u")), "typed");
  EXPECT_EQ(*connectionSecret(a, "t", "", std::nullopt, sftpProfile("u")), "held");
  for (profile other : {sftpProfile("w"), sftpProfile("u", "/key")}) {
    EXPECT_EQ(*connectionSecret(a, "t", "", std::nullopt, other), "");
  }
  site s;
  s.remember = true;
  auto fromKeyring = connectionSecret(a, "x", "", s, sftpProfile("u"));
  ASSERT_FALSE(fromKeyring);  // no keyring plugged in
  EXPECT_EQ(fromKeyring.failure().code, "CREDENTIAL_STORE");
  savedServerHooks hooks;
  hooks.password = [](app&, const site&) -> fallible<std::string> { return std::string("kept"); };
  setSavedServerHooks(hooks);
  EXPECT_EQ(*connectionSecret(a, "x", "", s, sftpProfile("u")), "kept");
}

TEST_F(registry, refusalsBeforeAnyTraffic) {
  auto before = entryFor(sftpProfile("u"), "old");
  storeConn(a, "t", before);
  request r;
  r.action = "connect";
  r.connectionId = "t";
  r.profile = sftpProfile("u");
  for (std::string pw : {std::string("line\nbreak"), std::string(1024, 'p')}) {
    r.password = pw;
    auto out = connectServer(a, context(), r);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "LOGIN_REJECTED");
    EXPECT_EQ(out.error->title, "This password cannot be used");
  }
  r.password.clear();
  r.siteId = "abc";
  EXPECT_EQ(connectServer(a, context(), r).error->code, "UNKNOWN_ACTION");

  savedServerHooks hooks;
  hooks.find = [](app&, const std::string&) -> result<std::optional<site>> {
    return std::optional<site>();
  };
  setSavedServerHooks(hooks);
  EXPECT_EQ(connectServer(a, context(), r).error->code, "SITE_NOT_FOUND");

  hooks.find = [](app&, const std::string& id) -> result<std::optional<site>> {
    site s;
    s.id = id;
    s.remember = true;
    s.profile.host = "h.example";
    s.profile.user = "u";
    s.profile.port = 22;
    return std::optional<site>(s);
  };
  hooks.password = [](app&, const site&) -> fallible<std::string> {
    return error::text("Keychain status -25300");
  };
  setSavedServerHooks(hooks);
  r.connectionId = "fresh";
  EXPECT_EQ(connectServer(a, context(), r).error->code, "CREDENTIAL_STORE");
  EXPECT_EQ(conn(a, "fresh"), nullptr);
  EXPECT_EQ(conn(a, "t"), before);  // a failed connect leaves the tab as it was

  r.siteId.clear();
  r.profile.protocol = "ftp";
  EXPECT_EQ(connectServer(a, context(), r).error->code, "UNKNOWN_ACTION");  // no FTP client yet
}

}  // namespace
}  // namespace corvidel
