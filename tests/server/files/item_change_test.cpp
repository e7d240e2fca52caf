// Rename and delete through the engine's API: one table of cases run on a
// folder of this computer and on a folder of the private sshd, then what
// only one side has: the Trash here, a server that answers a late rename
// with status 4 or 11, and FTP, where a rename is never sent and a delete is
// proved by listings (pyftpdlib for 250 and 550, a scripted server for the
// replies no real server gives).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "api/app.hpp"
#include "core/paths.hpp"
#include "system/rooted.hpp"
#include "fake_ftp.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "scratch_mount.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

// POSIX leaves it to the program to declare this variable. It stays outside the namespace, because
// inside it the line would name another variable that nothing defines.
extern char** environ;

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::errorCode;
using testing::fakeFTPConn;
using testing::fakeFTPServer;
using testing::serverFolder;
using testing::sshdOptions;
using testing::sshdServer;

// Looks at the name itself without following a link, so a dangling link counts as existing. Any
// failure of the look, not just a missing name, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// This process's environment with the engine's Trash in `dataHome`.
std::vector<std::string> withDataHome(const std::string& dataHome) {
  // An inherited XDG_DATA_HOME is dropped before the new one is added, so the list holds just one.
  // With two, a lookup that stops at the first match would find the old value and deletes could
  // land in the real user's Trash.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
  env.push_back("XDG_DATA_HOME=" + dataHome);
  return env;
}

// The literals around CORVIDEL_SOURCE_DIR join at compile time, so the macro must itself be a
// string literal. `args` goes onto the end of the command unquoted, and can hold several options,
// as in "--late taken --exists".
sshdOptions wrapped(const std::string& args) {
  sshdOptions o;
  o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py " + args;
  return o;
}

// One engine and the servers for the whole program.
struct peers {
  // The order of these members matters. The engine is built from both folders, so they come before
  // it, and destruction runs backwards, so the engine goes away before the folders it works in.
  // `local` uses the same data folder as the engine, and it is the app that pinned() pins each
  // server's host key through.
  testing::tempFolder data, dataHome;
  engineProcess engine{data.path(), {}, withDataHome(dataHome.path())};
  app local{data.path()};
  std::unique_ptr<sshdServer> stock, late, lateExists;
  profile stockProfile, lateProfile, existsProfile;

  // Without sshd the three server pointers stay null and the profiles stay at their defaults. The
  // engine is still built, so the tests of local folders and of FTP can run.
  peers() {
    if (!sshdServer::available()) return;
    stock = std::make_unique<sshdServer>();
    // The first look at "taken" answers "no such file", so the rename
    // itself meets the name another writer just made.
    late = std::make_unique<sshdServer>(wrapped("--late taken"));
    lateExists = std::make_unique<sshdServer>(wrapped("--late taken --exists"));
    stockProfile = pinned(*stock);
    lateProfile = pinned(*late);
    existsProfile = pinned(*lateExists);
  }
  profile pinned(const sshdServer& s) {
    profile p = testing::keyProfile(s);
    testing::pinHost(local, s, p);
    return p;
  }
};

// Set for as long as the suite runs. The free functions below, such as change() and ftpChange(),
// reach the engine through it, so they work only inside a test of this fixture.
peers* shared = nullptr;

// The peers are made once, before the first test, and deleted after the last, so the tests share
// one engine process, one data folder and one Trash. A test must therefore not count on an empty
// Trash, and each FTP test signs in under a connection id of its own.
class itemChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(shared->engine.started()); }
  void needSSHD() {
    // The three servers are created together, so a null `stock` stands for all of them.
    if (!shared->stock) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->stock->started() && shared->late->started() && shared->lateExists->started());
  }
};

