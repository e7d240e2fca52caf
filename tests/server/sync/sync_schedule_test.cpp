// Scheduled sync against one private sshd: the scheduled connection that
// never prompts (a pinned key and a sign-in that needs no typing, or a
// refusal before anything is sent), and the check of the plans such a run
// sends through execute-plan.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "action_calls.hpp"
#include "api/actions/compare.hpp"
#include "api/actions/servers.hpp"
#include "api/actions/sync.hpp"
#include "api/features.hpp"
#include "memory_vault.hpp"
#include "missing_peer.hpp"
#include "servers/sites.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "sync/sync_profiles.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::readFile;
using testing::writeFile;

// Drives the engine as an unattended run would, with requests passed to a.handle: a connect for
// one saved sync profile, or a plan that names the profile it runs for. One sshd serves the whole
// suite, while each test gets its own app, vault and folders, filled by SetUp with four sites and
// a scheduled profile for each. The tests then change the stored profile, the pin file or the
// vault between requests and expect the next request to act on the new state. Effects are read
// straight from disk, because the server's folder is on the same machine.
const std::string keySite = std::string(47, 'a') + "1";
const std::string passwordSite = std::string(47, 'b') + "2";
const std::string ftpSite = std::string(47, 'c') + "3";
const std::string silentSite = std::string(47, 'd') + "4";

site siteOf(const std::string& id, const std::string& name, const profile& p, bool remember = false) {
  site s;
  s.id = id;
  s.name = name;
  s.profile = p;
  s.remember = remember;
  return s;
}

// Records a file as a plan expects to find it, so it has to be taken after the file has its final
// content. It works for both sides because the server's folder is a local path as well. A missing
// file fails the test but still returns a snapshot, with size 0.
planSnapshot fileSnapshot(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  planSnapshot s;
  s.kind = "file";
  s.size = st.st_size;
  s.sizeKnown = true;
  s.modified = st.st_mtim.tv_sec;
  return s;
}

class scheduledSync : public ::testing::Test {
 protected:
  // Leaves the pointer null when no sshd can run here, which is what SetUp looks at before each
  // test.
  static void SetUpTestSuite() {
    if (testing::sshdServer::available()) server = new testing::sshdServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    // Passwords are stored in the test's memory vault, which lets a test make the keyring fail
    // through vault.failWith.
    a.vault = vault.vault();
    a.ssh.helper = CORVIDEL_ENGINE;  // answers the password prompt of ssh
    silent = testing::listenOnLoopback();
    ASSERT_TRUE(silent.fd);

    site key = siteOf(keySite, "Key", testing::keyProfile(*server));
    site pw = siteOf(passwordSite, "Password", testing::passwordProfile(*server), true);
    site ftp = siteOf(ftpSite, "Ftp", testing::sftpAccount("127.0.0.1"));
    ftp.profile.protocol = "ftp";
    ftp.profile.port = 21;
    // Has a valid key account but points at the listener that never answers, and no pin is stored
    // for it. Any attempt to contact the server would therefore show up in silentWasReached.
    site never = siteOf(silentSite, "Never pinned", testing::keyProfile(*server));
    never.profile.port = silent.port;
    ASSERT_EQ(writeSites(a.data, {key, pw, ftp, never}, "", {}), std::nullopt);
    // Tests pick sites by position: 0 is the key account, 1 the password account. A new site
    // belongs at the end.
    sites = {key, pw, ftp, never};
    testing::pinHost(a, *server, checked(key.profile).value);
    testing::pinHost(a, *server, checked(pw.profile).value);

    std::vector<syncProfile> profiles;
    for (const auto& s : sites) {
      syncProfile p;
      // Profile ids come from the site's name, blanks included: "Never pinned" gives "p-Never
      // pinned".
      p.id = "p-" + s.name;
      p.name = s.name;
      p.siteId = s.id;
      p.localPath = here.path();
      p.remotePath = there.path();
      p.direction = "upload";
      p.compare = "size-time";
      p.schedule = syncSchedule{15, "", 1};
      profiles.push_back(p);
    }
    ASSERT_EQ(writeSyncProfiles(a.data, profiles), std::nullopt);
  }
  void TearDown() override { closeSharedConnections(a.ssh); }

