/*
 * Checks how app::browse admits reads: how many with one slot key run together, how a read without
 * a place waits and ends, and when a read holds the registry lock. The BrowseSlots fixture fills
 * the places with reads blocked in heldRead, then sends a further read whose answer tells whether
 * it got a place. Blocked reads find their shared state through a global pointer, which must be
 * set before the first hold and cleared after the last future is done. The later tests need no
 * held reads: their handlers probe the lock or count calls.
 */
#include "api/browse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "api/actions/local.hpp"
#include "api/app.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;
constexpr auto hangGuard = 60s;  // a broken wait fails the test instead of hanging it

// Reads that stay inside their handler until the test lets them go.
struct heldReads {
  std::mutex mu;
  // Signals both ways under mu: a read announces that it is inside, and release() announces that
  // reads may leave.
  std::condition_variable cv;
  // Counts entries and never goes down, so hold() compares it with an earlier value.
  int inside = 0;
  bool open = false;
};
heldReads* held = nullptr;

// The wait gives up the mutex while it blocks, so further reads can enter and be counted.
response heldRead(app&, const context&, request&) {
  std::unique_lock lock(held->mu);
  ++held->inside;
  held->cv.notify_all();
  held->cv.wait(lock, [] { return held->open; });
  return {};
}

response quickRead(app&, const context&, request&) {
  response r;
  r.destination = "read";
  return r;
}

request remoteRead(profile p, std::string tab = "") {
  request r;
  r.action = "remote";
  r.profile = std::move(p);
  r.connectionId = std::move(tab);
  return r;
}

class BrowseSlots : public ::testing::Test {
 protected:
  void SetUp() override { held = &reads; }
  // The order matters: blocked handlers must be let go before their futures can finish, and they
  // still use `held` until then.
  void TearDown() override {
    release();
    for (auto& f : running) f.wait();
    held = nullptr;
  }

  // Starts a read that holds its slot, and waits until it is inside.
  void hold(const request& req) {
    int before;
    {
      std::lock_guard lock(reads.mu);
      before = reads.inside;
    }
    // The request is copied into the task because callers pass temporaries. launch::async is
    // needed, since a deferred task would not start and the wait below would time out.
    running.push_back(std::async(std::launch::async, [this, req] {
      return a.browse(context(), req, heldRead);
    }));
    std::unique_lock lock(reads.mu);
    ASSERT_TRUE(reads.cv.wait_for(lock, hangGuard, [&] { return reads.inside > before; }));
  }

  // May be called twice, by a test and again by TearDown: `open` simply stays true.
  void release() {
    std::lock_guard lock(reads.mu);
    reads.open = true;
    reads.cv.notify_all();
  }

  app a;
  heldReads reads;
  // Declared last and so destroyed first: a future from std::async joins its thread on
  // destruction, while `a` and `reads` still exist.
  std::vector<std::future<response>> running;
};

TEST_F(BrowseSlots, FifthReadOfOneAccountIsBusyWhileOthersGoOn) {
  // Short, because the fifth read is meant to use up its whole wait and then answer BUSY.
  a.browsing.wait = 20ms;
  // Two tabs on one account (the host spelled differently) share the places.
  for (int i = 0; i < readSlotsPerKey; ++i)
    hold(remoteRead(testing::sftpAccount(i % 2 ? " Example.ORG " : "example.org"), i % 2 ? "tab-2" : ""));

  // Spaces, case and brackets in the host and the tab id must not change the key: i = 0 sends
  // "example.org" without a tab, i = 1 sends " Example.ORG " from tab-2, and this read sends
  // "[example.org]" from tab-3.
  auto fifth = a.browse(context(), remoteRead(testing::sftpAccount("[example.org]"), "tab-3"), quickRead);
  ASSERT_TRUE(fifth.error);
  EXPECT_EQ(fifth.error->stage, "Wait");
  EXPECT_EQ(fifth.error->code, "BUSY");
  EXPECT_EQ(fifth.error->title, "Corvidel is already reading several folders on this server");
  EXPECT_EQ(fifth.error->next, "Wait a moment, then try again.");

  // Another account, another user of the same server, and this computer are not delayed.
  for (const request& other : {remoteRead(testing::sftpAccount("other.example.org")),
                               remoteRead(testing::sftpAccount("example.org", "someone-else"))}) {
    auto r = a.browse(context(), other, quickRead);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.destination, "read");
  }
  request local;
  local.action = "preview-local";
  EXPECT_FALSE(a.browse(context(), local, quickRead).error);

  // A place given back serves the next read.
  release();
  // get() also waits until each read has left browse, so the places are back before the next read
  // asks for one.
  for (auto& f : running) EXPECT_FALSE(f.get().error);
  // After get() a future has no shared state, and the wait() in TearDown would be undefined on it.
  running.clear();
  EXPECT_FALSE(a.browse(context(), remoteRead(testing::sftpAccount("example.org")), quickRead).error);
}

