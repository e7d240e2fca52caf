// A server that allows two sessions per connection (MaxSessions 2) while a
// signed-in account runs three downloads and two listings at once through
// the engine's API. The shared master serves two of them; ssh signs the
// others in directly, and a password account must sign in there with its
// held password as the first sign-in did: no PASSWORD_REQUIRED for a tab
// that is signed in, and no failed sign-in in the server's log for a ban
// tool to count.
#include <gtest/gtest.h>

#include <future>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::errorCode;
using testing::sshdServer;

// The subsystem waits a second before it serves, so every session of the
// five operations is still open when the last one asks for its own,
// whatever the speed of the machine.
testing::sshdOptions limitedServer() {
  testing::sshdOptions o;
  o.maxSessions = 2;
  o.sftpCommand = "sleep 1; exec /usr/lib/openssh/sftp-server";
  return o;
}

class sessionLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sshdServer::available()) server = std::make_unique<sshdServer>(limitedServer());
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(engine.started());
  }

  static inline std::unique_ptr<sshdServer> server;
  testing::tempFolder data;
  engineProcess engine{data.path()};
};

// The lines of the server's log that hold any of the texts.
std::size_t linesWith(const std::string& log, std::initializer_list<std::string_view> texts) {
  std::istringstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool hit = false;
    for (std::string_view t : texts) hit = hit || line.find(t) != std::string::npos;
    n += hit;
  }
  return n;
}

TEST_F(sessionLimit, operationsBeyondTheMastersSessionsSignInWithoutAskingAgain) {
  struct account {
    profile p;
    std::string password, tab, accepted;
  };
  const account accounts[] = {
      {testing::keyProfile(*server), "", "key-tab", "Accepted publickey for corvkey"},
      {testing::passwordProfile(*server), sshdServer::password(), "password-tab",
       "Accepted password for corvpw"},
  };
  const std::string shared = server->shared();
  const std::string bodies[] = {testing::pattern(1 << 20, 1), testing::pattern(1 << 20, 2),
                                testing::pattern(1 << 20, 3)};
  for (int i = 0; i < 3; ++i)
    testing::writeFile(shared + "/file-" + std::to_string(i) + ".bin", bodies[i], 0644);

  for (const account& a : accounts) {
    SCOPED_TRACE(a.p.user);
    const json profileJSON = json_fields::encodeValue(a.p);  // never carries the password
    json first{{"action", "connect"}, {"profile", profileJSON}, {"connectionId", a.tab}};
    if (!a.password.empty()) first["password"] = a.password;
    json connected = engine.api(first);
    if (errorCode(connected) == "VERIFY_HOST") {  // the first account pins the server
      first["fingerprint"] = connected["keys"][0]["fingerprint"];
      connected = engine.api(first);
    }
    ASSERT_EQ(errorCode(connected), "none") << connected.dump();

    testing::tempFolder down;
    std::vector<std::future<json>> running;
    for (int i = 0; i < 3; ++i)
      running.push_back(std::async(std::launch::async, [&, i] {
        return engine.api({{"action", "transfer"}, {"direction", "download"}, {"kind", "file"},
                           {"connectionId", a.tab}, {"profile", profileJSON},
                           {"source", shared + "/file-" + std::to_string(i) + ".bin"},
                           {"path", down.path()}});
      }));
    for (int i = 0; i < 2; ++i)
      running.push_back(std::async(std::launch::async, [&] {
        return engine.api({{"action", "remote"}, {"connectionId", a.tab}, {"profile", profileJSON},
                           {"path", shared}});
      }));
    for (std::size_t i = 0; i < running.size(); ++i) {
      json answer = running[i].get();
      EXPECT_EQ(errorCode(answer), "none") << "operation " << i << ": " << answer.dump();
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(testing::readFile(down / ("file-" + std::to_string(i) + ".bin")) == bodies[i]) << i;

    // The master's sign-in and at least one direct one: the limit was reached.
    EXPECT_GE(linesWith(server->log(), {a.accepted}), 2u) << server->log();
  }
  const std::string log = server->log();
  EXPECT_EQ(linesWith(log, {"Failed ", "authenticating user", "maximum authentication attempts"}), 0u)
      << log;
}

}  // namespace
}  // namespace corvidel
