// FTP file and folder transfers against the real servers, each started once
// for the program: the demo server, pyftpdlib, ProFTPD and vsftpd, with
// explicit and implicit TLS. Unique names of uploads, whole trees both ways,
// a stopped download resumed, a changed tail, a file growing while it goes
// up; and the scripted server for what real ones will not do: a lying SIZE,
// REST refused, a connection dropped mid-RETR.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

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

// One server of the suite, and how it names an STOU upload: the requested
// name while it is free, then "name.1" (the demo server, vsftpd); the name
// and a random suffix (pyftpdlib); a name of its own (ProFTPD).
enum class naming { keeps, suffixed, own };
struct peerSpec {
  const char* name;
  std::optional<ftpServerKind> kind;  // none: the demo server
  const char* tls;
  naming names;
};

// A running server and how to reach it.
struct peer {
  std::unique_ptr<ftpServer> real;
  std::unique_ptr<testing::tempFolder> demoFolder;
  std::unique_ptr<demoServer> demo;
  std::string home;  // its root folder on this computer
  profile p;
  std::string password;
};

const peerSpec specs[] = {
    {"demo", std::nullopt, "none", naming::keeps},
    {"pyftpdlib", ftpServerKind::pyftpdlib, "none", naming::suffixed},
    {"proftpd", ftpServerKind::proftpd, "none", naming::own},
    {"vsftpd", ftpServerKind::vsftpd, "none", naming::keeps},
    {"pyftpdlibExplicit", ftpServerKind::pyftpdlib, "explicit", naming::suffixed},
    {"proftpdImplicit", ftpServerKind::proftpd, "implicit", naming::own},
    {"vsftpdExplicit", ftpServerKind::vsftpd, "explicit", naming::keeps},
};
// The plain real servers, where resuming is tried.
const peerSpec resumers[] = {specs[1], specs[2], specs[3]};

// Counts the bytes of an operation as the speed limit sees them, and runs
// `at` once their sum passes `after`.
std::shared_ptr<bandwidthScope> meter(std::atomic<std::uint64_t>& seen, std::uint64_t after = UINT64_MAX,
                                      std::function<void()> at = nullptr) {
  auto s = std::make_shared<bandwidthScope>();
  s->wait = [&seen, after, at, fired = std::make_shared<bool>(false)](const context&, transferDirection,
                                                                       std::size_t n) -> std::optional<error> {
    if ((seen += n) > after && at && !*fired) {
      *fired = true;
      at();
    }
    return std::nullopt;
  };
  return s;
}

class ftpTransfers : public ::testing::TestWithParam<peerSpec> {
 protected:
  static std::map<std::string, std::unique_ptr<peer>>& peers() {
    static std::map<std::string, std::unique_ptr<peer>> m;
    return m;
  }

  void SetUp() override {
    const peerSpec& s = GetParam();
    if (s.kind && !ftpServer::available(*s.kind)) CORVIDEL_PEER_MISSING("needs root and the server program");
    auto& slot = peers()[s.name];
    if (!slot) slot = start(s);
    ASSERT_TRUE(slot) << s.name;
    server = slot.get();
    auto c = connect();
    ASSERT_TRUE(c) << c.failure().code << " " << c.failure().stage;
    client = std::move(*c);
    auto home = client->directory(context(), std::nullopt);
    ASSERT_TRUE(home);
    root = *home;
    // Each case works in a folder of its own.
    caseName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    caseName = caseName.substr(0, caseName.find('/'));
    ASSERT_EQ(::mkdir((server->home + "/" + caseName).c_str(), 0755), 0);
    handOver();
  }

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
    out->p = out->real->profileFor(std::string(s.tls) == "none" ? "ftp" : "ftps", s.tls);
    out->password = ftpServer::password;
    return out;
  }
  result<std::unique_ptr<ftpClient>> connect() {
    std::shared_ptr<tlsClientConfig> tls;
    if (server->p.protocol == "ftps") {
      auto pool = std::make_shared<certPool>();
      auto cert = x509Cert::fromPEM(testing::readFile(server->real->cert()));
      if (cert) (void)pool->add(*cert);
      auto t = ftpsTLS(data.path(), server->p, "", pool);
      if (t) tls = *t;
    }
    return openFTP(context(), server->p, server->password, tls, server->demo.get());
  }
  void handOver() {
    if (server->real) server->real->handOver();
  }
  // Where a path below the case's folder is, for the server and here.
  std::string remote(const std::string& rel = "") const {
    const std::string folder = joinPath(root, caseName);
    return rel.empty() ? folder : joinPath(folder, rel);
  }
  std::string local(const std::string& rel = "") const { return server->home + "/" + caseName + (rel.empty() ? "" : "/" + rel); }

  transferAnswer folder(const std::string& direction, const std::string& source, const std::string& path,
                        bool merge = false) {
    transferJob job;
    job.direction = direction;
    job.source = source;
    job.path = path;
    job.kind = "folder";
    job.merge = merge;
    job.server = server->p;
    sshClient ssh(data.path());
    folderRoutes routes{ssh, hooks, [] { return std::function<void()>(); },
                        [this](const context&) -> result<ftpClient*> { return client.get(); }};
    transferProgress progress("", [] {});
    return transferFolder(routes, context(), job, progress);
  }

  peer* server = nullptr;
  std::unique_ptr<ftpClient> client;
  std::string root, caseName;
  testing::tempFolder data, here;
  transferHooks hooks;
};

