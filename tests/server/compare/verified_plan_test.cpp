// Update plans built from the answer of a real `compare-tree` that verified
// contents, applied through `execute-plan`, against two SFTP servers:
// OpenSSH's sftp-server and ProFTPD's mod_sftp. The plan carries the scan's
// digests, so every item is checked by SHA-256 on whichever side the scan
// saw it: creations and replacements both ways, with and without the copy's
// own verification, a file whose bytes changed after the scan while its
// size and time did not, and many new files over a shared connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/features.hpp"
#include "missing_peer.hpp"
#include "proftpd_sftp.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::readFile;
using testing::writeFile;

enum class sftpPeer { openssh, proftpd };

std::string peerName(const ::testing::TestParamInfo<sftpPeer>& info) {
  return info.param == sftpPeer::openssh ? "OpenSSH" : "ProFTPD";
}

// The plan's view of one scanned entry, as the page copies it.
planSnapshot snapshotOf(const entry& e) {
  planSnapshot s;
  s.kind = e.kind;
  s.size = static_cast<std::int64_t>(e.size);
  s.sizeKnown = e.sizeKnown;
  s.modified = e.modified;
  s.sha256 = e.sha256;
  return s;
}

const entry* find(const listing& l, const std::string& name) {
  for (const entry& e : l.entries)
    if (e.name == name) return &e;
  return nullptr;
}

class verifiedPlan : public ::testing::TestWithParam<sftpPeer> {
 protected:
  static void SetUpTestSuite() {
    if (!testing::sshdServer::available() || !testing::proftpdSFTP::available()) return;
    testing::sshdOptions o;
    o.sftpCommand = "/usr/lib/openssh/sftp-server";
    openssh = new testing::sshdServer(o);
    proftpd = new testing::proftpdSFTP();
  }
  static void TearDownTestSuite() {
    delete openssh;
    delete proftpd;
    openssh = nullptr;
    proftpd = nullptr;
  }

  void SetUp() override {
    if (!openssh) CORVIDEL_PEER_MISSING("needs root, sshd and ProFTPD's mod_sftp");
    ASSERT_TRUE(openssh->started()) << openssh->log();
    ASSERT_TRUE(proftpd->started()) << proftpd->log();
    ASSERT_EQ(startFeatures(a), std::nullopt);
    a.ssh.share = false;
    if (GetParam() == sftpPeer::openssh) {
      p = testing::keyProfile(*openssh);
      testing::pinHost(a, *openssh, p);
    } else {
      p = proftpd->keyProfile();
      writeFile(trustPath(a.data, p), proftpd->hostKeyLines(p.port), 0600);
    }
  }

  // What the test wrote on the server side, handed to the server's account.
  void serverOwns() { testing::giveTree(there.path(), testing::sshdServer::keyUser); }

  response scan(const std::string& id) {
    request r;
    r.action = "compare-tree";
    r.path = here.path();
    r.source = there.path();
    r.comparisonId = id;
    r.profile = p;
    r.verifyContents = true;
    return a.handle(context(), r);
  }

  // A plan of the scanned names: created when only the source side has the
  // name, replaced when both have it.
  request planFrom(const folderComparison& c, const std::string& direction, const std::vector<std::string>& names,
                   bool verify, const std::string& id) {
    const bool upload = direction == "upload";
    const listing& from = upload ? c.local : c.remote;
    const listing& to = upload ? c.remote : c.local;
    request r;
    r.action = "execute-plan";
    r.planId = id;
    r.profile = p;
    r.verify = verify;
    r.plan = updatePlan{direction, here.path(), there.path(), {}};
    for (const std::string& name : names) {
      const entry* source = find(from, name);
      EXPECT_TRUE(source) << name;
      if (!source) continue;
      EXPECT_EQ(source->sha256.size(), 64u) << name << ": the scan did not verify it";
      planItem item{name, "create-file", snapshotOf(*source), std::nullopt};
      if (const entry* target = find(to, name)) {
        item.action = "replace";
        item.target = snapshotOf(*target);
        r.confirmedReplace.push_back(name);
      }
      r.plan->items.push_back(std::move(item));
    }
    return r;
  }

  response apply(const request& r) { return a.handle(context(), r); }

  static std::vector<std::string> states(const response& r) {
    std::vector<std::string> out;
    if (!r.planResult) return out;
    for (const auto& i : r.planResult->items)
      out.push_back(i.name + ":" + i.state + (i.error ? " " + i.error->code + " " + i.error->title : ""));
    return out;
  }

