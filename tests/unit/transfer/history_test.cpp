// The transfer history over a real data folder: rotation at its line and
// byte limits, a torn last line, sequence numbers across restarts and
// clears, paging and search, the CSV export, the outcome of an operation,
// and a line that cannot be written reaching only standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "api/actions/transfer.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "core/paths.hpp"
#include "processes_at_once.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"
#include "transfer/history.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// Checks how transfer results become history lines, and how those lines are kept, queried and
// exported. The tests on disk mostly write the history by hand, one JSON object a line, let a
// historyLog append to it and read it back, newest entry first. Seeds that test numbering carry
// their own seq, since the next append counts on from it. Filters, CSV and outcomes are tested on
// entries in memory, and the last test goes through the app's record hook and request handler.
historyEntry historyRecord(std::string source, std::string result = "completed") {
  historyEntry e;
  e.time = 1700000000000;
  e.direction = "upload";
  e.protocol = "sftp";
  e.host = "example.org";
  e.user = "ann";
  e.source = std::move(source);
  e.destination = "/srv/x";
  e.kind = "file";
  e.result = std::move(result);
  return e;
}

std::string path(const tempFolder& d) { return joinPath(d.path(), historyFileName); }

// An unreadable history gives 0 just like an empty one, so the tests compare with counts above 0,
// which a failed read cannot produce.
std::size_t lineCount(const tempFolder& d) {
  auto lines = readHistoryLines(d.path());
  return lines ? lines->size() : 0;
}

// The append makes 10,001 lines, one over the limit, and the newer half is kept with the odd line
// rounded up: 10,001 - 5,000 = 5,001 lines, seq 5001 to 10001. entries() lists the newest first,
// so front() is the appended line and back() the oldest one kept.
TEST(History, theLineAfterTenThousandRotatesToTheNewerHalf) {
  tempFolder data;
  std::string text;
  for (int i = 1; i <= 10000; ++i) {
    historyEntry e = historyRecord("/f" + std::to_string(i));
    e.seq = i;
    text += json_fields::encodeValue(e).dump() + "\n";
  }
  testing::writeFile(path(data), text, 0600);
  historyLog log;
  ASSERT_FALSE(log.append(data.path(), historyRecord("/new")));
  EXPECT_EQ(lineCount(data), 5001u);
  struct stat st {};
  ASSERT_EQ(::stat(path(data).c_str(), &st), 0);
  // The seed was written with 0600, so a rotation that put a new file in place with wider modes
  // would show here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto all = log.entries(data.path());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front().seq, 10001);
  EXPECT_EQ(all->back().source, "/f5001");
  EXPECT_TRUE(testing::namesIn(data.path()) == (std::vector<std::string>{"history.jsonl", "history.lock"}))
      << "no temporary left";
}

