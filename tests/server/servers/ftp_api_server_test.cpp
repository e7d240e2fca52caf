// The FTP actions of the running engine against real servers: reviewing and
// pinning a certificate the system does not trust, the pins on the trusted
// servers screen, and a tab that signs in again after its server dropped it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "system/child_process.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::ftpServer;
using testing::ftpServerOptions;
using testing::ftpServerKind;
using testing::tempFolder;

// The key is empty, so these profiles sign in by password. The port is read from the running
// server at each call.
json profileOf(const ftpServer& s, const std::string& protocol) {
  return {{"protocol", protocol}, {"host", "127.0.0.1"}, {"port", s.port()}, {"user", ftpServer::user}, {"key", ""}};
}

// The default tab is the empty id, which is a tab like any other. The fingerprint is left out of
// the request when there is none, so the engine sees no approval at all.
json connect(engineProcess& e, const ftpServer& s, const std::string& protocol, const std::string& fingerprint = "",
             const std::string& tab = "") {
  json req = {{"action", "connect"}, {"connectionId", tab}, {"profile", profileOf(s, protocol)},
              {"password", ftpServer::password}};
  if (!fingerprint.empty()) req["fingerprint"] = fingerprint;
  return e.api(req);
}

// find prints one path per line, so the newlines count the pin files. Only the top level of the
// data folder is searched.
int pinFiles(const tempFolder& data) {
  auto r = testing::runProgram({"find", data.path(), "-maxdepth", "1", "-name", "ftps-*"});
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

// Follows one certificate through its life: refused without approval, refused with a wrong
// approval, pinned by the right one, used through the pin, and refused again once the pin is
// forgotten. The count of pin files is checked along the way.
TEST(FTPSReview, UntrustedApprovedPinnedForgotten) {
  ftpServer server(ftpServerOptions{ftpServerKind::pyftpdlib, "explicit"});
  ASSERT_TRUE(server.started());
  testing::writeFile(server.home() + "/hello.txt", "hi");
  tempFolder data, roots;
  // The file exists but holds no certificate, so the engine starts with an empty set of roots.
  testing::writeFile(roots / "none.pem", "");
  // No root vouches for anything: the server's certificate must be reviewed.
  engineProcess engine(data.path(), {},
                        environmentWith(currentEnvironment(), "SSL_CERT_FILE", roots / "none.pem"));
  ASSERT_TRUE(engine.started());

  json first = connect(engine, server, "ftps");
  ASSERT_EQ(first["error"]["code"], "FTPS_CERT_UNTRUSTED") << first.dump();
  const std::string fp = first["error"]["certificate"]["fingerprint"];
  EXPECT_EQ(first["error"]["certificate"]["endpoint"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(first["error"]["certificate"]["subject"], "CN=127.0.0.1");
  EXPECT_EQ(pinFiles(data), 0);

  // A fingerprint that is not the certificate's must not count as approval: the answer is the same
  // as with none, and nothing is written.
  json wrong = connect(engine, server, "ftps", std::string(64, 'a'));
  EXPECT_EQ(wrong["error"]["code"], "FTPS_CERT_UNTRUSTED");
  EXPECT_EQ(pinFiles(data), 0);

  // One request both saves the pin and signs in, so the answer already carries the listing.
  json approved = connect(engine, server, "ftps", fp);
  ASSERT_FALSE(approved.contains("error")) << approved.dump();
  EXPECT_EQ(approved["list"]["entries"][0]["name"], "hello.txt");
  EXPECT_EQ(pinFiles(data), 1);

  json keys = engine.api({{"action", "host-keys"}});
  ASSERT_EQ(keys["hostKeys"].size(), 1u) << keys.dump();
  // This is a reference into keys, which must stay alive and unchanged until the id is used to
  // forget the pin.
  const json& pin = keys["hostKeys"][0];
  EXPECT_EQ(pin["kind"], "TLS certificate");
  EXPECT_EQ(pin["protocol"], "ftps");
  EXPECT_EQ(pin["fingerprint"], fp);
  EXPECT_EQ(pin["endpoint"], "127.0.0.1:" + std::to_string(server.port()));

  // Another tab, no approval: through the pin.
  json pinned = connect(engine, server, "ftps", "", "tab-2");
  ASSERT_FALSE(pinned.contains("error")) << pinned.dump();

  json forgot = engine.api({{"action", "forget-host-key"}, {"hostKeyId", pin["id"]}});
  EXPECT_FALSE(forgot.contains("error")) << forgot.dump();
  EXPECT_EQ(pinFiles(data), 0);
  // A new tab id is used so that no earlier tab's session can answer for it. The certificate must
  // go back to review.
  EXPECT_EQ(connect(engine, server, "ftps", "", "tab-3")["error"]["code"], "FTPS_CERT_UNTRUSTED");
}

TEST(FTPSReview, TrustedRootsNeedNoPin) {
  ftpServer server(ftpServerOptions{ftpServerKind::proftpd, "explicit"});
  ASSERT_TRUE(server.started());
  tempFolder data;
  // The server's own certificate stands in for a root the system trusts.
  engineProcess engine(data.path(), {}, environmentWith(currentEnvironment(), "SSL_CERT_FILE", server.cert()));
  ASSERT_TRUE(engine.started());
  json c = connect(engine, server, "ftps");
  ASSERT_FALSE(c.contains("error")) << c.dump() << server.log();
  // Trust came from the root, so signing in leaves nothing to show or forget on the trusted
  // servers screen.
  EXPECT_EQ(pinFiles(data), 0);
}

TEST(FTPLending, TabSignsInAgainAfterTheServerDroppedIt) {
  for (ftpServerKind kind : {ftpServerKind::proftpd, ftpServerKind::vsftpd}) {
    if (!ftpServer::available(kind)) CORVIDEL_PEER_MISSING("needs root and the server program");
    ftpServer server(ftpServerOptions{kind, "explicit"});
    ASSERT_TRUE(server.started());
    ::mkdir((server.home() + "/site").c_str(), 0755);
    // Comes after the folder is made, because the server's account must later be able to create a
    // folder inside it.
    server.handOver();
    tempFolder data;
    engineProcess engine(data.path(), {}, environmentWith(currentEnvironment(), "SSL_CERT_FILE", server.cert()));
    ASSERT_TRUE(engine.started());
    json c = connect(engine, server, "ftps");
    ASSERT_FALSE(c.contains("error")) << c.dump();
    // The server may show its home as / or by its full path, so the folder's path is built from
    // what the listing reported.
    const std::string home = c["list"]["path"];
    const std::string site = home == "/" ? "/site" : home + "/site";

    ASSERT_TRUE(server.restart());  // the tab's control connection is gone
    // The request names the same tab but carries no password, so the engine must sign in again
    // with the one from the connect.
    json listed = engine.api({{"action", "remote"}, {"connectionId", ""}, {"profile", profileOf(server, "ftps")},
                              {"path", site}});
    EXPECT_FALSE(listed.contains("error")) << testing::kindName(kind) << listed.dump();

    // The listing has opened a fresh connection, so it is dropped once more. Otherwise the new
    // folder would be made over a live one and prove nothing about signing in again.
    ASSERT_TRUE(server.restart());
    json made = engine.api({{"action", "mkdir-remote"}, {"connectionId", ""}, {"profile", profileOf(server, "ftps")},
                            {"path", site}, {"name", "after restart"}});
    EXPECT_FALSE(made.contains("error")) << testing::kindName(kind) << made.dump();
    struct stat st {};
    // Checks the disk as well as the answer: the folder must really exist, with the spaces in its
    // name intact.
    EXPECT_EQ(::stat((server.home() + "/site/after restart").c_str(), &st), 0) << testing::kindName(kind);
  }
}

}  // namespace
}  // namespace corvidel
