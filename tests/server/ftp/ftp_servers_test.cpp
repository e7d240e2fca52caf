// The FTP client against real servers: pyftpdlib, ProFTPD and vsftpd, plain
// and with explicit and implicit TLS. Sign-in, refusals, listings with MLSD
// and LIST, and private data connections that must resume the control
// connection's TLS session (ProFTPD and vsftpd refuse them otherwise).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "ftp/ftp.hpp"
#include "ftp_servers.hpp"
#include "ftp/ftps_trust.hpp"
#include "missing_peer.hpp"

namespace corvidel {
namespace {

using testing::ftpServer;
using testing::ftpServerOptions;
using testing::ftpServerKind;

class RealFTP : public ::testing::TestWithParam<ftpServerKind> {
 protected:
  void SetUp() override {
    // Checked for each parameter, so one server program that is not installed does not stop the
    // tests of the others.
    if (!ftpServer::available(GetParam())) CORVIDEL_PEER_MISSING("needs root and the server program");
  }
  // A fatal assertion needs a function that returns void, so a failed start is only recorded here.
  // Callers must check started() themselves before they use the server.
  std::unique_ptr<ftpServer> server(const std::string& tls, int maxClients = 0) {
    auto s = std::make_unique<ftpServer>(ftpServerOptions{GetParam(), tls, maxClients});
    EXPECT_TRUE(s->started()) << s->log();
    return s;
  }
  // The server's own certificate is the only root: trusted without a pin.
  std::shared_ptr<tlsClientConfig> trustFor(const ftpServer& s, const profile& p) {
    struct stat st {};
    // Reached when an ftps profile is tried against a plain server. The client still needs a TLS
    // configuration to make the attempt, but there is no certificate to put in a pool.
    if (::stat(s.cert().c_str(), &st) != 0) return *ftpsTLS(data.path(), p, "");  // a server without TLS
    auto pool = std::make_shared<certPool>();
    auto cert = x509Cert::fromPEM(testing::readFile(s.cert()));
    EXPECT_TRUE(cert);
    EXPECT_FALSE(pool->add(*cert));
    auto tls = ftpsTLS(data.path(), p, "", pool);
    EXPECT_TRUE(tls);
    return tls ? *tls : nullptr;
  }
  result<std::unique_ptr<ftpClient>> open(const ftpServer& s, const profile& p,
                                          const std::string& pw = ftpServer::password) {
    std::shared_ptr<tlsClientConfig> tls;
    // A plain ftp profile passes a null configuration on to openFTP.
    if (p.protocol == "ftps") tls = trustFor(s, p);
    return openFTP(context(), p, pw, tls);
  }
  testing::tempFolder data;
};

// Every row starts its own server, signs in once and compares either the live connection or the
// failure code.
TEST_P(RealFTP, SignIn) {
  struct row {
    const char* name;
    std::string serverTLS;
    std::string protocol, tls;
    std::string password;
    std::string code;  // "" signs in
  };
  const row rows[] = {
      {"plain", "none", "ftp", "", ftpServer::password, ""},
      {"explicit", "explicit", "ftps", "explicit", ftpServer::password, ""},
      {"implicit", "implicit", "ftps", "implicit", ftpServer::password, ""},
      {"wrong password", "explicit", "ftps", "", "not-the-password", "LOGIN_REJECTED"},
      {"TLS refused", "none", "ftps", "explicit", ftpServer::password, "FTPS_UNAVAILABLE"},
  };
  for (const auto& r : rows) {
    auto s = server(r.serverTLS);
    // The failed start is already recorded by server(), so the remaining rows still get their
    // turn.
    if (!s->started()) continue;
    auto c = open(*s, s->profileFor(r.protocol, r.tls), r.password);
    if (r.code.empty()) {
      ASSERT_TRUE(c) << r.name << ": " << c.failure().code << " " << c.failure().stage << "\n" << s->log();
      EXPECT_EQ((*c)->tlsOn(), r.protocol == "ftps") << r.name;
      // A reply of 200 shows that the control connection is still in step after sign-in, with no
      // unread reply left over that would be taken for this one.
      EXPECT_EQ((*c)->command(context(), "NOOP").code, 200) << r.name;
    } else {
      ASSERT_FALSE(c) << r.name;
      EXPECT_EQ(c.failure().code, r.code) << r.name << " " << c.failure().stage;
    }
  }
}

TEST_P(RealFTP, TooManyClients) {
  // The server has room for a single client.
  auto s = server("none", 1);
  ASSERT_TRUE(s->started());
  // The fixture's own probe of the port may still count for a moment.
  auto first = open(*s, s->profileFor("ftp"));
  // Tries again up to 50 times with 100 ms between, so about 5 seconds of waiting, until the
  // server has let go of the earlier connection.
  for (int i = 0; i < 50 && !first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first = open(*s, s->profileFor("ftp"));
  }
  ASSERT_TRUE(first) << first.failure().code;
  // The first client is still in scope and holds the only place while this one tries.
  auto second = open(*s, s->profileFor("ftp"));
  ASSERT_FALSE(second);
  // pyftpdlib and vsftpd greet the extra client with 421; ProFTPD refuses
  // it at sign-in with 530.
  if (GetParam() == ftpServerKind::proftpd) {
    EXPECT_EQ(second.failure().code, "LOGIN_REJECTED") << second.failure().stage;
  } else {
    EXPECT_EQ(second.failure().code, "FTP_CONNECTION");
    // The refusal comes in the greeting, before any user name is sent, so it is a failure to reach
    // the server and not a rejected login.
    EXPECT_EQ(second.failure().stage, "Reach FTP server");
  }
}

// The name with two spaces in a row catches a LIST parser that splits on blanks and joins the
// words again with one. The link is relative, so it holds wherever the server places the home
// folder.
void fillHome(const ftpServer& s) {
  testing::writeFile(s.home() + "/report.txt", std::string(1234, 'r'));
  testing::writeFile(s.home() + "/name with  spaces.txt", "x");
  ::mkdir((s.home() + "/folder").c_str(), 0755);
  testing::writeFile(s.home() + "/folder/inner.bin", "inner");
  ::symlink("folder", (s.home() + "/to-folder").c_str());
  s.handOver();
}

TEST_P(RealFTP, ListingsPlainAndPrivate) {
  for (std::string tls : {"none", "explicit", "implicit"}) {
    auto s = server(tls);
    if (!s->started()) continue;
    fillHome(*s);
    auto c = open(*s, s->profileFor(tls == "none" ? "ftp" : "ftps", tls == "none" ? "" : tls));
    ASSERT_TRUE(c) << tls << ": " << c.failure().code << "\n" << s->log();
    // vsftpd has no MLSD, so its run covers the LIST parser while the other two cover MLSD.
    EXPECT_EQ((*c)->mlsdSupported(), GetParam() != ftpServerKind::vsftpd) << tls;
    // With no path given, the listing is of the folder the sign-in landed in. Its path in the
    // answer is the base for the full paths below.
    auto l = (*c)->list(context(), std::nullopt);
    ASSERT_TRUE(l) << tls << ": " << l.failure().code << " " << l.failure().stage << "\n" << s->log();
    // Probing the links changes the listing in place, so it must come before the entries are
    // copied into the map, or to-folder could still be seen there as a link of unknown kind.
    ASSERT_FALSE((*c)->followLinks(context(), *l));
    std::map<std::string, entry> byName;
    for (const auto& e : l->entries) byName[e.name] = e;
    ASSERT_TRUE(byName.count("report.txt")) << tls;
    EXPECT_EQ(byName["report.txt"].kind, "file");
    EXPECT_EQ(byName["report.txt"].size, 1234u);
    EXPECT_TRUE(byName["report.txt"].sizeKnown);
    // A wide lower bound is enough: the file was just written, and LIST gives times only to the
    // minute. A missing time, or one read with the wrong year, would fall below it.
    EXPECT_GT(byName["report.txt"].modified, 1'700'000'000);
    // Some servers show the home folder as the root and others by its full path. Joining blindly
    // at the root would give //report.txt.
    EXPECT_EQ(byName["report.txt"].path, l->path == "/" ? "/report.txt" : l->path + "/report.txt");
    EXPECT_TRUE(byName.count("name with  spaces.txt")) << tls;
    EXPECT_EQ(byName["folder"].kind, "folder");
    EXPECT_EQ(l->entries[0].kind, "folder");  // folders first
    // A link to a folder is a folder once probed (servers that follow
    // links themselves list it as a folder outright).
    ASSERT_TRUE(byName.count("to-folder")) << tls;
    EXPECT_EQ(byName["to-folder"].kind, "folder") << tls;

    auto inner = (*c)->list(context(), l->path == "/" ? "/folder" : l->path + "/folder");
    ASSERT_TRUE(inner) << inner.failure().code;
    ASSERT_EQ(inner->entries.size(), 1u);
    EXPECT_EQ(inner->entries[0].name, "inner.bin");
    auto missing = (*c)->list(context(), "/no/such/folder");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failure().code, "FTP_550");
    // A 550 refuses one request only. The control connection must stay open for the next.
    EXPECT_FALSE((*c)->closed());
  }
}

// A private upload must end with a TLS close the server accepts, or it
// keeps a cut file or answers 426.
TEST_P(RealFTP, PrivateUploadEndsCleanly) {
  auto s = server("explicit");
  ASSERT_TRUE(s->started());
  auto c = open(*s, s->profileFor("ftps"));
  ASSERT_TRUE(c) << c.failure().code;
  // Size 0 sends no data before the TLS close, and size 1 is the smallest upload with any. A TLS
  // record holds at most 16,384 bytes, so 3,000,001 bytes need at least 184 records. All three go
  // over one control connection, so a badly ended upload would also disturb the next.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3'000'001}}) {
    const std::string name = "up-" + std::to_string(size) + ".bin";
    // STOR is given a bare name, so the file goes into the current folder of the connection.
    auto dir = (*c)->directory(context(), std::nullopt);
    ASSERT_TRUE(dir);
    auto out = (*c)->transferData(context(), "Upload file", "STOR " + name,
                                  [&](ftpDataStream& stream, const std::string&, bool) -> std::optional<problem> {
                                    std::string block(size, 'u');
                                    if (auto e = stream.write(block)) return ftpProblem("Send file", 0, e);
                                    // The callback only writes. Ending the stream and reading the
                                    // server's final reply are left to transferData, whose failure
                                    // is checked below.
                                    return std::nullopt;
                                  });
    ASSERT_FALSE(out.failure) << size << ": " << out.failure->code << "\n" << s->log();
    struct stat st {};
    ASSERT_EQ(::stat((s->home() + "/" + name).c_str(), &st), 0);
    // Looks at the file on disk, so an upload that was cut short but answered with success is
    // still caught.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);
  }
}

// Runs each test of the fixture once for each of the three servers and puts the server's name in
// the test's name, so a failure shows which one it was.
INSTANTIATE_TEST_SUITE_P(Servers, RealFTP,
                         ::testing::Values(ftpServerKind::pyftpdlib, ftpServerKind::proftpd, ftpServerKind::vsftpd),
                         [](const auto& info) { return std::string(testing::kindName(info.param)); });

}  // namespace
}  // namespace corvidel
