// Edit sessions through the engine's API against the private sshd and
// pyftpdlib: the copy downloaded, opened by an `xdg-open` stand-in that
// records its arguments, changed as editors change it (in place, by a new
// file renamed over it, by moving it away), uploaded, and refused while
// the server file changed meanwhile unless forced. Then the limits, the
// program-file refusal, links in the copy's place and the clean-up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "action_calls.hpp"
#include "api/actions/tools.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "core/paths.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

extern char** environ;

namespace corvidel {
namespace {

using testing::errorCode;
using testing::ftpServer;
using testing::ftpServerKind;
using testing::serverFolder;
using testing::sshdServer;

// This process's environment with the folder first on the search path.
std::vector<std::string> withPathFirst(const std::string& folder) {
  std::vector<std::string> env;
  std::string path = "/usr/bin:/bin";
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("PATH=", 0) == 0) path = std::string(v.substr(5));
    else env.emplace_back(v);
  }
  env.push_back("PATH=" + folder + ":" + path);
  return env;
}

struct peers {
  testing::tempFolder data, bin;
  std::string opened;  // where the stand-in writes its arguments
  std::unique_ptr<testing::engineProcess> engine;
  app local{data.path()};
  std::unique_ptr<sshdServer> sshd;
  profile sftp;
  std::unique_ptr<ftpServer> ftp, ftpWeak;

  peers() {
    opened = bin / "opened";
    // Records its arguments, one a line, and returns at once, as xdg-open does.
    testing::writeFile(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>'" + opened +
                                            "'\n", 0755);
    engine = std::make_unique<testing::engineProcess>(data.path(), std::vector<std::string>{}, withPathFirst(bin.path()));
    if (sshdServer::available()) {
      sshd = std::make_unique<sshdServer>();
      sftp = testing::keyProfile(*sshd);
      testing::pinHost(local, *sshd, sftp);
    }
    if (ftpServer::available(ftpServerKind::pyftpdlib)) {
      ftp = std::make_unique<ftpServer>(testing::ftpServerOptions{});
      testing::ftpServerOptions weak;
      weak.noMDTM = true;
      weak.noRenameOverFile = true;
      ftpWeak = std::make_unique<ftpServer>(weak);
    }
  }
};

peers* shared = nullptr;

class remoteEdit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(shared->engine->started()); }
  void needSSHD() {
    if (!shared->sshd) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->sshd->started());
  }
  void needFTP() {
    if (!shared->ftp) CORVIDEL_PEER_MISSING("needs pyftpdlib");
    ASSERT_TRUE(shared->ftp->started() && shared->ftpWeak->started());
  }
  static json api(json body) { return shared->engine->api(body); }
  static json start(const json& profile, const std::string& folder, const std::string& name,
                    const std::string& tab = "") {
    json rq{{"action", "edit-start"}, {"profile", profile}, {"path", folder}, {"name", name}, {"kind", "file"}};
    if (!tab.empty()) rq["connectionId"] = tab;
    return api(rq);
  }
  static json upload(const json& edit, bool force = false) {
    json rq{{"action", "edit-upload"}, {"id", edit["id"]}, {"force", force}};
    if (edit.contains("connectionId")) rq["connectionId"] = edit["connectionId"];
    return api(rq);
  }
  static json statusOf(const std::string& id) {
    json all = api({{"action", "edit-status"}});
    for (const json& s : all["edits"])
      if (s["id"] == id) return s;
    return json{};
  }
  static void closeAll() {
    const json all = api({{"action", "edit-status"}});
    for (const json& s : all["edits"]) api({{"action", "edit-close"}, {"id", s["id"]}});
  }
  static std::string copyOf(const json& edit) {
    return shared->data / ("edit/" + edit["id"].get<std::string>() + "/" + edit["name"].get<std::string>());
  }
};