TEST_P(ftpTransfers, uploadsTakeTheServersUniqueNameAndNeverReplace) {
  testing::writeFile(here / "report.txt", "first");
  copied one = upload(*client, context(), here / "report.txt", remote(), nullptr);
  ASSERT_EQ(testing::codeOf(one.fault), "none") << one.fault->next;
  testing::writeFile(here / "report.txt", "second");
  copied two = upload(*client, context(), here / "report.txt", remote(), nullptr);
  ASSERT_EQ(testing::codeOf(two.fault), "none") << two.fault->next;
  // ProFTPD answers 500 to a name with a blank and takes bare STOU.
  testing::writeFile(here / "my file.txt", "blank");
  copied blank = upload(*client, context(), here / "my file.txt", remote(), nullptr);
  ASSERT_EQ(testing::codeOf(blank.fault), "none") << blank.fault->next;

  EXPECT_NE(one.path, two.path);
  for (const auto& [c, body] : {std::pair{one, "first"}, std::pair{two, "second"}, std::pair{blank, "blank"}}) {
    EXPECT_EQ(folderOf(c.path), remote()) << c.path;
    EXPECT_EQ(testing::readFile(local(baseName(c.path))), body) << c.path;
  }
  EXPECT_EQ(testing::namesIn(local()).size(), 3u);
  const std::string first = baseName(one.path), second = baseName(two.path), third = baseName(blank.path);
  switch (GetParam().names) {
    case naming::keeps:
      EXPECT_EQ(first, "report.txt");
      EXPECT_EQ(second, "report.txt.1");
      EXPECT_EQ(third, "my file.txt");
      break;
    case naming::suffixed:
      EXPECT_TRUE(first.starts_with("report.txt.") && third.starts_with("my file.txt.")) << first << " " << third;
      break;
    case naming::own:
      EXPECT_TRUE(first.starts_with("ftp") && third.starts_with("ftp")) << first << " " << third;
      break;
  }
}

TEST_P(ftpTransfers, foldersCrossWholeOrStopWhereTheServerRenamesAFile) {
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
  if (GetParam().names == naming::keeps) {
    ASSERT_EQ(testing::codeOf(up.error), "none") << up.error->next;
    EXPECT_EQ(treeOf(local("up/tree")), treeOf(here / "tree"));
  } else {
    // Servers that choose names of their own cannot keep a folder's: the
    // first file stops the run, and is not left under a name it lacks.
    ASSERT_TRUE(up.error);
    EXPECT_EQ(up.error->code, "FTP_RENAMED_FILE") << up.error->next;
    EXPECT_TRUE(up.error->next.starts_with("Expected a.txt but received " + remote("up/tree/"))) << up.error->next;
    EXPECT_TRUE(up.error->noRetry);
  }
  transferAnswer merged = folder("upload", here / "tree", remote("up"), true);
  ASSERT_TRUE(merged.error);
  EXPECT_EQ(merged.error->code, "FTP_MERGE_UNAVAILABLE");
}

