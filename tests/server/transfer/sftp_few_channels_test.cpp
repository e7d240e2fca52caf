// Folder transfers, a comparison by SHA-256 and a listing against ProFTPD's
// mod_sftp, a server that serves few channels on one connection: with its
// default settings it stalls the whole connection when a channel opens while
// another receives file data, and with `SFTPMaxChannels 1` it drops the
// connection when asked for a second channel. Everything completes, and a
// later transfer on the same tab asks for no channel the server refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "api/features.hpp"
#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "proftpd_sftp.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::treeOf;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the server's log says of the channels asked for so far.
struct channelLog {
  std::size_t asked = 0, started = 0, refused = 0;
  explicit channelLog(const std::string& log)
      : asked(occurrences(log, "'subsystem' channel request for 'sftp' subsystem")),
        started(occurrences(log, "using SFTP protocol version 3 for this session")),
        refused(occurrences(log, "denying request to open 'session' channel")) {}
};

std::string maxChannelsName(const ::testing::TestParamInfo<int>& info) {
  return info.param ? "SFTPMaxChannels" + std::to_string(info.param) : "DefaultSettings";
}

class fewChannels : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    if (!testing::proftpdSFTP::available()) return;
    byDefault = new testing::proftpdSFTP();
    oneChannel = new testing::proftpdSFTP({.maxChannels = 1});
  }
  static void TearDownTestSuite() {
    delete byDefault;
    delete oneChannel;
    byDefault = oneChannel = nullptr;
  }
  void SetUp() override {
    if (!byDefault) CORVIDEL_PEER_MISSING("needs root and ProFTPD's mod_sftp");
    server = GetParam() == 1 ? oneChannel : byDefault;
    ASSERT_TRUE(server->started()) << server->log();
    ASSERT_EQ(startFeatures(a), std::nullopt);
    a.ssh.helper = CORVIDEL_ENGINE;  // answers ssh's password prompt
    p = pinned(server->keyProfile());
  }
  void TearDown() override { closeSharedConnections(a.ssh); }

  profile pinned(profile q) {
    testing::writeFile(trustPath(a.data, q), server->hostKeyLines(q.port), 0600);
    return q;
  }
  response ask(request r) {
    r.profile = p;
    return a.handle(context(), r);
  }
  response transfer(const std::string& direction, const std::string& source, const std::string& path) {
    request r;
    r.action = "transfer";
    r.kind = "folder";
    r.direction = direction;
    r.source = source;
    r.path = path;
    return ask(r);
  }
  // The last lines of the server's log, for a failure's message.
  std::string logTail() const {
    const std::string l = server->log();
    return l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
  }

  inline static testing::proftpdSFTP* byDefault = nullptr;
  inline static testing::proftpdSFTP* oneChannel = nullptr;
  testing::proftpdSFTP* server = nullptr;
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