  inline static testing::sshdServer* openssh = nullptr;
  inline static testing::proftpdSFTP* proftpd = nullptr;
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

TEST_P(verifiedPlan, appliesPlansOfAVerifiedScanBothWaysWithAndWithoutVerification) {
  struct step {
    std::string direction;
    bool verify;
  };
  int n = 0;
  for (const step& s : {step{"upload", false}, step{"download", true}, step{"upload", true}, step{"download", false}}) {
    SCOPED_TRACE(s.direction + (s.verify ? " with verify" : " without verify"));
    const std::string tag = std::to_string(++n);
    const bool upload = s.direction == "upload";
    const std::string& src = upload ? here.path() : there.path();
    const std::string& dst = upload ? there.path() : here.path();
    writeFile(src + "/new-" + tag + ".txt", "made on the source side, round " + tag);
    writeFile(src + "/page-" + tag + ".html", "the page as edited on the source side, round " + tag);
    writeFile(dst + "/page-" + tag + ".html", "the old page " + tag);
    serverOwns();

    response scanned = scan("scan-" + tag);
    ASSERT_EQ(codeOf(scanned.error), "none") << scanned.error->title << ": " << scanned.error->next;
    ASSERT_TRUE(scanned.comparison && scanned.comparison->contentChecked);
    response r = apply(planFrom(*scanned.comparison, s.direction, {"new-" + tag + ".txt", "page-" + tag + ".html"},
                                s.verify, "plan-" + tag));
    ASSERT_EQ(codeOf(r.error), "none") << r.error->title << ": " << r.error->next;
    EXPECT_EQ(states(r), (std::vector<std::string>{"new-" + tag + ".txt:done", "page-" + tag + ".html:done"}));
    EXPECT_EQ(readFile(dst + "/new-" + tag + ".txt"), "made on the source side, round " + tag);
    EXPECT_EQ(readFile(dst + "/page-" + tag + ".html"), "the page as edited on the source side, round " + tag);
    EXPECT_EQ(testing::leftoversIn(there.path()), 0u);
    EXPECT_EQ(testing::leftoversIn(here.path()), 0u);
  }
}

TEST_P(verifiedPlan, refusesAFileWhoseBytesChangedAfterTheScanThoughItsSizeAndTimeDidNot) {
  writeFile(there / "notes.txt", "scanned bytes");
  writeFile(here / "notes.txt", "local copy, kept");
  serverOwns();
  response scanned = scan("scan-stale");
  ASSERT_EQ(codeOf(scanned.error), "none") << scanned.error->title << ": " << scanned.error->next;
  ASSERT_TRUE(scanned.comparison);

  // Other bytes of the same length, the time put back as the scan saw it.
  struct stat before {};
  ASSERT_EQ(::stat((there / "notes.txt").c_str(), &before), 0);
  writeFile(there / "notes.txt", "swapped bytes");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (there / "notes.txt").c_str(), times, 0), 0);

  response r = apply(planFrom(*scanned.comparison, "download", {"notes.txt"}, false, "plan-stale"));
  ASSERT_EQ(codeOf(r.error), "PLAN_STALE");
  EXPECT_EQ(r.error->title, "Files changed after the comparison");
  EXPECT_EQ(states(r), (std::vector<std::string>{"notes.txt:failed PLAN_STALE This item changed after the comparison"}));
  EXPECT_EQ(readFile(here / "notes.txt"), "local copy, kept");
}

// Many new files over a shared connection, where other work could add
// sessions: the plan's files go on lanes of its own session, so a server
// that holds every channel still once two receive file data (ProFTPD's
// default) still takes them all.
TEST_P(verifiedPlan, uploadsManyNewFilesOverASharedConnection) {
  a.ssh.share = true;
  testing::manyFiles(here.path(), 1000, 32 * 1024);
  response scanned = scan("scan-many");
  ASSERT_EQ(codeOf(scanned.error), "none") << scanned.error->title << ": " << scanned.error->next;
  ASSERT_TRUE(scanned.comparison);
  const std::vector<std::string> names = testing::namesIn(here.path());
  response r = apply(planFrom(*scanned.comparison, "upload", names, false, "plan-many"));
  ASSERT_EQ(codeOf(r.error), "none") << r.error->title << ": " << r.error->next;
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(name + ":done");
  EXPECT_EQ(states(r), expected);
  EXPECT_EQ(testing::treeOf(there.path()), testing::treeOf(here.path()));
}

INSTANTIATE_TEST_SUITE_P(servers, verifiedPlan, ::testing::Values(sftpPeer::openssh, sftpPeer::proftpd), peerName);

}  // namespace
}  // namespace corvidel