// FTP's name rule: a tree holding a name with a backslash is refused both
// ways before anything is written, naming the first such item.
class ftpNames : public ftpTransfers {};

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
  context limited = withBandwidthScope(op, meter(seen, 4 << 20, [&] { op.cancel(); }));
  copied stopped = downloadResumable(*client, limited, remote("big.bin"), here.path(), nullptr, account, false);
  ASSERT_TRUE(stopped.fault);
  EXPECT_TRUE(stopped.fault->resumable) << stopped.fault->code;
  EXPECT_TRUE(stopped.fault->next.ends_with("Resume download continues where it stopped.")) << stopped.fault->next;
  auto names = testing::namesIn(here.path());
  ASSERT_EQ(names.size(), 2u);
  const std::uint64_t kept = testing::readFile(here / names[0]).size();
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(testing::readFile(here / names[0]), body.substr(0, kept));

  auto again = connect();
  ASSERT_TRUE(again);
  seen = 0;
  transferProgress progress("", [] {});
  copied resumed = downloadResumable(**again, withBandwidthScope(context(), meter(seen)), remote("big.bin"),
                                     here.path(), &progress, account, false);
  ASSERT_EQ(testing::codeOf(resumed.fault), "none") << resumed.fault->next;
  EXPECT_EQ(testing::readFile(here / "big.bin"), body);
  EXPECT_EQ(progress.snapshot().resumed, kept);
  EXPECT_LE(seen.load(), body.size() - kept + resumeTailLength) << "the rest and the checked tail";
  EXPECT_EQ(testing::namesIn(here.path()), std::vector<std::string>{"big.bin"});
}

TEST_P(ftpResume, aChangedTailStartsTheDownloadOver) {
  std::string body = testing::pattern(2 << 20, 4);
  testing::writeFile(local("f.bin"), body);
  handOver();
  struct stat st {};
  ASSERT_EQ(::stat(local("f.bin").c_str(), &st), 0);
  std::atomic<std::uint64_t> seen{0};
  context op;
  copied stopped = downloadResumable(*client, withBandwidthScope(op, meter(seen, 1 << 20, [&] { op.cancel(); })),
                                     remote("f.bin"), here.path(), nullptr, "acct", false);
  ASSERT_TRUE(stopped.fault && stopped.fault->resumable);
  // Same size and time; the byte right before the kept end differs.
  const std::uint64_t kept = testing::readFile(here / testing::namesIn(here.path())[0]).size();
  body[kept - 1] ^= 1;
  testing::writeFile(local("f.bin"), body);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, local("f.bin").c_str(), times, 0), 0);
  handOver();
  auto again = connect();
  ASSERT_TRUE(again);
  transferProgress progress("", [] {});
  copied restarted = downloadResumable(**again, context(), remote("f.bin"), here.path(), &progress, "acct", false);
  ASSERT_EQ(testing::codeOf(restarted.fault), "none") << restarted.fault->next;
  EXPECT_EQ(testing::readFile(here / "f.bin"), body);
  EXPECT_EQ(progress.snapshot().resumed, 0u);
}

// The local side is the same for every server.
class ftpLocalSide : public ftpTransfers {};

TEST_P(ftpLocalSide, aFileThatGrowsWhileItGoesUpIsReported) {
  testing::writeFile(here / "log.txt", testing::pattern(1 << 20));
  std::atomic<std::uint64_t> seen{0};
  auto grow = [&] { testing::writeFile(here / "log.txt", testing::pattern((1 << 20) + 10)); };
  copied c = upload(*client, withBandwidthScope(context(), meter(seen, 1, grow)), here / "log.txt", remote(), nullptr);
  ASSERT_TRUE(c.fault);
  EXPECT_EQ(c.fault->code, "SOURCE_CHANGED");
  EXPECT_EQ(c.fault->stage, "Check local file");
  EXPECT_TRUE(c.fault->noRetry);
  EXPECT_EQ(folderOf(c.path), remote()) << "the answer names the server copy";
  EXPECT_NE(c.fault->next.find(" Check for an incomplete copy at " + c.path), std::string::npos);
}

TEST(ftpWithoutSTOU, anUploadIsRefusedAfterBothForms) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ftpServer server(testing::ftpServerOptions{ftpServerKind::pyftpdlib, "none", 0, true});
  ASSERT_TRUE(server.started());
  auto c = openFTP(context(), server.profileFor("ftp"), ftpServer::password, nullptr);
  ASSERT_TRUE(c);
  testing::tempFolder here;
  testing::writeFile(here / "report.txt", "x");
  copied up = upload(**c, context(), here / "report.txt", "/", nullptr);
  ASSERT_TRUE(up.fault);
  EXPECT_EQ(up.fault->code, "FTP_STOU_UNAVAILABLE");
  EXPECT_TRUE(up.fault->noRetry);
  EXPECT_TRUE(testing::namesIn(server.home()).empty());
}

// --- the scripted server ----------------------------------------------------