// Two processes that append at once, one of them past the line limit: each
// line gets a seq of its own (each process counts the other's lines before
// drawing one), and the rotation drops none of the lines written meanwhile.
TEST(History, twoProcessesAppendingAcrossARotationLoseNoLineAndShareNoSeq) {
  tempFolder data;
  std::string text;
  // 9990 old lines and 2 * 10 new ones pass 10,000 at the eleventh append, whichever process makes
  // it. That cut leaves 5,001 lines and the nine later appends make 5,010, well below 9990, which
  // is how the test sees that a rotation took place.
  constexpr int before = 9990, each = 10;
  for (int i = 1; i <= before; ++i) {
    historyEntry e = historyRecord("/old" + std::to_string(i));
    e.seq = i;
    text += json_fields::encodeValue(e).dump() + "\n";
  }
  testing::writeFile(path(data), text, 0600);
  auto appender = [&](std::string who) {
    // who is captured by value because it is a parameter of the outer lambda and gone before the
    // inner one runs; data outlives runAtOnce and can be held by reference.
    return [&data, who] {
      historyLog log;  // a process of its own: its own counts of the file
      for (int i = 0; i < each; ++i)
        if (log.append(data.path(), historyRecord("/" + who + std::to_string(i)))) return false;
      return true;
    };
  };
  EXPECT_EQ(testing::runAtOnce({appender("a"), appender("b")}), (std::vector<int>{0, 0})) << "an append failed or hung";
  historyLog reader;
  auto all = reader.entries(data.path());
  ASSERT_TRUE(all);
  EXPECT_LT(all->size(), static_cast<std::size_t>(before)) << "the line limit was passed without a rotation";
  std::set<std::string> sources;
  std::set<std::int64_t> seqs;
  for (const auto& e : *all) {
    // The rotation may rightly drop old lines, so only the new ones are counted; being the newest,
    // they belong to the half that stays.
    if (e.source.starts_with("/old")) continue;
    sources.insert(e.source);
    seqs.insert(e.seq);
  }
  EXPECT_EQ(sources.size(), 2u * each) << "lines lost";
  EXPECT_EQ(seqs.size(), 2u * each) << "seqs drawn twice";
  // Twenty different numbers between 9991 and 10010 leave no room for a gap. A failed EXPECT does
  // not end the test, and begin() of an empty set must not be dereferenced, hence the condition.
  if (!seqs.empty()) {
    EXPECT_EQ(*seqs.begin(), before + 1);
    EXPECT_EQ(*seqs.rbegin(), before + 2 * each);
  }
}

TEST(History, hugeLinesAreHalvedDownToOne) {
  tempFolder data;
  std::string text;
  // Each line has a letter of its own, 'a' to 'd' here and 'e' for the append, so the first
  // character of the survivor tells whether the newest line was kept.
  for (int i = 0; i < 4; ++i) text += json_fields::encodeValue(historyRecord(std::string(3 << 20, 'a' + i))).dump() + "\n";
  testing::writeFile(path(data), text, 0600);
  historyLog log;
  // Five lines of 3 MiB: the newer half (3), again (2), again (1), which stays whatever its size.
  ASSERT_FALSE(log.append(data.path(), historyRecord(std::string(3 << 20, 'e'))));
  EXPECT_EQ(lineCount(data), 1u);
  auto all = log.entries(data.path());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->front().source[0], 'e');
}

// The seed ends in an unfinished object without a line feed; a new entry written straight after it
// would join it in one unreadable line. The numbers run 41 in the seed, 42 for /a, 43 for /b after
// the clear and 44 for /c.
TEST(History, aTornLastLineGetsItsLineFeedAndSeqContinues) {
  tempFolder data;
  historyEntry old = historyRecord("/old");
  old.seq = 41;
  testing::writeFile(path(data), json_fields::encodeValue(old).dump() + "\n{\"seq\":", 0600);
  {
    historyLog log;
    ASSERT_FALSE(log.append(data.path(), historyRecord("/a")));
    auto all = log.entries(data.path());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u) << "the torn line is skipped, the new one stands alone";
    EXPECT_EQ(all->front().seq, 42);
    ASSERT_FALSE(log.clear(data.path()));
    ASSERT_FALSE(log.append(data.path(), historyRecord("/b")));
    EXPECT_EQ(log.entries(data.path())->front().seq, 43) << "seq keeps counting after a clear";
  }
  // A second historyLog stands in for a restarted process: numbering must not hang on the life of
  // one object.
  historyLog restarted;
  ASSERT_FALSE(restarted.append(data.path(), historyRecord("/c")));
  EXPECT_EQ(restarted.entries(data.path())->front().seq, 44);
}

