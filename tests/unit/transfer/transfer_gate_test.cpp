// The work gate's transfer slots and destination keys, the registry of
// running operations, and the progress record with its stall watch on an
// injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transfer/transfer_progress.hpp"
#include "api/work_gate.hpp"

namespace corvidel {
namespace {

// `folder` is where the file lands, and the gate's key joins it with the last name of `source`.
// With the default source, "/srv/a" therefore means the destination "/srv/a/a.txt".
request sftpUpload(std::string host, std::string user, std::string folder, std::string source = "/home/me/a.txt") {
  request r;
  r.action = "transfer";
  r.direction = "upload";
  r.profile.protocol = "sftp";
  r.profile.host = std::move(host);
  r.profile.user = std::move(user);
  r.path = std::move(folder);
  r.source = std::move(source);
  return r;
}

// Host, user and source are fixed, so two of these requests differ only in tab and local folder. A
// test picks the conflict it provokes that way: the same tab for the connection, the same folder
// for the destination.
request ftpDownload(std::string tab, std::string folder) {
  request r;
  r.action = "transfer";
  r.direction = "download";
  r.profile.protocol = "ftp";
  r.profile.host = "ftp.example.com";
  r.profile.user = "me";
  r.connectionId = std::move(tab);
  r.path = std::move(folder);
  r.source = "/pub/file.zip";
  return r;
}

// Folds admission and refusal into one string, so a table row can expect either by its text.
std::string titleOf(const result<releaseFn>& r) { return r ? "admitted" : r.failure().title; }

TEST(workGate, admissionsInOrderAsATable) {
  workGate g;
  std::vector<releaseFn> held;
  struct step {
    request req;
    std::string expect;
  };
  // All rows share one gate, so each meets the slots taken by the admitted rows above it. Row one
  // holds /srv/a/a.txt; row two reaches the same path from another source; row three asks for
  // /srv/a/a.txt/b, which lies inside it, and spells the host with capitals and a trailing space.
  const step steps[] = {
      {sftpUpload("example.com", "ann", "/srv/a"), "admitted"},
      // The same destination, and one inside it, on the same account.
      {sftpUpload("example.com", "ann", "/srv/a", "/x/a.txt"), "Another transfer is writing to this destination"},
      {sftpUpload("EXAMPLE.com ", "ann", "/srv/a/a.txt", "/x/b"), "Another transfer is writing to this destination"},
      {sftpUpload("example.com", "ann", "/srv/ab"), "admitted"},
      {sftpUpload("example.com", "bob", "/srv/a"), "admitted"},  // another user: another scope
      {sftpUpload("example.com", "ann", "/srv/c"), "admitted"},
      // A fourth side on the same account would be the fifth in all; the
      // limit of all sides is met first.
      {sftpUpload("example.com", "ann", "/srv/d"), "Corvidel already runs 4 transfers"},
  };
  for (const step& s : steps) {
    auto r = g.tryTransfer(s.req);
    EXPECT_EQ(titleOf(r), s.expect) << s.req.path;
    if (r) {
      held.push_back(*r);
    } else {
      EXPECT_EQ(r.failure().code, "BUSY");
      EXPECT_EQ(r.failure().stage, "Wait");
    }
  }
  EXPECT_EQ(g.runningTransfers(), 4);
  EXPECT_FALSE(g.tryLock()) << "no exclusive action while a transfer runs";
  // Only admissions are stored, in the order ann /srv/a, ann /srv/ab, bob /srv/a, ann /srv/c, so
  // index 2 is bob's.
  held[2]();  // bob's ends: three run, all on ann's account
  auto fourth = g.tryTransfer(sftpUpload("example.com", "ann", "/srv/d"));
  EXPECT_EQ(titleOf(fourth), "Corvidel already runs 3 transfers on this server");
  // Three transfers run, so one more fits in all, and another user on the same host gets in
  // because the per-server count goes by account. The release function is dropped uncalled here,
  // which does not give the slot back.
  EXPECT_EQ(titleOf(g.tryTransfer(sftpUpload("example.com", "carl", "/srv/d"))), "admitted");
  for (auto& r : held) {
    r();
    r();  // a second call changes nothing
  }
  // The one left is carl's. Nine release calls were made for four slots, bob's three times, so a
  // gate that counted every call would be below zero by now.
  EXPECT_EQ(g.runningTransfers(), 1);
}

TEST(workGate, ftpConnectionsExclusiveModeAndReleases) {
  workGate g;
  auto first = g.tryTransfer(ftpDownload("", "/Users/me"));
  ASSERT_TRUE(first);
  // The folders differ, so only the shared connection, the empty tab id, can refuse this one.
  EXPECT_EQ(titleOf(g.tryTransfer(ftpDownload("", "/Users/other"))),
            "Another transfer is using this FTP connection");
  auto second = g.tryTransfer(ftpDownload("tab-2", "/Users/other"));
  EXPECT_TRUE(second) << "two tabs of one server run side by side";
  // Downloads to names that differ only by case write to the same place.
  request c = ftpDownload("tab-3", "/users/ME");
  // The tab is new, so the connection is free and the refusal can only come from the destination:
  // both keys fold to /users/me/file.zip.
  EXPECT_EQ(titleOf(g.tryTransfer(c)), "Another transfer is writing to this destination");
  (*first)();
  (*second)();
  // The lock is granted only now that both transfers have been released; it then shuts out new
  // transfers until the unlock.
  ASSERT_TRUE(g.tryLock());
  EXPECT_EQ(titleOf(g.tryTransfer(ftpDownload("", "/tmp"))), "Corvidel is working on another request");
  g.unlock();
  // The refused attempt under the lock must not have taken a slot.
  EXPECT_EQ(g.runningTransfers(), 0);

  // Extra sessions are counted per key, three at most, and a full key leaves the others free.
  auto e1 = g.tryExtraSession("k"), e2 = g.tryExtraSession("k"), e3 = g.tryExtraSession("k");
  ASSERT_TRUE(e1 && e2 && e3);
  EXPECT_FALSE(g.tryExtraSession("k"));
  EXPECT_TRUE(g.tryExtraSession("other"));
  (*e1)();
  (*e1)();
  // e1 was released twice but frees one place, which this call takes. Its release function is
  // discarded at once, and the next line shows that the place stays taken all the same.
  EXPECT_TRUE(g.tryExtraSession("k"));
  EXPECT_FALSE(g.tryExtraSession("k"));
}

TEST(workGate, destinationKeysAndOverlaps) {
  auto up = [](std::string host, std::string user, std::string folder) {
    return transferDestination(sftpUpload(std::move(host), std::move(user), std::move(folder)));
  };
  // Brackets and surrounding blanks do not make another server; otherwise two spellings of one
  // host could write to the same file at once.
  EXPECT_EQ(up("[::1]", "ann", "/srv")->scope, up(" ::1 ", "ann", "/srv")->scope);
  EXPECT_EQ(up("Example.COM", "ann", "/srv")->scope, up("example.com", " ann ", "/srv")->scope);
  // The folder is cleaned before the name is joined: "." goes, "x/.." cancels out and the trailing
  // slash is dropped.
  EXPECT_EQ(up("h", "u", "/srv/./x/../a/")->path, "/srv/a/a.txt");
  // Without a folder, or with a source such as "/" that has no last name, there is no destination
  // and so no key.
  EXPECT_FALSE(up("h", "u", ""));
  EXPECT_FALSE(transferDestination(sftpUpload("h", "u", "/srv", "/")));
  request d = ftpDownload("", "/Users/Me/Docs");
  d.source = "/pub/Report.PDF//";
  // Local paths are folded to lower case, name included, while the remote keys above keep theirs.
  // Trailing slashes of the source are dropped before its last name is taken.
  EXPECT_EQ(transferDestination(d)->path, "/users/me/docs/report.pdf");
  EXPECT_EQ(transferDestination(d)->scope, "local");

  struct pair {
    const char *a, *b;
    bool overlap;
  };
  // Overlap means equal or nested, in either direction, and is decided at whole path components:
  // /srv/ab merely begins with the letters of /srv/a. A trailing slash or the root must not upset
  // that.
  const pair pairs[] = {{"/srv/a", "/srv/a", true},   {"/srv/a", "/srv/a/b", true},
                        {"/srv/a/b", "/srv/a", true}, {"/srv/a", "/srv/ab", false},
                        {"/", "/srv/a", true},        {"/srv/a/", "/srv/a/b", true}};
  for (const pair& p : pairs) {
    destinationKey x{"local", p.a, '/'}, y{"local", p.b, '/'};
    EXPECT_EQ(x.overlaps(y), p.overlap) << p.a << " " << p.b;
    // The same paths in another scope never clash.
    destinationKey z{"remote", p.b, '/'};
    EXPECT_FALSE(x.overlaps(z));
  }
}

TEST(workGate, racingAdmissionsNeverExceedTheLimitsNorGoNegative) {
  workGate g;
  // These counters are raised after admission and lowered before release, so they can lag behind
  // the gate's own count but never exceed it. A value over the limit is therefore a real breach,
  // not a timing artefact.
  std::atomic<int> inside{0}, most{0}, perServer{0}, mostPerServer{0}, destinationClash{0};
  std::atomic<bool> sharedDestinationHeld{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Half the threads write to one shared destination on one server.
        const bool shared = t % 2 == 0;
        // Each odd thread has a host of its own, so it meets only the limit of all transfers; the
        // six even ones compete for a single path.
        request r = sftpUpload(shared ? "one.example" : "host" + std::to_string(t), "u",
                               shared ? "/srv/shared" : "/srv/" + std::to_string(i));
        auto admitted = g.tryTransfer(r);
        if (!admitted) continue;
        int now = ++inside;
        // Raises the maximum without a lock. A failed exchange reloads `m`, so the loop ends as
        // soon as another thread has recorded a value at least as high.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
        if (shared) {
          // `exchange` returns the old value, so true means that another writer was still inside.
          if (sharedDestinationHeld.exchange(true)) ++destinationClash;
          int s = ++perServer;
          for (int m = mostPerServer; s > m && !mostPerServer.compare_exchange_weak(m, s);) {}
          --perServer;
          // Must be cleared before the release: afterwards the next writer could already be in and
          // would be reported as a clash.
          sharedDestinationHeld = false;
        }
        --inside;
        (*admitted)();
        (*admitted)();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most, gateMaxTransfers);
  EXPECT_LE(mostPerServer, 1) << "one destination has one writer";
  EXPECT_EQ(destinationClash, 0);
  EXPECT_EQ(g.runningTransfers(), 0);
  EXPECT_TRUE(g.tryLock()) << "every slot came back";
  g.unlock();
}

TEST(activeTransfers, idsAreUniqueAndTheEmptyIdIsNeverFound) {
  activeTransfers running;
  auto a = std::make_shared<transferProgress>("abc", nullptr);
  auto b = std::make_shared<transferProgress>("abc", nullptr);
  auto e1 = std::make_shared<transferProgress>("", nullptr);
  auto e2 = std::make_shared<transferProgress>("", nullptr);
  EXPECT_TRUE(running.add(a));
  // A second record with a running id is refused, and b gets in only after a is removed. Empty ids
  // are exempt: several may run, but none can be looked up.
  EXPECT_FALSE(running.add(b));
  EXPECT_TRUE(running.add(e1));
  EXPECT_TRUE(running.add(e2));
  EXPECT_EQ(running.find("abc"), a);
  EXPECT_EQ(running.find(""), nullptr);
  running.remove(a);
  EXPECT_EQ(running.find("abc"), nullptr);
  EXPECT_TRUE(running.add(b));
}

// A clock the test moves: the watchdog's waits pass at once and advance it.
struct fakeClock {
  transferProgress::clock::time_point t{};
  // The installed functions keep a pointer to this clock, so it must outlive their use by `p`.
  // `eachTick` runs after the time has moved and lets a test act between two checks of the watch.
  void attach(transferProgress& p, const std::function<void()>& eachTick = {}) {
    p.now = [this] { return t; };
    p.sleep = [this, eachTick](const context& ctx, std::chrono::milliseconds d) {
      // True tells the waiting side that its context ended; time does not move in that case.
      if (ctx.done()) return true;
      t += d;
      if (eachTick) eachTick();
      return false;
    };
  }
};

TEST(transferProgress, speedResumeAndSnapshot) {
  fakeClock c;
  transferProgress p("id", nullptr);
  c.attach(p);
  p.setTotal(5'000'000);
  p.resumeFrom(1'000'000);
  // Zero and negative amounts leave the count alone.
  p.add(0);
  p.add(-5);
  EXPECT_EQ(p.snapshot().bytes, 1'000'000);
  p.add(500'000);
  c.t += std::chrono::milliseconds(200);
  EXPECT_EQ(p.snapshot().bytesPerSecond, 0) << "no speed in the first quarter second";
  c.t += std::chrono::milliseconds(300);
  progressSnapshot s = p.snapshot();
  EXPECT_EQ(s.bytes, 1'500'000);
  EXPECT_EQ(s.resumed, 1'000'000);
  // 500,000 new bytes in 0.5 s give 1,000,000 per second; counting the resumed bytes too would
  // give 3,000,000.
  EXPECT_EQ(s.bytesPerSecond, 1'000'000) << "only the new bytes count";
  EXPECT_EQ(*s.total, 5'000'000);
  p.setTreeTotal(9);
  p.setTotal(7);  // an aggregate keeps its tree total
  EXPECT_EQ(*p.snapshot().total, 9);
}

TEST(transferProgress, theWatchStopsAQuietOperationAfterTwoMinutes) {
  fakeClock c;
  context op = context().withCancel();
  // The callback holds a copy of the context, and cancelling the copy also ends `op`.
  transferProgress p("id", [op] { op.cancel(); });
  int ticks = 0;
  // Signs of life for the first minute, then nothing.
  c.attach(p, [&] {
    // Reckons with a wait of five seconds per tick: ticks 1 to 12 touch the record, the last one
    // at 60 s.
    if (++ticks * 5 <= 60) p.touch();
  });
  const auto start = c.t;
  p.watch(op, transferStallTimeout);
  EXPECT_TRUE(p.stalled());
  EXPECT_FALSE(p.cancelled());
  EXPECT_TRUE(op.done());
  const auto quiet = c.t - start - std::chrono::seconds(60);
  EXPECT_GE(quiet, transferStallTimeout);
  EXPECT_LT(quiet, transferStallTimeout + std::chrono::seconds(5)) << "the first tick after the limit";

  // A stop that came first is not turned into a stall.
  fakeClock c2;
  context op2 = context().withCancel();
  transferProgress q("id", [op2] { op2.cancel(); });
  c2.attach(q);
  q.stop();
  // The watch gets a fresh context that nobody cancels, so it has to return because of the stop
  // recorded in `q`.
  q.watch(context().withCancel(), transferStallTimeout);
  EXPECT_TRUE(q.cancelled());
  EXPECT_FALSE(q.stalled());

  // The watch ends with its context.
  context ended = context().withCancel();
  ended.cancel();
  transferProgress r("id", nullptr);
  r.watch(ended, transferStallTimeout);
  EXPECT_FALSE(r.stalled());
}

TEST(transferProgress, aStopDuringAHeldStepCancelsOnlyOnceTheStepIsOver) {
  context op = context().withCancel();
  transferProgress p("id", [op] { op.cancel(); });
  ASSERT_TRUE(p.holdStop());
  // Holds are counted, so the cancel waits for the second release and not the first.
  ASSERT_TRUE(p.holdStop());  // two lanes publishing at once
  p.stop();
  EXPECT_TRUE(p.cancelled()) << "marked at once";
  EXPECT_FALSE(op.done()) << "the publishes on their way get their answers";
  EXPECT_FALSE(p.holdStop()) << "no step starts after the Stop";
  p.releaseStop();
  EXPECT_FALSE(op.done());
  p.releaseStop();
  EXPECT_TRUE(op.done());

  // A held step that never ends is cut off by the watch once the hold's limit passed.
  fakeClock c;
  context op2 = context().withCancel();
  transferProgress q("id", [op2] { op2.cancel(); });
  // Touching on every tick keeps the stall limit out of play, so only the hold's limit can end
  // this watch.
  c.attach(q, [&] { q.touch(); });
  ASSERT_TRUE(q.holdStop());
  q.stop();
  const auto start = c.t;
  q.watch(op2, transferStallTimeout);
  EXPECT_TRUE(op2.done());
  EXPECT_FALSE(q.stalled());
  EXPECT_GE(c.t - start, stopHoldLimit);
  EXPECT_LT(c.t - start, stopHoldLimit + std::chrono::seconds(5)) << "the first tick after the limit";
  q.releaseStop();
}

TEST(transferProgress, durationsInWords) {
  using namespace std::chrono;
  struct row {
    nanoseconds d;
    const char* text;
  };
  // The largest unit that divides evenly is used, with a singular for one. 90.5 s is no whole
  // minute and rounds up to 91 seconds; below a second, milliseconds are shown.
  const row rows[] = {{transferStallTimeout, "2 minutes"}, {transferMaxDuration, "24 hours"},
                      {hours(1), "1 hour"},                 {minutes(1), "1 minute"},
                      {seconds(1), "1 second"},             {milliseconds(90500), "91 seconds"},
                      {milliseconds(500), "500ms"}};
  for (const row& r : rows) EXPECT_EQ(describeDuration(r.d), r.text);
}

}  // namespace
}  // namespace corvidel
