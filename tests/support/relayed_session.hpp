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
#include "ssh/sftp.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel::testing {

class relayed_session_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_server::available()) GTEST_SKIP() << "needs root and sshd";
    ASSERT_TRUE(server.started());
    ASSERT_NE(relay.port(), 0);
    a.data = data.path();
    p = relayedProfile(a, server, relay);
  }
  void TearDown() override { closeSharedConnections(a); }

  // Runs the work on a fresh session; the session's own problem, if any.
  std::optional<problem> session(const std::function<void(wire&)>& work) {
    return openSession(a, context(), p, std::chrono::seconds(60), false, [&](wire& w) {
      work(w);
      return std::optional<problem>();
    });
  }

  sshd_server server;
  tcp_relay relay{server.port()};
  temp_folder data, here;
  server_folder there;
  app a;
  profile p;
};

}  // namespace corvidel::testing
