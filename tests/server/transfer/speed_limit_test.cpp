// The speed limit over the private sshd: two uploads at once share one
// limit, and a download held back for seconds by a tiny limit is never taken
// for a stalled one.
#include <gtest/gtest.h>

#include <future>

#include "api/actions/transfer.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;
using testing::sshdServer;

class speedLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sshdServer::available()) server = std::make_unique<sshdServer>();
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    p = testing::keyProfile(*server);
    testing::pinHost(a, *server, p);
  }
  void TearDown() override { closeSharedConnections(a.ssh); }

  request transfer(std::string direction, std::string source, std::string path, std::string id) {
    request r;
    r.action = "transfer";
    r.direction = std::move(direction);
    r.kind = "file";
    r.source = std::move(source);
    r.path = std::move(path);
    r.transferId = std::move(id);
    r.profile = p;
    return r;
  }
  response limit(std::int64_t up, std::int64_t down) {
    request r;
    r.action = "set-bandwidth";
    r.uploadKBps = up;
    r.downloadKBps = down;
    return bandwidthRequest(a, context(), r);
  }

  static inline std::unique_ptr<sshdServer> server;
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

TEST_F(speedLimit, twoUploadsTogetherMoveAtTheLimit) {
  constexpr std::size_t size = 1536 * 1024;
  testing::writeFile(here / "a.bin", testing::pattern(size, 1));
  testing::writeFile(here / "b.bin", testing::pattern(size, 2));
  ASSERT_FALSE(limit(1000, 0).error);

  const auto started = std::chrono::steady_clock::now();
  auto one = std::async(std::launch::async, [&] {
    return transferWithoutAdmission(a, context(), transfer("upload", here / "a.bin", there.path(), "t1"));
  });
  auto two = std::async(std::launch::async, [&] {
    return transferWithoutAdmission(a, context(), transfer("upload", here / "b.bin", there.path(), "t2"));
  });
  response r1 = one.get(), r2 = two.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(r1.error) << r1.error->code;
  ASSERT_FALSE(r2.error) << r2.error->code;
  EXPECT_EQ(testing::readFile(there / "a.bin"), testing::pattern(size, 1));
  // 3 MiB at 1,024,000 B/s is 3.07 s; the burst allows a fifth of a second
  // less. Faster means the two did not share the limit.
  const double rate = 2.0 * size / seconds;
  EXPECT_LT(rate, 1024000 * 1.1) << seconds << " s";
  EXPECT_GT(rate, 1024000 * 0.6) << seconds << " s";
}

TEST_F(speedLimit, aDownloadAtEightKilobytesPerSecondIsNoStall) {
  // The first of three 32 KiB READs goes at once; the two others and the one
  // at the end wait ~4 s each at 8 KB/s, and all are sent before any reply
  // is read: ~12 s without a byte counted, which only the limit's own waits
  // keep from being a stall. The stall limit stays well above what
  // connecting takes on a busy machine.
  constexpr std::size_t size = 96 * 1024;
  testing::writeFile(there / "slow.bin", testing::pattern(size, 3), 0644);
  ASSERT_FALSE(limit(0, 8).error);
  a.transfers.limits.stall = 5s;
  response r = transferWithoutAdmission(a, context(), transfer("download", there / "slow.bin", here.path(), "t3"));
  ASSERT_FALSE(r.error) << r.error->code << ": " << r.error->title;
  EXPECT_EQ(testing::readFile(here / "slow.bin"), testing::pattern(size, 3));
}

}  // namespace
}  // namespace corvidel
