// Downloads onto a disk that cannot take them, through the engine's transfer
// action: a tmpfs too small for the file (alone and in a folder), and one
// mounted read-only,
// from the private sshd and from pyftpdlib. The answer names the cause and
// the folder, with the room free and needed, and the download leaves nothing
// behind on that disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/app.hpp"
#include "api/features.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "scratch_mount.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::ftpServer;
using testing::ftpServerKind;
using testing::namesIn;

// 256 KiB of room for a file of 1 MiB.
constexpr const char* smallDisk = "256k";
constexpr std::size_t fileBytes = 1 << 20;

request downloadRequest(const profile& p, const std::string& source, const std::string& folder) {
  request r;
  r.action = "transfer";
  r.transferId = "local-disk";
  r.direction = "download";
  r.kind = "file";
  r.profile = p;
  r.source = source;
  r.path = folder;
  return r;
}

// What a download onto a full disk answers: the cause, the folder, the
// room; and a retry is offered, since freeing space helps.
void expectFullDisk(const response& r, const std::string& folder) {
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "LOCAL_DISK_FULL") << r.error->title << " / " << r.error->next;
  EXPECT_EQ(r.error->title, "The disk is full");
  EXPECT_NE(r.error->next.find("The disk that holds " + folder + " is full: "), std::string::npos) << r.error->next;
  EXPECT_NE(r.error->next.find(" free, 1.0 MB needed."), std::string::npos) << r.error->next;
  EXPECT_FALSE(r.error->noRetry);
  EXPECT_FALSE(r.error->resumable);
  EXPECT_TRUE(namesIn(folder).empty()) << "the part file stayed";
}

TEST(localDisk, anSFTPDownloadOntoAFullOrReadOnlyDiskNamesItsFolder) {
  if (!testing::sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
  testing::sshdServer server;
  ASSERT_TRUE(server.started());
  testing::serverFolder there;
  testing::writeFile(there / "big.bin", testing::pattern(fileBytes), 0644);
  testing::tempFolder data, place;
  testing::scratchMount disk(place / "disk", smallDisk);
  if (!disk.mounted()) CORVIDEL_PEER_MISSING(disk.reason());
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  const profile p = testing::keyProfile(server);
  testing::pinHost(a, server, p);

  response full = a.handle(context(), downloadRequest(p, there / "big.bin", disk.path()));
  expectFullDisk(full, disk.path());
  // The whole disk was free again once the part went: the room told is all of it.
  EXPECT_NE(full.error->next.find(": 256.0 KB free,"), std::string::npos) << full.error->next;

  ASSERT_EQ(::mkdir((there / "tree").c_str(), 0755), 0);
  testing::writeFile(there / "tree/big.bin", testing::pattern(fileBytes), 0644);
  request tree = downloadRequest(p, there / "tree", disk.path());
  tree.kind = "folder";
  response folder = a.handle(context(), tree);
  // A folder's file that does not fit is told the same way, in the folder
  // made for it; the page offers to resume the folder instead of a retry.
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->code, "LOCAL_DISK_FULL") << folder.error->next;
  EXPECT_NE(folder.error->next.find("The disk that holds " + disk.path() + "/tree is full: "), std::string::npos)
      << folder.error->next;
  EXPECT_TRUE(folder.error->noRetry);
  EXPECT_EQ(namesIn(disk.path()), std::vector<std::string>{"tree"});
  EXPECT_TRUE(namesIn(disk.path() + "/tree").empty()) << "the part file stayed";
  ASSERT_EQ(::rmdir((disk.path() + "/tree").c_str()), 0);

  ASSERT_TRUE(disk.makeReadOnly());
  response readOnly = a.handle(context(), downloadRequest(p, there / "big.bin", disk.path()));
  ASSERT_TRUE(readOnly.error);
  EXPECT_EQ(readOnly.error->code, "LOCAL_READ_ONLY") << readOnly.error->title << " / " << readOnly.error->next;
  EXPECT_EQ(readOnly.error->title, "This disk is read-only");
  EXPECT_EQ(readOnly.error->next, "The disk that holds " + disk.path() +
                                      " is mounted read-only, so Corvidel cannot write there. Choose a folder on a "
                                      "disk you can write to.");
  EXPECT_TRUE(readOnly.error->noRetry);
  EXPECT_TRUE(namesIn(disk.path()).empty());
}

TEST(localDisk, anFTPDownloadOntoAFullDiskNamesItsFolder) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ftpServer server(testing::ftpServerOptions{ftpServerKind::pyftpdlib, "none"});
  ASSERT_TRUE(server.started());
  testing::writeFile(server.home() + "/big.bin", testing::pattern(fileBytes), 0644);
  server.handOver();
  testing::tempFolder data, place;
  testing::scratchMount disk(place / "disk", smallDisk);
  if (!disk.mounted()) CORVIDEL_PEER_MISSING(disk.reason());
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  request connect;
  connect.action = "connect";
  connect.profile = server.profileFor("ftp");
  connect.password = ftpServer::password;
  ASSERT_EQ(testing::codeOf(a.handle(context(), connect).error), "none");

  expectFullDisk(a.handle(context(), downloadRequest(server.profileFor("ftp"), "/big.bin", disk.path())), disk.path());
}

}  // namespace
}  // namespace corvidel
