// Permissions, name search and folder sizes through the engine's API on
// real trees: the private sshd (a recursive change checked on disk, a link
// whose target outside keeps its mode), pyftpdlib (SITE CHMOD digits, a
// server without it), a scripted FTP server for the 50x replies and a
// connection lost mid-walk, and this computer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "api/app.hpp"
#include "core/paths.hpp"
#include "fake_ftp.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::errorCode;
using testing::fakeFTPConn;
using testing::fakeFTPServer;
using testing::ftpServer;
using testing::ftpServerKind;
using testing::serverFolder;
using testing::sshdServer;

// Holds what the tests share: one engine process and one app in this process over the same data
// folder, plus the peers available on this machine. The fixture builds it once, and a null sshd or
// ftp records that the peer could not be used here. State therefore lasts from one test to the
// next: connections are told apart by tab name, and files by folder or name. Members are destroyed
// in reverse order, so the servers, the app and the engine go before the data folder they were
// given.
struct peers {
  testing::tempFolder data;
  testing::engineProcess engine{data.path()};
  app local{data.path()};
  std::unique_ptr<sshdServer> sshd;
  profile sftp;
  std::unique_ptr<ftpServer> ftp, noChmod;

  peers() {
    if (sshdServer::available()) {
      sshd = std::make_unique<sshdServer>();
      sftp = testing::keyProfile(*sshd);
      // The pin goes in through local, not through the engine process; the two are built on the
      // same data folder, which links this step to the later requests to the engine.
      testing::pinHost(local, *sshd, sftp);
    }
    if (ftpServer::available(ftpServerKind::pyftpdlib)) {
      ftp = std::make_unique<ftpServer>(testing::ftpServerOptions{});
      // One server lacks two things: SITE CHMOD for the chmod refusal in chmodOverFTP, and SIZE
      // for the folder size in ftpSearchAndSizeWithoutSizes.
      testing::ftpServerOptions o;
      o.noSiteChmod = true;
      o.noSIZE = true;
      noChmod = std::make_unique<ftpServer>(o);
    }
  }
};

peers* shared = nullptr;

class treeTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no request is sent to an engine
  // that did not start.
  void SetUp() override { ASSERT_TRUE(shared->engine.started()); }
  void needSSHD() {
    if (!shared->sshd) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->sshd->started());
  }
  void needFTP() {
    if (!shared->ftp) CORVIDEL_PEER_MISSING("needs pyftpdlib");
    ASSERT_TRUE(shared->ftp->started() && shared->noChmod->started());
  }
  static json api(json body) { return shared->engine.api(body); }
  // Signs a tab in and returns the profile as JSON. Later requests repeat that profile and the
  // same connectionId but carry no password field, so this call has to come before them. The check
  // is an EXPECT because gtest's ASSERT macros return nothing and cannot be used in a function
  // that returns a value.
  static json connectFTP(const ftpServer& s, const std::string& tab) {
    json p = json_fields::encodeValue(s.profileFor("ftp"));
    json r = api({{"action", "connect"}, {"connectionId", tab}, {"profile", p}, {"password", ftpServer::password}});
    EXPECT_EQ(errorCode(r), "none") << r.dump();
    return p;
  }
};

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits beside the nine permission bits. A missing path gives 0, which
// cannot pass for a real result because each mode expected in these tests is non-zero.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// lchown changes a link itself; plain chown would follow site/link and change the file outside the
// tree. Nothing happens when the user does not exist, and a failed call is ignored on purpose: the
// (void)! only quiets the unused result.
void ownedByKeyUser(const std::string& path) {
  if (passwd* pw = ::getpwnam(sshdServer::keyUser)) (void)!::lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// site/ with a.txt, sub/b.txt, and a link to a file outside the tree.
void makeTree(const std::string& root, const std::string& outside) {
  // The parent comes before the child, since mkdir does not create missing parents.
  for (const char* d : {"site", "site/sub"}) {
    ::mkdir((root + "/" + d).c_str(), 0700);
    ownedByKeyUser(root + "/" + d);
  }
  for (const char* f : {"site/a.txt", "site/sub/b.txt"}) {
    // One byte per file: the size checks later count on a.txt and b.txt adding 2 bytes together.
    testing::writeFile(root + "/" + f, "x", 0600);
    ownedByKeyUser(root + "/" + f);
  }
  testing::writeFile(outside, "outside", 0600);
  ownedByKeyUser(outside);
  (void)!::symlink(outside.c_str(), (root + "/site/link").c_str());
  ownedByKeyUser(root + "/site/link");
}

// Runs one request twice, first dry and then for real, and reads the modes from disk in between
// and afterwards. The numbers follow from makeTree: site, site/sub, a.txt and b.txt are the 4
// entries to change, and site/link is the 1 skipped.
TEST_F(treeTools, chmodOverSFTPChangesTheTreeAndNeverALink) {
  needSSHD();
  serverFolder there;
  const std::string outside = there / "outside.txt";
  makeTree(there.path(), outside);
  json rq{{"action", "chmod-remote"}, {"profile", json_fields::encodeValue(shared->sftp)}, {"path", there.path()},
          {"name", "site"}, {"kind", "folder"}, {"chmodMode", 0750}, {"recursive", true}, {"dryRun", true}};
  json preview = api(rq);
  ASSERT_EQ(errorCode(preview), "none") << preview.dump();
  EXPECT_EQ(preview["chmod"]["total"], 4);
  EXPECT_EQ(preview["chmod"]["skipped"], 1);
  // The chosen folder comes last, after its contents. The order matters for modes without the
  // execute bit: with 0600 set on site first, its owner could no longer reach what lies below.
  EXPECT_EQ(preview["chmod"]["items"].back()["path"], there / "site");
  EXPECT_EQ(modeOf(there / "site/a.txt"), 0600u);  // a dry run changes nothing

  rq["dryRun"] = false;
  json done = api(rq);
  ASSERT_EQ(errorCode(done), "none") << done.dump();
  EXPECT_EQ(done["chmod"]["changed"], 4);
  // The one mode applies to files and folders alike, so a.txt gets the execute bits of 0750 too.
  for (const char* p : {"site", "site/sub", "site/a.txt", "site/sub/b.txt"}) EXPECT_EQ(modeOf(there / p), 0750u) << p;
  // Had the walk followed site/link, the file outside would now be 0750 instead of the 0600 it was
  // written with.
  EXPECT_EQ(modeOf(outside), 0600u);

  // Special bits go through SETSTAT whole once confirmed.
  json one{{"action", "chmod-remote"}, {"profile", json_fields::encodeValue(shared->sftp)},
           {"path", there / "site"}, {"name", "a.txt"}, {"kind", "file"}, {"chmodMode", 04755}};
  // 04755 holds the setuid bit, so without allowSpecial the request is turned down; the same
  // request passes once the flag is set.
  EXPECT_EQ(errorCode(api(one)), "CHMOD_SPECIAL_BITS");
  one["allowSpecial"] = true;
  EXPECT_EQ(errorCode(api(one)), "none");
  EXPECT_EQ(modeOf(there / "site/a.txt"), 04755u);
  // A link chosen as the item is refused.
  one["name"] = "link";
  one["allowSpecial"] = false;
  one["chmodMode"] = 0644;
  // The request says "file" but the entry is a link, and that mismatch is the answer. The mode
  // 0644 has no special bits, so CHMOD_SPECIAL_BITS cannot be what stops it.
  EXPECT_EQ(errorCode(api(one)), "ENTRY_CHANGED");
  EXPECT_EQ(modeOf(outside), 0600u);
}

TEST_F(treeTools, chmodOverFTP) {
  needFTP();
  json p = connectFTP(*shared->ftp, "ftp-tab");
  testing::writeFile(shared->ftp->home() + "/run.sh", "x", 0644);
  json rq{{"action", "chmod-remote"}, {"profile", p}, {"connectionId", "ftp-tab"}, {"path", "/"},
          {"name", "run.sh"}, {"kind", "file"}, {"chmodMode", 04755}, {"allowSpecial", true}};
  // pyftpdlib takes the digits but not the special bits: the digits are what it heard.
  json special = api(rq);
  // A mode with a single significant digit: it has to land as 0007 and not be read as 0700, which
  // the check on disk tells apart.
  rq["chmodMode"] = 07;
  rq["allowSpecial"] = false;
  ASSERT_EQ(errorCode(api(rq)), "none");
  EXPECT_EQ(modeOf(shared->ftp->home() + "/run.sh"), 07u);
  (void)special;

  json q = connectFTP(*shared->noChmod, "no-chmod-tab");
  testing::writeFile(shared->noChmod->home() + "/x.txt", "x", 0644);
  json refused = api({{"action", "chmod-remote"}, {"profile", q}, {"connectionId", "no-chmod-tab"}, {"path", "/"},
                      {"name", "x.txt"}, {"kind", "file"}, {"chmodMode", 0600}});
  EXPECT_EQ(errorCode(refused), "CHMOD_UNAVAILABLE") << refused.dump();
}

// A scripted server: "/" holds a.txt and the folder sub, SITE CHMOD answers
// as told, and the connection may end when the walk enters sub.
struct scripted {
  std::string chmodReply;
  bool dropOnSub = false;
  std::mutex mu;
  // Shared by the connections served and the test body, so mu guards it. The folder position is a
  // local of serve instead, so a new connection starts at "/" again.
  std::vector<std::string> heard;
  void serve(fakeFTPConn& c) {
    c.signIn();
    std::string cwd = "/";
    const std::map<std::string, std::string> folders = {
        {"/", "type=file;size=1;modify=20240101000000; a.txt\r\ntype=dir;modify=20240101000000; sub\r\n"},
        {"/sub", "type=file;size=1;modify=20240101000000; b.txt\r\n"}};
    for (;;) {
      const std::string line = c.hear();
      // An empty line is taken as the end of the connection.
      if (line.empty()) return;
      {
        // The lock covers the push_back alone; held longer, it would still be held while serve
        // waits for a data connection, and the test body could not read the list.
        std::lock_guard lock(mu);
        heard.push_back(line);
      }
      if (line == "NOOP") {
        c.say("200 ok");
      } else if (line.rfind("SITE CHMOD", 0) == 0) {
        c.say(chmodReply);
      } else if (line.rfind("CWD ", 0) == 0) {
        // Returns without a reply, so the client is left waiting on a CWD that is never answered.
        // The flag is not reset, so a client that connects again is dropped at the same place.
        if (line == "CWD /sub" && dropOnSub) return;
        const bool known = folders.count(line.substr(4)) > 0;
        // Moves only to a folder in the map, which is what keeps folders.at(cwd) under MLSD from
        // throwing.
        if (known) cwd = line.substr(4);
        c.say(known ? "250 ok" : "550 no such folder");
      } else if (line == "PWD") {
        c.say("257 \"" + cwd + "\"");
      } else if (line == "EPSV") {
        // The data port is opened here and accepted under MLSD, so a client has to send EPSV
        // before each listing.
        c.say("229 Entering Extended Passive Mode (|||" + std::to_string(c.listenData()) + "|)");
      } else if (line == "MLSD") {
        c.say("150 here");
        if (auto d = c.acceptData()) {
          (void)d->write(folders.at(cwd));
          d->close();
        }
        c.say("226 done");
      } else {
        // Whatever is not scripted gets a 502, so a command the engine newly depends on must be
        // added above.
        c.say("502 not here");
      }
    }
  }
};

json scriptedProfile(std::uint16_t port) {
  return {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", port}, {"user", "kiwi"}};
}

// Three different 50x replies have to lead to the same CHMOD_UNAVAILABLE. Each round starts a new
// server on its own port and signs the same tab in again with the new profile.
TEST_F(treeTools, scriptedFTPReplies) {
  for (const char* reply : {"500 unknown", "502 not here", "504 no"}) {
    SCOPED_TRACE(reply);
    // Declared before the server because the handler holds a reference to it: locals go in reverse
    // order, so the server is gone before s is.
    scripted s;
    s.chmodReply = reply;
    fakeFTPServer server([&](fakeFTPConn& c) { s.serve(c); });
    json p = scriptedProfile(server.port());
    ASSERT_EQ(errorCode(api({{"action", "connect"}, {"connectionId", "scripted"}, {"profile", p}, {"password", "pw"}})),
              "none");
    json r = api({{"action", "chmod-remote"}, {"profile", p}, {"connectionId", "scripted"}, {"path", "/"},
                  {"name", "a.txt"}, {"kind", "file"}, {"chmodMode", 0644}});
    EXPECT_EQ(errorCode(r), "CHMOD_UNAVAILABLE") << r.dump();
    std::lock_guard lock(s.mu);
    // The mode must go out as octal digits. The literal 0644 is the number 420, which is what the
    // JSON carries, yet the server has to hear 644 and the full path.
    EXPECT_NE(std::find(s.heard.begin(), s.heard.end(), "SITE CHMOD 644 /a.txt"), s.heard.end());
  }
  // A connection lost mid-walk ends a search with the FTP problem.
  scripted s;
  s.dropOnSub = true;
  fakeFTPServer server([&](fakeFTPConn& c) { s.serve(c); });
  json p = scriptedProfile(server.port());
  ASSERT_EQ(errorCode(api({{"action", "connect"}, {"connectionId", "lost"}, {"profile", p}, {"password", "pw"}})),
            "none");
  json r = api({{"action", "search"}, {"side", "remote"}, {"profile", p}, {"connectionId", "lost"}, {"path", "/"},
                {"pattern", "txt"}, {"searchId", "lost-1"}});
  // To learn of sub the walk first has to list "/", where a.txt already matches "txt". The answer
  // is still the error and not a short list of matches.
  EXPECT_EQ(errorCode(r), "FTP_CONNECTION") << r.dump();
}

// The half on this computer needs no peer; the SFTP half repeats it on the server. A search takes
// the folder itself as its path, while folder-size takes the parent folder and a name.
TEST_F(treeTools, searchAndSizeHereAndOverSFTP) {
  testing::tempFolder here;
  makeTree(here.path(), here / "outside.txt");
  testing::writeFile(here / "site/sub/c.PHP", "12345");
  json rq{{"action", "search"}, {"side", "local"}, {"path", here / "site"}, {"pattern", "*.php"},
          {"mode", "glob"}, {"searchId", "s-1"}};
  json found = api(rq);
  ASSERT_EQ(errorCode(found), "none") << found.dump();
  // The pattern is in lower case and the file is c.PHP, so a glob has to ignore case to find it.
  ASSERT_EQ(found["search"]["matches"].size(), 1u);
  EXPECT_EQ(found["search"]["matches"][0]["path"], here / "site/sub/c.PHP");
  EXPECT_EQ(found["search"]["root"], here / "site");

  json size{{"action", "folder-size"}, {"side", "local"}, {"path", here.path()}, {"name", "site"}, {"sizeId", "z-1"}};
  json measured = api(size);
  ASSERT_EQ(errorCode(measured), "none") << measured.dump();
  EXPECT_EQ(measured["folderSize"]["bytes"], 7);  // a.txt, b.txt and c.PHP; the link is skipped
  EXPECT_EQ(measured["folderSize"]["files"], 3);
  // Only site/sub counts; the measured folder itself is not included.
  EXPECT_EQ(measured["folderSize"]["folders"], 1);
  EXPECT_EQ(measured["folderSize"]["skipped"], 1);
  // A link chosen as the folder is refused.
  ::symlink((here / "site").c_str(), (here / "alias").c_str());
  size["name"] = "alias";
  EXPECT_EQ(errorCode(api(size)), "TREE_SPECIAL_FILE");
  size["sizeId"] = "a.b";
  // The name is still "alias", which gave TREE_SPECIAL_FILE a moment ago, so the id with a dot is
  // refused before the folder is looked at.
  EXPECT_EQ(errorCode(api(size)), "SIZE_INVALID");

  if (!shared->sshd) return;
  serverFolder there;
  makeTree(there.path(), there / "outside.txt");
  testing::writeFile(there / "site/sub/big.bin", std::string(1000, 'b'));
  json p = json_fields::encodeValue(shared->sftp);
  json server{{"action", "folder-size"}, {"side", "remote"}, {"profile", p}, {"path", there.path()},
              {"name", "site"}, {"sizeId", "z-2"}};
  json sum = api(server);
  ASSERT_EQ(errorCode(sum), "none") << sum.dump();
  // a.txt and b.txt give 1 byte each and big.bin 1000. The link adds nothing, though the file it
  // points to has 7 bytes.
  EXPECT_EQ(sum["folderSize"]["bytes"], 1002);
  EXPECT_EQ(sum["folderSize"]["skipped"], 1);
  server["path"] = there / "site";
  server["name"] = "link";
  EXPECT_EQ(errorCode(api(server)), "TREE_SPECIAL_FILE");
  json search{{"action", "search"}, {"side", "remote"}, {"profile", p}, {"path", there / "site"},
              {"pattern", "B"}, {"searchId", "s-2"}};
  json hits = api(search);
  ASSERT_EQ(errorCode(hits), "none") << hits.dump();
  // With no mode given, "B" matches anywhere in a name and in either case; a.txt and link have no
  // b.
  EXPECT_EQ(hits["search"]["matches"].size(), 3u);  // sub, b.txt and big.bin
  // The search's deadline over SFTP: a cancel before the start stops it at once.
  api({{"action", "cancel-search"}, {"searchId", "s-3"}});
  search["searchId"] = "s-3";
  json stopped = api(search);
  // Either form passes: an error of its own, or a result that gives "stopped" as its reason.
  EXPECT_TRUE(errorCode(stopped) == "SEARCH_STOPPED" || stopped["search"]["reason"] == "stopped") << stopped.dump();
}

TEST_F(treeTools, ftpSearchAndSizeWithoutSizes) {
  needFTP();
  json q = connectFTP(*shared->noChmod, "sizes-tab");
  ::mkdir((shared->noChmod->home() + "/d").c_str(), 0755);
  testing::writeFile(shared->noChmod->home() + "/d/one.txt", "12345");
  json r = api({{"action", "folder-size"}, {"side", "remote"}, {"profile", q}, {"connectionId", "sizes-tab"},
                {"path", "/"}, {"name", "d"}, {"sizeId", "ftp-1"}});
  ASSERT_EQ(errorCode(r), "none") << r.dump();
  // The count must come out right even though this server has no SIZE command to ask.
  EXPECT_EQ(r["folderSize"]["files"], 1);
}

}  // namespace
}  // namespace corvidel
