// Several lanes over one SFTP session against the private sshd, and the
// tracked run's stall watch and time limit on a transfer held still by a
// relay (short limits stand in for two minutes and a day).
#include <gtest/gtest.h>

#include <future>

#include "api/app.hpp"
#include "transfer/file_transfer.hpp"
#include "core/profile.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "relayed_session.hpp"
#include "api/actions/transfer.hpp"
#include "transfer/transfer.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

constexpr int laneCount = 8;
constexpr auto waitLimit = std::chrono::seconds(30);

using testing::codeOf;
using testing::pattern;

class lanesAndLimits : public testing::relayedSessionTest {
 protected:
  // Uploads file i of the eight on each lane; the faults by lane.
  std::vector<std::string> uploadOnLanes(wire& w) {
    std::vector<std::string> codes(laneCount, "not run");
    std::atomic<int> lane{0};
    w.lanes(laneCount, [&](wire& l) {
      int i = lane++;
      transferOptions o;
      copied c = uploadWith(l, here / ("f" + std::to_string(i)), there.path(), nullptr, o);
      codes[i] = codeOf(c.fault);
    });
    return codes;
  }
};

TEST_F(lanesAndLimits, eightLanesShareOneSessionAndEachGetsItsOwnReplies) {
  for (int i = 0; i < laneCount; ++i)
    testing::writeFile(here / ("f" + std::to_string(i)), pattern(300'000 + i * 40'000, i), 0644);
  std::vector<std::string> codes;
  std::uint32_t before = 0, after = 0;
  auto sp = session([&](wire& w) {
    ASSERT_TRUE(w.stat(there.path()));
    before = w.next;
    codes = uploadOnLanes(w);
    after = w.next;
    // The session goes on with ids above every lane's.
    EXPECT_TRUE(w.stat(there / "f0"));
  });
  ASSERT_EQ(codeOf(sp), "none");
  EXPECT_EQ(codes, std::vector<std::string>(laneCount, "none"));
  EXPECT_GT(after, before + laneCount * 4);
  for (int i = 0; i < laneCount; ++i)
    EXPECT_EQ(testing::readFile(there / ("f" + std::to_string(i))), pattern(300'000 + i * 40'000, i)) << i;
  EXPECT_EQ(there.names().size(), std::size_t(laneCount)) << "no temporary file is left";
}

TEST_F(lanesAndLimits, aBrokenConnectionFailsEveryLaneWithoutAHang) {
  for (int i = 0; i < laneCount; ++i)
    testing::writeFile(here / ("f" + std::to_string(i)), pattern(4 << 20, i), 0644);
  ASSERT_EQ(codeOf(session([](wire&) {})), "none");  // the master is up before the count starts
  relay.pauseAfter(4 << 20);
  std::vector<std::string> codes;
  auto run = std::async(std::launch::async, [&] { return session([&](wire& w) { codes = uploadOnLanes(w); }); });
  ASSERT_TRUE(testing::waitFor([&] { return relay.paused(); }, waitLimit));
  relay.cut();
  relay.resume();
  ASSERT_EQ(run.wait_for(waitLimit), std::future_status::ready) << "every lane returned";
  run.get();
  ASSERT_EQ(codes.size(), std::size_t(laneCount));
  for (const std::string& c : codes) EXPECT_NE(c, "none");
  for (const std::string& n : there.names()) EXPECT_TRUE(uploadTempName(n)) << "nothing under a final name: " << n;
}

// A download held still by the relay, run as the `transfer` action runs it.
response heldDownload(app& a, testing::tcpRelay& relay, const profile& p, const std::string& source,
                      const std::string& folder) {
  request req;
  req.action = "transfer";
  req.transferId = "55555555555555555555555555555555";
  req.direction = "download";
  req.kind = "file";
  req.profile = p;
  req.source = source;
  req.path = folder;
  relay.pauseAfter(1 << 20);
  response r = transferWithoutAdmission(a, context().withCancel(), req);
  relay.resume();
  return r;
}

TEST_F(lanesAndLimits, aSessionItsCallerGaveUpOnIsNotChargedAsAFailedAttempt) {
  // The relay holds the sign-in still: the session is abandoned while ssh
  // starts, as when the page closes its request.
  relay.pauseAfter(1);
  context page = context().withCancel();
  auto session = std::async(std::launch::async, [&] {
    return openSession(a.ssh, page, p, std::chrono::seconds(60), false,
                       [](wire&) { return std::optional<problem>(); });
  });
  for (int i = 0; i < 400 && !relay.paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(relay.paused()) << "ssh never reached the relay";
  page.cancel();
  ASSERT_EQ(session.wait_for(waitLimit), std::future_status::ready);
  EXPECT_NE(codeOf(session.get()), "none");
  relay.resume();
  EXPECT_EQ(codeOf(a.ssh.backoff.paused(endpoint(checked(p).value))), "none") << "the next connection would wait";
  EXPECT_EQ(codeOf(openSession(a.ssh, context(), p, std::chrono::seconds(60), false,
                               [](wire&) { return std::optional<problem>(); })),
            "none");
}

TEST_F(lanesAndLimits, aQuietTransferIsStoppedAsStalledAndALongOneAtItsTimeLimit) {
  testing::writeFile(there / "big.bin", pattern(8 << 20, 0), 0644);
  testing::tempFolder down;
  ASSERT_EQ(codeOf(session([](wire&) {})), "none");

  a.transfers.limits.stall = std::chrono::milliseconds(200);
  response stalled = heldDownload(a, relay, p, there / "big.bin", down.path());
  ASSERT_EQ(codeOf(stalled.error), "TRANSFER_STALLED");
  EXPECT_EQ(stalled.error->title, "The transfer stopped making progress");
  EXPECT_TRUE(stalled.error->next.starts_with("No data moved for 200ms. Check the network"))
      << stalled.error->next;
  EXPECT_TRUE(stalled.progress);

  a.transfers.limits.stall = std::chrono::hours(1);
  a.transfers.limits.maxDuration = std::chrono::milliseconds(300);
  response limited = heldDownload(a, relay, p, there / "big.bin", down.path());
  ASSERT_EQ(codeOf(limited.error), "TRANSFER_TIME_LIMIT");
  EXPECT_EQ(limited.error->title, "The transfer reached the 300ms limit");
  EXPECT_FALSE(limited.error->noRetry);

  // Whatever arrived before the hold is kept for a resume (a hold that came
  // before the first block keeps nothing): never anything else.
  auto left = testing::namesIn(down.path());
  if (!left.empty()) {
    ASSERT_EQ(left.size(), 2u) << "only the resumable part and its record";
    EXPECT_TRUE(left[0].ends_with(".part") && left[1] == left[0] + ".json") << left[0];
  }
  EXPECT_FALSE(a.transfers.running.find("55555555555555555555555555555555"));
}

}  // namespace
}  // namespace corvidel
