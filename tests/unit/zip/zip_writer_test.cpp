// What zip-local writes, read back by Info-ZIP (unzip -t, zipinfo), by
// Python's zipfile and by our own extraction: names, modes, times and bytes;
// links and special files left out; a file that grows meanwhile; Zip64 for
// many entries and for a large file; a name in use kept; Stop leaving nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>

#include "archive_testing.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace corvidel {
namespace {

using namespace testing;

// 14 July 2017, 02:40:00 UTC. The seconds are zero, so the two-second steps of a ZIP entry's DOS
// time lose nothing, and dropping the seconds in the listings hides no difference.
constexpr std::int64_t fixedTime = 1'500'000'000;

// lutimes acts on a link itself, not on its target. A failed ASSERT here leaves only this helper;
// the calling test goes on.
void setTime(const std::string& path) {
  timeval times[2] = {{fixedTime, 0}, {fixedTime, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the blob stays
// large inside the archive too.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Python's view: one line per entry, "name size mode(octal) mtime-tuple", then
// the SHA-256 of every file's bytes as zipfile reads them (it checks CRCs).
std::string pythonListing(const std::string& archive, bool readData = true) {
  // With -c, argv[1] is the archive and argv[2] the flag. The upper 16 bits of external_attr hold
  // the Unix mode, printed in octal with the file type, so a plain 0644 file shows 100644. Folders
  // get no hash. With the flag at 0 only the directory is read and no entry is unpacked.
  const char* script = R"(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None if sys.argv[2] == '1' else True
    for i in z.infolist():
        line = '%s %d %o %s' % (i.filename, i.file_size, i.external_attr >> 16, i.date_time[:5])
        if sys.argv[2] == '1' and not i.is_dir():
            line += ' ' + hashlib.sha256(z.read(i)).hexdigest()[:12]
        print(line)
)";
  auto r = runProgram({"/usr/bin/python3", "-c", script, archive, readData ? "1" : "0"}, {}, {},
                      std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The argument is the path of a file to hash, not its content. Twelve hex digits match the cut in
// pythonListing, and substr also drops the newline that print adds.
std::string sha12(const std::string& bytes) {
  auto r = runProgram({"/usr/bin/python3", "-c",
                       "import sys,hashlib;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()[:12])",
                       bytes});
  return r.out.substr(0, 12);
}

// Written just as Python prints a tuple of five numbers, so it can be compared as text with
// date_time[:5]. Local time is used because DOS times in a ZIP carry no zone; tm_year counts from
// 1900 and tm_mon from 0.
std::string localMinute() {
  std::time_t t = fixedTime;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "(%d, %d, %d, %d, %d)", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

class ZipWriter : public ::testing::Test {
 protected:
  // The app keeps its data in a folder of its own, so listings of root show only what a test and
  // its archives put there. Both folders are declared before the app, which needs data.path() when
  // it is built.
  tempFolder root, data;
  app a{data.path()};
};

TEST_F(ZipWriter, ATreeRoundTripsThroughInfoZipPythonAndOurselves) {
  const std::string tree = root / "tree";
  // Parents come before children, because mkdir makes one level at a time.
  for (const char* d : {"tree", "tree/empty-folder", "tree/nested", "tree/nested/deep"})
    ASSERT_EQ(::mkdir((root / d).c_str(), 0755), 0);
  writeFile(tree + "/empty.txt", "");
  const std::string blob = randomBytes(300 * 1024);
  writeFile(tree + "/nested/deep/blob.bin", blob);
  writeFile(tree + "/\xC3\xA6\xC3\xB8\xC3\xA5 \xC3\xBC.txt", "non-ASCII name\n");
  writeFile(tree + "/secret", "private", 0600);
  // chmod sets the mode exactly, whatever the umask did when the file was created.
  ASSERT_EQ(::chmod((tree + "/secret").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("empty.txt", (tree + "/link").c_str()), 0);
  // A plain open of a pipe for reading waits for a writer, and there is none here, so the writer
  // has to leave it out without such an open.
  ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0644), 0);
  // Times are set once everything exists, because creating an entry changes the mtime of the
  // folder around it. The link and the pipe are not in the list, as neither reaches the archive.
  for (const char* p : {"tree/empty.txt", "tree/nested/deep/blob.bin", "tree/secret", "tree/empty-folder",
                        "tree/nested/deep", "tree/nested", "tree"})
    setTime(root / p);
  setTime(tree + "/\xC3\xA6\xC3\xB8\xC3\xA5 \xC3\xBC.txt");

  response r = archiveCall(a, "zip-local", compression(root.path(), {"tree"}, "out.zip"));
  ASSERT_EQ(codeOfAnswer(r), "none");
  EXPECT_EQ(r.destination, root / "out.zip");
  EXPECT_EQ(r.archive->files, 4);
  EXPECT_EQ(r.archive->folders, 4);
  // 307,200 bytes of blob, 15 of "non-ASCII name\n" and 7 of "private"; empty.txt adds none.
  EXPECT_EQ(r.archive->bytes, blob.size() + 15 + 7);
  EXPECT_EQ(r.archive->skippedCount, 2);
  ASSERT_EQ(r.archive->skipped.size(), 2u);
  EXPECT_EQ(r.archive->skipped[0].name, "tree/link");
  EXPECT_EQ(r.archive->skipped[0].reason, "link");
  EXPECT_EQ(r.archive->skipped[1].reason, "special");

  auto tested = runProgram({"unzip", "-t", r.destination});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  auto info = runProgram({"zipinfo", r.destination});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("-rw-------"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("drwxr-xr-x"), std::string::npos) << info.out;

  const std::string minute = localMinute();
  // Entries come in byte order, each folder ahead of its contents: "empty-folder" sorts before
  // "empty.txt" because '-' is less than '.', and the name starting with 0xC3 is last. Folder
  // names end in a slash and have size 0. The hash of empty.txt is the start of the SHA-256 of no
  // bytes.
  const std::string expected =
      "tree/ 0 40755 " + minute + "\n" +
      "tree/empty-folder/ 0 40755 " + minute + "\n" +
      "tree/empty.txt 0 100644 " + minute + " e3b0c44298fc\n" +
      "tree/nested/ 0 40755 " + minute + "\n" +
      "tree/nested/deep/ 0 40755 " + minute + "\n" +
      "tree/nested/deep/blob.bin 307200 100644 " + minute + " " + sha12(tree + "/nested/deep/blob.bin") + "\n" +
      "tree/secret 7 100600 " + minute + " " + sha12(tree + "/secret") + "\n" +
      "tree/\xC3\xA6\xC3\xB8\xC3\xA5 \xC3\xBC.txt 15 100644 " + minute + " " +
      sha12(tree + "/\xC3\xA6\xC3\xB8\xC3\xA5 \xC3\xBC.txt") + "\n";
  EXPECT_EQ(pythonListing(r.destination), expected);

  // Our own extraction gives the tree back, modes and times included.
  const std::string back = root / "back";
  ASSERT_EQ(::mkdir(back.c_str(), 0755), 0);
  request whole = wholeExtraction(root.path(), "out.zip");
  whole.destination = back;
  response x = archiveCall(a, "unzip-local", whole);
  ASSERT_EQ(codeOfAnswer(x), "none");
  EXPECT_EQ(x.destination, back + "/out");
  EXPECT_EQ(readFile(back + "/out/tree/nested/deep/blob.bin"), blob);
  struct stat st {};
  ASSERT_EQ(::stat((back + "/out/tree/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, fixedTime);
  // Writing deep into nested changes nested's mtime, so this holds only if extraction sets folder
  // times after their contents.
  ASSERT_EQ(::stat((back + "/out/tree/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, fixedTime);
  EXPECT_EQ(x.archive->files, 4);

  // A second extraction takes the next free name.
  x = archiveCall(a, "unzip-local", whole);
  // The first extraction already took "out".
  EXPECT_EQ(x.archive->name, "out (2)");
}

// An archive whose name uses all 255 bytes a name can have, without ".zip":
// its own name is taken (by the archive), so the folder is numbered, on a
// stem cut to leave the number room.
TEST_F(ZipWriter, ANumberedFolderNameStillFitsBesideALongArchiveName) {
  writeFile(root / "a.txt", "a");
  ASSERT_EQ(codeOfAnswer(archiveCall(a, "zip-local", compression(root.path(), {"a.txt"}, "out.zip"))), "none");
  const std::string longest(255, 'n');
  // The archive is made under a short .zip name and renamed afterwards, since zip-local refuses a
  // name such as "a.txt.gz" that lacks the ending.
  ASSERT_EQ(::rename((root / "out.zip").c_str(), (root / longest).c_str()), 0);
  response x = archiveCall(a, "unzip-local", wholeExtraction(root.path(), longest));
  ASSERT_EQ(codeOfAnswer(x), "none") << (x.error ? x.error->title : "");
  // 251 bytes of stem and the 4 of " (2)" make 255 again.
  EXPECT_EQ(x.archive->name, std::string(251, 'n') + " (2)");
  EXPECT_EQ(readFile(root / (std::string(251, 'n') + " (2)/a.txt")), "a");
}

TEST_F(ZipWriter, AFileGrowingWhileReadIsWrittenAsRead) {
  writeFile(root / "grows.log", std::string(300 * 1024, 'g'));
  bool grown = false;
  // The hook appends 100 KiB before the file is read, after the test has made it 300 KiB long. The
  // flag keeps later calls from appending again, so the final size is known.
  a.archiveBeforeRead = [&](const context&) {
    if (grown) return;
    grown = true;
    int fd = ::open((root / "grows.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string more(100 * 1024, 'h');
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };
  response r = archiveCall(a, "zip-local", compression(root.path(), {"grows.log"}, "g.zip"));
  ASSERT_EQ(codeOfAnswer(r), "none");
  // 300 KiB and the 100 KiB appended: the count follows the bytes read, and the size in the
  // directory, 409600, must agree with it.
  EXPECT_EQ(r.archive->bytes, 400u * 1024);
  auto tested = runProgram({"unzip", "-t", r.destination});
  EXPECT_EQ(tested.status, 0) << tested.out;
  EXPECT_NE(pythonListing(r.destination).find("grows.log 409600 "), std::string::npos);
}

TEST_F(ZipWriter, Zip64ForManyEntriesAndForALargeFile) {
  const std::string many = root / "many";
  ASSERT_EQ(::mkdir(many.c_str(), 0755), 0);
  // More than the 65,535 entries that the 16-bit count of a plain ZIP end record can hold.
  constexpr int count = 70'000;
  for (int i = 0; i < count; ++i) {
    int fd = ::open((many + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  response r = archiveCall(a, "zip-local", compression(root.path(), {"many"}, "many.zip"));
  ASSERT_EQ(codeOfAnswer(r), "none");
  EXPECT_EQ(r.archive->files, count);
  auto tested = runProgram({"unzip", "-tq", r.destination}, {}, {}, std::chrono::seconds(120));
  EXPECT_EQ(tested.status, 0) << tested.out.substr(0, 2000);
  auto counted = runProgram({"/usr/bin/python3", "-c", "import sys,zipfile;print(len(zipfile.ZipFile(sys.argv[1]).infolist()))",
                             r.destination});
  // One more than the files, for the entry of the folder "many/" itself.
  EXPECT_EQ(counted.out, std::to_string(count + 1) + "\n");

  // A sparse 5 GiB file: sizes past 4 GiB in the descriptor and the directory.
  const std::string big = root / "big.img";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // The long long literal keeps the shift in 64 bits. ftruncate sets the length without writing
  // data, so the file takes almost no disk space.
  ASSERT_EQ(::ftruncate(fd, 5ll << 30), 0);
  // The last three bytes are real data, so content past the 4 GiB mark is not all zeros; ending at
  // 5 GiB, the write leaves the length unchanged.
  ASSERT_EQ(::pwrite(fd, "end", 3, (5ll << 30) - 3), 3);
  ::close(fd);
  r = archiveCall(a, "zip-local", compression(root.path(), {"big.img"}, "big.zip"));
  ASSERT_EQ(codeOfAnswer(r), "none");
  EXPECT_EQ(r.archive->bytes, 5ull << 30);
  tested = runProgram({"unzip", "-tq", r.destination}, {}, {}, std::chrono::seconds(300));
  EXPECT_EQ(tested.status, 0) << tested.out;
  // Only the directory is listed here, as unzip has just unpacked all 5 GiB to check them.
  EXPECT_NE(pythonListing(r.destination, false).find("big.img 5368709120 "), std::string::npos);
}

TEST_F(ZipWriter, ANameInUseIsKeptAndStopLeavesNothing) {
  writeFile(root / "a.txt", std::string(600 * 1024, 'a'));
  writeFile(root / "Archive.zip", "mine");
  // Taken once both files exist; the refused and the stopped call must each leave root exactly
  // like this.
  const auto before = treeListing(root.path());
  response r = archiveCall(a, "zip-local", compression(root.path(), {"a.txt"}, "Archive.zip"));
  ASSERT_EQ(codeOfAnswer(r), "DESTINATION_EXISTS");
  EXPECT_EQ(r.error->title, "An item named Archive.zip already exists");
  EXPECT_EQ(treeListing(root.path()), before) << "no .zip.part is left";
  EXPECT_EQ(readFile(root / "Archive.zip"), "mine");

  // Stops the operation from inside its own run, at the point before a read. The id has to equal
  // the "z-1" given to compression below, because running is searched by it.
  a.archiveBeforeRead = [&](const context&) { a.transfers.running.find("z-1")->stop(); };
  r = archiveCall(a, "zip-local", compression(root.path(), {"a.txt"}, "New.zip", "z-1"));
  ASSERT_EQ(codeOfAnswer(r), "ARCHIVE_CANCELLED");
  EXPECT_EQ(r.error->stage, "Compress to .zip");
  EXPECT_EQ(treeListing(root.path()), before);

  // The calls below pass no "z-1", so the hook would have no operation to find.
  a.archiveBeforeRead = nullptr;
  // Refused for the archive name: no .zip ending, a leading dot, a slash. Refused for the chosen
  // items: the archive as its own source, the same item twice, no items. Archive.zip exists, yet
  // choosing it as source gives INVALID_ENTRY and not DESTINATION_EXISTS.
  struct {
    std::vector<std::string> names;
    std::string archiveName, code;
  } refusals[] = {
      {{"a.txt"}, "a.txt.gz", "INVALID_NAME"},     {{"a.txt"}, ".hidden.zip", "INVALID_NAME"},
      {{"a.txt"}, "sub/x.zip", "INVALID_NAME"},    {{"Archive.zip"}, "Archive.zip", "INVALID_ENTRY"},
      {{"a.txt", "a.txt"}, "x.zip", "INVALID_ENTRY"}, {{}, "x.zip", "INVALID_ENTRY"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.archiveName);
    EXPECT_EQ(codeOfAnswer(archiveCall(a, "zip-local", compression(root.path(), c.names, c.archiveName))), c.code);
  }
  // Links are left out, so a selection of just one link has nothing to store and is an error, not
  // an empty archive.
  ASSERT_EQ(::symlink("a.txt", (root / "only-link").c_str()), 0);
  r = archiveCall(a, "zip-local", compression(root.path(), {"only-link"}, "l.zip"));
  EXPECT_EQ(codeOfAnswer(r), "ARCHIVE_EMPTY");
}

}  // namespace
}  // namespace corvidel
