// The saved queue: the rules every job must pass, the file's round trip, the
// set-aside of an unreadable file (never over another file), interrupted jobs
// and the size limit; and the two actions through the real engine.
#include "transfer/saved_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/json_fields.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::readFile;
using testing::tempFolder;
using testing::writeFile;
namespace fs = std::filesystem;

// 2026-12-15 11:45:29 UTC
constexpr std::time_t fixedNow = 1797335129;
// The set-aside name comes from the time handed to loadQueueFile, written in UTC, so a fixed time
// makes it predictable. A suffix such as "-1" follows only when this name is taken.
const std::string fixedBase = "queue-unreadable-20261215-114529";

// This is a job that passes every rule of validateQueue. Tests change single fields of it, so a
// refusal can be traced to that change. Keep it valid when a rule is added, or the cases below
// would fail for the wrong reason.
queuedJob sampleJob(std::int64_t id) {
  queuedJob j;
  j.id = id;
  j.siteId = "";
  j.profile.protocol = "sftp";
  j.profile.host = "files.example.com";
  j.profile.user = "ann";
  j.profile.port = 22;
  j.name = "report.pdf";
  j.source = "/home/ann/report.pdf";
  j.path = "/srv/in";
  j.direction = "upload";
  j.kind = "file";
  j.status = "Waiting";
  return j;
}

progressSnapshot progressOf(std::int64_t bytes, std::int64_t total) {
  progressSnapshot p;
  p.bytes = bytes;
  p.total = total;
  return p;
}

// The names are sorted because directory iteration has no fixed order. Comparing the full list
// also catches leftover files, not just missing ones.
std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SavedQueue, ValidateRefusesEachBrokenRule) {
  struct broken {
    const char* what;
    // The change edits a fresh valid queue in place. It gets the whole queue, not one job, because
    // duplicate ids and the item count are faults between jobs.
    std::function<void(std::vector<queuedJob>&)> change;
    const char* reason;
  };
  const std::vector<broken> cases = {
      {"id 0", [](auto& q) { q[0].id = 0; }, "invalid queued item"},
      {"negative id", [](auto& q) { q[0].id = -4; }, "invalid queued item"},
      {"duplicate id", [](auto& q) { q[1].id = q[0].id; }, "invalid queued item"},
      {"empty name", [](auto& q) { q[0].name = ""; }, "invalid queued item"},
      {"empty source", [](auto& q) { q[0].source = ""; }, "invalid queued item"},
      {"empty path", [](auto& q) { q[0].path = ""; }, "invalid queued item"},
      {"direction", [](auto& q) { q[0].direction = "sideways"; }, "invalid queued item"},
      {"kind", [](auto& q) { q[0].kind = "link"; }, "invalid queued item"},
      {"connection id", [](auto& q) { q[0].connectionId = "C 1"; }, "invalid queued connection"},
      {"server", [](auto& q) { q[0].profile.host = ""; }, "invalid queued server"},
      {"server port", [](auto& q) { q[0].profile.port = 70000; }, "invalid queued server"},
      {"relay without source",
       [](auto& q) { q[0].direction = "relay"; }, "invalid queued copy between servers"},
      {"relay source tab",
       [](auto& q) {
         q[0].direction = "relay";
         // The source is a copy of a valid profile, which leaves the malformed tab id as the only
         // fault. The same copy is made in the next case before its user is emptied, so there the
         // server check must answer.
         q[0].sourceProfile = q[0].profile;
         q[0].sourceConnectionId = "Bad!";
       },
       "invalid queued copy between servers"},
      {"relay source server",
       [](auto& q) {
         q[0].direction = "relay";
         q[0].sourceProfile = q[0].profile;
         q[0].sourceProfile->user = "";
       },
       "invalid queued source server"},
      {"source fields on an upload",
       [](auto& q) { q[0].sourceSiteId = "abc"; }, "invalid queued item"},
      {"source tab on a download",
       [](auto& q) {
         q[0].direction = "download";
         q[0].sourceConnectionId = "c-2";
       },
       "invalid queued item"},
      {"summary count below items",
       [](auto& q) { q[0].excluded = excludedSummary{1, {"a", "b"}}; }, "invalid queued filter summary"},
      {"summary of 201 items",
       [](auto& q) { q[0].excluded = excludedSummary{500, std::vector<std::string>(201, "x")}; },
       "invalid queued filter summary"},
      {"status Paused", [](auto& q) { q[1].status = "Paused"; }, "invalid queued status"},
      {"too many", [](auto& q) {
         // Clearing first keeps the ids 1 to 2001 unique. Otherwise the two sample jobs would add
         // duplicates and the count would not be the only broken rule.
         q.clear();
         for (int i = 1; i <= 2001; ++i) q.push_back(sampleJob(i));
       }, "too many queued items"},
  };
  for (const auto& c : cases) {
    // Each case starts from two new valid jobs, so no change leaks into the next one. The second
    // job is needed by the cases that edit q[1].
    std::vector<queuedJob> q{sampleJob(1), sampleJob(2)};
    c.change(q);
    auto why = validateQueue(q);
    // A value here is the reason for a refusal and no value means the queue is valid, hence the
    // EXPECT_FALSE on the good queues below.
    ASSERT_TRUE(why) << c.what;
    EXPECT_EQ(*why, c.reason) << c.what;
  }

  std::vector<queuedJob> full;
  // 2000 jobs is the largest queue accepted; the case above with 2001 shows the other side of the
  // limit.
  for (int i = 1; i <= 2000; ++i) full.push_back(sampleJob(i));
  EXPECT_FALSE(validateQueue(full));
  std::vector<queuedJob> relay{sampleJob(3)};
  relay[0].direction = "relay";
  relay[0].sourceProfile = relay[0].profile;
  relay[0].sourceConnectionId = "c-4";
  // The count may be larger than the list, here 2 against one item. Only a count below the number
  // of listed items is refused.
  relay[0].excluded = excludedSummary{2, {"a"}};
  EXPECT_FALSE(validateQueue(relay));
}

