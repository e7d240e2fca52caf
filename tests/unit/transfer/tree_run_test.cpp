// The one-at-a-time folder run over real local folders and a recording
// copier: nothing is made before the plan is whole, the destination rule,
// the stop form, files found already present, and the local resume
// functions with their leftovers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"
#include "test_support.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/tree_transfer.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// Notes each call before carrying it out, so `made` also holds folders whose creation failed. Both
// functions it hands out point back at the recorder, which must live as long as the run.
struct recorder {
  std::vector<std::string> made, copied;
  // When set, it replaces the copy: its result is returned and no file is written, even if it
  // reports success.
  std::function<std::optional<problem>(const treeItem&)> answer;
  folderCreator creator(bool merge) {
    return [this, merge](const std::string& folder) {
      made.push_back(folder);
      return mkdirLocalTree(folder, merge);
    };
  }
  fileCopier copier() {
    return [this](const treeItem& item, const std::string& folder) -> std::optional<problem> {
      copied.push_back(item.relative);
      if (answer) return answer(item);
      // The copier gets the destination folder, not a full path, and takes the file's name from
      // the source.
      testing::writeFile(joinPath(folder, baseName(item.source)), testing::readFile(item.source));
      return std::nullopt;
    };
  }
};

class TreeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((src / "sub").c_str(), 0755), 0);
    testing::writeFile(src / "a.txt", "aaa");
    testing::writeFile(src / "sub/b.txt", "bb");
    testing::writeFile(src / "z.txt", "z");
  }
  // Progress and recorder are shared by all runs of one test, so the lists keep growing; a test
  // that runs twice clears `rec.copied` in between.
  treeRun run(bool merge, const treeResume* resume = nullptr, const context& ctx = context()) {
    return treeWork(ctx, src.path(), dest(), progress, readLocalTree, treeNames::ftp, rec.creator(merge), rec.copier(), resume);
  }
  // `out` exists but "copy" does not, so the run has to create the destination itself unless a
  // test has made it beforehand.
  std::string dest() const { return out / "copy"; }

  tempFolder src, out;
  transferProgress progress{"", [] {}};
  recorder rec;
};

TEST_F(TreeRun, CopiesFoldersAndFilesInPlanOrder) {
  auto r = run(false);
  ASSERT_EQ(testing::codeOf(r.fault), "none");
  // The destination comes first, then each folder before the files that belong in it.
  EXPECT_EQ(rec.made, (std::vector<std::string>{dest(), dest() + "/sub"}));
  EXPECT_EQ(rec.copied, (std::vector<std::string>{"a.txt", "sub/b.txt", "z.txt"}));
  EXPECT_EQ(testing::readFile(dest() + "/sub/b.txt"), "bb");
  // 3 + 2 + 1 bytes, taken from the plan: the recording copier never reports progress.
  EXPECT_EQ(progress.snapshot().total, 6u);
}

TEST_F(TreeRun, NothingIsMadeBeforeThePlanIsWhole) {
  // The link comes after a.txt in the walk, so a run that copied while it was still walking would
  // already have made the destination and one file.
  ASSERT_EQ(::symlink("/etc", (src / "sub/etc").c_str()), 0);
  auto r = run(false);
  EXPECT_EQ(testing::codeOf(r.fault), "TREE_SPECIAL_FILE");
  EXPECT_TRUE(rec.made.empty());
  EXPECT_TRUE(rec.copied.empty());
  EXPECT_TRUE(testing::namesIn(out.path()).empty());
}

TEST_F(TreeRun, AnExistingDestinationNeedsMergeAndIsLeftAsItWas) {
  ASSERT_EQ(::mkdir(dest().c_str(), 0755), 0);
  auto r = run(false);
  ASSERT_TRUE(r.fault);
  EXPECT_EQ(r.fault->code, "DESTINATION_EXISTS");
  EXPECT_TRUE(r.fault->noRetry);
  EXPECT_TRUE(r.fault->next.ends_with(" Refresh the destination before starting another copy.")) << r.fault->next;
  EXPECT_TRUE(rec.copied.empty());
  EXPECT_TRUE(testing::namesIn(dest()).empty());
  // The same folder is accepted once merge is on, so the refusal above hangs on that flag alone.
  EXPECT_EQ(testing::codeOf(run(true).fault), "none");
}

