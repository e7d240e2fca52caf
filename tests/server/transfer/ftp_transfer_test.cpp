// FTP file and folder transfers against the real servers, each started once
// for the program: the demo server, pyftpdlib, ProFTPD and vsftpd, with
// explicit and implicit TLS. Uploads that keep their names and never take
// one in use, whole trees both ways, a stopped download resumed, a changed
// tail, a file growing while it goes up, a stopped upload; a server that
// has neither STOU, MLST nor SIZE, and one whose PWD neither doubles quotes
// nor shows links as such; and the scripted server for what real ones will
// not do: a lying SIZE, REST refused, a connection dropped mid-RETR.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <memory>

#include "api/app.hpp"
#include "api/features.hpp"
#include "core/bandwidth.hpp"
#include "core/paths.hpp"
#include "fake_ftp.hpp"
#include "ftp/demo_server.hpp"
#include "ftp/ftp.hpp"
#include "ftp/ftps_trust.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "transfer/folder_transfer.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/partial_download.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::ftpServer;
using testing::ftpServerKind;
using testing::treeOf;

// One server of the suite.
struct peerSpec {
  // Serves as the key in peers() and, through nameOf, as the suffix of the test name. It has to be
  // unique, and GoogleTest accepts only letters, digits and underscores there.
  const char* name;
  std::optional<ftpServerKind> kind;  // none: the demo server
  // One of "none", "explicit" or "implicit". Anything but "none" makes start() build an "ftps"
  // profile, and connect() then prepares a TLS configuration.
  const char* tls;
};

// A running server and how to reach it.
struct peer {
  // Either this or `demo` is set, never both; code that needs the real server's certificate or
  // handOver() goes through this pointer.
  std::unique_ptr<ftpServer> real;
  // Declared before `demo` on purpose: members are destroyed in reverse order, so the folder
  // outlives the demo server that was given its path.
  std::unique_ptr<testing::tempFolder> demoFolder;
  std::unique_ptr<demoServer> demo;
  std::string home;  // its root folder on this computer
  profile p;
  std::string password;
};

// The order matters: `resumers` and the suites at the end pick servers by index, so a new entry
// belongs at the end unless those indexes are changed too.
const peerSpec specs[] = {
    {"demo", std::nullopt, "none"},
    {"pyftpdlib", ftpServerKind::pyftpdlib, "none"},
    {"proftpd", ftpServerKind::proftpd, "none"},
    {"vsftpd", ftpServerKind::vsftpd, "none"},
    {"pyftpdlibExplicit", ftpServerKind::pyftpdlib, "explicit"},
    {"proftpdImplicit", ftpServerKind::proftpd, "implicit"},
    {"vsftpdExplicit", ftpServerKind::vsftpd, "explicit"},
};
// The plain real servers, where resuming is tried.
const peerSpec resumers[] = {specs[1], specs[2], specs[3]};

// Counts the bytes of an operation as the speed limit sees them, and runs
// `at` once their sum passes `after`.
std::shared_ptr<bandwidthScope> meter(std::atomic<std::uint64_t>& seen, std::uint64_t after = UINT64_MAX,
                                      std::function<void()> at = nullptr) {
  // `seen` is held by reference and has to outlive the operation that uses the scope. It is not
  // reset here: a test that uses one counter for two transfers sets it back to 0 itself.
  auto s = std::make_shared<bandwidthScope>();
  // The flag sits behind a shared pointer because the lambda's own captures are const and a
  // std::function may be copied; all copies then agree on whether `at` has run.
  s->wait = [&seen, after, at, fired = std::make_shared<bool>(false)](const context&, transferDirection,
                                                                       std::size_t n) -> std::optional<error> {
    // The bytes are added before the comparison, and the limit must be exceeded, not just reached.
    // With `after` at 4 MiB, a sum of exactly 4 MiB does nothing and the next byte triggers `at`.
    // The default of UINT64_MAX can't be exceeded, so such a meter only counts.
    if ((seen += n) > after && at && !*fired) {
      *fired = true;
      // Runs on the thread that is moving the bytes, in the middle of the transfer. That makes it
      // a dependable place to cancel or to change the source file without any sleeping or polling.
      at();
    }
    // No error and no delay: the meter itself never slows or fails a transfer. A test that wants a
    // stop cancels the context from `at`.
    return std::nullopt;
  };
  return s;
}

// A folder transfer over the client, as the engine runs one.
transferAnswer folderOver(ftpClient& c, const profile& p, const std::string& dataFolder, const std::string& direction,
                          const std::string& source, const std::string& path, bool merge = false) {
  // Built by hand because transferFolder takes a whole job. The direction decides which of
  // `source` and `path` is on the server: the source for a download, the path for an upload.
  transferJob job;
  job.direction = direction;
  job.source = source;
  job.path = path;
  job.kind = "folder";
  job.merge = merge;
  job.server = p;
  sshClient ssh(dataFolder);
  transferHooks hooks;
  // The last route lends the caller's client as it is, with no new sign-in if the connection has
  // closed. The routes refer to the locals `ssh` and `hooks`, which live until transferFolder
  // returns.
  folderRoutes routes{ssh, hooks, [] { return std::function<void()>(); },
                      [&c](const context&) -> result<ftpClient*> { return &c; }};
  transferProgress progress("", [] {});
  return transferFolder(routes, context(), job, progress);
}