TEST(SavedQueue, RoundTripKeepsEveryFieldAndReportsInterruptedJobs) {
  tempFolder dir;
  // The three jobs stand for a finished, a running and a failed transfer. Only the running one may
  // be changed by loading.
  std::vector<queuedJob> jobs{sampleJob(1), sampleJob(7), sampleJob(9)};
  jobs[0].connectionId = "c-3";
  jobs[0].status = "Complete";
  jobs[0].destination = "/srv/in/report.pdf";
  jobs[0].progress = progressOf(10, 10);
  jobs[0].jobExclude = {"*.tmp"};
  jobs[1].status = "Transferring";
  jobs[1].progress = progressOf(4, 10);
  jobs[2].status = "Failed";
  jobs[2].error = issue("Transfer", "DESTINATION_EXISTS", "A file with this name already exists", "x");

  // saveQueueFile returns a problem on failure and nothing on success, so a false value is the
  // good outcome.
  ASSERT_FALSE(saveQueueFile(dir.path(), jobs));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "queue.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // the queue.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"queue.json", "queue.lock"}));  // no temporary left

  auto loaded = loadQueueFile(dir.path(), fixedNow);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->notice);
  ASSERT_EQ(loaded->jobs.size(), 3u);
  // Comparing the encoded JSON covers every field the encoder writes, without naming each field
  // here.
  EXPECT_EQ(json_fields::encodeValue(loaded->jobs[0]), json_fields::encodeValue(jobs[0]));
  EXPECT_EQ(json_fields::encodeValue(loaded->jobs[2]), json_fields::encodeValue(jobs[2]));
  // The running job comes back Failed, interrupted and not to be retried;
  // its last progress stays.
  const auto& interrupted = loaded->jobs[1];
  EXPECT_EQ(interrupted.status, "Failed");
  ASSERT_TRUE(interrupted.error);
  EXPECT_EQ(interrupted.error->code, "TRANSFER_INTERRUPTED");
  EXPECT_EQ(interrupted.error->stage, "Restore transfer");
  EXPECT_TRUE(interrupted.error->noRetry);
  // The job was saved as Transferring with 4 of 10 bytes done. Loading replaces its status and
  // error but must leave those 4 bytes.
  EXPECT_EQ(interrupted.progress->bytes, 4);

  // An empty queue is an empty array; no file at all is an empty queue too.
  ASSERT_FALSE(saveQueueFile(dir.path(), {}));
  EXPECT_EQ(readFile(dir / "queue.json"), "[]");
  tempFolder none;
  auto nothing = loadQueueFile(none.path(), fixedNow);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->jobs.empty());
  EXPECT_FALSE(nothing->notice);
  // Loading from a folder without a queue writes nothing, not even the lock file that the other
  // loads and saves leave behind.
  EXPECT_TRUE(folderNames(none.path()).empty());
}