TEST_F(TreeRun, AWarningOfOneFileStopsTheFolderInTheStopForm) {
  rec.answer = [](const treeItem& item) -> std::optional<problem> {
    if (item.relative == "sub/b.txt")
      return warningIssue("Clean up upload", "TEMP_REMAINS", "The file was uploaded", "The temporary file remains.");
    return std::nullopt;
  };
  auto r = run(false);
  ASSERT_TRUE(r.fault);
  EXPECT_EQ(r.fault->code, "TEMP_REMAINS");
  // For the single file the warning meant success with a remainder. For the folder it is a
  // failure, as z.txt is still missing, so the flag is taken off while code and advice are kept.
  EXPECT_FALSE(r.fault->warning);
  EXPECT_TRUE(r.fault->noRetry);
  EXPECT_EQ(r.fault->next, "The temporary file remains. The folder may be incomplete at " + dest() +
                               ". Review it before starting another copy.");
  EXPECT_EQ(rec.copied, (std::vector<std::string>{"a.txt", "sub/b.txt"})) << "z.txt is not copied";

  // A stop seen between two items ends the run the same way.
  context stopping;
  // The copy itself reports success, so the fault can only come from the check of the context
  // before the next item.
  rec.answer = [&](const treeItem&) {
    stopping.cancel();
    return std::optional<problem>();
  };
  rec.copied.clear();
  // Merge is needed because the first run left the destination behind.
  auto s = run(true, nullptr, stopping);
  ASSERT_TRUE(s.fault);
  EXPECT_EQ(s.fault->stage, "Transfer folder");
  EXPECT_TRUE(s.fault->noRetry);
  EXPECT_EQ(rec.copied, std::vector<std::string>{"a.txt"});
}

TEST_F(TreeRun, AResumeKeepsFilesOfTheSameSizeAndATimeNotEarlier) {
  const std::int64_t t = 1'700'000'000;
  struct row {
    const char* name;
    destinationFile there;
    bool present;
  };
  // A file counts as present only if it is a regular file, its size is known and equal, and its
  // time is known and not before the source's. A time of 0 stands for unknown. In each row that is
  // not kept, one doubt is enough to hand the file to the copier.
  const row rows[] = {
      {"same size, same time", {"file", 10, true, t, 0}, true},
      {"same size, newer", {"file", 10, true, t + 5, 0}, true},
      {"same size, older", {"file", 10, true, t - 1, 0}, false},
      {"another size", {"file", 11, true, t, 0}, false},
      {"size unknown", {"file", 10, false, t, 0}, false},
      {"time unknown", {"file", 10, true, 0, 0}, false},
      {"a folder", {"folder", 10, false, t, 0}, false},
  };
  treeItem item{"sub/f", "/src/sub/f", "file", 10, true, t, false, std::nullopt};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Stays empty unless the copier is called, which shows whether the file was skipped.
    std::optional<treeItem> handed;
    fileCopier copy = [&](const treeItem& i, const std::string&) -> std::optional<problem> {
      handed = i;
      return std::nullopt;
    };
    treeResume resume{[&](const std::string&) { return result<std::optional<destinationFile>>(r.there); },
                      [](const std::string&) { return std::optional<problem>(); }};
    transferProgress p("", [] {});
    auto done = copyTreeFile(item, "/dst/sub/f", "/dst/sub", p, copy, &resume);
    EXPECT_EQ(done.present, r.present);
    // A kept file adds its full 10 bytes, so the progress can still reach the total. In the other
    // rows nothing is added, because this copier moves no data.
    EXPECT_EQ(p.snapshot().bytes, r.present ? 10u : 0u);
    ASSERT_EQ(handed.has_value(), !r.present);
    if (handed) {
      // The copier learns that the destination was already looked up and what was found there, so
      // it can work from that.
      EXPECT_TRUE(handed->checked);
      EXPECT_EQ(handed->existing->size, r.there.size);
    }
  }
}