// The fixture behind the parameterised suites. Servers are shared between tests, while the
// signed-in client, the two local temporary folders and the folder on the server are new for each
// one. The suites derived from it use the same server map, so a server started for one is reused
// by the next.
class ftpTransfers : public ::testing::TestWithParam<peerSpec> {
 protected:
  // A function-local static in the base fixture, so the derived suites see one map and a server
  // keeps running until the program ends.
  static std::map<std::string, std::unique_ptr<peer>>& peers() {
    static std::map<std::string, std::unique_ptr<peer>> m;
    return m;
  }

  void SetUp() override {
    const peerSpec& s = GetParam();
    if (s.kind && !ftpServer::available(*s.kind)) CORVIDEL_PEER_MISSING("needs root and the server program");
    auto& slot = peers()[s.name];
    // A failed start leaves the slot null, so the next test on this server tries again instead of
    // meeting a half-started peer.
    if (!slot) slot = start(s);
    ASSERT_TRUE(slot) << s.name;
    server = slot.get();
    auto c = connect();
    ASSERT_TRUE(c) << c.failure().code << " " << c.failure().stage;
    client = std::move(*c);
    // The root is asked for and not assumed to be "/": vsftpd names folders by this computer's own
    // paths, while other servers show the home folder as their root. remote() builds on this
    // answer.
    auto home = client->directory(context(), std::nullopt);
    ASSERT_TRUE(home);
    root = *home;
    // Each case works in a folder of its own.
    caseName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name carries its server: "foldersCrossWholeBothWays/demo" becomes
    // "foldersCrossWholeBothWays", which can be used as a single folder name.
    caseName = caseName.substr(0, caseName.find('/'));
    // Fails if the folder exists. As suites share a running server, two cases in different suites
    // must not have the same name when they run on the same server.
    ASSERT_EQ(::mkdir((server->home + "/" + caseName).c_str(), 0755), 0);
    handOver();
  }

  // Gives back null when a real server does not start, which SetUp turns into a failed assertion.
  // The demo branch runs no server program: its object is handed to openFTP later, in connect().
  std::unique_ptr<peer> start(const peerSpec& s) {
    auto out = std::make_unique<peer>();
    if (!s.kind) {
      out->demoFolder = std::make_unique<testing::tempFolder>();
      out->demo = std::make_unique<demoServer>(out->demoFolder->path());
      out->home = out->demoFolder->path();
      out->p.protocol = "ftp";
      out->p.host = std::string(demoHostName);
      out->p.user = "kiwi";
      out->p.port = 21;
      out->password = "kiwi";
      return out;
    }
    out->real = std::make_unique<ftpServer>(testing::ftpServerOptions{*s.kind, s.tls});
    if (!out->real->started()) return nullptr;
    out->home = out->real->home();
    // `tls` is a plain character pointer, so it is wrapped in a std::string to compare the text; a
    // bare == would compare addresses.
    out->p = out->real->profileFor(std::string(s.tls) == "none" ? "ftp" : "ftps", s.tls);
    out->password = ftpServer::password;
    return out;
  }
  // Opens a new signed-in connection to the same server on each call, leaving `client` alone. The
  // resume tests use this to carry on over a second connection, and lender() to replace a closed
  // one.
  result<std::unique_ptr<ftpClient>> connect() {
    std::shared_ptr<tlsClientConfig> tls;
    if (server->p.protocol == "ftps") {
      // The server's own certificate goes into a pool made for this connection, so the TLS check
      // has something to verify against without touching the system's store. If the configuration
      // can't be made, `tls` stays null and openFTP is called without one.
      auto pool = std::make_shared<certPool>();
      auto cert = x509Cert::fromPEM(testing::readFile(server->real->cert()));
      if (cert) (void)pool->add(*cert);
      auto t = ftpsTLS(data.path(), server->p, "", pool);
      if (t) tls = *t;
    }
    // The context is a fresh one, so a cancelled transfer does not also cancel a sign-in made to
    // clean up after it. The demo pointer is null for the real servers.
    return openFTP(context(), server->p, server->password, tls, server->demo.get());
  }
  // Called after a test has put items into the server's folder itself and before the server is
  // asked to work on them. Does nothing for the demo server.
  void handOver() {
    if (server->real) server->real->handOver();
  }
  // Where a path below the case's folder is, for the server and here.
  std::string remote(const std::string& rel = "") const {
    // remote() and local() name the same item from two sides: remote("up/tree") is what the client
    // sends, local("up/tree") is what the test reads straight from disk to check the result.
    const std::string folder = joinPath(root, caseName);
    return rel.empty() ? folder : joinPath(folder, rel);
  }
  std::string local(const std::string& rel = "") const { return server->home + "/" + caseName + (rel.empty() ? "" : "/" + rel); }

  transferAnswer folder(const std::string& direction, const std::string& source, const std::string& path,
                        bool merge = false) {
    return folderOver(*client, server->p, data.path(), direction, source, path, merge);
  }
  // The tab's connection as the engine lends it: signed in again once it went.
  ftpLender lender() {
    // Captures the fixture, so it is valid only while the test runs. Replacing `client` destroys
    // the old object, so a pointer lent earlier must not be used after a reconnect.
    return [this](const context&) -> result<ftpClient*> {
      if (client->closed()) {
        auto c = connect();
        if (!c) return c.takeFailure();
        client = std::move(*c);
      }
      return client.get();
    };
  }