// After the words and the result, historyQuery takes a page size and the seq to start below. Size
// 0 gives 100 entries. The 75 even seqs are "failed", so a page of 75 holds them all and nothing
// more follows; 141 itself is excluded, so that page begins at 140.
TEST(History, pagesAndWordsAcrossFields) {
  std::vector<historyEntry> all;
  for (int i = 150; i >= 1; --i) {
    historyEntry e = historyRecord("/f" + std::to_string(i), i % 2 ? "completed" : "failed");
    e.seq = i;
    all.push_back(e);
  }
  historyPage p = historyQuery(all, "", "", 0, 0);
  EXPECT_EQ(p.entries.size(), 100u);
  EXPECT_TRUE(p.more);
  EXPECT_EQ(p.total, 150);
  p = historyQuery(all, "", "", 1000, 0);
  EXPECT_EQ(p.entries.size(), 150u);
  EXPECT_FALSE(p.more);
  p = historyQuery(all, "", "failed", 75, 0);
  EXPECT_EQ(p.entries.size(), 75u);
  EXPECT_FALSE(p.more) << "exactly a page";
  p = historyQuery(all, "", "", 10, 141);
  EXPECT_EQ(p.entries.front().seq, 140);

  std::vector<historyEntry> mixed = {historyRecord("/a"), historyRecord("/b")};
  mixed[1].protocol = "ftp";
  mixed[0].user = "up";  // "up" and "load" in two fields never make "upload"
  mixed[0].direction = "load";
  mixed[1].direction = "upload";
  // Words are split at any run of spaces, match without regard to case and may be part of a field,
  // but all must be found in the same entry. The second entry has "load" inside "upload", yet its
  // "ftp" does not contain "sftp", so only the first one matches.
  EXPECT_EQ(historyFilter(mixed, "  SFTP   Load ", "").size(), 1u);
  EXPECT_EQ(historyFilter(mixed, "upload  ftp", "").front().source, "/b");
  EXPECT_TRUE(historyFilter(mixed, "upload sftp", "").empty()) << "a word never spans two fields";
}

