// Copies on this computer in real temporary folders: the copy names, what a
// copy keeps (modes, times) and leaves out (links, special files), the
// checks that refuse before anything is written, a name taken between the
// look and the publish, and a stop in the middle of a folder. The stop's
// wording belongs to the copy's tracking, tested at the end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/context.hpp"
#include "system/held_temporary.hpp"
#include "test_support.hpp"
#include "transfer/copy_run.hpp"
#include "transfer/local_copy.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {
namespace {

namespace fs = std::filesystem;
using testing::tempFolder;
using testing::writeFile;

// Checks how items are copied within this computer, from choosing a name to reporting a stop. The
// name tests are plain string work; the fixture tests call copyLocal on fresh temporary folders
// and compare the disk with the returned outcome. An outcome can hold both a fault and the names
// finished before it. Two tests replace the progress clock, which is asked for the time while
// bytes are copied, to interfere at that moment. The tracking test copies nothing and looks only
// at how trackCopy reshapes a stopped outcome and guards its ids.
TEST(CopyNames, EnglishAndDanishForFilesAndFolders) {
  struct row {
    std::string name;
    bool file;
    int n;
    std::string naming, want;
  } rows[] = {
      {"report.pdf", true, 0, "en", "report.pdf"},
      {"report.pdf", true, 1, "en", "report copy.pdf"},
      {"report.pdf", true, 2, "en", "report copy 2.pdf"},
      {"report.pdf", true, 999, "en", "report copy 999.pdf"},
      {"report.pdf", true, 1, "da", "report (kopi).pdf"},
      {"report.pdf", true, 2, "da", "report (kopi 2).pdf"},
      {"report.pdf", true, 999, "da", "report (kopi 999).pdf"},
      {"archive.tar.gz", true, 1, "en", "archive.tar copy.gz"},
      {".profile", true, 1, "en", ".profile copy"},
      {".profile", true, 2, "da", ".profile (kopi 2)"},
      {"site.old", false, 1, "en", "site.old copy"},
      {"site.old", false, 2, "da", "site.old (kopi 2)"},
      {"notes", true, 1, "xx", "notes copy"},
  };
  for (const row& r : rows) EXPECT_EQ(copyName(r.name, r.file, r.n, r.naming), r.want) << r.name << " " << r.n;
}

// Entry 0 is the name itself and entries 1 to 999 are its copies, 1000 in all. With the third
// argument false there is no fallback, only the name as given.
TEST(CopyNames, CandidatesStartWithTheNameAndDropUnusableOnes) {
  auto all = copyNames("a.txt", true, true, "en");
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "a.txt");
  EXPECT_EQ(all.back(), "a copy 999.txt");
  EXPECT_EQ(copyNames("a.txt", true, false, "en"), std::vector<std::string>{"a.txt"});
  // A name near the length limit has only the candidates that still fit.
  std::string longName(250, 'x');
  // 250 bytes and the 5 of " copy" make 255, the longest that still fits, so the list ends there
  // instead of offering names that the file system would refuse.
  auto fitting = copyNames(longName, false, true, "en");
  EXPECT_EQ(fitting, (std::vector<std::string>{longName, longName + " copy"}));  // " copy 2" is 257 bytes
}