  // Borrowed from peers(), which keeps ownership; the server is not stopped when a test ends.
  peer* server = nullptr;
  std::unique_ptr<ftpClient> client;
  std::string root, caseName;
  testing::tempFolder data, here;
  transferHooks hooks;
};

// The names an upload must not take: a file, a hidden file (vsftpd's LIST
// does not show it) and a folder (SIZE does not see one).
TEST_P(ftpTransfers, uploadsKeepTheirNamesAndNeverTakeOneInUse) {
  // Written straight to disk and not uploaded, so the test does not rely on the code it checks to
  // set up the names in use.
  testing::writeFile(local("report.txt"), "theirs");
  testing::writeFile(local(".hidden"), "theirs too");
  ASSERT_EQ(::mkdir(local("taken").c_str(), 0755), 0);
  handOver();
  // Taken after the three items are in place and compared after the refusals, so a replaced body
  // or a forgotten temporary would both show.
  const auto before = treeOf(local());
  std::string leftover;
  for (const char* name : {"report.txt", ".hidden", "taken"}) {
    testing::writeFile(here / name, "ours");
    copied refused = upload(*client, context(), here / name, remote(), nullptr, leftover);
    EXPECT_EQ(testing::codeOf(refused.fault), "DESTINATION_EXISTS") << name;
  }
  EXPECT_EQ(treeOf(local()), before) << "each item kept byte for byte, nothing added";

  // A name with a blank, which ProFTPD refused in STOU, and a hidden one.
  for (const char* name : {"new.txt", "my file.txt", ".env"}) {
    const std::string body = std::string("body of ") + name;
    testing::writeFile(here / name, body);
    copied up = upload(*client, context(), here / name, remote(), nullptr, leftover);
    ASSERT_EQ(testing::codeOf(up.fault), "none") << name << ": " << up.fault->stage << " " << up.fault->next;
    EXPECT_EQ(up.path, remote(name));
    EXPECT_EQ(testing::readFile(local(name)), body);
  }
  EXPECT_TRUE(leftover.empty());
  // Three items that were there (report.txt, .hidden, taken) and three uploaded (new.txt, my
  // file.txt, .env) make six. A temporary left by a refused or finished upload would be a seventh.
  EXPECT_EQ(testing::namesIn(local()).size(), 6u) << "no temporary left";
}

// The tree that came down is the one sent up again, so the second comparison covers a full round
// trip: server to here, then here to another folder on the server.
TEST_P(ftpTransfers, foldersCrossWholeBothWays) {
  ::mkdir(local("tree").c_str(), 0755);
  testing::sampleTree(local("tree"));
  handOver();
  transferAnswer down = folder("download", remote("tree"), here.path());
  ASSERT_EQ(testing::codeOf(down.error), "none") << down.error->code << " " << down.error->next;
  EXPECT_EQ(treeOf(here / "tree"), treeOf(local("tree")));

  ::mkdir(local("up").c_str(), 0755);
  handOver();
  transferAnswer up = folder("upload", here / "tree", remote("up"));
  EXPECT_EQ(up.destination, remote("up/tree"));
  ASSERT_EQ(testing::codeOf(up.error), "none") << up.error->stage << " " << up.error->next;
  EXPECT_EQ(treeOf(local("up/tree")), treeOf(here / "tree")) << "every name kept, no temporary left";

  // "up/tree" exists by now, so this is a real merge request. It has to be answered with the code
  // for merging over FTP, not with the one for a name in use.
  transferAnswer merged = folder("upload", here / "tree", remote("up"), true);
  ASSERT_TRUE(merged.error);
  EXPECT_EQ(merged.error->code, "FTP_MERGE_UNAVAILABLE");
}

// FTP's name rule: a tree holding a name with a backslash is refused both
// ways before anything is written, naming the first such item.
class ftpNames : public ftpTransfers {};

// Both sides get the same tree, so one expected text fits both directions. Two names break the
// rule, one in "sub" and one at the top, to check that a single item is named and which one it is.
TEST_P(ftpNames, aBackslashNameStopsAFolderBeforeAnythingIsWritten) {
  for (const std::string& top : {local("tree"), here / "tree"}) {
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
    testing::writeFile(top + "/plain.txt", "plain");
    testing::writeFile(top + "/sub/ok.txt", "ok");
    testing::writeFile(top + "/sub/x\\y.txt", "first");
    testing::writeFile(top + "/z\\w.txt", "second");
  }
  handOver();
  // The backslash of the file name is shown escaped: x\y.txt appears as x\x5Cy.txt. The path is
  // relative to the transferred folder, while the folder named earlier in the message is the full
  // path on the side being read.
  const std::string first = " First item: \u201Csub/x\\x5Cy.txt\u201D.";

  testing::tempFolder back;
  transferAnswer down = folder("download", remote("tree"), back.path());
  ASSERT_EQ(testing::codeOf(down.error), "TREE_INVALID_NAME") << (down.error ? down.error->next : "");
  EXPECT_EQ(down.error->next, "Check the names in " + remote("tree/sub") + " before transferring again." + first);
  EXPECT_TRUE(testing::namesIn(back.path()).empty()) << "the download wrote something";

  ::mkdir(local("up").c_str(), 0755);
  handOver();
  transferAnswer up = folder("upload", here / "tree", remote("up"));
  ASSERT_EQ(testing::codeOf(up.error), "TREE_INVALID_NAME") << (up.error ? up.error->next : "");
  EXPECT_EQ(up.error->next, "Check the names in " + (here / "tree/sub") + " before transferring again." + first);
  EXPECT_TRUE(testing::namesIn(local("up")).empty()) << "the upload made something";
}