// Moves a file's time, as another writer's save would.
void touchAt(const std::string& path, std::int64_t seconds) {
  const struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

TEST_F(remoteEdit, anSFTPFileFromDownloadToConflict) {
  needSSHD();
  serverFolder there;
  testing::writeFile(there / "page.html", "<p>one</p>\n");
  const json p = json_fields::encodeValue(shared->sftp);

  json started = start(p, there.path(), "page.html");
  ASSERT_EQ(errorCode(started), "none") << started.dump();
  const json edit = started["edit"];
  EXPECT_EQ(edit["path"], there / "page.html");
  EXPECT_EQ(edit["server"]["size"], 11);
  EXPECT_FALSE(started.contains("notice"));
  EXPECT_EQ(testing::readFile(copyOf(edit)), "<p>one</p>\n");
  // The same file from the same tab and account is the same session.
  EXPECT_EQ(start(p, there.path(), "page.html")["edit"]["id"], edit["id"]);

  // The stand-in is started on exactly the copy.
  ASSERT_EQ(errorCode(api({{"action", "edit-open"}, {"id", edit["id"]}})), "none");
  std::string args;
  for (int i = 0; i < 200 && args.empty(); ++i) {
    args = testing::readFile(shared->opened);
    if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(args, copyOf(edit) + "\n");

  // An editor that writes a new file and renames it over the copy.
  EXPECT_EQ(statusOf(edit["id"])["changed"], false);
  const std::string fresh = shared->data / ("edit/" + edit["id"].get<std::string>() + "/.page.html.swp");
  testing::writeFile(fresh, "<p>two</p>\n", 0600);
  ASSERT_EQ(::rename(fresh.c_str(), copyOf(edit).c_str()), 0);
  EXPECT_EQ(statusOf(edit["id"])["changed"], true);
  json up = upload(edit);
  ASSERT_EQ(errorCode(up), "none") << up.dump();
  EXPECT_EQ(testing::readFile(there / "page.html"), "<p>two</p>\n");
  EXPECT_EQ(up["edit"]["changed"], false);
  EXPECT_GT(up["edit"]["uploaded"].get<std::int64_t>(), 0);

  // Someone changes the server file; the next upload is refused and says how.
  testing::writeFile(copyOf(edit), "<p>three, mine</p>\n", 0600);
  testing::writeFile(there / "page.html", "<p>theirs</p>\n");
  touchAt(there / "page.html", 1700000000);
  json refused = upload(up["edit"]);
  ASSERT_EQ(errorCode(refused), "EDIT_CONFLICT") << refused.dump();
  const json& c = refused["error"]["conflict"];
  EXPECT_EQ(c["openedSize"], 11);
  EXPECT_EQ(c["currentSize"], 14);
  EXPECT_EQ(c["currentModified"], 1700000000);
  EXPECT_TRUE(c.contains("openedModified"));
  EXPECT_EQ(testing::readFile(there / "page.html"), "<p>theirs</p>\n");
  json forced = upload(up["edit"], true);
  ASSERT_EQ(errorCode(forced), "none") << forced.dump();
  EXPECT_EQ(testing::readFile(there / "page.html"), "<p>three, mine</p>\n");

  // A deleted server file is missing; force creates it again.
  ::unlink((there / "page.html").c_str());
  testing::writeFile(copyOf(edit), "<p>four</p>\n", 0600);
  json gone = upload(forced["edit"]);
  EXPECT_EQ(gone["error"]["conflict"]["missing"], true);
  EXPECT_EQ(errorCode(upload(forced["edit"], true)), "none");
  EXPECT_EQ(testing::readFile(there / "page.html"), "<p>four</p>\n");

  // A copy moved away is missing; a close removes the folder.
  ASSERT_EQ(::rename(copyOf(edit).c_str(), (copyOf(edit) + ".bak").c_str()), 0);
  EXPECT_EQ(statusOf(edit["id"])["missing"], true);
  EXPECT_EQ(errorCode(upload(forced["edit"])), "EDIT_LOCAL_MISSING");
  EXPECT_EQ(errorCode(api({{"action", "edit-close"}, {"id", edit["id"]}})), "none");
  struct stat st {};
  EXPECT_NE(::lstat((shared->data / ("edit/" + edit["id"].get<std::string>())).c_str(), &st), 0);
  // Closing an unknown id is no error.
  EXPECT_EQ(errorCode(api({{"action", "edit-close"}, {"id", edit["id"]}})), "none");
}

TEST_F(remoteEdit, namesLimitsAndLinks) {
  needSSHD();
  closeAll();
  serverFolder there;
  const json p = json_fields::encodeValue(shared->sftp);
  struct named {
    std::string name, code;
  };
  for (const named& n : {named{"setup.EXE ", "EDIT_PROGRAM_FILE"}, named{"run.Command", "EDIT_PROGRAM_FILE"},
                         named{"app.desktop", "EDIT_PROGRAM_FILE"}, named{"x.AppImage", "EDIT_PROGRAM_FILE"},
                         named{"a\\b.txt", "INVALID_NAME"}, named{"tool.py", "none"}}) {
    SCOPED_TRACE(n.name);
    testing::writeFile(there / n.name, "x");
    EXPECT_EQ(errorCode(start(p, there.path(), n.name)), n.code);
  }
  closeAll();

  // Twenty sessions; the 21st is refused and names the limit.
  for (int i = 0; i < 20; ++i) {
    testing::writeFile(there / ("f" + std::to_string(i) + ".txt"), "x");
    ASSERT_EQ(errorCode(start(p, there.path(), "f" + std::to_string(i) + ".txt")), "none");
  }
  testing::writeFile(there / "f20.txt", "x");
  json over = start(p, there.path(), "f20.txt");
  EXPECT_EQ(errorCode(over), "EDIT_LIMIT");
  EXPECT_NE(over["error"]["next"].get<std::string>().find("of the 20 files"), std::string::npos);
  closeAll();

  // A link in the copy's place is never uploaded or opened.
  json edit = start(p, there.path(), "f1.txt")["edit"];
  ::unlink(copyOf(edit).c_str());
  testing::writeFile(shared->data / "elsewhere.txt", "not the copy");
  ASSERT_EQ(::symlink((shared->data / "elsewhere.txt").c_str(), copyOf(edit).c_str()), 0);
  EXPECT_EQ(errorCode(upload(edit)), "EDIT_UNSAFE_PATH");
  EXPECT_EQ(errorCode(api({{"action", "edit-open"}, {"id", edit["id"]}})), "EDIT_UNSAFE_PATH");
  EXPECT_EQ(statusOf(edit["id"])["missing"], true);
  EXPECT_EQ(testing::readFile(there / "f1.txt"), "x");
  closeAll();

  // The edit folder swapped for a link to a folder of the same shape.
  json second = start(p, there.path(), "f2.txt")["edit"];
  const std::string editFolder = shared->data / "edit";
  const std::string moved = shared->data / "edit-moved";
  ASSERT_EQ(::rename(editFolder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), editFolder.c_str()), 0);
  EXPECT_EQ(errorCode(upload(second)), "EDIT_UNSAFE_PATH");
  EXPECT_EQ(errorCode(start(p, there.path(), "f3.txt")), "EDIT_UNSAFE_PATH");
  ::unlink(editFolder.c_str());
  ASSERT_EQ(::rename(moved.c_str(), editFolder.c_str()), 0);
  closeAll();
}

TEST_F(remoteEdit, overFTPWithAndWithoutTimes) {
  needFTP();
  // A session with times: the upload goes to a temporary name and over the file.
  testing::writeFile(shared->ftp->home() + "/notes.txt", "first\n");
  json p = json_fields::encodeValue(shared->ftp->profileFor("ftp"));
  ASSERT_EQ(errorCode(api({{"action", "connect"}, {"connectionId", "ftp-tab"}, {"profile", p},
                           {"password", ftpServer::password}})),
            "none");
  json started = start(p, "/", "notes.txt", "ftp-tab");
  ASSERT_EQ(errorCode(started), "none") << started.dump();
  EXPECT_FALSE(started["edit"].contains("weakCheck"));
  testing::writeFile(copyOf(started["edit"]), "second\n", 0600);
  EXPECT_EQ(errorCode(api({{"action", "edit-upload"}, {"id", started["edit"]["id"]}})), "EDIT_CONNECTION");
  json up = upload(started["edit"]);
  ASSERT_EQ(errorCode(up), "none") << up.dump();
  EXPECT_EQ(testing::readFile(shared->ftp->home() + "/notes.txt"), "second\n");
  EXPECT_EQ(testing::namesIn(shared->ftp->home()), std::vector<std::string>{"notes.txt"});
  // Another writer: the time differs, the upload is refused.
  testing::writeFile(shared->ftp->home() + "/notes.txt", "theirs!\n");
  touchAt(shared->ftp->home() + "/notes.txt", 1700000000);
  testing::writeFile(copyOf(started["edit"]), "third\n", 0600);
  EXPECT_EQ(errorCode(upload(up["edit"])), "EDIT_CONFLICT");
  EXPECT_EQ(testing::readFile(shared->ftp->home() + "/notes.txt"), "theirs!\n");

  // Without MDTM only the size is compared, with a warning; a server that
  // refuses RNTO over the file keeps it and loses the unique copy.
  testing::writeFile(shared->ftpWeak->home() + "/weak.txt", "old\n");
  json w = json_fields::encodeValue(shared->ftpWeak->profileFor("ftp"));
  ASSERT_EQ(errorCode(api({{"action", "connect"}, {"connectionId", "weak-tab"}, {"profile", w},
                           {"password", ftpServer::password}})),
            "none");
  json weak = start(w, "/", "weak.txt", "weak-tab");
  ASSERT_EQ(errorCode(weak), "none") << weak.dump();
  EXPECT_EQ(weak["edit"]["weakCheck"], true);
  EXPECT_EQ(weak["notice"]["code"], "EDIT_WEAK_CHECK");
  testing::writeFile(copyOf(weak["edit"]), "new!\n", 0600);
  json refused = upload(weak["edit"]);
  EXPECT_EQ(errorCode(refused), "FTP_REPLACE_UNAVAILABLE") << refused.dump();
  EXPECT_EQ(testing::readFile(shared->ftpWeak->home() + "/weak.txt"), "old\n");
  EXPECT_EQ(testing::namesIn(shared->ftpWeak->home()), std::vector<std::string>{"weak.txt"});
  closeAll();
}

TEST_F(remoteEdit, withoutALauncherAndTheCleanUp) {
  needSSHD();
  // An engine of this process whose search path has no xdg-open, and whose
  // clock stands still.
  testing::tempFolder empty;
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  app a(shared->local.data);
  ASSERT_EQ(startFeatures(a), std::nullopt);
  const auto now = std::chrono::system_clock::now();
  a.edits.now = [now] { return now; };
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Leftovers of an earlier engine: one 8 days old, one 6 days old.
  const std::string edit = a.data + "/edit";
  ::mkdir(edit.c_str(), 0700);
  const std::string old = edit + "/" + std::string(32, 'a'), young = edit + "/" + std::string(32, 'b');
  ::mkdir(old.c_str(), 0700);
  testing::writeFile(old + "/left.txt", "x");
  ::mkdir(young.c_str(), 0700);
  touchAt(old, t - 8 * 24 * 3600);
  touchAt(young, t - 6 * 24 * 3600);

  serverFolder there;
  testing::writeFile(there / "a.txt", "x");
  request rq;
  rq.action = "edit-start";
  rq.profile = shared->sftp;
  rq.path = there.path();
  rq.name = "a.txt";
  response started = testing::call(editRequest, a, rq);
  ASSERT_FALSE(started.error) << started.error->code;
  struct stat st {};
  EXPECT_NE(::lstat(old.c_str(), &st), 0);
  EXPECT_EQ(::lstat(young.c_str(), &st), 0);

  ::setenv("PATH", empty.path().c_str(), 1);
  request open;
  open.action = "edit-open";
  open.id = started.edit.value().id;
  response refused = testing::call(editRequest, a, open);
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "EDIT_OPEN_FAILED");
  request close;
  close.action = "edit-close";
  close.id = open.id;
  EXPECT_FALSE(testing::call(editRequest, a, close).error);
  ::rmdir(young.c_str());
}

