// Names a server sends that cannot be used here ("../x", "a/b", a NUL, the
// empty name), from the private sshd behind the wrapper that renames a listed
// item and from a scripted FTP server: a folder download and a folder
// comparison are refused with a problem that names the item and its folder,
// and nothing is written; a folder size counts such a name as skipped. And a
// connection that nothing on the port accepts, over both protocols.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>

#include "api/app.hpp"
#include "api/features.hpp"
#include "fake_ftp.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::fakeFTPConn;
using testing::fakeFTPServer;

// The tests run three actions through app::handle for each name in hostileNames: a folder
// download, a comparison and a folder size. The request builders and expectRefused serve both
// protocols, and only the way the bad name gets into a listing differs. Over SFTP the test writes
// an order into a control file that the server wrapper reads; over FTP, hostileFTP puts the raw
// bytes in its MLSD reply. The last test stands apart and connects to a port that closedPort has
// just released.
struct hostileName {
  std::string bytes;  // as the server sends it
  std::string hex;    // the wrapper's spelling of it
  std::string shown;  // as the problem names it
};

// The three spellings in a row must agree: "../x" is the bytes 2e 2e 2f 78, so its hex is
// 2e2e2f78. The empty name has no bytes to spell and is written as "-". The list is built once, so
// the reference stays valid between calls.
const std::vector<hostileName>& hostileNames() {
  // The name with a NUL is given its length, 3, because a string made from the bare literal would
  // end at the NUL and hold only "n".
  static const std::vector<hostileName> names = {
      {"../x", "2e2e2f78", "\u201C../x\u201D"},
      {"a/b", "612f62", "\u201Ca/b\u201D"},
      {std::string("n\0l", 3), "6e006c", "\u201Cn\\x00l\u201D"},
      {"", "-", "an empty name"},
  };
  return names;
}

// For a download, source is the folder on the server and path the local folder it goes into.
request folderDownload(const profile& p, const std::string& source, const std::string& into) {
  request r;
  r.action = "transfer";
  r.kind = "folder";
  r.direction = "download";
  r.source = source;
  r.path = into;
  r.profile = p;
  return r;
}

// Here too path is the local side and source the server's.
request comparison(const profile& p, const std::string& local, const std::string& server) {
  request r;
  r.action = "compare-tree";
  r.path = local;
  r.source = server;
  r.comparisonId = "hostile-1";
  r.profile = p;
  return r;
}

// Takes the parent and the folder's name apart: "/" and "site" measure /site.
request folderSize(const profile& p, const std::string& path, const std::string& name) {
  request r;
  r.action = "folder-size";
  r.side = "remote";
  r.path = path;
  r.name = name;
  r.sizeId = "hostile-size";
  r.profile = p;
  return r;
}

// A folder transfer refuses the name as one that cannot be copied, a
// comparison as an ambiguous entry; both before anything is written.
void expectRefused(const response& r, const std::string& code, const std::string& folder, const hostileName& n) {
  // A failed ASSERT leaves only this function, so the calling test goes on to its next check.
  // Passing it also means r.error is set, which the lines below rely on.
  ASSERT_EQ(codeOf(r.error), code) << (r.error ? r.error->stage + ": " + r.error->title + " " + r.error->next : "no error");
  // The folder and the item are compared in this branch alone; for a comparison the title is what
  // is checked.
  if (code == "TREE_INVALID_NAME") {
    EXPECT_EQ(r.error->title, "A source name cannot be copied");
    EXPECT_EQ(r.error->next, "Check the names in " + folder + " before transferring again. First item: " + n.shown + ".");
  } else {
    EXPECT_EQ(r.error->title, "A folder contains an ambiguous name or path");
  }
}

// One sshd serves the whole suite, while each test gets its own app and folders. The static
// pointers stay null when sshd is not available, and SetUp and TearDown both test for that.
class hostileSFTP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::sshdServer::available()) return;
    control = new testing::tempFolder();
    ::chmod(control->path().c_str(), 0755);
    // The control file exists, empty, before the server starts, so the wrapper has a file to read
    // from its first session. Mode 0644, with 0755 on the folder, lets accounts other than the
    // owner read it.
    testing::writeFile(words(), "", 0644);
    testing::sshdOptions o;
    o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --control " + words();
    server = new testing::sshdServer(o);
  }
  static void TearDownTestSuite() {
    // The server goes first, since its sftp command names a file inside the control folder.
    delete server;
    delete control;
    server = nullptr;
    control = nullptr;
  }
  // Dereferences control, so it may be called only once the suite has set it.
  static std::string words() { return *control / "words"; }

  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    a.ssh.share = false;  // every action its own session, so each reads the wrapper's words
    p = testing::keyProfile(*server);
    testing::pinHost(a, *server, p);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so control may be null here. Emptying the file
    // keeps one test's rename from reaching the next.
    if (control) testing::writeFile(words(), "", 0644);
    closeSharedConnections(a.ssh);
  }

  inline static testing::tempFolder* control = nullptr;
  inline static testing::sshdServer* server = nullptr;
  // Declared before the app, which takes data's path when it is constructed.
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