class ftpResume : public ftpTransfers {};

TEST_P(ftpResume, aStoppedDownloadKeepsItsPartAndTheSameDownloadMovesOnlyTheRest) {
  const std::string body = testing::pattern(12 << 20, 3);
  testing::writeFile(local("big.bin"), body);
  handOver();
  const std::string account = "ftp account";

  std::atomic<std::uint64_t> seen{0};
  context op;
  // The cancel comes once more than 4 of the 12 MiB have been counted, well clear of both ends, so
  // there is a part worth keeping and a rest worth saving.
  context limited = withBandwidthScope(op, meter(seen, 4 << 20, [&] { op.cancel(); }));
  copied stopped = downloadResumable(*client, limited, remote("big.bin"), here.path(), nullptr, account, false);
  ASSERT_TRUE(stopped.fault);
  EXPECT_TRUE(stopped.fault->resumable) << stopped.fault->code;
  EXPECT_TRUE(stopped.fault->next.ends_with("Resume download continues where it stopped.")) << stopped.fault->next;
  auto names = testing::namesIn(here.path());
  // The two names are the part and its record. The part is read as the first: its name ends in
  // ".part" and the record's in ".part.json", so the shorter one sorts ahead.
  ASSERT_EQ(names.size(), 2u);
  const std::uint64_t kept = testing::readFile(here / names[0]).size();
  EXPECT_GT(kept, 0u);
  // The part must be an exact beginning of the source. A resume builds on these bytes, so a gap or
  // a misplaced block would end up in the finished file.
  EXPECT_EQ(testing::readFile(here / names[0]), body.substr(0, kept));

  // A second sign-in, because cancelling closes the first client's control connection.
  auto again = connect();
  ASSERT_TRUE(again);
  seen = 0;
  transferProgress progress("", [] {});
  copied resumed = downloadResumable(**again, withBandwidthScope(context(), meter(seen)), remote("big.bin"),
                                     here.path(), &progress, account, false);
  ASSERT_EQ(testing::codeOf(resumed.fault), "none") << resumed.fault->next;
  EXPECT_EQ(testing::readFile(here / "big.bin"), body);
  EXPECT_EQ(progress.snapshot().resumed, kept);
  // A resume steps back by the tail length and reads that stretch again to compare it. If 5 MiB
  // were kept, at most 7 MiB plus the tail may pass; a restart from zero would count the full 12
  // MiB and fail here.
  EXPECT_LE(seen.load(), body.size() - kept + resumeTailLength) << "the rest and the checked tail";
  EXPECT_EQ(testing::namesIn(here.path()), std::vector<std::string>{"big.bin"});
}

TEST_P(ftpResume, aChangedTailStartsTheDownloadOver) {
  std::string body = testing::pattern(2 << 20, 4);
  testing::writeFile(local("f.bin"), body);
  handOver();
  // Read before the first download, so the times put back later are the ones the download's record
  // was made from.
  struct stat st {};
  ASSERT_EQ(::stat(local("f.bin").c_str(), &st), 0);
  std::atomic<std::uint64_t> seen{0};
  context op;
  copied stopped = downloadResumable(*client, withBandwidthScope(op, meter(seen, 1 << 20, [&] { op.cancel(); })),
                                     remote("f.bin"), here.path(), nullptr, "acct", false);
  ASSERT_TRUE(stopped.fault && stopped.fault->resumable);
  // Same size and time; the byte right before the kept end differs.
  const std::uint64_t kept = testing::readFile(here / testing::namesIn(here.path())[0]).size();
  // Flipping one bit keeps the length, and the position lies inside the stretch that a resume
  // compares. A change near the start of the file would not be met by that comparison.
  body[kept - 1] ^= 1;
  testing::writeFile(local("f.bin"), body);
  // The order is fixed by utimensat: access time first, then modification time. Without this step
  // the rewrite would change the modification time, and the restart could no longer be put down to
  // the tail comparison.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, local("f.bin").c_str(), times, 0), 0);
  handOver();
  auto again = connect();
  ASSERT_TRUE(again);
  transferProgress progress("", [] {});
  copied restarted = downloadResumable(**again, context(), remote("f.bin"), here.path(), &progress, "acct", false);
  ASSERT_EQ(testing::codeOf(restarted.fault), "none") << restarted.fault->next;
  EXPECT_EQ(testing::readFile(here / "f.bin"), body);
  // The restart happens within the same call and succeeds, so the progress must claim nothing as
  // resumed even though a part was there.
  EXPECT_EQ(progress.snapshot().resumed, 0u);
}

// The local side is the same for every server.
class ftpLocalSide : public ftpTransfers {};

