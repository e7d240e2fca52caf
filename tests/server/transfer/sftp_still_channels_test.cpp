// A folder upload to a server that answers every channel it opens and then
// holds the whole connection still once two channels receive file data, as
// ProFTPD's mod_sftp does with its default settings when its extra sessions
// started before any file went up. Played by the private sshd behind the
// wrapper, so that the moment the channels go still does not depend on
// timing: the run gives the connection up well inside the stall limit, goes
// once more on one channel, and the tree arrives whole; the account is then
// known to be served one channel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/app.hpp"
#include "api/features.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::sshdServer;
using testing::treeOf;

std::size_t writersNoted(const std::string& folder) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("writer-")) ++n;
  return n;
}

TEST(stillChannels, aFolderUploadGivesTheConnectionUpAndArrivesWholeOnOneChannel) {
  if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
  testing::tempFolder control, writers;
  ::chmod(control.path().c_str(), 0755);
  ::chmod(writers.path().c_str(), 0777);
  testing::writeFile(control / "words", "still-when-shared " + writers.path() + "\n", 0644);
  testing::sshdOptions o;
  o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --control " +
                  (control / "words");
  sshdServer server(o);
  ASSERT_TRUE(server.started());

  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  ASSERT_EQ(startFeatures(a), std::nullopt);
  const profile p = testing::keyProfile(server);
  testing::pinHost(a, server, p);
  ASSERT_TRUE(a.ssh.share);

  // Enough files that the extra sessions write while the main one does.
  ASSERT_EQ(::mkdir((here / "tree").c_str(), 0755), 0);
  testing::foldersOfFiles(here / "tree", 6, 1, 8, 256 * 1024);
  request r;
  r.action = "transfer";
  r.kind = "folder";
  r.direction = "upload";
  r.source = here / "tree";
  r.path = there.path();
  r.profile = p;
  response up = a.handle(context(), r);
  ASSERT_EQ(codeOf(up.error), "none") << up.error->title << ": " << up.error->next;
  EXPECT_EQ(treeOf(there / "tree"), treeOf(here / "tree"));
  EXPECT_EQ(testing::leftoversIn(there / "tree"), 0u);
  EXPECT_GE(writersNoted(writers.path()), 2u) << "the channels never went still: the case was not played";
  EXPECT_EQ(servedChannels(a.ssh, p), 1);

  // The next upload of the account asks for one channel and goes through.
  std::filesystem::remove_all(there / "tree");
  const std::size_t before = writersNoted(writers.path());
  response again = a.handle(context(), r);
  ASSERT_EQ(codeOf(again.error), "none") << again.error->title << ": " << again.error->next;
  EXPECT_EQ(treeOf(there / "tree"), treeOf(here / "tree"));
  EXPECT_EQ(writersNoted(writers.path()), before + 1) << "one session wrote";

  closeSharedConnections(a.ssh);
  EXPECT_TRUE(testing::waitFor([] { return testing::sshChildren() == 0; }, std::chrono::seconds(60)))
      << testing::sshChildren() << " ssh children left";
}

}  // namespace
}  // namespace corvidel
