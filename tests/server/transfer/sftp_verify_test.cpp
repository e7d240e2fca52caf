// Verification over the private sshd: an honest server matches both ways, a
// server that corrupts what it is sent gives VERIFY_MISMATCH and keeps the
// copy; server digests refuse a parent link and a changed size; folder
// transfers skip what the filters name and report it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/actions/transfer.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer/content_digest.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::sshdServer;

// Replaces only the sftp command of the test sshd; sign-in and the other options keep their
// defaults. The script is found through CORVIDEL_SOURCE_DIR, so the source tree must be present
// when the test runs.
testing::sshdOptions corrupting() {
  testing::sshdOptions o;
  o.sftpCommand = std::string(CORVIDEL_SOURCE_DIR) + "/tests/peers/sftp_flip.py --flip";
  return o;
}

// The two servers are static and serve the whole suite, while gtest builds a new fixture for each
// test, so the folders and the app start fresh every time.
class sftpVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves both pointers null, so SetUp has to ask again before it uses them.
    if (!sshdServer::available()) return;
    honest = std::make_unique<sshdServer>();
    flipping = std::make_unique<sshdServer>(corrupting());
  }
  static void TearDownTestSuite() {
    honest.reset();
    flipping.reset();
  }
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(honest->started());
    ASSERT_TRUE(flipping->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
  }
  void TearDown() override { closeSharedConnections(a.ssh); }

  // Builds a single-file request with verification on and, as a side effect, pins the server's
  // host in the app. A test that opens a session without this helper must pin the host itself.
  request transfer(const sshdServer& s, std::string direction, std::string source, std::string path) {
    request r;
    r.action = "transfer";
    r.direction = std::move(direction);
    r.kind = "file";
    r.source = std::move(source);
    r.path = std::move(path);
    r.transferId = "v";
    r.verify = true;
    r.profile = testing::keyProfile(s);
    testing::pinHost(a, s, r.profile);
    return r;
  }

  static inline std::unique_ptr<sshdServer> honest, flipping;
  testing::tempFolder data, here;
  testing::serverFolder there;
  // Declared after data because members are initialised in order and this one needs its path; it
  // is also destroyed before that folder.
  app a{data.path()};
};

TEST_F(sftpVerify, anHonestServerMatchesBothWays) {
  testing::writeFile(here / "up.bin", testing::pattern(200'000, 1));
  response up = transferWithoutAdmission(a, context(), transfer(*honest, "upload", here / "up.bin", there.path()));
  ASSERT_FALSE(up.error) << up.error->code << " " << up.error->next;
  EXPECT_EQ(json_fields::encodeValue(up.verify).dump(), R"({"checked":1,"matched":1,"mismatched":[],"skipped":0})");

  testing::writeFile(there / "down.bin", testing::pattern(100'000, 2), 0644);
  testing::tempFolder down;
  response got = transferWithoutAdmission(a, context(), transfer(*honest, "download", there / "down.bin", down.path()));
  ASSERT_FALSE(got.error) << got.error->code;
  EXPECT_EQ(got.verify.value().matched, 1);
}

TEST_F(sftpVerify, aServerThatCorruptsUploadsIsCaughtAndTheCopyKept) {
  testing::writeFile(here / "report.txt", testing::pattern(50'000, 3));
  response r = transferWithoutAdmission(a, context(), transfer(*flipping, "upload", here / "report.txt", there.path()));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "VERIFY_MISMATCH");
  EXPECT_TRUE(r.error->noRetry);
  EXPECT_FALSE(r.error->warning);
  EXPECT_EQ(r.verify.value().mismatched, std::vector<std::string>{"report.txt"});
  // The length is unchanged and only the bytes differ, so comparing sizes would not notice the
  // damage.
  EXPECT_EQ(testing::readFile(there / "report.txt").size(), 50'000u) << "the copy stays for the user to see";
  EXPECT_NE(testing::readFile(there / "report.txt"), testing::pattern(50'000, 3));
}

TEST_F(sftpVerify, serverDigestsRefuseALinkedParentAndAChangedSize) {
  ASSERT_EQ(::mkdir((there / "real").c_str(), 0755), 0);
  testing::writeFile(there / "real/a.bin", "server bytes", 0644);
  // The target is relative to the link's own folder, so linked/a.bin and real/a.bin reach the same
  // bytes. A refusal can then only come from the path.
  ASSERT_EQ(::symlink("real", (there / "linked").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((there / "real/a.bin").c_str(), &st), 0);
  entry e;
  e.name = "real/a.bin";
  e.path = there / "real/a.bin";
  e.kind = "file";
  // The length of "server bytes": 6 + 1 + 5.
  e.size = 12;
  e.sizeKnown = true;
  e.modified = st.st_mtim.tv_sec;
  auto run = [&](entry which) {
    // Starts as a failure and is overwritten inside the session. The callback returns no problem
    // even when the digest fails, so p reports the session alone and out the digest.
    result<std::string> out = contentChanged();
    auto p = openSession(a.ssh, context(), testing::keyProfile(*honest), std::chrono::seconds(60), false,
                         [&](wire& w) -> std::optional<problem> {
                           out = hashSFTPContent(context(), w, there.path(), which);
                           return std::nullopt;
                         });
    EXPECT_FALSE(p);
    return out;
  };
  testing::pinHost(a, *honest, testing::keyProfile(*honest));
  // The unaltered entry must hash first; each refusal below then comes from the one thing changed
  // in its copy.
  EXPECT_EQ(*run(e), sha256Hex("server bytes"));
  entry linked = e;
  linked.name = "linked/a.bin";
  linked.path = there / "linked/a.bin";
  EXPECT_EQ(run(linked).failure().code, "CONTENT_CHANGED");
  entry grown = e;
  // One byte less than the file holds, as if it had grown since it was listed.
  grown.size = 11;
  EXPECT_EQ(run(grown).failure().code, "CONTENT_CHANGED");
}

TEST_F(sftpVerify, aFolderTransferSkipsWhatTheFiltersName) {
  ASSERT_EQ(::mkdir((here / "site").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((here / "site/.git").c_str(), 0700), 0);
  testing::writeFile(here / "site/.git/HEAD", "ref");
  testing::writeFile(here / "site/index.html", "<p>");
  testing::writeFile(here / "site/notes.bak", "old");
  request r = transfer(*honest, "upload", here / "site", there.path());
  r.kind = "folder";
  // Names only the .bak file; .git is left out without being named in this request.
  r.jobExclude = {"*.bak"};
  response answer = transferWithoutAdmission(a, context(), r);
  ASSERT_FALSE(answer.error) << answer.error->code << " " << answer.error->next;
  ASSERT_TRUE(answer.excluded);
  // The .git folder counts once and its HEAD is not listed separately, so with notes.bak that
  // makes 2.
  EXPECT_EQ(answer.excluded->count, 2);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(answer.excluded->items, (std::vector<std::string>{".git/", "notes.bak"}));
  EXPECT_EQ(testing::namesIn(there / "site"), std::vector<std::string>{"index.html"});
  EXPECT_EQ(answer.verify.value().matched, 1) << "the copied file was verified";
}

}  // namespace
}  // namespace corvidel
