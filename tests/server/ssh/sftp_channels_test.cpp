// A session over a shared master whose channel the server takes and never
// answers: ProFTPD's mod_sftp does so for a channel opened while another
// channel of the connection receives file data. The session is abandoned
// within its limit, its ssh child ends, the server's channel count is
// remembered, and the next session of the account runs on a fresh master.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/features.hpp"
#include "missing_peer.hpp"
#include "proftpd_sftp.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;

constexpr auto bound = std::chrono::seconds(90);

TEST(unansweredChannel, isAbandonedAndTheNextSessionRunsOnAFreshMaster) {
  if (!testing::proftpdSFTP::available()) CORVIDEL_PEER_MISSING("needs root and ProFTPD's mod_sftp");
  testing::proftpdSFTP server;
  ASSERT_TRUE(server.started()) << server.log();
  testing::tempFolder data;
  testing::serverFolder there;
  app a{data.path()};
  ASSERT_EQ(startFeatures(a), std::nullopt);
  const profile p = server.keyProfile();
  testing::writeFile(trustPath(a.data, p), server.hostKeyLines(p.port), 0600);

  // The main session writes endless files until its context ends.
  std::atomic<std::uint64_t> sent{0};
  context writing = context().withTimeout(bound);
  auto main = std::async(std::launch::async, [&] {
    return openSession(a.ssh, writing, p, bound, false, [&](wire& w) -> std::optional<problem> {
      // Eight lanes keep the server reading file data without a pause.
      std::atomic<int> n{0};
      w.lanes(8, [&](wire& lane) {
        auto h = lane.open(there / ("endless-" + std::to_string(n++)), 0x2A, std::nullopt);
        if (!h) return;
        static const std::string block(32768, 'x');
        (void)lane.writeFile(
            *h,
            [&](char* buffer, std::size_t capacity) -> fallible<std::size_t> {
              if (writing.done()) return std::size_t(0);
              const std::size_t k = std::min(capacity, block.size());
              std::copy_n(block.data(), k, buffer);
              return k;
            },
            [&](std::uint64_t k) { sent += k; });
      });
      return std::nullopt;
    });
  });
  ASSERT_TRUE(testing::waitFor([&] { return sent > 4u << 20 || main.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(60)))
      << sent << " bytes written";
  ASSERT_EQ(main.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the writer ended early";

  // Whether the server takes a channel it will not answer depends on what
  // it is reading at that moment: extra sessions are asked for until one
  // goes unanswered; each that starts ends at once.
  std::string extra = "not asked";
  int ran = 0;
  for (int asked = 0; asked < 10 && extra != "SFTP_NO_VERSION"; ++asked) {
    extra = codeOf(openSession(a.ssh, context().withTimeout(bound), p, bound, true, [&](wire&) {
      ++ran;
      return std::optional<problem>();
    }));
    if (extra != "none") break;
  }
  EXPECT_EQ(extra, "SFTP_NO_VERSION") << ran << " extra sessions started\n" << server.log();
  EXPECT_EQ(servedChannels(a.ssh, p), 1);
  EXPECT_FALSE(existingShare(a.ssh, context(), {"-F", "none"}, p)) << "the master is not handed out again";

  // The next session of the account signs in on a fresh master and works.
  auto listed = openSession(a.ssh, context(), p, sessionListLimit, false, [&](wire& w) -> std::optional<problem> {
    auto got = w.realpath(there.path());
    if (!got) return explain("test", got.failure());
    return std::nullopt;
  });
  EXPECT_EQ(codeOf(listed), "none") << server.log();

  writing.cancel();
  ASSERT_EQ(main.wait_for(bound), std::future_status::ready);
  (void)main.get();
  closeSharedConnections(a.ssh);
  EXPECT_TRUE(testing::waitFor([] { return testing::sshChildren() == 0; }, std::chrono::seconds(60)))
      << testing::sshChildren() << " ssh children left";
}

}  // namespace
}  // namespace corvidel