std::string mdtmOf(std::int64_t t) {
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
  if (!c.expect("EPSV")) return;
  c.say("229 Entering Extended Passive Mode (|||" + std::to_string(c.listenData()) + "|)");
  if (!rest.empty()) {
    if (!c.expect(rest)) return;
    c.say(restReply);
  }
  if (!c.expect("RETR /f.bin")) return;
  c.say("150 here it comes");
  auto d = c.acceptData();
  if (!d) return;
  (void)d->write(bytes.substr(0, cut));
  d->close();
  if (cut != std::string::npos) {
    c.close();
    return;
  }
  c.say("226 done");
}

void probe(testing::fakeFTPConn& c, std::size_t size, std::int64_t modified) {
  if (!c.expect("SIZE /f.bin")) return;
  c.say("213 " + std::to_string(size));
  if (modified == 0) return;
  if (!c.expect("MDTM /f.bin")) return;
  c.say("213 " + mdtmOf(modified));
}

TEST(ftpScripted, aSizeThatLiesEitherWayIsCaught) {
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
    auto part = prepareDownload(here.path(), here / "f.bin", "acct", "/f.bin", body.size(), true, modified);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->writeAt(std::string_view(body).substr(0, 100'000), 0));
    ASSERT_TRUE(part->keep());
  }
  testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
    c.signIn();
    probe(c, body.size(), modified);
    retrieve(c, body, "REST 34464", "502 REST not implemented");
    c.hear();
  });
  auto client = openFTP(context(), server.profileFor(), "pw", nullptr);
  ASSERT_TRUE(client);
  transferProgress progress("", [] {});
  copied got = downloadResumable(**client, context(), "/f.bin", here.path(), &progress, "acct", false);
  ASSERT_EQ(testing::codeOf(got.fault), "none") << got.fault->stage << " " << got.fault->next;
  EXPECT_EQ(testing::readFile(here / "f.bin"), body);
  EXPECT_EQ(progress.snapshot().resumed, 0u);
  EXPECT_EQ(testing::namesIn(here.path()), std::vector<std::string>{"f.bin"});
}

TEST(ftpScripted, AConnectionDroppedMidRETRKeepsThePartAndTheResumeSendsOnlyTheRest) {
  const std::string body = testing::pattern(300'000, 7);
  const std::int64_t modified = 1'706'745'599;
  testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
    c.signIn();
    probe(c, body.size(), modified);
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

  server.setScript([&](testing::fakeFTPConn& c) {
    c.signIn();
    probe(c, body.size(), modified);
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
  EXPECT_EQ(progress.snapshot().resumed, 150'000u);
}

// --- through the engine's actions --------------------------------------------

TEST(ftpTransferAPI, singleFilesAndFoldersOnTheTabsConnection) {
  if (!ftpServer::available(ftpServerKind::pyftpdlib)) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ftpServer server(testing::ftpServerOptions{ftpServerKind::pyftpdlib, "none"});
  ASSERT_TRUE(server.started());
  testing::tempFolder data, here;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  request connect;
  connect.action = "connect";
  connect.profile = server.profileFor("ftp");
  connect.password = ftpServer::password;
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
  EXPECT_EQ(testing::namesIn(server.home()).size(), 1u) << "nothing made but the uploaded file";
  ASSERT_EQ(::mkdir((server.home() + "/tree").c_str(), 0755), 0);
  testing::sampleTree(server.home() + "/tree");
  response folderDown = transfer("download", "folder", "/tree", down.path());
  ASSERT_EQ(testing::codeOf(folderDown.error), "none") << folderDown.error->next;
  EXPECT_EQ(treeOf(down / "tree"), treeOf(here / "tree"));

  response elsewhere = transfer("download", "file", up.destination, here.path(), false, false, "tab-2");
  EXPECT_EQ(testing::codeOf(elsewhere.error), "PASSWORD_REQUIRED");
}

std::string nameOf(const ::testing::TestParamInfo<peerSpec>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Servers, ftpTransfers, ::testing::ValuesIn(specs), nameOf);
INSTANTIATE_TEST_SUITE_P(Servers, ftpResume, ::testing::ValuesIn(resumers), nameOf);
INSTANTIATE_TEST_SUITE_P(Servers, ftpLocalSide, ::testing::Values(specs[1]), nameOf);
INSTANTIATE_TEST_SUITE_P(Servers, ftpNames, ::testing::Values(specs[1], specs[2]), nameOf);

}  // namespace
}  // namespace corvidel