// One rename or delete of `name` in `folder`; on the server of the profile
// when one is given.
json change(const std::string& verb, const std::string& folder, const std::string& name, const std::string& kind,
            const std::string& newName, const profile* server) {
  // The profile alone picks the side: "delete" becomes "delete-local" with a null `server` and
  // "delete-remote" otherwise. The path is sent as given, which lets the table try unclean ones.
  json rq{{"action", verb + (server ? "-remote" : "-local")}, {"path", folder}, {"name", name}, {"kind", kind}};
  if (verb == "rename") rq["newName"] = newName;
  if (server) rq["profile"] = json_fields::encodeValue(*server);
  return shared->engine.api(rq);
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Clears what is in the folder and keeps the folder itself, since its path is already in use by
// the running table. It returns void because the ASSERT macros need that.
void empty(const std::string& folder) {
  auto root = rooted::open(folder);
  ASSERT_TRUE(root);
  ASSERT_FALSE(removeContents(root->fd()));
}

// What both sides share. `server` tells the side; `folder` is empty and
// holds what setUp made.
void runTable(const std::string& folder, const profile* server) {
  // One case: `setUp` fills the emptied folder, the request is built from the next four strings,
  // then the answer's code and the names left are checked. A code of "none" means success. `after`
  // is compared as a whole list, so the order of its names counts.
  struct row {
    const char* what;
    std::function<void(const std::string&)> setUp;
    std::string verb, name, kind, newName;
    std::string code;
    std::vector<std::string> after;  // the folder's names afterwards
    std::string path = {};           // another folder path to send; empty for the folder
  };
  // These helpers return the set-up step instead of running it. They capture by value because the
  // returned function is called long after the helper's own parameters are gone.
  auto file = [](std::string name, std::string body = "mine") {
    return [=](const std::string& dir) { testing::writeFile(dir + "/" + name, body); };
  };
  // Runs `a` before `b`, and the order can matter: the case with "dir/inner.txt" needs "dir" to be
  // there before the file is written into it.
  auto both = [](auto a, auto b) {
    return [=](const std::string& dir) {
      a(dir);
      b(dir);
    };
  };
  auto folderOf = [](std::string name) {
    return [=](const std::string& dir) { ::mkdir((dir + "/" + name).c_str(), 0755); };
  };
  // The target is stored as given, so a relative one such as "a.txt" is resolved from the link's
  // own folder.
  auto linkOf = [](std::string name, std::string target) {
    return [=](const std::string& dir) { (void)!::symlink(target.c_str(), (dir + "/" + name).c_str()); };
  };
  using names = std::vector<std::string>;
  // A refused case lists the same names before and after, which proves that nothing moved. The
  // length cases sit on both sides of the limit of 255 bytes: 127 letters of two bytes plus "n"
  // make 255 and pass, while 128 such letters are refused. The path with ".." leads back to the
  // very same folder and is refused all the same, so it is the spelling that counts.
  const row rows[] = {
      {"rename to the same name", file("a.txt"), "rename", "a.txt", "file", "a.txt", "none", names{"a.txt"}},
      {"rename", file("a.txt"), "rename", "a.txt", "file", "b.txt", "none", names{"b.txt"}},
      {"rename a folder", folderOf("dir"), "rename", "dir", "folder", "renamed", "none", names{"renamed"}},
      {"rename onto a file", both(file("a.txt"), file("taken", "theirs")), "rename", "a.txt", "file", "taken",
       "DESTINATION_EXISTS", names{"a.txt", "taken"}},
      {"rename onto a folder", both(file("a.txt"), folderOf("taken")), "rename", "a.txt", "file", "taken",
       "DESTINATION_EXISTS", names{"a.txt", "taken"}},
      {"rename onto a dangling link", both(file("a.txt"), linkOf("taken", "/no/such/target")), "rename", "a.txt",
       "file", "taken", "DESTINATION_EXISTS", names{"a.txt", "taken"}},
      {"a new name with a blank at its end", file("a.txt"), "rename", "a.txt", "file", "b.txt ", "INVALID_NAME",
       names{"a.txt"}},
      {"a hidden new name", file("a.txt"), "rename", "a.txt", "file", ".b", "INVALID_NAME", names{"a.txt"}},
      {"a new name with a backslash", file("a.txt"), "rename", "a.txt", "file", "a\\b", "INVALID_NAME",
       names{"a.txt"}},
      // Counted in bytes, as a file system counts: 128 two-byte letters are 256.
      {"a new name longer than a file system takes", file("a.txt"), "rename", "a.txt", "file", std::string(300, 'n'),
       "NAME_TOO_LONG", names{"a.txt"}},
      {"a new name of 128 letters of two bytes", file("a.txt"), "rename", "a.txt", "file", repeated("\u00e6", 128),
       "NAME_TOO_LONG", names{"a.txt"}},
      {"a new name of 255 bytes", file("a.txt"), "rename", "a.txt", "file", repeated("\u00e6", 127) + "n", "none",
       names{repeated("\u00e6", 127) + "n"}},
      {"an unclean folder path", file("a.txt"), "delete", "a.txt", "file", "", "INVALID_ENTRY", names{"a.txt"},
       folder + "/"},
      {"a folder path with ..", file("a.txt"), "delete", "a.txt", "file", "", "INVALID_ENTRY", names{"a.txt"},
       folder + "/../" + baseName(folder)},
      {"a file shown as a folder", file("a.txt"), "delete", "a.txt", "folder", "", "ENTRY_CHANGED", names{"a.txt"}},
      {"a folder shown as a file", folderOf("dir"), "rename", "dir", "file", "b", "ENTRY_CHANGED", names{"dir"}},
      {"a link to a file is not renamed", both(file("a.txt"), linkOf("link", "a.txt")), "rename", "link", "file",
       "b", "ENTRY_CHANGED", names{"a.txt", "link"}},
      {"a link to a folder is not deleted", both(folderOf("dir"), linkOf("link", "dir")), "delete", "link", "folder",
       "", "ENTRY_CHANGED", names{"dir", "link"}},
      {"a missing item", file("a.txt"), "delete", "gone.txt", "file", "",
       server ? "SFTP_PATH_NOT_FOUND" : "LOCAL_PATH_NOT_FOUND", names{"a.txt"}},
      {"delete a file", both(file("a.txt"), file("b.txt")), "delete", "a.txt", "file", "", "none", names{"b.txt"}},
      {"delete an empty folder", folderOf("dir"), "delete", "dir", "folder", "", "none", names{}},
      // Here the folder goes to the Trash whole; a server folder must be empty.
      {"delete a folder that holds items", both(folderOf("dir"), file("dir/inner.txt")), "delete", "dir", "folder",
       "", server ? "FOLDER_NOT_EMPTY" : "none", server ? names{"dir"} : names{}},
  };
  // Every case starts from an emptied folder, so its result does not depend on the one before.
  // Set-up and checks use the file system directly even for the server side, which works because
  // the private sshd serves folders of this computer.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    empty(folder);
    r.setUp(folder);
    json answer = change(r.verb, r.path.empty() ? folder : r.path, r.name, r.kind, r.newName, server);
    EXPECT_EQ(errorCode(answer), r.code) << answer.dump();
    EXPECT_EQ(testing::namesIn(folder), r.after);
    if (r.code == "NAME_TOO_LONG") {
      EXPECT_EQ(answer["error"]["stage"], "Rename item");
    }
    // The list of names would look the same if the contents had been swapped or overwritten, so
    // the source is read as well. Each case with this code begins with an a.txt that holds "mine".
    if (r.code == "DESTINATION_EXISTS") {
      EXPECT_EQ(testing::readFile(folder + "/a.txt"), "mine");
      EXPECT_EQ(answer["error"]["stage"], "Rename item");
    }
  }
}