// lstat describes a link itself, not its target. The function returns a value, so it cannot use
// ASSERT; after a failure the test goes on with an all-zero result.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, not the test
// that called it.
void setTime(const std::string& path, time_t seconds) {
  timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Hidden names are included, so a leftover temporary shows up in every comparison. The order of a
// directory_iterator is unspecified, hence the sort.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own object of this class, and with it empty folders and a progress whose
// clock nobody has replaced yet.
class localCopy : public ::testing::Test {
 protected:
  // An empty destination means the source folder itself, which makes the copy a duplicate.
  copyOutcome copy(std::vector<std::string> names, std::string destination = "", std::string onConflict = "",
                   std::string naming = "en") {
    // The fields go in the order source folder, destination, names, conflict rule, naming. Four of
    // them are strings, so two in the wrong order would still compile.
    return copyLocal(ctx, progress, {src.path(), std::move(destination), std::move(names), std::move(onConflict),
                                     std::move(naming)});
  }
  tempFolder src, dst;
  context ctx;
  transferProgress progress{"t", [] {}};
};

TEST_F(localCopy, KeepsModesAndTimesAndSkipsLinksAndSpecialFiles) {
  fs::create_directories(src / "site/inner");
  writeFile(src / "site/inner/page.html", "<p>", 0640);
  writeFile(src / "site/run.sh", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink("/etc/passwd", (src / "site/link").c_str()), 0);
  // A plain open of a pipe for reading waits until a writer comes, so a copy that did not look at
  // the type first could hang here.
  ASSERT_EQ(::mkfifo((src / "site/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((src / "site/inner").c_str(), 0750), 0);
  // Making an entry changes the time of its folder, so the times are set only after the last entry
  // of site exists.
  setTime(src / "site/inner/page.html", 1000000000);
  setTime(src / "site/inner", 1100000000);
  setTime(src / "site", 1200000000);
  writeFile(src / "top.txt", "12345", 0600);
  setTime(src / "top.txt", 1300000000);

  auto out = copy({"site", "top.txt"}, dst.path());
  ASSERT_FALSE(out.fault) << out.fault->code;
  EXPECT_EQ(out.destination, dst.path());
  EXPECT_EQ(out.copy.names, (std::vector<std::string>{"site", "top.txt"}));
  EXPECT_EQ(out.copy.files, 3u);
  EXPECT_EQ(out.copy.folders, 2u);
  // "<p>" has 3 bytes, the script 10 and top.txt 5. The 18 is also the total that progress
  // reports, so the link and the pipe add nothing to either figure.
  EXPECT_EQ(out.copy.bytes, 3u + 10u + 5u);
  EXPECT_EQ(out.copy.skipped, 2u);
  EXPECT_EQ(namesIn(dst / "site"), (std::vector<std::string>{"inner", "run.sh"}));
  EXPECT_EQ(statOf(dst / "site/inner/page.html").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(dst / "site/run.sh").st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(dst / "site/inner").st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(dst / "top.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dst / "site/inner/page.html").st_mtim.tv_sec, 1000000000);
  // Holds only if the copy sets a folder's time after filling it; an entry added later would move
  // it to the present.
  EXPECT_EQ(statOf(dst / "site/inner").st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(statOf(dst / "site").st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(statOf(dst / "top.txt").st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(testing::readFile(dst / "top.txt"), "12345");
  EXPECT_EQ(progress.snapshot().total.value_or(-1), 18);
}

// Without a destination the item's own name is taken from the start, so the first copy is number 1
// and the next number 2. The Danish copy starts at its own first form, since "notes (kopi).txt" is
// still free. Under "fail" the taken name is a fault and no other is tried.
TEST_F(localCopy, DuplicatesTakeTheNextFreeNameOrRefuse) {
  writeFile(src / "notes.txt", "n");
  fs::create_directories(src / "site.old");
  EXPECT_EQ(copy({"notes.txt"}).copy.names, std::vector<std::string>{"notes copy.txt"});
  EXPECT_EQ(copy({"notes.txt"}).copy.names, std::vector<std::string>{"notes copy 2.txt"});
  EXPECT_EQ(copy({"notes.txt"}, "", "rename", "da").copy.names, std::vector<std::string>{"notes (kopi).txt"});
  EXPECT_EQ(copy({"site.old"}).copy.names, std::vector<std::string>{"site.old copy"});
  EXPECT_TRUE(fs::is_directory(src / "site.old copy"));

  auto refused = copy({"notes.txt"}, "", "fail");
  ASSERT_TRUE(refused.fault);
  EXPECT_EQ(refused.fault->code, "DESTINATION_EXISTS");
  EXPECT_EQ(refused.fault->title, "This name is already in use");
  EXPECT_TRUE(refused.destination.empty());
  // No hidden temporary file is left behind by any of them.
  for (const auto& n : namesIn(src.path())) EXPECT_NE(n.rfind(".corvidel-", 0), 0u) << n;
}

TEST_F(localCopy, RefusesBeforeWritingAnything) {
  fs::create_directories(src / "site/sub");
  writeFile(src / "a.txt", "a");
  ASSERT_EQ(::symlink("a.txt", (src / "alias").c_str()), 0);
  // The path of this link does not lie under site, but its target does. Comparing paths as text
  // would let the copy run into its own source.
  ASSERT_EQ(::symlink((src / "site/sub").c_str(), (dst / "into-sub").c_str()), 0);
  // A sparse file one byte over the byte limit costs no space.
  {
    int fd = ::open((src / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(copyMaxBytes + 1)), 0);
    ::close(fd);
  }
  struct row {
    std::vector<std::string> names;
    std::string destination, onConflict, code;
  } rows[] = {
      {{"site"}, src / "site/sub", "", "COPY_INTO_ITSELF"},
      {{"site"}, src / "site", "", "COPY_INTO_ITSELF"},
      {{"site"}, dst / "into-sub", "", "COPY_INTO_ITSELF"},  // through a link
      {{"a.txt", "huge.bin"}, dst.path(), "", "COPY_TOO_LARGE"},
      {{"alias"}, dst.path(), "", "COPY_NOTHING"},
      {{}, dst.path(), "", "COPY_INVALID"},
      {{"a.txt", "a.txt"}, dst.path(), "", "COPY_INVALID"},
      {{"../a.txt"}, dst.path(), "", "COPY_INVALID"},
      {{"a.txt"}, dst.path(), "replace", "COPY_INVALID"},
      {{"a.txt"}, dst / "x/../y", "", "INVALID_DESTINATION"},
      {{"a.txt"}, "relative", "", "INVALID_DESTINATION"},
  };
  // The checks cover the whole request before the first write: a.txt alone would be fine beside
  // huge.bin, yet it must not appear in dst, which is compared after the loop.
  for (const row& r : rows) {
    auto out = copy(r.names, r.destination, r.onConflict);
    ASSERT_TRUE(out.fault) << r.code;
    EXPECT_EQ(out.fault->code, r.code) << r.destination;
    EXPECT_TRUE(out.copy.names.empty());
  }
  EXPECT_EQ(namesIn(dst.path()), std::vector<std::string>{"into-sub"});
  EXPECT_EQ(namesIn(src / "site"), std::vector<std::string>{"sub"});
  auto big = copy({"huge.bin"}, dst.path());
  EXPECT_EQ(big.fault->next,
            "Corvidel copies up to 100,000 items and 50 GiB at a time. Nothing was copied. Choose fewer items.");
  // The same kind of path with ".." gets another code as a source than as a destination, so the
  // caller can tell which of the two was wrong.
  auto badPath = copyLocal(ctx, progress, {"/a/../b", "", {"a.txt"}, "", "en"});
  EXPECT_EQ(testing::codeOf(badPath.fault), "INVALID_PATH");
}

TEST_F(localCopy, ANameTakenWhileCopyingGoesToTheNextCandidate) {
  writeFile(src / "r.txt", "data");
  // The first bytes copied are the moment another writer takes the name.
  progress.now = [this] {
    writeFile(dst / "r.txt", "theirs");
    return transferProgress::clock::now();
  };
  auto out = copy({"r.txt"}, dst.path());
  ASSERT_FALSE(out.fault) << out.fault->code;
  EXPECT_EQ(out.copy.names, std::vector<std::string>{"r copy.txt"});
  EXPECT_EQ(testing::readFile(dst / "r.txt"), "theirs");
  EXPECT_EQ(testing::readFile(dst / "r copy.txt"), "data");
  EXPECT_EQ(namesIn(dst.path()), (std::vector<std::string>{"r copy.txt", "r.txt"}));
}

TEST_F(localCopy, AStopInsideAFolderRemovesItAndKeepsWhatAPlantedLinkPointsAt) {
  writeFile(src / "empty.txt", "");  // copied first, moves no byte
  fs::create_directories(src / "tree");
  writeFile(src / "tree/a.bin", std::string(1 << 16, 'a'));
  writeFile(src / "tree/b.bin", "b");
  tempFolder outside;
  writeFile(outside / "keep.txt", "keep");
  context stopping = ctx.withCancel();
  // While the folder's first file is copied, someone plants a link inside
  // the unfinished copy (still under its hidden name), and the copy is
  // stopped.
  progress.now = [&] {
    // The planted link leads out of the copied tree. The result of symlink is ignored because a
    // repeated call would find the link already there.
    for (const auto& name : namesIn(dst.path()))
      if (heldTemporaryName(name)) (void)::symlink(outside.path().c_str(), (dst / (name + "/planted")).c_str());
    stopping.cancel();
    return transferProgress::clock::now();
  };
  // Called directly because the fixture's copy() passes ctx, which this test does not cancel.
  auto out = copyLocal(stopping, progress, {src.path(), dst.path(), {"empty.txt", "tree"}, "", "en"});
  ASSERT_TRUE(out.fault);
  EXPECT_EQ(out.copy.names, std::vector<std::string>{"empty.txt"});
  // The finished item stays while the half-made tree goes, hidden name included. Removing that
  // tree has to unlink the planted link itself; following it would delete keep.txt.
  EXPECT_EQ(namesIn(dst.path()), std::vector<std::string>{"empty.txt"});
  EXPECT_EQ(testing::readFile(outside / "keep.txt"), "keep");
}

TEST(CopyTracking, AStopIsToldAsACopyStopAndKeepsWhatWasFinished) {
  transferTracking tracking;
  context ctx;
  auto out = trackCopy(tracking, ctx, "copy-1", "Copy items", [&](const context& op, transferProgress&) {
    // Stopping through the registered id cancels op, the context handed to this callback. It has
    // to come before op.err() is read below, which holds an error only once op has ended.
    tracking.running.find("copy-1")->stop();
    copyOutcome o;
    o.copy.names = {"done.txt"};
    o.destination = "/x";
    o.fault = explain("Copy items", *op.err());
    return o;
  });
  ASSERT_TRUE(out.fault);
  // The callback returned a general fault made from the context's error; trackCopy turns it into
  // the copy's own code. The finished names pass through, while the destination "/x" is dropped.
  EXPECT_EQ(out.fault->code, "COPY_CANCELLED");
  EXPECT_EQ(out.fault->stage, "Copy items");
  EXPECT_TRUE(out.fault->noRetry);
  EXPECT_EQ(out.copy.names, std::vector<std::string>{"done.txt"});
  EXPECT_TRUE(out.destination.empty());
  EXPECT_FALSE(tracking.running.find("copy-1"));

  // A second copy under a running id is refused.
  auto nested = trackCopy(tracking, ctx, "copy-2", "Duplicate", [&](const context&, transferProgress&) {
    // The inner call comes while the outer one still holds "copy-2". Its callback would return an
    // outcome without a fault, so BUSY can only come from the refusal.
    return trackCopy(tracking, ctx, "copy-2", "Duplicate", [](const context&, transferProgress&) { return copyOutcome{}; });
  });
  EXPECT_EQ(testing::codeOf(nested.fault), "BUSY");
}

}  // namespace
}  // namespace corvidel
