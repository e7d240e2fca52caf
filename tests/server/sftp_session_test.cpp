// SFTP sessions against a private sshd: key and password sign-in, the shared
// master, control sockets and folders, the back-off and the error classes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "askpass.hpp"
#include "sftp_testing.hpp"
#include "ssh.hpp"
#include "ssh_share.hpp"

namespace corvidel {
namespace {

using testing::passwordProfile;
using testing::keyProfile;
using testing::sshd_server;

class session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_server::available()) GTEST_SKIP() << "needs root and sshd";
    setAskpassProgram(CORVIDEL_ENGINE);
    a.data = data.path();
  }
  void TearDown() override { closeSharedConnections(a); }

  std::optional<problem> listHome(const profile& p, listing* out = nullptr) {
    return openSession(a, context(), p, std::chrono::seconds(18), false, [&](wire& w) {
      auto l = w.list(".");
      if (!l) return std::optional(explain("List server folder", l.failure()));
      if (out) *out = *l;
      return std::optional<problem>();
    });
  }

  testing::temp_folder data;
  app a;
};

TEST_F(session, keySignInListsTheHomeFolder) {
  sshd_server server;
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  testing::pinHost(a, server, p);
  listing l;
  auto pr = listHome(p, &l);
  ASSERT_FALSE(pr) << pr->code << " " << pr->title;
  EXPECT_EQ(l.path, "/home/corvkey");
  EXPECT_EQ(l.parent, "/home");
}

}  // namespace
}  // namespace corvidel