TEST_F(itemChange, tableOnThisComputer) {
  testing::tempFolder here;
  runTable(here.path(), nullptr);
}

TEST_F(itemChange, tableOverSFTP) {
  needSSHD();
  serverFolder there;
  runTable(there.path(), &shared->stockProfile);
}

// The name has a blank and a percent sign because the two places spell it differently: under
// files/ it stays as it is, while the Path line escapes it to "report%20100%25.txt". The Trash is
// shared by the suite, so the name must be one that no other test deletes; a clash could change
// the name it gets there.
TEST_F(itemChange, aLocalDeleteGoesToTheTrashWithItsInfo) {
  testing::tempFolder here;
  testing::writeFile(here / "report 100%.txt", "kept in the Trash");
  json answer = change("delete", here.path(), "report 100%.txt", "file", "", nullptr);
  ASSERT_EQ(errorCode(answer), "none") << answer.dump();
  EXPECT_EQ(answer, json::object());  // where the Trash put it stays in the engine
  EXPECT_FALSE(exists(here / "report 100%.txt"));
  const std::string trash = shared->dataHome / "Trash";
  EXPECT_EQ(testing::readFile(trash + "/files/report 100%.txt"), "kept in the Trash");
  const std::string info = testing::readFile(trash + "/info/report 100%.txt.trashinfo");
  // The line breaks at both ends make this match the whole Path line and not a part of one. The
  // folder's own path is compared unescaped, so it must hold no character that needs escaping.
  EXPECT_NE(info.find("\nPath=" + here.path() + "/report%20100%25.txt\n"), std::string::npos) << info;
}

