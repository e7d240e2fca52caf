// A test suite's engine state against one private sshd behind a relay,
// started once for the whole test program: each case gets a fresh `app`
// with every feature wired, a local folder, a server folder the key user
// owns and the key user's profile through the relay.
#pragma once

#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api/features.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel::testing {

// One private sshd behind a relay for a test suite, started once.
class relayedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sshdServer::available()) return;
    server = new sshdServer(serverOptions);
    relay = new tcpRelay(server->port());
  }
  static void TearDownTestSuite() {
    delete relay;
    delete server;
    relay = nullptr;
    server = nullptr;
  }

  // The server's options, which a test program may set before its suite starts.
  inline static sshdOptions serverOptions;
  inline static sshdServer* server = nullptr;
  inline static tcpRelay* relay = nullptr;
};

class relayedEngineTest : public relayedServerTest {
 protected:
  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    relay->resume();
    p = relayedProfile(a, *server, *relay);
  }
  void TearDown() override {
    if (relay) relay->resume();
    closeSharedConnections(a.ssh);
  }

  // A `transfer` request of the key user through the relay.
  request transferRequest(const std::string& kind, const std::string& direction, const std::string& source,
                          const std::string& path, const std::string& id = "") const {
    request r;
    r.action = "transfer";
    r.transferId = id;
    r.kind = kind;
    r.direction = direction;
    r.source = source;
    r.path = path;
    r.profile = p;
    return r;
  }

  tempFolder data, here;
  serverFolder there;
  app a{data.path()};
  profile p;
};

}  // namespace corvidel::testing
