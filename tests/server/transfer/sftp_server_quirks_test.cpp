// The protected transfer against servers a stock sshd does not give: an
// sftp-server wrapper that leaves extensions out of VERSION or answers every
// READ short.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/app.hpp"
#include "transfer/file_transfer.hpp"
#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/folder_transfer.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::serverFolder;
using testing::sshdOptions;
using testing::sshdServer;

using testing::codeOf;

// The arguments go at the end of the wrapper's command line, so one string can hold several
// switches, and an empty one runs the wrapper with no quirk asked for.
sshdOptions wrapped(const std::string& args) {
  sshdOptions o;
  o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py " + args;
  return o;
}

// Each test starts its own server, because the quirk is fixed by the command line the sshd is
// started with; the fixture holds only the client side.
class quirks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
  }
  // The server is a local of the test body, so it is already destroyed when the shared connections
  // are closed here.
  void TearDown() override { closeSharedConnections(a.ssh); }

  // Runs the work on a session of the server.
  void on(sshdServer& s, const std::function<void(wire&)>& work) {
    // A failed ASSERT leaves only this helper, not the test: the checks after the call still run,
    // even when the work never did.
    ASSERT_TRUE(s.started());
    profile p = testing::keyProfile(s);
    testing::pinHost(a, s, p);
    // The work always reports no problem to the session, so a fault of a transfer has to be
    // checked inside the work; what is asserted below is the session itself.
    auto pr = openSession(a.ssh, context(), p, std::chrono::seconds(60), false, [&](wire& w) {
      work(w);
      return std::optional<problem>();
    });
    ASSERT_EQ(codeOf(pr), "none");
  }

  // The folder must stay declared before the app, which is built from its path and is destroyed
  // before it.
  testing::tempFolder data, here;
  app a{data.path()};
};

TEST_F(quirks, withoutHardLinksAPlainUploadIsRefusedButAnExistingNameIsToldFirst) {
  sshdServer s(wrapped("--drop hardlink@openssh.com"));
  serverFolder there;
  testing::writeFile(here / "new.txt", "new", 0644);
  testing::writeFile(here / "taken.txt", "mine", 0644);
  testing::writeFile(there / "taken.txt", "theirs", 0644);
  on(s, [&](wire& w) {
    EXPECT_FALSE(w.hardlink);
    transferOptions o;
    // The name is free on the server, so the refusal can come only from the missing link.
    EXPECT_EQ(codeOf(uploadWith(w, here / "new.txt", there.path(), nullptr, o).fault),
              "SAFE_UPLOAD_UNAVAILABLE");
    transferOptions t;
    // The link is missing here too, but the taken name is told first, as that is what the user can
    // settle by confirming the replacement.
    EXPECT_EQ(codeOf(uploadWith(w, here / "taken.txt", there.path(), nullptr, t).fault),
              "DESTINATION_EXISTS");
    // A confirmed replacement needs only the atomic rename.
    transferOptions r;
    r.overwrite = true;
    EXPECT_EQ(codeOf(uploadWith(w, here / "taken.txt", there.path(), nullptr, r).fault), "none");
  });
  EXPECT_EQ(testing::readFile(there / "taken.txt"), "mine");
  // The list also shows that the refused new.txt left neither its final name nor a temporary one.
  EXPECT_EQ(there.names(), std::vector<std::string>{"taken.txt"});
}

TEST_F(quirks, withoutAtomicRenameAReplacementIsRefusedAndTheOriginalKept) {
  sshdServer s(wrapped("--drop posix-rename@openssh.com"));
  serverFolder there;
  testing::writeFile(here / "page.html", "new", 0644);
  testing::writeFile(there / "page.html", "old", 0755);
  on(s, [&](wire& w) {
    transferOptions o;
    o.overwrite = true;
    EXPECT_EQ(codeOf(uploadWith(w, here / "page.html", there.path(), nullptr, o).fault),
              "SAFE_REPLACE_UNAVAILABLE");
  });
  EXPECT_EQ(testing::readFile(there / "page.html"), "old");
  // Nothing beside the original: the refusal leaves no temporary file behind.
  EXPECT_EQ(there.names(), std::vector<std::string>{"page.html"});
}

