// A test fixture for transfers against the private sshd through a relay the
// test can stall or cut: the server, the relay, a local folder, a server
// folder the key user owns, and sessions opened on demand.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api/app.hpp"
#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel::testing {

class relayedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server.started());
    ASSERT_NE(relay.port(), 0);
    p = relayedProfile(a, server, relay);
  }
  void TearDown() override { closeSharedConnections(a.ssh); }

  // Runs the work on a fresh session; the session's own problem, if any.
  std::optional<problem> session(const std::function<void(wire&)>& work) {
    return openSession(a.ssh, context(), p, std::chrono::seconds(60), false, [&](wire& w) {
      work(w);
      return std::optional<problem>();
    });
  }

  sshdServer server;
  tcpRelay relay{server.port()};
  tempFolder data, here;
  serverFolder there;
  app a{data.path()};
  profile p;
};

}  // namespace corvidel::testing