TEST_P(fewChannels, foldersBothWaysAComparisonAndAListingCompleteAndLaterWorkAsksNoRefusedChannel) {
  // Files large enough that the first files are still arriving while more
  // sessions would open.
  ASSERT_EQ(::mkdir((here / "tree").c_str(), 0755), 0);
  testing::foldersOfFiles(here / "tree", 30, 1, 10, 128 * 1024);

  response up = transfer("upload", here / "tree", there.path());
  ASSERT_EQ(codeOf(up.error), "none") << up.error->title << ": " << up.error->next << "\n" << logTail();
  EXPECT_EQ(treeOf(there / "tree"), treeOf(here / "tree"));
  EXPECT_EQ(testing::leftoversIn(there / "tree"), 0u);

  testing::tempFolder back;
  response down = transfer("download", there / "tree", back.path());
  ASSERT_EQ(codeOf(down.error), "none") << down.error->title << ": " << down.error->next << "\n" << logTail();
  EXPECT_EQ(treeOf(back / "tree"), treeOf(here / "tree"));
  EXPECT_EQ(testing::leftoversIn(back / "tree"), 0u);

  request compare;
  compare.action = "compare-tree";
  compare.path = here / "tree/d7";
  compare.source = there / "tree/d7";
  compare.comparisonId = "few-channels";
  compare.verifyContents = true;
  response scanned = ask(compare);
  ASSERT_EQ(codeOf(scanned.error), "none") << scanned.error->title << ": " << scanned.error->next;
  ASSERT_TRUE(scanned.comparison && scanned.comparison->contentChecked);
  ASSERT_EQ(scanned.comparison->remote.entries.size(), 10u);
  for (const entry& e : scanned.comparison->remote.entries) {
    EXPECT_EQ(e.sha256.size(), 64u) << e.name;
    EXPECT_EQ(e.sha256, sha256Hex(testing::readFile(here / ("tree/d7/" + e.name)))) << e.name;
  }

  request list;
  list.action = "remote";
  list.path = there / "tree";
  response listed = ask(list);
  ASSERT_EQ(codeOf(listed.error), "none") << listed.error->title << ": " << listed.error->next;
  ASSERT_TRUE(listed.list);
  EXPECT_EQ(listed.list->entries.size(), 30u);

  // With its default settings the server goes wrong only when a channel
  // opens or carries data at an unlucky moment, so those runs may have gone
  // through on several channels and taught nothing: uploads follow until
  // one met the limit, each arriving whole.
  for (int n = 0; servedChannels(a.ssh, p) == 0 && n < 8; ++n) {
    const std::string into = there / ("more" + std::to_string(n));
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    testing::giveTree(into, testing::sshdServer::keyUser);
    response more = transfer("upload", here / "tree", into);
    ASSERT_EQ(codeOf(more.error), "none") << more.error->title << ": " << more.error->next << "\n" << logTail();
    EXPECT_EQ(treeOf(into + "/tree"), treeOf(here / "tree"));
  }
  ASSERT_GT(servedChannels(a.ssh, p), 0) << "every upload went through on several channels\n" << logTail();

  // Another upload on the same tab: every channel it asks for starts.
  const channelLog before(server->log());
  ASSERT_EQ(::mkdir((there / "again").c_str(), 0755), 0);
  testing::giveTree(there / "again", testing::sshdServer::keyUser);
  response again = transfer("upload", here / "tree", there / "again");
  ASSERT_EQ(codeOf(again.error), "none") << again.error->title << ": " << again.error->next << "\n" << logTail();
  EXPECT_EQ(treeOf(there / "again/tree"), treeOf(here / "tree"));
  const channelLog after(server->log());
  EXPECT_GE(after.asked, before.asked + 1);
  EXPECT_EQ(after.asked - before.asked, after.started - before.started) << logTail();
  EXPECT_EQ(after.refused, before.refused) << logTail();
  EXPECT_TRUE(testing::waitFor([] { return testing::sshChildren() == 0; }, std::chrono::seconds(60)))
      << testing::sshChildren() << " ssh children left";
}

TEST_P(fewChannels, theKeyUserAndThePasswordUserSignIn) {
  for (profile user : {server->keyProfile(), server->passwordProfile()}) {
    SCOPED_TRACE(user.user);
    p = pinned(user);
    request connect;
    connect.action = "connect";
    connect.connectionId = "tab-" + user.user;
    connect.password = user.password;
    p.password.clear();  // the typed password travels beside the profile
    response connected = ask(connect);
    ASSERT_EQ(codeOf(connected.error), "none") << connected.error->title << ": " << connected.error->next << "\n"
                                               << logTail();
    ASSERT_TRUE(connected.list);
    EXPECT_NE(server->log().find("user '" + user.user + "' authenticated via '" +
                                 (user.password.empty() ? "publickey" : "password") + "' method"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(proftpd, fewChannels, ::testing::Values(0, 1), maxChannelsName);

}  // namespace
}  // namespace corvidel
