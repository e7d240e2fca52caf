// The folder scan over FTP on the tab's own connection (pyftpdlib): both
// trees read with the server's strict listing, and a scan that fails after
// the connection was lent closes that connection, so the tab signs in anew.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api/app.hpp"
#include "api/features.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "servers/registry.hpp"

namespace corvidel {
namespace {

using testing::ftpServer;

TEST(compareFTP, scansOnTheTabsConnectionAndClosesItAfterAFailedScan) {
  if (!ftpServer::available(testing::ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ftpServer server(testing::ftpServerOptions{});
  ASSERT_TRUE(server.started());
  ASSERT_EQ(::mkdir((server.home() + "/sub").c_str(), 0755), 0);
  testing::writeFile(server.home() + "/sub/b.txt", "bb");
  testing::writeFile(server.home() + "/a.txt", "a");
  server.handOver();

  testing::tempFolder data, here;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  request signIn;
  signIn.action = "connect";
  signIn.profile = server.profileFor("ftp");
  signIn.password = ftpServer::password;
  response connected = a.handle(context(), signIn);
  ASSERT_EQ(testing::codeOf(connected.error), "none") << connected.error->next;

  request scan;
  scan.action = "compare-tree";
  scan.path = here.path();
  scan.source = "/";
  scan.comparisonId = "ftp-1";
  scan.profile = server.profileFor("ftp");
  response r = a.handle(context(), scan);
  ASSERT_EQ(testing::codeOf(r.error), "none") << r.error->next;
  std::vector<std::string> names;
  for (const entry& e : r.comparison->remote.entries) names.push_back(e.name + ":" + e.kind);
  EXPECT_EQ(names, (std::vector<std::string>{"sub:folder", "sub/b.txt:file", "a.txt:file"}));
  EXPECT_EQ(r.comparison->remote.entries[1].path, "/sub/b.txt");
  ASSERT_TRUE(a.conns.find("")->client);

  // A name that cannot be one element anywhere fails the scan and costs
  // the tab its control connection.
  testing::writeFile(server.home() + "/sub/back\\slash", "x");
  server.handOver();
  response bad = a.handle(context(), scan);
  EXPECT_EQ(testing::codeOf(bad.error), "COMPARISON_INVALID_ENTRY");
  EXPECT_FALSE(bad.comparison);
  EXPECT_FALSE(a.conns.find("")->client);

  // The next scan signs in again.
  ::unlink((server.home() + "/sub/back\\slash").c_str());
  EXPECT_EQ(testing::codeOf(a.handle(context(), scan).error), "none");

  scan.verifyContents = true;
  EXPECT_EQ(testing::codeOf(a.handle(context(), scan).error), "CONTENT_UNAVAILABLE");
}

}  // namespace
}  // namespace corvidel
