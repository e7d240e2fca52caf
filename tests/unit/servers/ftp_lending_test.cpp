// Lending a tab's FTP connection: the probe, the silent new sign-in, the
// one retry of a listing, and the refusals, against a scripted server.
#include <gtest/gtest.h>

#include <atomic>

#include "api/actions/servers.hpp"
#include "api/app.hpp"
#include "fake_ftp.hpp"
#include "servers/ftp_remote.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::fakeFTPConn;
using testing::fakeFTPServer;

class lending : public ::testing::Test {
 protected:
  // Registers a signed-in entry for the tab, as connect would.
  void connectTab(fakeFTPServer& s, const std::string& tab = "") {
    profile p = s.profileFor();
    auto c = openFTP(context(), p, "secret", nullptr);
    ASSERT_TRUE(c) << c.failure().code;
    auto e = std::make_shared<remoteConn>();
    e->profile = p;
    e->password = "secret";
    e->client = holdFTPClient(std::move(*c));
    a.conns.store(tab, e);
  }
  response remote(fakeFTPServer& s, const std::string& path, const std::string& tab = "") {
    request r;
    r.action = "remote";
    r.connectionId = tab;
    r.profile = s.profileFor();
    r.path = path;
    return ftpRemote(a, context(), r);
  }
  testing::tempFolder data;
  app a{data.path()};
};

// Each connection of the script signs in, then runs the given steps.
fakeFTPServer::script sessions(std::vector<std::function<void(fakeFTPConn&)>> steps) {
  auto shared = std::make_shared<std::vector<std::function<void(fakeFTPConn&)>>>(std::move(steps));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [shared, next](fakeFTPConn& c) {
    std::size_t i = (*next)++;
    c.signIn({"MLST"});
    if (i < shared->size()) (*shared)[i](c);
  };
}

void listing(fakeFTPConn& c, const std::string& folder, const std::string& body) {
  c.expect("CWD " + folder), c.say("250 ok");
  c.expect("PWD"), c.say("257 \"" + folder + "\"");
  c.serveData("MLSD", body);
}

TEST_F(lending, ListingRetriesOnceAfterADrop) {
  fakeFTPServer server(sessions({
      [](fakeFTPConn& c) { c.expect("CWD /site"), c.close(); },  // drops during the listing
      [](fakeFTPConn& c) { listing(c, "/site", "type=file;size=2; a.txt\r\n"); },
  }));
  connectTab(server);
  response r = remote(server, "/site");
  ASSERT_FALSE(r.error) << r.error->code;
  ASSERT_TRUE(r.list);
  EXPECT_EQ(r.list->entries[0].name, "a.txt");
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(lending, AListingNamesTheHomeFolderOrAFullPath) {
  // Whatever the engine sends first must be the full path's listing: a
  // refused path never reaches the server.
  fakeFTPServer server(sessions({[](fakeFTPConn& c) {
    listing(c, "/site", "type=file;size=2; a.txt\r\n");
    c.expect("PWD"), c.say("257 \"/home/kiwi\"");
    c.serveData("MLSD", "type=dir; public_html\r\n");
  }}));
  connectTab(server);
  using namespace std::string_literals;
  for (const std::string& bad : {"/site\0/x"s, "site"s, "."s, "site/inner"s}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    response r = remote(server, bad);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "INVALID_PATH");
    EXPECT_EQ(r.error->stage, "List server folder");
  }
  response full = remote(server, "/site");
  ASSERT_FALSE(full.error) << full.error->code;
  EXPECT_EQ(full.list->path, "/site");
  // "" stays the home folder: a new tab sends it until its folder is known.
  response home = remote(server, "");
  ASSERT_FALSE(home.error) << home.error->code;
  EXPECT_EQ(home.list->path, "/home/kiwi");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(lending, ASecondDropIsTheAnswer) {
  fakeFTPServer server(sessions({
      [](fakeFTPConn& c) { c.expect("CWD /site"), c.close(); },
      [](fakeFTPConn& c) { c.expect("CWD /site"), c.close(); },
      [](fakeFTPConn& c) { listing(c, "/site", ""); },
  }));
  connectTab(server);
  response r = remote(server, "/site");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "FTP_CONNECTION");
  // The entry stays registered; the next action signs in again.
  response again = remote(server, "/site");
  EXPECT_FALSE(again.error) << again.error->code;
}

TEST_F(lending, ReadyProbesAndSignsInAgainOn421) {
  fakeFTPServer server(sessions({
      [](fakeFTPConn& c) { c.expect("NOOP"), c.say("421 idle too long"); },
      [](fakeFTPConn& c) { c.expect("MKD /new"), c.say("257 \"/new\" created"); },
  }));
  connectTab(server);
  request r;
  r.connectionId = "";
  r.profile = server.profileFor();
  r.path = "/";
  r.name = "new";
  auto entry = a.conns.find("");
  std::lock_guard lock(entry->mu);  // the dispatcher holds the tab's lock for mkdir-remote
  EXPECT_FALSE(mkdirFTP(a.servers(), context(), r.connectionId, r.profile, "/new"));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(lending, NewFolderOnADroppedConnection) {
  fakeFTPServer server(sessions({
      [](fakeFTPConn& c) { c.expect("NOOP"), c.say("200 ok"), c.expect("MKD /new"), c.close(); },
  }));
  connectTab(server);
  request r;
  r.profile = server.profileFor();
  auto p = mkdirFTP(a.servers(), context(), r.connectionId, r.profile, "/new");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "FTP_CONNECTION");
  EXPECT_EQ(p->next, "Refresh the parent folder to check whether the server created it before trying again.");
  EXPECT_FALSE(a.conns.find("")->client);  // the next operation signs in again
}

TEST_F(lending, BusyAndOtherAccounts) {
  fakeFTPServer server(sessions({[](fakeFTPConn& c) { c.hear(); }}));
  connectTab(server);
  {
    auto entry = a.conns.find("");
    std::lock_guard lock(entry->mu);  // a transfer uses the connection
    response busy = remote(server, "/");
    ASSERT_TRUE(busy.error);
    EXPECT_EQ(busy.error->code, "BUSY");
  }
  request other;
  other.connectionId = "";
  other.profile = server.profileFor();
  other.profile.user = "someone-else";
  response r = ftpRemote(a, context(), other);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "PASSWORD_REQUIRED");
  auto ready = readyFTP(a.servers(), context(), "tab-9", server.profileFor());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.failure().code, "PASSWORD_REQUIRED");
  EXPECT_TRUE(a.conns.find("")->client);  // untouched
}

}  // namespace
}  // namespace corvidel