TEST_F(TreeRun, AResumedRunCountsWhatWasThereAndNamesADifferingFile) {
  ASSERT_EQ(::mkdir(dest().c_str(), 0755), 0);
  // Written after the source files were set up, so its time is not earlier and the equal size
  // makes it count as present.
  testing::writeFile(dest() + "/a.txt", "aaa");  // newer than the source, same size
  treeResume local = localTreeResume();
  auto r = run(true, &local);
  ASSERT_EQ(testing::codeOf(r.fault), "none");
  EXPECT_EQ(r.present, 1u);
  EXPECT_EQ(rec.copied, (std::vector<std::string>{"sub/b.txt", "z.txt"}));
  // With nothing kept there is no notice at all; otherwise it is a warning and not a failure.
  EXPECT_EQ(testing::codeOf(presentNotice(0)), "none");
  auto notice = presentNotice(r.present);
  ASSERT_TRUE(notice && notice->warning);
  EXPECT_EQ(notice->title, "Folder resumed. 1 already present file(s) were kept");

  testing::writeFile(dest() + "/z.txt", "different");
  rec.copied.clear();
  // The first run left a.txt and sub/b.txt in place with matching sizes, so z.txt, 9 bytes against
  // 1, is the one that reaches the copier and gets this refusal. The run keeps the code but words
  // the title for a folder and names the file.
  rec.answer = [](const treeItem&) { return std::optional<problem>(destinationExists()); };
  auto differs = run(true, &local);
  ASSERT_TRUE(differs.fault);
  EXPECT_EQ(differs.fault->code, "DESTINATION_EXISTS");
  EXPECT_EQ(differs.fault->title, "A different file already exists in the destination folder");
  EXPECT_TRUE(differs.fault->next.starts_with(
      "The existing file z.txt differs from the source in size or date, so it was kept."))
      << differs.fault->next;
  EXPECT_TRUE(differs.fault->noRetry);
}

TEST_F(TreeRun, TheLocalCleanUpRemovesOnlyTheEnginesOwnTemporaryFiles) {
  // The clean-up goes by the form of the name: 48 small letters or a run of digits is removed,
  // while the 64-character form and its .json record are kept for a later resume.
  const std::string upload = ".corvidel-" + std::string(48, 'a') + ".part";
  const std::string download = ".corvidel-1234567.part";
  const std::string resumable = ".corvidel-" + std::string(64, 'b') + ".part";
  ASSERT_EQ(::mkdir(dest().c_str(), 0755), 0);
  for (const std::string& name : {upload, download, resumable, resumable + ".json", std::string("keep.txt"),
                                  ".corvidel-" + std::string(48, 'A') + ".part"})
    testing::writeFile(dest() + "/" + name, "x");
  // The name has the removable form, so only the fact that it is a link can save it.
  const std::string linked = ".corvidel-" + std::string(48, 'c') + ".part";
  ASSERT_EQ(::symlink("keep.txt", (dest() + "/" + linked).c_str()), 0);
  ASSERT_EQ(testing::codeOf(localTreeResume().cleanup(dest())), "none");
  auto left = testing::namesIn(dest());
  EXPECT_EQ(std::count(left.begin(), left.end(), upload), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), download), 0);
  // Seven entries less the two removed.
  EXPECT_EQ(left.size(), 5u) << "the resumable part and record, keep.txt, the upper-case name and the link stay";
}

TEST(LocalTreeFolder, CreatedOnceAndAcceptedOnlyAsARealFolderWithMerge) {
  tempFolder d;
  ASSERT_EQ(testing::codeOf(mkdirLocalTree(d / "new", false)), "none");
  struct stat st {};
  // lstat does not follow links, so this proves a real folder was made.
  ASSERT_EQ(::lstat((d / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  testing::writeFile(d / "file", "x");
  ASSERT_EQ(::symlink("new", (d / "link").c_str()), 0);
  struct row {
    const char* name;
    bool merge;
    std::string code;
  };
  // Merge accepts an existing folder and nothing else. The link points to the real folder "new"
  // and is refused all the same, so a copy cannot be led elsewhere through it.
  for (const row& r : {row{"new", true, "none"}, row{"new", false, "DESTINATION_EXISTS"},
                       row{"file", true, "DESTINATION_EXISTS"}, row{"link", true, "DESTINATION_EXISTS"}}) {
    SCOPED_TRACE(std::string(r.name) + (r.merge ? " merge" : ""));
    EXPECT_EQ(testing::codeOf(mkdirLocalTree(d / r.name, r.merge)), r.code);
  }
  // Missing parents are not created, even with merge: only the last name of the path may be new.
  auto missing = mkdirLocalTree(d / "gone/deeper", true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->stage, "Check destination folder");
}

}  // namespace
}  // namespace corvidel