TEST(SavedQueue, UnreadableFilesAreSetAsideAndTheStartIsEmpty) {
  // The starting text comes from a real save, so each broken variant below differs from the true
  // format only in its one planned fault.
  const std::string good = [] {
    tempFolder d;
    EXPECT_FALSE(saveQueueFile(d.path(), {sampleJob(1)}));
    return readFile(d / "queue.json");
  }();
  // Dropping the first and last character removes the array brackets: "[{...}]" becomes "{...}",
  // which can be edited and wrapped again.
  const std::string oneJob = good.substr(1, good.size() - 2);
  // Each edit works on a copy of oneJob, since replace changes its string. A replaced length of 0
  // inserts text, as for the extra profile key, and cutting the last character removes the closing
  // brace to make room for another key. The last file is valid JSON followed by spaces, so only
  // its size can be at fault.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"not JSON", "{oops"},
      {"an object", "{}"},
      {"id 0", "[" + std::string(oneJob).replace(oneJob.find("\"id\":1"), 6, "\"id\":0") + "]"},
      {"duplicate id", "[" + oneJob + "," + oneJob + "]"},
      {"status Paused", "[" + std::string(oneJob).replace(oneJob.find("Waiting"), 7, "Paused") + "]"},
      {"unknown key", "[" + oneJob.substr(0, oneJob.size() - 1) + ",\"colour\":\"red\"}]"},
      {"unknown key in the profile",
       "[" + std::string(oneJob).replace(oneJob.find("\"user\""), 0, "\"password\":\"s3cret\",") + "]"},
      {"data after the array", good + " []"},
      {"over 4 MiB", "[" + oneJob + "]" + std::string(queueFileLimit, ' ')},
  };
  for (const auto& [what, bytes] : files) {
    tempFolder dir;
    writeFile(dir / "queue.json", bytes, 0600);
    auto loaded = loadQueueFile(dir.path(), fixedNow);
    // An unreadable file is not a failed load: the result holds an empty queue and a notice, which
    // lets the program start.
    ASSERT_TRUE(loaded) << what;
    EXPECT_TRUE(loaded->jobs.empty()) << what;
    ASSERT_TRUE(loaded->notice) << what;
    EXPECT_EQ(loaded->notice->code, "QUEUE_SET_ASIDE") << what;
    EXPECT_TRUE(loaded->notice->warning);
    EXPECT_EQ(loaded->notice->next,
              "Corvidel started with an empty queue and kept the old file as " + fixedBase +
                  ".json in its settings folder. Add the transfers again if they are still needed.");
    // Exactly two names may remain, so queue.json was moved, not copied, and the lock file stays.
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{fixedBase + ".json", "queue.lock"})) << what;
    // The old file must keep its bytes unchanged, including the one over the size limit.
    EXPECT_EQ(readFile(dir / (fixedBase + ".json")), bytes) << what;
  }
  // White space after the array is fine.
  tempFolder dir;
  // This shows that the oversized case above fails by its length and not by the spaces after its
  // array.
  writeFile(dir / "queue.json", good + " \n\t", 0600);
  auto loaded = loadQueueFile(dir.path(), fixedNow);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->jobs.size(), 1u);
  EXPECT_FALSE(loaded->notice);
}

TEST(SavedQueue, SetAsideTakesTheFirstFreeNameAndNeverReplacesAFile) {
  tempFolder dir;
  writeFile(dir / "queue.json", "broken", 0600);
  writeFile(dir / (fixedBase + ".json"), "older 0");
  writeFile(dir / (fixedBase + "-1.json"), "older 1");
  // With no suffix, "-1" and "-3" taken, the gap at "-2" must be used. A search that went on from
  // the highest number would pick "-4" and fail here.
  writeFile(dir / (fixedBase + "-3.json"), "older 3");
  auto loaded = loadQueueFile(dir.path(), fixedNow);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->notice);
  // The notice must name the file really written, suffix included, because that is how the user
  // finds the old queue.
  EXPECT_NE(loaded->notice->next.find(fixedBase + "-2.json"), std::string::npos);
  EXPECT_EQ(readFile(dir / (fixedBase + "-2.json")), "broken");
  EXPECT_EQ(readFile(dir / (fixedBase + ".json")), "older 0");
  EXPECT_EQ(readFile(dir / (fixedBase + "-1.json")), "older 1");
  EXPECT_EQ(readFile(dir / (fixedBase + "-3.json")), "older 3");

  // Every name of this second taken (a folder counts as taken too): the load
  // fails, the file stays where it is and nothing is replaced.
  tempFolder full;
  writeFile(full / "queue.json", "broken", 0600);
  // The loop includes its upper bound: n = 0 gives the name without a suffix and the rest run up
  // to "-99". That makes 100 names, and with queue.json and queue.lock the 102 entries expected at
  // the end.
  for (int n = 0; n <= queueSetAsideTries; ++n) {
    std::string name = fixedBase + (n ? "-" + std::to_string(n) : "") + ".json";
    if (n == 50) fs::create_directory(full / name);
    else writeFile(full / name, "older " + std::to_string(n));
  }
  auto refused = loadQueueFile(full.path(), fixedNow);
  // Here the load itself fails, unlike the set-aside cases, because the old queue could not be
  // kept under any name.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "QUEUE_STORE");
  EXPECT_EQ(refused.failure().stage, "Restore transfer queue");
  EXPECT_EQ(readFile(full / "queue.json"), "broken");
  EXPECT_EQ(readFile(full / (fixedBase + "-99.json")), "older 99");
  EXPECT_TRUE(fs::is_directory(full / (fixedBase + "-50.json")));
  EXPECT_EQ(folderNames(full.path()).size(), 102u);  // and the queue's lock file
}