TEST_F(quirks, aReplacementKeepsTheModeOfTheFileItReplaces) {
  sshdServer s(wrapped(""));
  serverFolder there;
  // The two modes differ so that the result tells which file it came from: 0600 would be the
  // source's, 0755 the replaced file's.
  testing::writeFile(here / "run.cgi", "new", 0600);
  testing::writeFile(there / "run.cgi", "old", 0755);
  on(s, [&](wire& w) {
    transferOptions o;
    o.overwrite = true;
    EXPECT_EQ(codeOf(uploadWith(w, here / "run.cgi", there.path(), nullptr, o).fault), "none");
  });
  struct stat st {};
  ASSERT_EQ(::stat((there / "run.cgi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::readFile(there / "run.cgi"), "new");
}

TEST_F(quirks, shortReadsStillCompleteEveryDownload) {
  sshdServer s(wrapped("--short 1000"));
  serverFolder there;
  // Set against the 1000 of the switch: an empty file, exactly one piece, 65 pieces and 536 bytes,
  // and 300 pieces and a single byte.
  const std::size_t sizes[] = {0, 1000, 65536, 300'001};
  for (std::size_t n : sizes) {
    std::string body(n, '\0');
    // The first term alone repeats every 256 bytes; the second shifts it every 977, so a misplaced
    // block shows. Byte 0 is 0, while byte 1024 is 31744 + 1, which is 1 in the low eight bits.
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(i * 31 + i / 977);
    testing::writeFile(there / ("f" + std::to_string(n)), body, 0644);
  }
  on(s, [&](wire& w) {
    for (std::size_t n : sizes) {
      SCOPED_TRACE(n);
      testing::tempFolder down;
      transferOptions o;
      transferProgress progress("", nullptr);
      copied c = downloadWith(w, there / ("f" + std::to_string(n)), down.path(), &progress, o);
      ASSERT_EQ(codeOf(c.fault), "none");
      EXPECT_EQ(testing::readFile(c.path), testing::readFile(there / ("f" + std::to_string(n))));
      // The count must equal the file's size, so a range asked for again after a short answer may
      // not be counted twice.
      EXPECT_EQ(progress.snapshot().bytes, static_cast<std::int64_t>(n));
    }
  });
}

TEST_F(quirks, withoutSafePublishAFolderRunsOnOneLaneAndStopsAtItsFirstFile) {
  sshdServer s(wrapped("--drop hardlink@openssh.com --drop posix-rename@openssh.com"));
  // The helper on() is not used, since the folder transfer is given the routes and not an open
  // session; the start check and the pinning are therefore done here.
  ASSERT_TRUE(s.started());
  serverFolder there;
  ASSERT_EQ(::mkdir((here / "site").c_str(), 0755), 0);
  testing::sampleTree(here / "site");
  ASSERT_EQ(::mkdir((there / "site").c_str(), 0755), 0);
  testing::sampleTree(there / "site");
  const profile p = testing::keyProfile(s);
  testing::pinHost(a, s, p);
  transferHooks hooks;
  folderRoutes routes{a.ssh, hooks, [] { return std::function<void()>(); }, nullptr};
  auto folder = [&](const std::string& direction, const std::string& source, const std::string& path) {
    transferJob job;
    job.direction = direction;
    job.kind = "folder";
    job.source = source;
    job.path = path;
    job.server = p;
    transferProgress progress("", nullptr);
    return transferFolder(routes, context(), job, progress);
  };
  // A download needs neither extension: every file arrives over one lane.
  testing::tempFolder back;
  transferAnswer down = folder("download", there / "site", back.path());
  ASSERT_EQ(codeOf(down.error), "none");
  EXPECT_EQ(testing::treeOf(back / "site"), testing::treeOf(there / "site"));
  // An upload makes the folders, then its first file is refused and ends the run.
  ASSERT_EQ(::mkdir((there / "in").c_str(), 0755), 0);
  // The test makes this folder as root, so the key user must own it to create anything inside;
  // otherwise the upload would fail for another reason than the one tested.
  testing::giveTree(there / "in", sshdServer::keyUser);
  transferAnswer up = folder("upload", here / "site", there / "in");
  ASSERT_TRUE(up.error);
  EXPECT_EQ(up.error->code, "SAFE_UPLOAD_UNAVAILABLE");
  EXPECT_TRUE(up.error->noRetry);
  EXPECT_TRUE(up.error->next.ends_with("The folder may be incomplete at " + (there / "in/site") +
                                       ". Review it before starting another copy."));
  const auto made = testing::treeOf(there / "in/site");
  // Folders are made before any file is tried, so all of them exist when the first file is
  // refused; a temporary file left behind would raise the count.
  EXPECT_EQ(made.size(), 4u) << "the four folders, and no file";
  for (const auto& [rel, kind] : made) EXPECT_EQ(kind, "folder") << rel;
}

}  // namespace
}  // namespace corvidel