TEST_P(ftpLocalSide, aFileThatChangesWhileItGoesUpIsReportedAndLeavesNothing) {
  const std::string log = here / "log.txt";
  // The first change makes the file 10 bytes longer, which its size gives away. The second keeps
  // the times, so comparing the modification time alone would not notice it.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"grows", [&] { testing::writeFile(log, testing::pattern((1 << 20) + 10)); }},
      {"is rewritten in place, its times put back", [&] { EXPECT_TRUE(testing::rewriteKeepingTimes(log)); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Puts the file back to 1 MiB for each round, as the round before has changed it.
    testing::writeFile(log, testing::pattern(1 << 20));
    std::atomic<std::uint64_t> seen{0};
    std::string leftover;
    // With a limit of 1, the change runs as soon as more than one byte has been counted: the
    // upload has begun and read the file's first state, but has not finished.
    copied c = upload(*client, withBandwidthScope(context(), meter(seen, 1, change)), log, remote(), nullptr, leftover);
    ASSERT_TRUE(c.fault);
    EXPECT_EQ(c.fault->code, "SOURCE_CHANGED");
    EXPECT_EQ(c.fault->stage, "Check local file");
    EXPECT_TRUE(c.fault->next.ends_with("Corvidel removed the unfinished upload from the server.")) << c.fault->next;
    EXPECT_TRUE(leftover.empty()) << "removed over the same connection";
    EXPECT_TRUE(testing::namesIn(local()).empty());
  }
}

// A stop closes the control connection: the temporary goes over a new sign-in.
TEST_P(ftpLocalSide, aStoppedUploadLeavesNothingOnTheServer) {
  testing::writeFile(here / "big.bin", testing::pattern(8 << 20));
  std::atomic<std::uint64_t> seen{0};
  context op;
  context stopped = withBandwidthScope(op, meter(seen, 2 << 20, [&] { op.cancel(); }));
  transferJob job;
  job.direction = "upload";
  job.kind = "file";
  job.source = here / "big.bin";
  job.path = remote();
  job.server = server->p;
  transferProgress progress("", [] {});
  // Goes through ftpTransfer with a lender and not through upload() with a client, since the
  // cleanup needs a way to get a new connection after the stop has closed the first one.
  transferAnswer a = ftpTransfer(stopped, progress, job, lender(), hooks);
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->next.ends_with("Corvidel removed the unfinished upload from the server.")) << a.error->next;
  EXPECT_TRUE(testing::namesIn(local()).empty());
}

// A Stop while the server renames the upload into place waits for the
// rename's answer: the file under its name is answered as complete.
TEST(ftpStopAtPublish, aStopDuringTheRenameWaitsForItsAnswer) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  testing::tempFolder signals, here;
  testing::ftpServerOptions o{ftpServerKind::pyftpdlib, "none"};
  // Makes the server pause at the rename and report it through files in this folder: the test
  // waits for "held" to appear and lets the server go on by creating "release".
  o.holdRenameIn = signals.path();
  ftpServer server(o);
  ASSERT_TRUE(server.started());
  auto c = openFTP(context(), server.profileFor("ftp"), ftpServer::password, nullptr);
  ASSERT_TRUE(c);
  const std::string body = testing::pattern(300'000, 3);
  testing::writeFile(here / "report.bin", body);
  transferJob job;
  job.direction = "upload";
  job.kind = "file";
  job.source = here / "report.bin";
  job.path = "/";
  job.server = server.profileFor("ftp");
  // The progress callback holds a copy of this context. Cancelling the copy also marks `op` as
  // done, which the check at the end relies on.
  context op = context().withCancel();
  transferProgress progress("", [op] { op.cancel(); });
  ftpClient* client = c->get();
  // Lends the one client and never reconnects, so a finished result here can't come from a second
  // sign-in.
  const ftpLender lend = [client](const context&) -> result<ftpClient*> { return client; };
  transferHooks hooks;
  // Runs on another thread because the transfer blocks in the held rename, while this thread has
  // to stop it and release the server.
  auto running = std::async(std::launch::async, [&] { return ftpTransfer(op, progress, job, lend, hooks); });
  ASSERT_TRUE(testing::waitFor([&] { return ::access((signals / "held").c_str(), F_OK) == 0; },
                               std::chrono::seconds(60)));
  // The stop must come before the release. The other way round, the rename might be answered first
  // and the test would no longer cover a stop in the middle of it.
  progress.stop();
  testing::writeFile(signals / "release", "");
  transferAnswer a = running.get();
  ASSERT_EQ(testing::codeOf(a.error), "none") << a.error->stage << " " << a.error->next;
  EXPECT_EQ(a.destination, "/report.bin");
  EXPECT_TRUE(op.done()) << "the Stop went through once the rename was answered";
  EXPECT_EQ(testing::namesIn(server.home()), std::vector<std::string>{"report.bin"});
  EXPECT_EQ(testing::readFile(server.home() + "/report.bin"), body);
}