TEST(SavedQueue, SaveRefusesBadOrOversizedQueuesAndKeepsTheOldFile) {
  tempFolder dir;
  ASSERT_FALSE(saveQueueFile(dir.path(), {sampleJob(1)}));
  const std::string before = readFile(dir / "queue.json");

  // Two jobs with id 2 break the uniqueness rule, so saving applies the same rules as
  // validateQueue before it touches the file.
  std::vector<queuedJob> duplicate{sampleJob(2), sampleJob(2)};
  auto p = saveQueueFile(dir.path(), duplicate);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "QUEUE_STORE");
  EXPECT_EQ(p->stage, "Save transfer queue");
  EXPECT_EQ(p->title, "The transfer queue could not be saved or restored");

  // 2,000 valid jobs whose paths make the encoding pass 4 MiB.
  std::vector<queuedJob> large;
  for (int i = 1; i <= 2000; ++i) {
    large.push_back(sampleJob(i));
    // The sources alone take 2000 × 2201 = 4,402,000 bytes, more than the 4,194,304 of 4 MiB,
    // whatever the other fields add.
    large.back().source = "/" + std::string(2200, 'a');
  }
  // Checking the rules first proves that the refusal below comes from the encoded size and not
  // from a broken job.
  ASSERT_FALSE(validateQueue(large));
  auto tooLarge = saveQueueFile(dir.path(), large);
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->code, "QUEUE_STORE");
  EXPECT_EQ(readFile(dir / "queue.json"), before);
  // A refused save must leave neither a changed queue nor a temporary file behind.
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"queue.json", "queue.lock"}));

  // A data folder that is gone: the failure is the same problem.
  tempFolder gone;
  // The parent folder exists but this one was never made, so saving must report the missing folder
  // and not create it.
  const std::string missing = gone / "nothing-here";
  EXPECT_EQ(saveQueueFile(missing, {sampleJob(1)})->code, "QUEUE_STORE");
}

TEST(SavedQueue, ThroughTheEngine) {
  tempFolder data;
  testing::engineProcess engine(data.path());
  ASSERT_TRUE(engine.started());
  json job = json_fields::encodeValue(sampleJob(5));
  json answer = engine.api({{"action", "load-queue"}});
  // With nothing saved yet the answer is an empty object: an empty queue leaves out "jobs" and
  // there is no notice.
  EXPECT_EQ(answer, json::object());
  answer = engine.api({{"action", "save-queue"}, {"jobs", json::array({job})}});
  EXPECT_EQ(answer, json::object());
  answer = engine.api({{"action", "load-queue"}});
  ASSERT_TRUE(answer.contains("jobs"));
  EXPECT_EQ(answer["jobs"], json::array({job}));

  // A password sent with a job's server never reaches the file: the whole
  // request is refused and the saved queue stays as it was.
  json withPassword = job;
  // The profile has no such key, so decoding the request must fail as a whole. Ignoring the key
  // instead would let the save go ahead.
  withPassword["profile"]["password"] = "hunter2";
  auto raw = engine.apiRaw(writeJSON({{"action", "save-queue"}, {"jobs", json::array({withPassword})}}));
  ASSERT_TRUE(raw);
  // The file is read directly because the answer alone would not show what was written. Both the
  // value and the key name must be absent.
  EXPECT_EQ(readFile(data / "queue.json").find("hunter2"), std::string::npos);
  EXPECT_EQ(readFile(data / "queue.json").find("password"), std::string::npos);
  answer = engine.api({{"action", "load-queue"}});
  EXPECT_EQ(answer["jobs"], json::array({job}));

  // A save the rules refuse answers QUEUE_STORE.
  answer = engine.api({{"action", "save-queue"}, {"jobs", json::array({job, job})}});
  EXPECT_EQ(answer["error"]["code"], "QUEUE_STORE");

  // An unreadable file is set aside with a notice.
  writeFile(data / "queue.json", "[1,2", 0600);
  answer = engine.api({{"action", "load-queue"}});
  // An empty queue is left out of the answer here too, so a caller must read a missing "jobs" as
  // no jobs and look at the notice.
  EXPECT_FALSE(answer.contains("jobs"));
  EXPECT_EQ(answer["notice"]["code"], "QUEUE_SET_ASIDE");
  EXPECT_EQ(answer["notice"]["warning"], true);
  EXPECT_FALSE(fs::exists(data / "queue.json"));
}

}  // namespace
}  // namespace corvidel
