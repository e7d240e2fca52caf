// What the protected single-file transfer guarantees against a private sshd:
// a destination someone else creates meanwhile is kept byte for byte, an
// overwrite is never seen half written, a local file that changes while it
// is read never reaches its final name, a cut connection leaves nothing under
// the final name, and the clean-up removes only the exact temporary names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/app.hpp"
#include "transfer/file_transfer.hpp"
#include "core/profile.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "relayed_session.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

constexpr auto waitLimit = std::chrono::seconds(20);
// Forty-eight lower-case letters; the clean-up test below shows that 47 letters, or 48 capitals,
// are refused.
const std::string token48(48, 'a');

using testing::codeOf;
using testing::pattern;

// Uses lstat, so a symbolic link counts as existing whatever it points to. A failed lstat of any
// kind reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using testing::namesIn;

bool waitFor(const std::function<bool()>& f) { return testing::waitFor(f, waitLimit); }

// Each helper runs one transfer inside its own session through the relay and returns the
// transfer's result, with the session's own fault folded in.
class safety : public testing::relayedSessionTest {
 protected:
  copiedFile upload(const std::string& file, transferOptions& o, transferProgress* pr = nullptr) {
    copiedFile c;
    auto sp = session([&](wire& w) { c = uploadWith(w, file, there.path(), pr, o); });
    // The transfer's fault wins, because the tests check its code. The session's fault fills in
    // only when the transfer reported none, so a session that failed cannot pass as a success.
    if (sp && !c.fault) c.fault = sp;
    return c;
  }
  copied download(const std::string& file, const std::string& folder, transferOptions& o) {
    copied c;
    auto sp = session([&](wire& w) { c = downloadWith(w, file, folder, nullptr, o); });
    if (sp && !c.fault) c.fault = sp;
    return c;
  }
};

TEST_F(safety, aDestinationCreatedBeforeThePublishIsKeptByteForByte) {
  testing::writeFile(here / "report.txt", "ours", 0644);
  const std::string theirs = pattern(5000, 13);
  transferOptions o;
  // The hook runs when the temporary file exists and the final name is still free, so the file
  // written here wins the race on each run. The empty optional reports no problem and lets the
  // publish go on.
  o.beforePublish = [&](const std::string& temporary) {
    EXPECT_TRUE(exists(temporary));
    testing::writeFile(there / "report.txt", theirs, 0644);
    return std::optional<problem>();
  };
  copiedFile c = upload(here / "report.txt", o);
  EXPECT_EQ(codeOf(c.fault), "DESTINATION_EXISTS");
  // The publish request went out, so the refusal does not come from a check made before the hook
  // ran.
  EXPECT_TRUE(c.publishSent);
  EXPECT_EQ(testing::readFile(there / "report.txt"), theirs);
  EXPECT_EQ(there.names(), std::vector<std::string>{"report.txt"}) << "the temporary file went";
  EXPECT_TRUE(c.leftover.empty());

  // The same on this computer: the part never replaces what appeared.
  testing::tempFolder down;
  transferOptions d;
  d.beforePublish = [&](const std::string& part) {
    EXPECT_TRUE(exists(part));
    testing::writeFile(down / "report.txt", "appeared", 0600);
    return std::optional<problem>();
  };
  // The source is the file the first half left on the server, so this half depends on that one.
  copied got = download(there / "report.txt", down.path(), d);
  EXPECT_EQ(codeOf(got.fault), "DESTINATION_EXISTS");
  EXPECT_EQ(testing::readFile(down / "report.txt"), "appeared");
  EXPECT_EQ(namesIn(down.path()), std::vector<std::string>{"report.txt"}) << "no part file";
}