// Neither STOU, MLST nor SIZE: the names are looked up in a LIST.
TEST(ftpListingOnly, uploadsKeepTheirNamesAndNeverTakeOneInUse) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  testing::ftpServerOptions o{ftpServerKind::pyftpdlib, "none", 0, true};
  o.noSIZE = true;
  o.noMLST = true;
  ftpServer server(o);
  ASSERT_TRUE(server.started());
  testing::writeFile(server.home() + "/report.txt", "theirs");
  auto c = openFTP(context(), server.profileFor("ftp"), ftpServer::password, nullptr);
  ASSERT_TRUE(c);
  testing::tempFolder here;
  std::string leftover;
  testing::writeFile(here / "report.txt", "ours");
  copied refused = upload(**c, context(), here / "report.txt", "/", nullptr, leftover);
  EXPECT_EQ(testing::codeOf(refused.fault), "DESTINATION_EXISTS");
  testing::writeFile(here / "new.txt", "new");
  copied up = upload(**c, context(), here / "new.txt", "/", nullptr, leftover);
  ASSERT_EQ(testing::codeOf(up.fault), "none") << up.fault->stage << " " << up.fault->next;
  EXPECT_EQ(up.path, "/new.txt");
  EXPECT_EQ(testing::readFile(server.home() + "/report.txt"), "theirs");
  EXPECT_EQ(testing::readFile(server.home() + "/new.txt"), "new");
  // Only the two expected names may remain, which also shows that no temporary was left by the
  // refused or the finished upload.
  EXPECT_EQ(testing::namesIn(server.home()), (std::vector<std::string>{"new.txt", "report.txt"}));
}

// PWD as some servers answer it: the real folder, links resolved, and the
// quotes in its name not doubled.
TEST(ftpPlainPWD, foldersWithQuotesCrossAndALinkElsewhereIsRefused) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  testing::ftpServerOptions o{ftpServerKind::pyftpdlib, "none"};
  o.plainPWD = true;
  ftpServer server(o);
  ASSERT_TRUE(server.started());
  const std::string home = server.home();
  for (const char* folder : {"/o", "/up", "/elsewhere"}) ASSERT_EQ(::mkdir((home + folder).c_str(), 0755), 0);
  testing::sampleTree(home + "/elsewhere");
  // The target is relative to the link's own folder: from "/o", "../elsewhere" leads to
  // "/elsewhere". It stays inside the server's root, so the server can enter it and PWD then
  // answers with a different folder from the one asked for.
  ASSERT_EQ(::symlink("../elsewhere", (home + "/o/linked").c_str()), 0);
  auto c = openFTP(context(), server.profileFor("ftp"), ftpServer::password, nullptr);
  ASSERT_TRUE(c);
  testing::tempFolder data, here;
  auto folder = [&](const std::string& direction, const std::string& source, const std::string& path) {
    return folderOver(**c, server.profileFor("ftp"), data.path(), direction, source, path);
  };
  // With its quotes not doubled, a PWD reply for the second name holds four quote marks, and a
  // reader that stops at the second one would cut the path at "say ". The first name adds a single
  // quote and an unpaired double one.
  for (const std::string name : {"quote'129\"dq", "say \"hi\" now"}) {
    ASSERT_EQ(::mkdir((home + "/o/" + name).c_str(), 0755), 0);
    testing::sampleTree(home + "/o/" + name);
    transferAnswer down = folder("download", "/o/" + name, here.path());
    ASSERT_EQ(testing::codeOf(down.error), "none") << name << ": " << down.error->code << " " << down.error->next;
    EXPECT_EQ(treeOf(here / name), treeOf(home + "/o/" + name)) << name;
    transferAnswer up = folder("upload", here / name, "/up");
    ASSERT_EQ(testing::codeOf(up.error), "none") << name << ": " << up.error->code << " " << up.error->next;
    EXPECT_EQ(treeOf(home + "/up/" + name), treeOf(here / name)) << name;
  }
  // The link leads to a complete sample tree, so the refusal comes from the redirect and not from
  // missing or empty content.
  EXPECT_EQ(testing::codeOf(folder("download", "/o/linked", here.path()).error), "TREE_REDIRECT");
}

// --- the scripted server ----------------------------------------------------