TEST_F(BrowseSlots, AFifthReadOfThisComputerSpeaksOfThisComputer) {
  a.browsing.wait = 20ms;
  request local;
  local.action = "local";
  for (int i = 0; i < readSlotsPerKey; ++i) hold(local);
  auto fifth = a.browse(context(), local, quickRead);
  ASSERT_TRUE(fifth.error);
  EXPECT_EQ(fifth.error->code, "BUSY");
  EXPECT_EQ(fifth.error->title, "Corvidel is already reading several folders on this computer");
}

TEST_F(BrowseSlots, CancelledWaitReturnsAtOnce) {
  a.browsing.wait = 24h;  // only the cancellation can end this wait
  for (int i = 0; i < readSlotsPerKey; ++i) hold(remoteRead(testing::sftpAccount("example.org")));
  context ctx = context().withCancel();
  const request read = remoteRead(testing::sftpAccount("example.org"));
  // The task refers to ctx and read, which are declared earlier and so outlive this future even
  // when an assertion leaves the test early.
  auto waiting = std::async(std::launch::async, [&] { return a.browse(ctx, read, quickRead); });
  // Cancelled only once the read waits: a cancel before the wait began would
  // end it at its first check, whether or not the cancel wakes a wait.
  auto until = std::chrono::steady_clock::now() + hangGuard;
  while (a.browsing.waiting(browseKey(read)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // Taken before the cancel, since the count drops again once the wait ends. The assertions come
  // after the possible release: leaving earlier would make the future's destructor join a read
  // still waiting for its 24 hours.
  const bool began = a.browsing.waiting(browseKey(read)) == 1;
  ctx.cancel();
  const bool ended = waiting.wait_for(hangGuard) == std::future_status::ready;
  // Places given back end even a wait the cancel did not wake, so that such a
  // fault fails the test instead of hanging it.
  if (!ended) release();
  ASSERT_TRUE(began) << "the read never waited for a place";
  ASSERT_TRUE(ended) << "the cancelled wait went on";
  auto r = waiting.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "BUSY");
}

TEST_F(BrowseSlots, HistoryAndSpeedLimitTakeNoSlot) {
  a.browsing.wait = 20ms;
  // An empty profile's key is "invalid", which these actions would share.
  for (int i = 0; i < readSlotsPerKey; ++i) hold(remoteRead(profile{}));
  // The places of that key are all held, so an action that took one would answer BUSY after 20 ms.
  for (auto action : {"history", "history-export", "bandwidth", "set-bandwidth"}) {
    request req;
    req.action = action;
    EXPECT_FALSE(a.browse(context(), req, quickRead).error) << action;
  }
}

TEST(Browse, ReadsOfThisComputerNeverWaitForTheRegistry) {
  testing::tempFolder t;
  app a(t.path());
  std::unique_lock connecting(a.connection);  // a connect holds the registry for writing
  for (auto [action, side] : {std::pair{"local", ""}, {"preview-local", ""}, {"local-text-read", ""},
                              {"archive-list", ""}, {"archive-preview", ""}, {"search", "local"},
                              {"folder-size", ""}}) {
    request req;
    req.action = action;
    req.side = side;
    req.path = t.path();
    // The listing runs its real handler, which shows that its own work does not need the registry
    // either; for the other actions only the admission is tested.
    auto handler = req.action == "local" ? localListingRequest : quickRead;
    auto read = std::async(std::launch::async, [&] { return a.browse(context(), req, handler); });
    ASSERT_EQ(read.wait_for(hangGuard), std::future_status::ready) << action;
    EXPECT_FALSE(read.get().error) << action;
  }
}

std::atomic<bool> registryHeldForReading{false};
response probeRegistry(app& a, const context&, request&) {
  // From another thread: a writer is refused while this read holds the lock.
  std::thread([&] {
    bool free = a.connection.try_lock();
    if (free) a.connection.unlock();
    registryHeldForReading = !free;
  }).join();
  return {};
}

TEST(Browse, ServerReadsHoldTheRegistryForReading) {
  app a;
  // Neither the side nor the slot key decides this alone: zivi-change-read is sent with side
  // "local", and edit-read has the slot key "local", yet both must hold the registry.
  for (auto [action, side] : {std::pair{"remote", ""}, {"search", "remote"}, {"text-diff", ""},
                              {"edit-read", ""}, {"zivi-change-read", "local"}}) {
    request req = remoteRead(testing::sftpAccount("example.org"));
    req.action = action;
    req.side = side;
    registryHeldForReading = false;
    EXPECT_FALSE(a.browse(context(), req, probeRegistry).error) << action;
    EXPECT_TRUE(registryHeldForReading) << action;
  }
}

std::atomic<int> sizeCancels{0};
response countCancel(app&, const context&, request&) {
  ++sizeCancels;
  response r;
  r.destination = "must not be answered";
  return r;
}

TEST(Browse, CancelFolderSizeChecksTheIdAndAnswersNothing) {
  app a;
  struct row {
    std::string id;
    bool cancelled;
  };
  // Accepted ids have 1 to 128 letters, digits, "_" or "-". Both outcomes answer "{}", so only the
  // handler's count tells them apart.
  const row rows[] = {{std::string(128, 'a'), true}, {"Size_id-9", true}, {std::string(129, 'a'), false},
                      {"", false},                   {"bad id", false},  {"slash/", false}};
  for (const auto& r : rows) {
    request req;
    req.action = "cancel-folder-size";
    req.sizeId = r.id;
    sizeCancels = 0;
    EXPECT_EQ(encodeResponse(a.browse(context(), req, countCancel)), "{}");
    EXPECT_EQ(sizeCancels, r.cancelled ? 1 : 0) << r.id;
  }
  request req;
  req.action = "cancel-folder-size";
  req.sizeId = "abc";
  // With a valid id but no handler, the answer must still be empty and the null pointer must not
  // be called.
  EXPECT_EQ(encodeResponse(a.browse(context(), req, nullptr)), "{}");
}

TEST(Browse, SlotKeys) {
  const std::string server = slotKey(testing::sftpAccount("example.org"));
  // Protocol, host, port and user joined by NUL bytes: 4 + 1 + 11 + 1 + 2 + 1 + 2 = 22. The length
  // is given because a plain literal would end at the first NUL, and "\000" is written in full
  // because "\022" would be read as one character.
  EXPECT_EQ(server, std::string("sftp\0example.org\00022\0me", 22));
  struct row {
    std::string action, side;
    profile p;
    std::string key;
  };
  profile withConfig = testing::sftpAccount("example.org");
  withConfig.useSSHConfig = true;
  // Neither the case of the host nor the key file makes this another account.
  profile otherKeyAndTLS = testing::sftpAccount("EXAMPLE.org");
  otherKeyAndTLS.key = "/home/me/.ssh/id_ed25519";
  profile ftp = testing::sftpAccount("example.org");
  ftp.protocol = "ftp";
  profile badPort = testing::sftpAccount("example.org");
  badPort.port = 70000;
  // Actions on this computer ignore the profile. For search an empty side counts as local and
  // "remote" selects the server's key. A port above 65535, an empty host or user, and a host
  // starting with "-" all share the key "invalid".
  const row rows[] = {
      {"local", "", testing::sftpAccount("example.org"), "local"},
      {"preview-local", "", {}, "local"},
      {"local-text-read", "", {}, "local"},
      {"archive-list", "", {}, "local"},
      {"archive-preview", "", {}, "local"},
      {"edit-read", "", testing::sftpAccount("example.org"), "local"},
      {"search", "", testing::sftpAccount("example.org"), "local"},
      {"folder-size", "local", testing::sftpAccount("example.org"), "local"},
      {"zivi-file-prepare", "", testing::sftpAccount("example.org"), "local"},
      {"search", "remote", testing::sftpAccount("example.org"), server},
      {"zivi-change-diff", "remote", testing::sftpAccount("example.org"), server},
      {"remote", "", otherKeyAndTLS, server},
      {"preview-remote", "", testing::sftpAccount("example.org"), server},
      {"remote", "", withConfig, server + std::string("\0ssh-config", 11)},
      {"remote", "", ftp, std::string("ftp\0example.org\00022\0me", 21)},
      {"remote", "", badPort, "invalid"},
      {"remote", "", testing::sftpAccount(""), "invalid"},
      {"remote", "", testing::sftpAccount("-oProxyCommand=x"), "invalid"},
      {"remote", "", testing::sftpAccount("example.org", ""), "invalid"},
  };
  for (const auto& r : rows) {
    request req;
    req.action = r.action;
    req.side = r.side;
    req.profile = r.p;
    EXPECT_EQ(browseKey(req), r.key) << r.action << " " << r.side;
  }
}

}  // namespace
}  // namespace corvidel