TEST_F(safety, anOverwriteIsSeenWholeOldOrWholeNew) {
  // Both bodies are 4 MiB with different patterns, so a truncated file or a mix of the two equals
  // neither and counts as torn.
  const std::string before = pattern(4 << 20), after = pattern(4 << 20, 13);
  testing::writeFile(there / "site.bin", before, 0644);
  testing::writeFile(here / "site.bin", after, 0644);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  // No ASSERT may stand between this start and the join: it would return from the test, and
  // destroying a joinable std::thread ends the process.
  std::thread reader([&] {
    while (!done) {
      std::string seen = testing::readFile(there / "site.bin");
      if (seen != before && seen != after) ++torn;
      ++reads;
    }
  });
  transferOptions o;
  o.overwrite = true;
  copied c = upload(here / "site.bin", o);
  done = true;
  reader.join();
  EXPECT_EQ(codeOf(c.fault), "none");
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // Without at least one read, a torn count of zero would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(testing::readFile(there / "site.bin"), after);
}

// Changes the local file while its upload is held still by the relay.
struct sourceChange {
  const char* name;
  // A plain function pointer takes only lambdas without captures. The void return is needed
  // because ASSERT macros return from the function they stand in.
  void (*change)(const std::string& path);
};

TEST_F(safety, aSourceThatChangesDuringTheUploadNeverReachesItsName) {
  const sourceChange changes[] = {
      {"grows", [](const std::string& f) {
         int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
      {"shrinks", [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 1 << 20), 0); }},
      {"is replaced", [](const std::string& f) {
         // The replacement has the same pattern and length as the original, so neither size nor
         // content gives it away; the name now leads to another file. A descriptor already open
         // still reads the old one.
         testing::writeFile(f + ".new", pattern(8 << 20), 0644);
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"is rewritten in place, its times put back",
       [](const std::string& f) { ASSERT_TRUE(testing::rewriteKeepingTimes(f)); }},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    const std::string file = here / "draft.bin";
    // Written afresh for each case, since the case before left the file changed.
    testing::writeFile(file, pattern(8 << 20), 0644);
    // Armed before the upload starts: held after 1 MiB of an 8 MiB file, the upload cannot have
    // finished when the change is made.
    relay.pauseAfter(1 << 20);
    std::thread changer([&] {
      ASSERT_TRUE(waitFor([&] { return relay.paused(); }));
      // An ASSERT that fails inside the change returns from that function alone, so the relay
      // still resumes and the upload is not left held.
      ch.change(file);
      relay.resume();
    });
    transferOptions o;
    copied c = upload(file, o);
    changer.join();
    EXPECT_EQ(codeOf(c.fault), "SOURCE_CHANGED");
    EXPECT_EQ(there.names(), std::vector<std::string>{}) << "no destination and no temporary file";
  }
}

// Where the connection is cut during an upload.
enum class cutAt { beforeOpen, duringData, beforePublish };

TEST_F(safety, aCutConnectionLeavesNothingUnderTheFinalNameAndTheCleanUpRemovesTheTemporaryFile) {
  testing::writeFile(here / "data.bin", pattern(8 << 20), 0644);
  for (cutAt where : {cutAt::beforeOpen, cutAt::duringData, cutAt::beforePublish}) {
    SCOPED_TRACE(static_cast<int>(where));
    transferOptions o;
    // Stays without a thread unless the cut comes during the data, hence the joinable check before
    // the join.
    std::thread cutter;
    if (where == cutAt::duringData) {
      relay.pauseAfter(1 << 20);
      cutter = std::thread([&] {
        EXPECT_TRUE(waitFor([&] { return relay.paused(); }));
        // Cut first, then resume: the other order could let the held data through and the upload
        // carry on.
        relay.cut();
        relay.resume();
      });
    }
    if (where == cutAt::beforePublish)
      o.beforePublish = [&](const std::string&) {
        // The data is already in the temporary file here. The hook reports no problem, so the
        // fault must come from the lost connection and not from the hook.
        relay.cut();
        return std::optional<problem>();
      };
    copiedFile c;
    // Calls the session directly instead of the upload helper, because one case must cut the
    // connection after the session opens and before the upload begins. The session's own result is
    // dropped, so the fault checked below is the upload's.
    session([&](wire& w) {
      if (where == cutAt::beforeOpen) {
        relay.cut();
        // The cut reaches ssh at once; the first exchange then fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      c = uploadWith(w, here / "data.bin", there.path(), nullptr, o);
    });
    if (cutter.joinable()) cutter.join();
    EXPECT_NE(codeOf(c.fault), "none");
    EXPECT_FALSE(exists(there / "data.bin"));
    for (const std::string& n : there.names()) EXPECT_TRUE(uploadTempName(n)) << n;
    if (where != cutAt::beforeOpen) {
      EXPECT_EQ(there.names().size(), 1u) << "the temporary file stays";
    }
    if (!c.leftover.empty()) {
      // Records a success for the endpoint, so that the cut just made does not count against the
      // clean-up, which has to reach the same server again.
      a.ssh.backoff.succeeded(endpoint(checked(p).value));
      EXPECT_TRUE(cleanUpUpload(a.ssh, context(), c.leftover, p));
    }
    // Also catches a temporary file that was not reported: with an empty leftover the clean-up is
    // skipped, and the file counted above would still be here.
    EXPECT_EQ(there.names(), std::vector<std::string>{});
  }
}

TEST_F(safety, aCutDownloadLeavesNoPartAndNoDestination) {
  testing::writeFile(there / "big.bin", pattern(8 << 20), 0644);
  testing::tempFolder down;
  relay.pauseAfter(1 << 20);
  std::thread cutter([&] {
    EXPECT_TRUE(waitFor([&] { return relay.paused(); }));
    relay.cut();
    relay.resume();
  });
  transferOptions o;
  copied c = download(there / "big.bin", down.path(), o);
  cutter.join();
  EXPECT_NE(codeOf(c.fault), "none");
  // The part lies on this computer, so it can be removed although the connection is gone, unlike
  // an upload's temporary file.
  EXPECT_EQ(namesIn(down.path()), std::vector<std::string>{});
}

TEST_F(safety, theCleanUpRemovesOnlyExactTemporaryNames) {
  const std::string valid = ".corvidel-" + token48 + ".part";
  struct item {
    std::string name;
    const char* kind;  // "file", "folder", "link"
    bool removed;
  };
  // Items two to five each miss the exact form by one detail. The last two have exact names, 47
  // letters plus one making 48, so only their being a folder or a link refuses them; their letters
  // differ from the first item's to keep the paths apart.
  const item items[] = {
      {valid, "file", true},
      {".corvidel-" + std::string(47, 'a') + ".part", "file", false},
      {".corvidel-" + std::string(48, 'A') + ".part", "file", false},
      {".corvidel-" + std::string(48, 'a') + ".part.bak", "file", false},
      {"corvidel-" + std::string(48, 'a') + ".part", "file", false},
      {".corvidel-" + std::string(47, 'b') + "c.part", "folder", false},
      {".corvidel-" + std::string(47, 'c') + "d.part", "link", false},
  };
  for (const item& it : items) {
    const std::string path = there / it.name;
    if (std::string(it.kind) == "file") testing::writeFile(path, "x", 0644);
    if (std::string(it.kind) == "folder") ::mkdir(path.c_str(), 0755);
    if (std::string(it.kind) == "link") {
      ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0);
    }
  }
  session([&](wire& w) {
    for (const item& it : items) {
      SCOPED_TRACE(it.name);
      auto e = removeUploadTemp(w, there / it.name);
      // An empty result means the removal is done; anything else is the problem that stopped it.
      EXPECT_EQ(!e, it.removed);
      EXPECT_EQ(exists(there / it.name), !it.removed);
    }
    // An unclean path is refused even with an exact name at its end.
    testing::writeFile(there / valid, "x", 0644);
    // Both spellings lead to the file just written again, so the refusal rests on the path's form,
    // and the file must still exist afterwards.
    EXPECT_TRUE(removeUploadTemp(w, there.path() + "//" + valid));
    EXPECT_TRUE(removeUploadTemp(w, there.path() + "/./" + valid));
    EXPECT_TRUE(exists(there / valid));
    EXPECT_FALSE(removeUploadTemp(w, there / valid));
    EXPECT_FALSE(removeUploadTemp(w, there / valid)) << "already gone is done";
  });
  // The result reads the other way round from removeUploadTemp: true means done, so false is the
  // refusal of a name without the temporary form.
  EXPECT_FALSE(cleanUpUpload(a.ssh, context(), there / "notes.txt", p));
}

}  // namespace
}  // namespace corvidel