// A leading =, +, -, @ or tab gets an apostrophe, so that a spreadsheet takes the value as text.
// Commas, quotes, line feeds, a leading space and a lone \. put the value in quotes instead, with
// inner quotes doubled.
TEST(History, csvQuotesAndGuardsFormulas) {
  struct field {
    std::string value, written;
  } cases[] = {{"plain", "plain"},       {"=SUM(A1)", "'=SUM(A1)"}, {"-x", "'-x"},          {"+1", "'+1"},
               {"@me", "'@me"},           {"\tx", "'\tx"},       {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {" lead", "\" lead\""},     {"\\.", "\"\\.\""},        {"two\nlines", "\"two\nlines\""}};
  for (const field& c : cases) {
    SCOPED_TRACE(c.value);
    std::string csv = historyCSV({historyRecord(c.value)});
    const std::string record = csv.substr(csv.find('\n') + 1);
    // The source column follows the user, so it starts 5 characters after the beginning of
    // ",ann,". Comparing one character more than the value takes in the closing comma and catches
    // anything written after it.
    EXPECT_EQ(record.substr(record.find(",ann,") + 5, c.written.size() + 1), c.written + ",");
  }
  historyEntry e = historyRecord("/a");
  e.bytes = 10;
  e.errorCode = "VERIFY_SKIPPED";
  EXPECT_EQ(historyCSV({e}),
            "time,direction,protocol,host,user,source,destination,kind,bytes,duration_ms,bytes_per_second,result,"
            "error_code\n2023-11-14T22:13:20Z,upload,sftp,example.org,ann,/a,/srv/x,file,10,0,0,completed,"
            "VERIFY_SKIPPED\n");
}

TEST(History, theOutcomeOfAnOperation) {
  transferJob job;
  job.direction = "upload";
  job.source = "/here/dir/";
  job.path = "/srv//up/./";
  job.server.host = " h ";
  transferAnswer answer;
  // Of 3000 bytes, 1000 were there before this run, so the rate is (3000 - 1000) / 2 s = 1000;
  // counting them all would give 1500. The destination is the cleaned folder plus the last part of
  // the source, whose trailing slash must not make that part empty.
  historyEntry e = historyRecord(job, answer, 3000, 1000, std::chrono::milliseconds(2000), false,
                                 std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  EXPECT_EQ(e.destination, "/srv/up/dir");
  EXPECT_EQ(e.protocol, "sftp");
  EXPECT_EQ(e.host, "h");
  EXPECT_EQ(e.kind, "file");
  EXPECT_EQ(e.bytesPerSecond, 1000u) << "only the bytes of this run";
  EXPECT_EQ(e.time, 5000);
  EXPECT_EQ(e.result, "completed");

  answer.error = issue("Stop transfer", "TRANSFER_CANCELLED", "", "");
  EXPECT_EQ(historyOutcome(job, answer, false).result, "cancelled");
  answer.error = issue("Transfer", "UNREACHABLE", "", "");
  EXPECT_EQ(historyOutcome(job, answer, false).result, "failed");
  // The flag decides before the error code does: the same UNREACHABLE that was "failed" above is
  // now "cancelled".
  EXPECT_EQ(historyOutcome(job, answer, true).result, "cancelled");
  // A warning does not make the transfer a failure, but its code still goes into the entry.
  answer.error->warning = true;
  answer.error->code = "ALREADY_PRESENT";
  auto warned = historyOutcome(job, answer, false);
  EXPECT_EQ(warned.result, "completed");
  EXPECT_EQ(warned.errorCode, "ALREADY_PRESENT");

  // An update plan: its roots, and a failed item without a problem.
  transferJob plan;
  // The roots are given as local, then remote. For a download the remote one becomes the source,
  // so the two swap places in the entry.
  plan.plan = planRecord{updatePlan{"download", "/here", "/srv/site", {}}, {}, {}};
  transferAnswer applied;
  applied.planResult = planResult{{{"a.txt", "done", std::nullopt}, {"b.txt", "failed", std::nullopt}}};
  historyEntry p = historyRecord(plan, applied, 0, 0, std::chrono::milliseconds(0), false,
                                 std::chrono::system_clock::time_point());
  EXPECT_EQ(p.kind, "plan");
  EXPECT_EQ(p.source, "/srv/site");
  EXPECT_EQ(p.destination, "/here");
  EXPECT_EQ(p.result, "failed");
  EXPECT_EQ(p.errorCode, "PLAN_ITEM_FAILED");
  EXPECT_EQ(historyOutcome(plan, applied, true).result, "cancelled");
}

TEST(History, theActionsAndAFailedAppendOnlyOnStandardError) {
  tempFolder data;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  transferJob job;
  job.direction = "download";
  job.source = "/srv/a,b.txt";
  job.path = "/home/me";
  transferProgress progress("t", [] {});
  transferAnswer answer;
  a.transfers.hooks.record(progress, std::chrono::system_clock::now(), job, answer);

  request r;
  r.action = "history";
  response page = a.handle(context(), r);
  ASSERT_FALSE(page.error);
  json shown = json_fields::encodeValue(page.history);
  EXPECT_EQ(shown["total"], 1);
  EXPECT_EQ(shown["entries"][0]["destination"], "/home/me/a,b.txt");
  r.action = "history-export";
  EXPECT_NE(a.handle(context(), r).csv.find("\"/srv/a,b.txt\""), std::string::npos);
  // The request is reused, so this result stays set until it is cleared below. A clear that
  // carries it is refused as a whole.
  r.result = "waiting";
  r.action = "history-clear";
  EXPECT_EQ(a.handle(context(), r).error->code, "HISTORY_FILTER");
  EXPECT_EQ(lineCount(data), 1u) << "a refused clear clears nothing";
  r.result.clear();
  response cleared = a.handle(context(), r);
  ASSERT_FALSE(cleared.error);
  EXPECT_EQ(json_fields::encodeValue(cleared.history).dump(), R"({"entries":[],"total":0,"more":false})");

  // The file cannot be appended to: the transfer never hears of it.
  ASSERT_EQ(::mkdir(path(data).c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  // A folder now stands where the history file belongs. Opening a folder for writing fails even
  // for root, which taking away file permissions would not ensure.
  a.transfers.hooks.record(progress, std::chrono::system_clock::now(), job, answer);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(" transfer history not recorded: "), std::string::npos) << said;
  ::rmdir(path(data).c_str());
}

}  // namespace
}  // namespace corvidel