  response connect(const std::string& profileId) {
    request r;
    r.action = "sync-schedule-connect";
    r.id = profileId;
    // Every connect uses this one id, so a test has to disconnect before it connects again, and
    // can look the connection up in a.conns under the same name.
    r.connectionId = "sched-sync";
    return a.handle(context(), r);
  }
  // Rewrites the stored profiles on disk, where the engine reads them. An id that matches no
  // profile changes nothing and is not reported. The ASSERT leaves only this helper, not the test
  // that called it.
  void changeProfile(const std::string& id, const std::function<void(syncProfile&)>& change) {
    auto profiles = readSyncProfiles(a.data).store.profiles;
    for (auto& p : profiles)
      if (p.id == id) change(p);
    ASSERT_EQ(writeSyncProfiles(a.data, profiles), std::nullopt);
  }
  // True when something connected to the port that nothing answers on.
  bool silentWasReached() {
    // A timeout of 0 makes this a look without waiting. A listening socket is readable when a
    // connection is queued, and as nothing here accepts, an earlier connection is still seen.
    pollfd pfd{silent.fd.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0;
  }

  inline static testing::sshdServer* server = nullptr;
  testing::tempFolder data, here;
  testing::serverFolder there;
  testing::memoryVault vault;
  testing::loopbackListener silent;
  std::vector<site> sites;
  // Declared last, so it is built after the data folder whose path it takes and destroyed before
  // the vault and the folders it works with.
  app a{data.path()};
};

TEST_F(scheduledSync, ConnectsWithAPinnedKeyOrARememberedPasswordAndNeverAsks) {
  response byKey = connect("p-Key");
  ASSERT_EQ(codeOf(byKey.error), "none") << byKey.error->title;
  ASSERT_TRUE(byKey.profile);
  // Host keys in the answer would be a question to the user whether to trust them, which a
  // scheduled run has nobody to answer.
  EXPECT_TRUE(byKey.keys.empty());
  EXPECT_TRUE(a.conns.find("sched-sync"));
  ASSERT_EQ(codeOf(testing::call(disconnectConn, a, testing::tabRequest("sched-sync")).error), "none");

  // The password is not remembered yet: a scheduled run never asks for it.
  EXPECT_EQ(codeOf(connect("p-Password").error), "SYNC_SCHEDULE_SIGN_IN");
  site pw = sites[1];
  ASSERT_EQ(a.vault.store(a.data, secretKey(a.data, pw), testing::sshdServer::password()), std::nullopt);
  response byPassword = connect("p-Password");
  ASSERT_EQ(codeOf(byPassword.error), "none") << byPassword.error->title;
  EXPECT_EQ(byPassword.profile->user, testing::sshdServer::passwordUser);
  ASSERT_EQ(codeOf(testing::call(disconnectConn, a, testing::tabRequest("sched-sync")).error), "none");

  // A keyring that refuses to answer without asking is a sign-in that needs the user.
  vault.failWith(keychainRefused);
  EXPECT_EQ(codeOf(connect("p-Password").error), "SYNC_SCHEDULE_SIGN_IN");
  // The fault has to be lifted before the next line, which stores a password through the same
  // vault.
  vault.failWith(0);
  ASSERT_EQ(a.vault.store(a.data, secretKey(a.data, pw), "not the password"), std::nullopt);
  // A missing password, a keyring that refuses and a password the server rejects all end in the
  // same code, because each needs the user to sign in.
  EXPECT_EQ(codeOf(connect("p-Password").error), "SYNC_SCHEDULE_SIGN_IN");
  EXPECT_FALSE(a.conns.find("sched-sync"));
}

TEST_F(scheduledSync, RefusesWhatItCannotRunBeforeConnecting) {
  EXPECT_EQ(codeOf(connect("p-Never pinned").error), "SYNC_SCHEDULE_UNTRUSTED");
  EXPECT_FALSE(silentWasReached()) << "an unpinned server is never contacted";
  EXPECT_EQ(codeOf(connect("p-Ftp").error), "SYNC_SCHEDULE_SFTP");

  // A changed host key is not trusted either.
  writeFile(trustPath(a.data, checked(sites[0].profile).value),
            "[127.0.0.1]:" + std::to_string(server->port()) +
                " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n",
            0600);
  EXPECT_EQ(codeOf(connect("p-Key").error), "SYNC_SCHEDULE_UNTRUSTED");

  changeProfile("p-Password", [](syncProfile& p) { p.schedule.reset(); });
  EXPECT_EQ(codeOf(connect("p-Password").error), "SYNC_SCHEDULE_OFF");
  // The schedule is put back together with the failed run. Without a schedule the answer would
  // stay SYNC_SCHEDULE_OFF and the pause would never be reached.
  changeProfile("p-Password", [](syncProfile& p) {
    p.schedule = syncSchedule{0, "02:30", 1};
    p.scheduled = syncScheduledRun{1, "failed", 0, 0, 0, 0, "X", 3};
  });
  EXPECT_EQ(codeOf(connect("p-Password").error), "SYNC_SCHEDULE_PAUSED");
  EXPECT_EQ(codeOf(connect("gone").error), "SYNC_PROFILE_NOT_FOUND");
  EXPECT_FALSE(a.conns.find("sched-sync"));
}

TEST_F(scheduledSync, APlanOfAScheduledRunBringsOnlyWhatTheProfileAllows) {
  writeFile(here / "new.txt", "new file");
  writeFile(here / "page.html", "the new page");
  writeFile(there / "page.html", "old");
  writeFile(there / "extra.txt", "only on the server");
  // The files were written by the user running the test; the account that signs in must own them
  // to be able to replace them.
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  // Hides the fixture's static `server` for the rest of the test, which is why the sshd is reached
  // as this->server further down.
  const profile server = checked(sites[0].profile).value;

  // Confirms each replacement and deletion the plan holds, so a refusal cannot come from a missing
  // confirmation and must come from the rules of the scheduled profile.
  auto planWith = [&](std::vector<planItem> items) {
    request r;
    r.action = "execute-plan";
    r.planId = "sched-plan";
    r.profile = server;
    r.connectionId = "sched-sync";
    r.scheduledProfile = "p-Key";
    r.plan = updatePlan{"upload", here.path(), there.path(), std::move(items)};
    for (const planItem& i : r.plan->items) {
      if (i.action == "replace") r.confirmedReplace.push_back(i.name);
      if (i.action == "delete") r.confirmedDelete.push_back(i.name);
    }
    return r;
  };
  // The first snapshot describes the local file and the second the server's. Here the second is
  // empty because the file is not on the server yet.
  const planItem create{"new.txt", "create-file", fileSnapshot(here / "new.txt"), std::nullopt};
  const planItem replace{"page.html", "replace", fileSnapshot(here / "page.html"), fileSnapshot(there / "page.html")};
  const planItem remove{"extra.txt", "delete", planSnapshot{}, fileSnapshot(there / "extra.txt")};

  struct row {
    const char* what;
    request req;
    std::string next;
  };
  std::vector<row> rows;
  // The forbidden item is paired with a creation that would be allowed alone, so the names checked
  // after the loop show that a refused plan is refused whole.
  rows.push_back({"a deletion", planWith({create, remove}), "A scheduled run never deletes."});
  rows.push_back({"a replacement without autoReplace", planWith({create, replace}), "does not allow"});
  request sub = planWith({create});
  sub.plan->localRoot = here / "sub";
  rows.push_back({"a subfolder of the local folder", sub, "does not match"});
  request down = planWith({create});
  down.plan->direction = "download";
  rows.push_back({"the other direction", down, "does not match"});
  request other = planWith({create});
  other.profile = testing::passwordProfile(*this->server);
  rows.push_back({"another account", other, "another server"});
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    response out = a.handle(context(), r.req);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, "SYNC_SCHEDULE_REFUSED");
    EXPECT_TRUE(out.error->noRetry);
    // All rows share one code, so this text is what tells that each was refused for its own
    // reason.
    EXPECT_NE(out.error->next.find(r.next), std::string::npos) << out.error->next;
  }
  EXPECT_EQ(there.names(), (std::vector<std::string>{"extra.txt", "page.html"}));
  EXPECT_EQ(readFile(there / "page.html"), "old");

  // What the profile allows runs as any plan.
  changeProfile("p-Key", [](syncProfile& p) { p.autoReplace = true; });
  // The same two items were refused above. Nothing has touched the files since, so their snapshots
  // still hold and autoReplace is the only difference.
  response run = a.handle(context(), planWith({create, replace}));
  ASSERT_EQ(codeOf(run.error), "none") << run.error->next;
  EXPECT_EQ(readFile(there / "new.txt"), "new file");
  EXPECT_EQ(readFile(there / "page.html"), "the new page");
  EXPECT_EQ(readFile(there / "extra.txt"), "only on the server");

  // A paused schedule applies nothing.
  changeProfile("p-Key", [](syncProfile& p) { p.scheduled = syncScheduledRun{1, "failed", 0, 0, 0, 0, "", 3}; });
  writeFile(here / "later.txt", "later");
  // A plain creation, which this profile was allowed a moment ago, so only the recorded failed run
  // can be what stops it.
  response paused = a.handle(context(), planWith({{"later.txt", "create-file", fileSnapshot(here / "later.txt"), {}}}));
  EXPECT_EQ(codeOf(paused.error), "SYNC_SCHEDULE_PAUSED");
}

}  // namespace
}  // namespace corvidel