std::string mdtmOf(std::int64_t t) {
  // Gives the fourteen digits of an MDTM reply: year, month, day, hour, minute, second. They are
  // in UTC, as the protocol asks; local time would shift the value by the zone's offset. For
  // example, 86'399 gives a text ending in 235959.
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

// EPSV, an optional REST with its reply, and the RETR of `bytes`: all of them,
// or only the first `cut` before both connections drop.
void retrieve(testing::fakeFTPConn& c, std::string_view bytes, const std::string& rest = "",
              const std::string& restReply = "", std::size_t cut = std::string::npos) {
  // A command other than the expected one ends the script early here and below, so the client's
  // next step fails and the test reports it.
  if (!c.expect("EPSV")) return;
  // listenData() is evaluated while the reply is being built, so the port is open before the
  // client learns its number.
  c.say("229 Entering Extended Passive Mode (|||" + std::to_string(c.listenData()) + "|)");
  // `rest` is the whole command line, such as "REST 34464", so the offset the client works out is
  // checked too. `bytes` is sent as given: the caller has to cut it to match that offset.
  if (!rest.empty()) {
    if (!c.expect(rest)) return;
    c.say(restReply);
  }
  if (!c.expect("RETR /f.bin")) return;
  c.say("150 here it comes");
  auto d = c.acceptData();
  if (!d) return;
  (void)d->write(bytes.substr(0, cut));
  // Closing the data connection is what marks the end of the file in FTP's stream mode; the 226 on
  // the control connection only confirms it.
  d->close();
  // A given `cut` drops the control connection as well and sends no 226, so the client can't take
  // the short file for a finished one.
  if (cut != std::string::npos) {
    c.close();
    return;
  }
  c.say("226 done");
}

void probe(testing::fakeFTPConn& c, std::size_t size, std::int64_t modified) {
  if (!c.expect("SIZE /f.bin")) return;
  c.say("213 " + std::to_string(size));
  // A `modified` of 0 means that no MDTM is expected. The plain download asks for the size alone,
  // while the resumable one also asks for the time.
  if (modified == 0) return;
  if (!c.expect("MDTM /f.bin")) return;
  c.say("213 " + mdtmOf(modified));
}

TEST(ftpScripted, aSizeThatLiesEitherWayIsCaught) {
  // The server claims 1000 bytes each time. One byte short and one byte over must both fail, and
  // the exact count shows that the script itself works.
  for (std::size_t sent : {999u, 1001u, 1000u}) {
    SCOPED_TRACE(sent);
    testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
      c.signIn();
      probe(c, 1000, 0);
      retrieve(c, testing::pattern(sent));
      c.hear();
    });
    auto client = openFTP(context(), server.profileFor(), "pw", nullptr);
    ASSERT_TRUE(client);
    testing::tempFolder here;
    copied got = download(**client, context(), "/f.bin", here.path(), nullptr);
    if (sent == 1000) {
      ASSERT_EQ(testing::codeOf(got.fault), "none");
      EXPECT_EQ(testing::readFile(here / "f.bin"), testing::pattern(1000));
    } else {
      EXPECT_EQ(testing::codeOf(got.fault), "FTP_SIZE_MISMATCH");
      EXPECT_TRUE(testing::namesIn(here.path()).empty()) << "nothing published, no part left";
    }
  }
}