TEST_F(hostileSFTP, aFolderDownloadAndAComparisonNameTheItemAndASizeSkipsIt) {
  ASSERT_EQ(::mkdir((there / "site").c_str(), 0755), 0);
  testing::writeFile(there / "site/ok.txt", "ok");
  // This item is four bytes and ok.txt two, so the byte count below shows which of them was
  // measured.
  testing::writeFile(there / "site/evil", "evil");
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  for (const hostileName& n : hostileNames()) {
    SCOPED_TRACE(n.hex);
    // Rewritten for each name; for the first the line reads "rename-listed evil 2e2e2f78". The
    // file on disk stays "evil", and only the listing shows the other name.
    testing::writeFile(words(), "rename-listed evil " + n.hex + "\n", 0644);
    expectRefused(a.handle(context(), folderDownload(p, there / "site", here.path())), "TREE_INVALID_NAME", there / "site", n);
    EXPECT_TRUE(testing::namesIn(here.path()).empty()) << "the download wrote something";
    expectRefused(a.handle(context(), comparison(p, here.path(), there / "site")), "COMPARISON_INVALID_ENTRY", there / "site", n);

    response size = a.handle(context(), folderSize(p, there.path(), "site"));
    ASSERT_EQ(codeOf(size.error), "none") << size.error->title;
    json measured = json_fields::encodeValue(size.folderSize);
    EXPECT_EQ(measured["files"], 1) << measured.dump();
    // The two bytes of ok.txt; a 6 would mean that the renamed item had been counted too.
    EXPECT_EQ(measured["bytes"], 2) << measured.dump();
    EXPECT_EQ(measured["skipped"], 1) << "the unusable name is an item left unmeasured";
  }
}

// An FTP server whose "/site" holds ok.txt and one item under the name given.
struct hostileFTP {
  std::string name;
  // Answers one control connection until hear returns an empty line. The current folder is
  // remembered between commands because the MLSD handled here carries no path and lists whatever
  // the last good CWD chose.
  void serve(fakeFTPConn& c) {
    c.signIn();
    std::string cwd = "/";
    // An MLSD line is its facts, one space, then the name up to the CRLF, so the empty name leaves
    // a line that ends right after the space. The name is appended as a std::string, which carries
    // a NUL through.
    const std::map<std::string, std::string> folders = {
        {"/", "type=dir;modify=20240101000000; site\r\n"},
        {"/site", "type=file;size=2;modify=20240101000000; ok.txt\r\ntype=file;size=4;modify=20240101000000; " +
                      name + "\r\n"}};
    for (;;) {
      const std::string line = c.hear();
      if (line.empty()) return;
      if (line.rfind("CWD ", 0) == 0) {
        const bool known = folders.count(line.substr(4)) > 0;
        // An unknown folder leaves cwd as it was, so cwd is always a key of folders and the at()
        // under MLSD cannot throw.
        if (known) cwd = line.substr(4);
        c.say(known ? "250 ok" : "550 no such folder");
      } else if (line == "PWD") {
        c.say("257 \"" + cwd + "\"");
      } else if (line == "EPSV") {
        // listenData runs while the reply is being built, so the port is open before the client
        // learns its number.
        c.say("229 Entering Extended Passive Mode (|||" + std::to_string(c.listenData()) + "|)");
      } else if (line == "MLSD") {
        c.say("150 here");
        if (auto d = c.acceptData()) {
          (void)d->write(folders.at(cwd));
          // Closing the data connection is what marks the end of the listing, so it comes before
          // the 226.
          d->close();
        }
        c.say("226 done");
      } else if (line == "NOOP") {
        c.say("200 ok");
      } else {
        c.say("502 not here");
      }
    }
  }
};

TEST(hostileNames, overFTPAFolderDownloadAndAComparisonNameTheItemAndASizeSkipsIt) {
  for (const hostileName& n : hostileNames()) {
    SCOPED_TRACE(n.hex);
    // Declared before the server because the handler holds it by reference and must not outlive
    // it.
    hostileFTP script{n.bytes};
    fakeFTPServer ftp([&](fakeFTPConn& c) { script.serve(c); });
    testing::tempFolder data, here;
    app a(data.path());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    const profile p = ftp.profileFor("ftp");
    // The password is given only here; the requests that follow carry just the profile, so this
    // connect has to succeed first.
    request signIn;
    signIn.action = "connect";
    signIn.profile = p;
    signIn.password = "pw";
    response connected = a.handle(context(), signIn);
    ASSERT_EQ(codeOf(connected.error), "none") << connected.error->title;

    expectRefused(a.handle(context(), folderDownload(p, "/site", here.path())), "TREE_INVALID_NAME", "/site", n);
    EXPECT_TRUE(testing::namesIn(here.path()).empty()) << "the download wrote something";
    expectRefused(a.handle(context(), comparison(p, here.path(), "/site")), "COMPARISON_INVALID_ENTRY", "/site", n);

    response size = a.handle(context(), folderSize(p, "/", "site"));
    ASSERT_EQ(codeOf(size.error), "none") << size.error->title;
    json measured = json_fields::encodeValue(size.folderSize);
    EXPECT_EQ(measured["files"], 1) << measured.dump();
    EXPECT_EQ(measured["skipped"], 1) << "the unusable name is an item left unmeasured";
  }
}

// A loopback port that nothing listens on: bound, then given up.
std::uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port was left at zero, so bind lets the system pick a free port and getsockname reads back
  // which one. A return of 0 means failure, and the test checks for it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(refusedConnection, isSaidToBeRefusedOverFTPAndSFTP) {
  testing::tempFolder data;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  const std::uint16_t port = closedPort();
  ASSERT_NE(port, 0);
  // Both protocols try the same port and must give the same title; the code is only printed when
  // that check fails.
  for (const char* protocol : {"ftp", "sftp"}) {
    SCOPED_TRACE(protocol);
    request r;
    r.action = "connect";
    r.profile.protocol = protocol;
    r.profile.host = "127.0.0.1";
    r.profile.port = port;
    r.profile.user = "kiwi";
    r.password = "pw";
    response refused = a.handle(context(), r);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->title, "The server refused the connection") << refused.error->code;
  }
}

}  // namespace
}  // namespace corvidel