// The file lies on a mount of its own that is read-only by the time of the delete, so no Trash can
// be made there. The engine has to report that, neither deleting for good nor saying it succeeded.
TEST_F(itemChange, aDriveWithoutATrashDeletesNothing) {
  testing::tempFolder here;
  testing::scratchMount drive(here / "drive");
  if (!drive.mounted()) CORVIDEL_PEER_MISSING(drive.reason());
  testing::writeFile(drive.path() + "/keep.txt", "still here");
  // Has to come after keep.txt is written, as the drive takes no new files from here on.
  ASSERT_TRUE(drive.makeReadOnly());
  json answer = change("delete", drive.path(), "keep.txt", "file", "", nullptr);
  EXPECT_EQ(errorCode(answer), "TRASH_UNAVAILABLE") << answer.dump();
  EXPECT_EQ(answer["error"]["stage"], "Delete item");
  EXPECT_EQ(testing::readFile(drive.path() + "/keep.txt"), "still here");
}

TEST_F(itemChange, aNameTakenAfterTheLookIsStillNeverReplaced) {
  needSSHD();
  // The server refuses the rename with status 4 (OpenSSH) or 11 (file
  // exists); either way the name is in use and both files stay.
  for (const profile* p : {&shared->lateProfile, &shared->existsProfile}) {
    // A new folder for each server, so the second round does not depend on what the first left
    // behind.
    serverFolder there;
    testing::writeFile(there / "a.txt", "mine");
    testing::writeFile(there / "taken", "theirs");
    json answer = change("rename", there.path(), "a.txt", "file", "taken", p);
    EXPECT_EQ(errorCode(answer), "DESTINATION_EXISTS") << answer.dump();
    EXPECT_EQ(answer["error"]["title"], "This name is already in use");
    EXPECT_EQ(testing::readFile(there / "taken"), "theirs");
    EXPECT_EQ(testing::readFile(there / "a.txt"), "mine");
  }
}

// A scripted FTP server holding a few folders, answering the removal
// commands as a test tells it. It keeps the commands it heard.
struct scriptedTree {
  // The keys are matched against the exact text after "CWD ", so they carry no slash at the end,
  // and a path without a key is answered with 550. Each line of a listing ends in CRLF.
  std::map<std::string, std::string> folders;  // path -> MLSD lines
  std::string removal = "250 removed";
  bool cutAfterRemoval = false;
  std::mutex mu;
  std::vector<std::string> heard;

  // Serves one control connection until hear() gives an empty line. The current folder belongs to
  // the connection, so a new sign-in starts at "/" again, while `folders` and `heard` are shared
  // by all connections.
  void serve(fakeFTPConn& c) {
    c.signIn();
    std::string cwd = "/";
    for (;;) {
      const std::string line = c.hear();
      if (line.empty()) return;
      {
        // The command is recorded before it is answered, so once the engine has its reply the test
        // is sure to find the command in `heard`. The lock ends with this block and is not held
        // while the connection waits.
        std::lock_guard lock(mu);
        heard.push_back(line);
      }
      if (line == "NOOP") {
        c.say("200 ok");
      } else if (line.rfind("CWD ", 0) == 0) {
        // The folder changes only when the path is known, so after a refused CWD both PWD and MLSD
        // still speak of the previous one.
        const bool known = folders.count(line.substr(4)) > 0;
        if (known) cwd = line.substr(4);
        c.say(known ? "250 ok" : "550 no such folder");
      } else if (line == "PWD") {
        c.say("257 \"" + cwd + "\"");
      } else if (line == "EPSV") {
        // The data port is opened here and named in the reply, for example (|||40000|), but the
        // connection to it is accepted only when MLSD comes. The client must therefore send EPSV
        // before each listing.
        c.say("229 Entering Extended Passive Mode (|||" + std::to_string(c.listenData()) + "|)");
      } else if (line == "MLSD") {
        c.say("150 here");
        if (auto d = c.acceptData()) {
          (void)d->write(folders[cwd]);
          // Closing the data connection is what marks the end of the listing, so it comes before
          // the 226.
          d->close();
        }
        c.say("226 done");
      } else if (line.rfind("DELE ", 0) == 0 || line.rfind("RMD ", 0) == 0) {
        // Leaves without a reply, although the command is already in `heard`. In the other case
        // only the reply is sent and `folders` stays as it was, which is why a test can delete
        // a.txt several times.
        if (cutAfterRemoval) return;
        c.say(removal);
      } else {
        c.say("502 not here");
      }
    }
  }
  bool heardRemoval() {
    std::lock_guard lock(mu);
    for (const auto& l : heard)
      if (l.rfind("DELE", 0) == 0 || l.rfind("RMD", 0) == 0) return true;
    return false;
  }
};