TEST(ftpScripted, RESTRefusedDownloadsTheWholeFileAgainInTheSameAttempt) {
  const std::string body = testing::pattern(200'000, 6);
  const std::int64_t modified = 1'706'745'599;
  testing::tempFolder here;
  {
    // Sets up the part of an earlier attempt directly. Folder, account, path, size and time have
    // to match what the download below uses and what probe() answers, or the part would not be
    // taken up and no REST would be sent.
    auto part = prepareDownload(here.path(), here / "f.bin", "acct", "/f.bin", body.size(), true, modified);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->writeAt(std::string_view(body).substr(0, 100'000), 0));
    // keep() leaves the part on disk for a later resume. The enclosing block ends the object's
    // life before the download opens the same part.
    ASSERT_TRUE(part->keep());
  }
  testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
    c.signIn();
    probe(c, body.size(), modified);
    // The kept 100'000 bytes less the 65'536 that are checked again give 34'464. After the refusal
    // the script waits for RETR with no second EPSV, so the whole file has to come over the data
    // connection already agreed on.
    retrieve(c, body, "REST 34464", "502 REST not implemented");
    c.hear();
  });
  auto client = openFTP(context(), server.profileFor(), "pw", nullptr);
  ASSERT_TRUE(client);
  transferProgress progress("", [] {});
  copied got = downloadResumable(**client, context(), "/f.bin", here.path(), &progress, "acct", false);
  ASSERT_EQ(testing::codeOf(got.fault), "none") << got.fault->stage << " " << got.fault->next;
  EXPECT_EQ(testing::readFile(here / "f.bin"), body);
  // The kept bytes were not used after all, so they must not be counted as resumed.
  EXPECT_EQ(progress.snapshot().resumed, 0u);
  EXPECT_EQ(testing::namesIn(here.path()), std::vector<std::string>{"f.bin"});
}

TEST(ftpScripted, AConnectionDroppedMidRETRKeepsThePartAndTheResumeSendsOnlyTheRest) {
  const std::string body = testing::pattern(300'000, 7);
  const std::int64_t modified = 1'706'745'599;
  testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
    c.signIn();
    probe(c, body.size(), modified);
    // Sends 150'000 of the 300'000 bytes and then drops both connections, which fixes the size of
    // the part that the second script counts on.
    retrieve(c, body, "", "", 150'000);
  });
  testing::tempFolder here;
  auto first = openFTP(context(), server.profileFor(), "pw", nullptr);
  ASSERT_TRUE(first);
  copied dropped = downloadResumable(**first, context(), "/f.bin", here.path(), nullptr, "acct", false);
  ASSERT_TRUE(dropped.fault);
  EXPECT_EQ(dropped.fault->code, "FTP_CONNECTION");
  EXPECT_TRUE(dropped.fault->resumable);
  EXPECT_TRUE(dropped.fault->next.ends_with("Resume download continues where it stopped.")) << dropped.fault->next;

  // Replaces the script between the two connections: the same server, on the same address, now
  // answers the resume.
  server.setScript([&](testing::fakeFTPConn& c) {
    c.signIn();
    probe(c, body.size(), modified);
    // 150'000 kept less 65'536 checked again is 84'464, so the server sends 215'536 bytes from
    // there. The first 65'536 of them repeat what the part already holds.
    retrieve(c, std::string_view(body).substr(150'000 - 65'536), "REST 84464", "350 Restarting at 84464");
    probe(c, body.size(), modified);  // the resumed file is looked at once more
    c.hear();
  });
  auto second = openFTP(context(), server.profileFor(), "pw", nullptr);
  ASSERT_TRUE(second);
  transferProgress progress("", [] {});
  copied resumed = downloadResumable(**second, context(), "/f.bin", here.path(), &progress, "acct", false);
  ASSERT_EQ(testing::codeOf(resumed.fault), "none") << resumed.fault->stage << " " << resumed.fault->next;
  EXPECT_EQ(testing::readFile(here / "f.bin"), body);
  // The full 150'000 count as resumed, not the 84'464 of the REST: the repeated tail is a check
  // and not new progress.
  EXPECT_EQ(progress.snapshot().resumed, 150'000u);
}

// --- through the engine's actions --------------------------------------------

TEST(ftpTransferAPI, singleFilesAndFoldersOnTheTabsConnection) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ftpServer server(testing::ftpServerOptions{ftpServerKind::pyftpdlib, "none"});
  ASSERT_TRUE(server.started());
  testing::tempFolder data, here;
  app a(data.path());
  // The features have to be started before the first request, and the connect below has to come
  // before the transfers, which send no password of their own.
  ASSERT_EQ(startFeatures(a), std::nullopt);
  request connect;
  connect.action = "connect";
  connect.profile = server.profileFor("ftp");
  connect.password = ftpServer::password;
  // No connectionId is set, so the session belongs to the empty one. The transfers below use it
  // because their `tab` is empty by default.
  ASSERT_EQ(testing::codeOf(a.handle(context(), connect).error), "none");

  auto transfer = [&](const std::string& direction, const std::string& kind, const std::string& source,
                      const std::string& path, bool overwrite = false, bool merge = false,
                      const std::string& tab = "") {
    request r;
    r.action = "transfer";
    r.kind = kind;
    r.direction = direction;
    r.source = source;
    r.path = path;
    r.profile = server.profileFor("ftp");
    r.connectionId = tab;
    r.overwrite = overwrite;
    r.merge = merge;
    return a.handle(context(), r);
  };
  testing::writeFile(here / "report.txt", "one");
  // The name is still free at this point, so the refusal is about the request to overwrite and not
  // about a file that is there.
  response replace = transfer("upload", "file", here / "report.txt", "/", true);
  EXPECT_EQ(testing::codeOf(replace.error), "FTP_REPLACE_UNAVAILABLE");
  response up = transfer("upload", "file", here / "report.txt", "/");
  ASSERT_EQ(testing::codeOf(up.error), "none") << up.error->next;
  EXPECT_EQ(folderOf(up.destination), "/");
  testing::tempFolder down;
  response got = transfer("download", "file", up.destination, down.path());
  ASSERT_EQ(testing::codeOf(got.error), "none") << got.error->next;
  EXPECT_EQ(testing::readFile(got.destination), "one");

  ASSERT_EQ(::mkdir((here / "tree").c_str(), 0755), 0);
  testing::sampleTree(here / "tree");
  response merged = transfer("upload", "folder", here / "tree", "/", false, true);
  EXPECT_EQ(testing::codeOf(merged.error), "FTP_MERGE_UNAVAILABLE");
  // The one name is the finished upload of report.txt. It also shows that the refused overwrite
  // and the refused merge left nothing behind.
  EXPECT_EQ(testing::namesIn(server.home()).size(), 1u) << "nothing made but the uploaded file";
  // Placed directly in the server's folder because the upload above was refused; the download then
  // has a tree of its own to fetch.
  ASSERT_EQ(::mkdir((server.home() + "/tree").c_str(), 0755), 0);
  testing::sampleTree(server.home() + "/tree");
  response folderDown = transfer("download", "folder", "/tree", down.path());
  ASSERT_EQ(testing::codeOf(folderDown.error), "none") << folderDown.error->next;
  EXPECT_EQ(treeOf(down / "tree"), treeOf(here / "tree"));

  // The same file and profile under another tab: the session of the first tab is not shared, and
  // with no password in the request the answer is to ask for one.
  response elsewhere = transfer("download", "file", up.destination, here.path(), false, false, "tab-2");
  EXPECT_EQ(testing::codeOf(elsewhere.error), "PASSWORD_REQUIRED");
}

std::string nameOf(const ::testing::TestParamInfo<peerSpec>& info) { return info.param.name; }
// A derived fixture is a suite of its own to GoogleTest and does not inherit the tests of its
// base, so each of the four needs its own instantiation, and the general tests run once per
// server.
INSTANTIATE_TEST_SUITE_P(Servers, ftpTransfers, ::testing::ValuesIn(specs), nameOf);
INSTANTIATE_TEST_SUITE_P(Servers, ftpResume, ::testing::ValuesIn(resumers), nameOf);
// One server is enough here, as what is tested is how the local file is watched and how the
// cleanup runs.
INSTANTIATE_TEST_SUITE_P(Servers, ftpLocalSide, ::testing::Values(specs[1]), nameOf);
INSTANTIATE_TEST_SUITE_P(Servers, ftpNames, ::testing::Values(specs[1], specs[2]), nameOf);

}  // namespace
}  // namespace corvidel