TEST_F(remoteEdit, itsDownloadAndUploadWaitForTheSpeedLimit) {
  needSSHD();
  // An engine of this process whose limiter keeps its own clock: a sleep
  // moves that clock on at once, so the time it would have waited shows
  // that every block of the copy asked it, without a timed run.
  app a(shared->local.data);
  ASSERT_EQ(startFeatures(a), std::nullopt);
  a.bandwidth();  // made once from the settings; replaced below
  const auto base = std::chrono::system_clock::now();
  std::atomic<std::int64_t> passed{0};  // nanoseconds slept on that clock
  bandwidthSettings eight;
  eight.uploadKBps = 8;
  eight.downloadKBps = 8;
  a.bandwidthLimit = std::make_unique<bandwidthLimiter>(
      eight, [&] { return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::nanoseconds(passed.load())); });
  a.bandwidthLimit->sleepHook = [&](std::chrono::nanoseconds d) { passed += d.count(); };
  const auto sleptSeconds = [&] { return static_cast<double>(passed.load()) / 1e9; };

  // 160 KiB at 8 KB/s is 20 s; the first block may pass at once.
  const std::string body = testing::pattern(160 * 1024);
  serverFolder there;
  testing::writeFile(there / "big.txt", body);
  request rq;
  rq.action = "edit-start";
  rq.profile = shared->sftp;
  rq.path = there.path();
  rq.name = "big.txt";
  response started = testing::call(editRequest, a, rq);
  ASSERT_FALSE(started.error) << started.error->code;
  EXPECT_EQ(testing::readFile(copyOf(json_fields::encodeValue(started.edit))), body);
  EXPECT_GE(sleptSeconds(), 15.0);

  passed = 0;
  const std::string edited = testing::pattern(160 * 1024, 7);
  testing::writeFile(copyOf(json_fields::encodeValue(started.edit)), edited, 0600);
  request up;
  up.action = "edit-upload";
  up.id = started.edit.value().id;
  response uploaded = testing::call(editRequest, a, up);
  ASSERT_FALSE(uploaded.error) << uploaded.error->code;
  EXPECT_EQ(testing::readFile(there / "big.txt"), edited);
  EXPECT_GE(sleptSeconds(), 15.0);

  request close;
  close.action = "edit-close";
  close.id = up.id;
  EXPECT_FALSE(testing::call(editRequest, a, close).error);
}

}  // namespace
}  // namespace corvidel
