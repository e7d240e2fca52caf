// Saved servers that use ~/.ssh/config, through the engine's API with HOME
// pointed at a folder of the test: an alias connects through its HostName
// and IdentityFile, is pinned under its own name, and keeps strict host-key
// checking whatever the file says; aliases behind a proxy are refused
// before any ssh session starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/host_keys.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::errorCode;
using testing::sshdServer;
using testing::tempFolder;

// A home folder of the test's with this ~/.ssh/config, and the engine's
// environment pointing at it.
struct testHome {
  explicit testHome(const std::string& config) {
    ::mkdir((home / ".ssh").c_str(), 0700);
    testing::writeFile(home / ".ssh/config", config, 0600);
  }
  std::vector<std::string> environment() const {
    return environmentWith(currentEnvironment(), "HOME", home.path());
  }
  tempFolder home;
};

json aliasProfile(const std::string& alias, int port, const std::string& user) {
  return {{"host", alias}, {"port", port}, {"user", user}, {"useSSHConfig", true}};
}

profile checkedOf(const json& j) {
  profile p;
  EXPECT_FALSE(json_fields::decodeValue(j, p));
  return checked(p).value;
}

TEST(sshConfigConnect, anAliasSignsInThroughItsConfigAndKeepsThePinWhateverTheFileSays) {
  if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
  sshdServer server;
  ASSERT_TRUE(server.started());
  tempFolder data;
  const std::string marker = data / "local-command-ran";
  // Each of these would let ssh accept a changed key or run a command of the
  // file's; the forced options stand before them.
  testHome h("Host corvalias\n"
             "  HostName 127.0.0.1\n"
             "  IdentityFile " + server.clientKey() + "\n"
             "  StrictHostKeyChecking no\n"
             "  UserKnownHostsFile /dev/null\n"
             "  PermitLocalCommand yes\n"
             "  LocalCommand touch " + marker + "\n"
             "  ForwardAgent yes\n");
  engineProcess engine(data.path(), {}, h.environment());
  ASSERT_TRUE(engine.started());
  const json p = aliasProfile("corvalias", server.port(), sshdServer::keyUser);

  json first = engine.api({{"action", "connect"}, {"profile", p}});
  ASSERT_EQ(errorCode(first), "VERIFY_HOST") << first.dump();
  ASSERT_EQ(first["keys"].size(), 1u);
  EXPECT_EQ(first["keys"][0]["address"], "[127.0.0.1]:" + std::to_string(server.port()));
  // No password: the IdentityFile of the alias signs in.
  json ok = engine.api({{"action", "connect"}, {"profile", p}, {"fingerprint", first["keys"][0]["fingerprint"]}});
  ASSERT_EQ(errorCode(ok), "none") << ok.dump();
  EXPECT_EQ(ok["list"]["path"], "/home/corvkey");

  const std::string pin = trustPath(data.path(), checkedOf(p));
  const std::string line = server.hostKeyLine();
  EXPECT_EQ(testing::readFile(pin),
            "[corvalias]:" + std::to_string(server.port()) + line.substr(line.find(' ')) + "\n");
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0) << "the file's LocalCommand ran";

  // The server comes back with another key: the file's "StrictHostKeyChecking
  // no" and "/dev/null" known hosts do not let it in.
  ASSERT_TRUE(server.restartWithNewHostKey());
  json changed = engine.api({{"action", "remote"}, {"profile", p}, {"path", "/home/corvkey"}});
  EXPECT_EQ(errorCode(changed), "HOST_KEY_REJECTED") << changed.dump();
  EXPECT_EQ(errorCode(engine.api({{"action", "connect"}, {"profile", p}})), "HOST_KEY_REJECTED");
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(sshConfigConnect, anAliasBehindAProxyIsRefusedBeforeAnySession) {
  tempFolder data;
  const std::string marker = data / "proxy-command-ran";
  testHome h("Host viajump\n  HostName 127.0.0.1\n  ProxyJump gate.invalid\n"
             "Host viacommand\n  HostName 127.0.0.1\n  ProxyCommand /bin/sh -c \"touch " + marker + "\"\n");
  engineProcess engine(data.path(), {}, h.environment());
  ASSERT_TRUE(engine.started());
  const int port = testing::freePort();
  for (const char* alias : {"viajump", "viacommand"}) {
    SCOPED_TRACE(alias);
    json answer = engine.api({{"action", "connect"}, {"profile", aliasProfile(alias, port, "me")}});
    EXPECT_EQ(errorCode(answer), "PROXY_UNSUPPORTED") << answer.dump();
  }
  // Pinned already, a password would go to the session, and through the
  // proxy possibly to another host.
  const profile pinned = checkedOf(aliasProfile("viacommand", port, "me"));
  testing::writeFile(trustPath(data.path(), pinned),
                     endpoint(pinned) + " ssh-ed25519 " + std::string(68, 'A') + "\n", 0600);
  json withPassword = engine.api({{"action", "connect"},
                                  {"profile", aliasProfile("viacommand", port, "me")},
                                  {"password", "secret"}});
  EXPECT_EQ(errorCode(withPassword), "PROXY_PASSWORD") << withPassword.dump();
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0) << "an ssh session started through the proxy";
}

}  // namespace
}  // namespace corvidel