json ftpProfile(std::uint16_t port) {
  return {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", port}, {"user", "kiwi"}};
}

json ftpChange(const std::string& verb, const std::string& folder, const std::string& name, const std::string& kind,
               std::uint16_t port, const std::string& tab) {
  // The connection id ties the request to the tab that signed in with "connect". The password was
  // given there and is not part of this request.
  json rq{{"action", verb + "-remote"}, {"path", folder}, {"name", name}, {"kind", kind},
          {"profile", ftpProfile(port)}, {"connectionId", tab}};
  if (verb == "rename") rq["newName"] = "other";
  return shared->engine.api(rq);
}

TEST_F(itemChange, overFTPARenameIsNeverSentAndADeleteIsProvedFirst) {
  scriptedTree tree;
  tree.folders["/"] = "type=dir; www\r\n";
  tree.folders["/www"] =
      "type=file;size=4; a.txt\r\ntype=dir; full\r\ntype=dir; empty\r\ntype=OS.unix=symlink; link\r\n";
  tree.folders["/www/full"] = "type=file;size=1; inner.txt\r\n";
  tree.folders["/www/empty"] = "";
  // The server's callback holds `tree` by reference, so `tree` is declared first and outlives the
  // server.
  fakeFTPServer server([&](fakeFTPConn& c) { tree.serve(c); });
  const std::string tab = "ftp-scripted";
  json connected = shared->engine.api({{"action", "connect"}, {"connectionId", tab},
                                       {"profile", ftpProfile(server.port())}, {"password", "pw"}});
  ASSERT_EQ(errorCode(connected), "none") << connected.dump();

  auto heardCount = [&] {
    std::lock_guard lock(tree.mu);
    return tree.heard.size();
  };
  // Taken after the sign-in, whose commands are in the list too. An equal count afterwards shows
  // that the refusal came from the engine alone.
  const std::size_t before = heardCount();
  json rename = ftpChange("rename", "/www", "a.txt", "file", server.port(), tab);
  EXPECT_EQ(errorCode(rename), "RENAME_UNAVAILABLE");
  EXPECT_EQ(rename["error"]["title"], "Use SFTP to rename server items");
  EXPECT_EQ(heardCount(), before) << "nothing is sent for an FTP rename";

  struct row {
    const char* what;
    std::string name, kind;
    const char* code;
    bool removalSent;
  };
  const row rows[] = {
      {"a folder that holds items", "full", "folder", "FOLDER_NOT_EMPTY", false},
      {"an item the listing does not show", "gone.txt", "file", "ENTRY_CHANGED", false},
      {"a file the listing shows as a folder", "a.txt", "folder", "ENTRY_CHANGED", false},
      {"a link", "link", "file", "ENTRY_CHANGED", false},
      {"a file", "a.txt", "file", "none", true},
      {"an empty folder", "empty", "folder", "none", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      // Emptied for each case, so that heardRemoval() speaks of this delete and not of an earlier
      // one.
      std::lock_guard lock(tree.mu);
      tree.heard.clear();
    }
    json answer = ftpChange("delete", "/www", r.name, r.kind, server.port(), tab);
    EXPECT_EQ(errorCode(answer), r.code) << answer.dump();
    EXPECT_EQ(tree.heardRemoval(), r.removalSent);
  }

  // Only 250 counts: another positive reply is a failure.
  tree.removal = "226 closing data connection";
  // 226 is in the same 2xx class as 250, so a check of the first digit alone would take it for
  // success. The error code carries the reply's number.
  json odd = ftpChange("delete", "/www", "a.txt", "file", server.port(), tab);
  EXPECT_EQ(errorCode(odd), "FTP_226") << odd.dump();
  EXPECT_EQ(odd["error"]["stage"], "Delete item");

  // A connection cut after RMD leaves the outcome open; the tab signs in
  // again for its next operation.
  tree.cutAfterRemoval = true;
  const int connections = server.connections();
  json cut = ftpChange("delete", "/www", "empty", "folder", server.port(), tab);
  EXPECT_EQ(errorCode(cut), "FTP_CONNECTION") << cut.dump();
  EXPECT_EQ(cut["error"]["next"],
            "Refresh the parent folder to check whether the server removed the item before trying again.");
  // Both settings are put back, because `removal` still holds the 226 from the case before.
  tree.cutAfterRemoval = false;
  tree.removal = "250 removed";
  json again = ftpChange("delete", "/www", "a.txt", "file", server.port(), tab);
  EXPECT_EQ(errorCode(again), "none") << again.dump();
  // The count was read before the cut, so a higher one proves that a new connection was made and
  // the dead one was not used again.
  EXPECT_GT(server.connections(), connections);
}

TEST_F(itemChange, overFTPARealServerRemovesOrRefuses) {
  using testing::ftpServer;
  using testing::ftpServerKind;
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ftpServer server({ftpServerKind::pyftpdlib});
  ASSERT_TRUE(server.started()) << server.log();
  ::mkdir((server.home() + "/site").c_str(), 0755);
  testing::writeFile(server.home() + "/site/old.txt", "old");
  ::mkdir((server.home() + "/site/empty").c_str(), 0755);
  ::mkdir((server.home() + "/site/full").c_str(), 0755);
  testing::writeFile(server.home() + "/site/full/inner.txt", "inner");
  // A folder the listing shows empty that the server cannot remove: a mount point.
  testing::scratchMount mounted(server.home() + "/site/mounted");
  server.handOver();

  json p = json_fields::encodeValue(server.profileFor("ftp"));
  const std::string tab = "ftp-real";
  json connected = shared->engine.api(
      {{"action", "connect"}, {"connectionId", tab}, {"profile", p}, {"password", ftpServer::password}});
  ASSERT_EQ(errorCode(connected), "none") << connected.dump();
  // "/site" is the path as the server shows it; the same folder is server.home() + "/site" on
  // disk, where the checks look.
  auto del = [&](const std::string& name, const std::string& kind) {
    return shared->engine.api({{"action", "delete-remote"}, {"path", "/site"}, {"name", name}, {"kind", kind},
                               {"profile", p}, {"connectionId", tab}});
  };
  EXPECT_EQ(errorCode(del("old.txt", "file")), "none");
  EXPECT_FALSE(exists(server.home() + "/site/old.txt"));
  EXPECT_EQ(errorCode(del("empty", "folder")), "none");
  EXPECT_FALSE(exists(server.home() + "/site/empty"));
  EXPECT_EQ(errorCode(del("full", "folder")), "FOLDER_NOT_EMPTY");
  EXPECT_TRUE(exists(server.home() + "/site/full/inner.txt"));
  // Asked only now, so the deletes above are still tested on a machine where the mount could not
  // be made.
  if (!mounted.mounted()) CORVIDEL_PEER_MISSING(mounted.reason());
  // Unlike "full", which is refused with FOLDER_NOT_EMPTY, this folder lists as empty and the
  // refusal has to come from the server: a mount point in use cannot be removed, so the answer is
  // its 550.
  json busy = del("mounted", "folder");
  EXPECT_EQ(errorCode(busy), "FTP_550") << busy.dump();
  EXPECT_EQ(busy["error"]["next"], "Check that the folder is empty and that your account can delete it.");
}

}  // namespace
}  // namespace corvidel
