// The built-in editor's documents and saves on real files: the decode and
// encode table (break counts and ties, the byte order mark, the 1 MiB limit
// on either side), and the save's change check against files touched,
// deleted, made read-only or swapped while the editor had them open.
#include "tools/text_edit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

// Each row hands raw bytes to decodeText. A row with a code must fail with it; the others must
// give text with LF breaks only, while lineEnding names the kind of break that won the count and
// mixed tells that more than one kind was found.
TEST(TextDocument, DecodeTable) {
  struct row {
    const char* what;
    std::string bytes;
    std::string code;  // "" for success
    // The defaults let a failing row end after its code, since nothing else is compared for it.
    std::string text = {}, lineEnding = {};
    bool mixed = false, bom = false;
  };
  const std::string mib(textEditLimit, 'a');
  // A CRLF counts as one break and not also as a lone LF: "a\r\nb\r\nc\n" is two against one. In
  // the row with two lone CR and two lone LF the tie goes to LF; a third CR turns it to CR. The
  // NUL row gives its length, because a plain literal would end at the NUL.
  const row rows[] = {
      {"no breaks", "abc", "", "abc", "LF"},
      {"CRLF beats a lone LF", "a\r\nb\r\nc\n", "", "a\nb\nc\n", "CRLF", true},
      {"a tie of CRLF and LF goes to CRLF", "a\r\nb\n", "", "a\nb\n", "CRLF", true},
      {"two lone CR and two lone LF", "a\rb\rc\nd\n", "", "a\nb\nc\nd\n", "LF", true},
      {"three lone CR and two lone LF", "a\rb\rc\rd\ne\n", "", "a\nb\nc\nd\ne\n", "CR", true},
      {"CRLF outnumbered by lone LF", "a\r\nb\nc\n", "", "a\nb\nc\n", "LF", true},
      {"a byte order mark", "\xEF\xBB\xBFhi\r\n", "", "hi\n", "CRLF", false, true},
      {"exactly 1 MiB", mib, "", mib, "LF"},
      {"one byte more", mib + "a", "TEXT_TOO_LARGE"},
      {"a NUL byte", std::string("a\0b", 3), "TEXT_BINARY"},
      {"invalid UTF-8", "caf\xE9", "TEXT_ENCODING"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto doc = decodeText(r.bytes);
    if (!r.code.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.failure().code, r.code);
      // A failed result holds no document, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(doc) << doc.failure().code;
    EXPECT_EQ(doc->text, r.text);
    EXPECT_EQ(doc->lineEnding, r.lineEnding);
    EXPECT_EQ(doc->mixed, r.mixed);
    EXPECT_EQ(doc->bom, r.bom);
    // Size and hash describe the raw bytes, mark included.
    EXPECT_EQ(doc->size, static_cast<std::int64_t>(r.bytes.size()));
    // For the row with the mark this covers seven bytes, three of mark, "hi" and CRLF, although
    // the decoded text has only three.
    EXPECT_EQ(doc->sha256, hashBytes(r.bytes));
  }
}

TEST(TextDocument, EncodeTable) {
  struct row {
    const char* what;
    std::string text;
    bool bom;
    std::string lineEnding;
    std::string code;
    std::string bytes = {};
  };
  // Each LF grows to two bytes as CRLF, so half the limit in breaks encodes to exactly 1 MiB, and
  // one more break goes two bytes past it. The limit is thus measured on the encoded bytes, not on
  // the text.
  const std::string half(textEditLimit / 2, '\n');
  // In "a\r\nb\rc\n" the CRLF must become a single CR; handling its two characters apart would
  // give an extra empty line.
  const row rows[] = {
      {"a mixed file saved unchanged gets one break", "a\nb\nc\n", false, "CRLF", "", "a\r\nb\r\nc\r\n"},
      {"breaks the page left in are made one kind", "a\r\nb\rc\n", false, "CR", "", "a\rb\rc\r"},
      {"the mark is put back", "hi\n", true, "LF", "", "\xEF\xBB\xBFhi\n"},
      {"an unknown break", "x", false, "NEL", "INVALID_TEXT"},
      {"a NUL", std::string("a\0", 2), false, "LF", "TEXT_BINARY"},
      {"text that is not UTF-8", "\xFF", false, "LF", "TEXT_BINARY"},
      {"exactly 1 MiB after CRLF", half, false, "CRLF", "", std::string()},
      {"LF made CRLF passes 1 MiB", half + "\n", false, "CRLF", "TEXT_TOO_LARGE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto bytes = encodeText(r.text, r.bom, r.lineEnding);
    if (!r.code.empty()) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.failure().code, r.code);
      continue;
    }
    ASSERT_TRUE(bytes) << bytes.failure().code;
    // An empty expectation stands for "exactly the limit in size", so a row for an empty text
    // can't be added without changing this branch.
    if (!r.bytes.empty()) EXPECT_EQ(*bytes, r.bytes);
    else EXPECT_EQ(bytes->size(), static_cast<std::size_t>(textEditLimit));
  }
}

// The tests open a document, alter the file behind it, then save with saveOf. The document is the
// editor's memory of the file, so passing an older one plays an editor that is out of date.
class TextSave : public ::testing::Test {
 protected:
  // Opens the file as the editor does.
  textDocument open() {
    auto doc = localTextRead(dir.path(), "notes.txt");
    // An ASSERT can't be used in a function that returns a value, so a failed read is recorded
    // here and the test goes on with an empty document.
    EXPECT_TRUE(doc) << doc.failure().code;
    return doc ? *doc : textDocument{};
  }
  textSave saveOf(const textDocument& doc, std::string text, bool force = false) {
    textSave s;
    s.path = dir.path();
    s.name = "notes.txt";
    s.text = std::move(text);
    s.bom = doc.bom;
    s.lineEnding = doc.lineEnding;
    // The order is time, size, hash, then force; the first three come from the opening, not from
    // the file as it is now.
    s.expect = {doc.modified, doc.size, doc.sha256, force};
    return s;
  }
  std::string file() const { return dir / "notes.txt"; }
  // Gives 0 when the file is missing. The mask keeps set-user-id, set-group-id and the sticky bit
  // beside the permissions.
  mode_t modeOf() const {
    struct stat st {};
    return ::lstat(file().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Nothing of a save is left beside the file.
  void noTemporaryLeft() {
    // With a start of 0, rfind matches only at the front of the name, so 0 means that the name
    // begins with the prefix.
    for (const std::string& n : testing::namesIn(dir.path()))
      EXPECT_NE(n.rfind(std::string(textTempPrefix), 0), 0u) << n;
  }
  testing::tempFolder dir;
};

TEST_F(TextSave, SavesInPlaceWithTheFilesBreaksAndMode) {
  // 0640 differs from the 0644 of a newly created file, so the mode check below shows that the
  // bits came from the old file.
  testing::writeFile(file(), "one\r\ntwo\r\n", 0640);
  textDocument doc = open();
  EXPECT_EQ(doc.text, "one\ntwo\n");
  auto saved = localTextWrite(saveOf(doc, "one\ntwo\nthree\n"));
  ASSERT_TRUE(saved) << saved.failure().code;
  EXPECT_EQ(testing::readFile(file()), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(modeOf(), 0640u);
  EXPECT_EQ(saved->text, "");
  EXPECT_EQ(saved->sha256, hashBytes("one\r\ntwo\r\nthree\r\n"));
  noTemporaryLeft();
  // The answer is what the next save expects.
  EXPECT_TRUE(localTextWrite(saveOf(*saved, "again\n")));
}

TEST_F(TextSave, ATouchedFileIsOnlyReplacedWithForce) {
  testing::writeFile(file(), "mine\n", 0600);
  textDocument doc = open();
  // The size goes from 5 to 15 bytes, so the change shows even if both writes get the same time.
  testing::writeFile(file(), "theirs, longer\n", 0600);
  ::chmod(file().c_str(), 04755);  // the kept bits include set-user-id

  auto refused = localTextWrite(saveOf(doc, "mine, edited\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "LOCAL_CHANGED");
  const json& changed = refused.failure().changed;
  EXPECT_EQ(changed["openedSize"], 5);
  EXPECT_EQ(changed["currentSize"], 15);
  EXPECT_EQ(changed["openedModified"], doc.modified);
  EXPECT_TRUE(changed.contains("currentModified"));
  EXPECT_EQ(testing::readFile(file()), "theirs, longer\n");

  // Overwrite: the re-check just before the rename must honour it too.
  auto forced = localTextWrite(saveOf(doc, "mine, edited\n", true));
  ASSERT_TRUE(forced) << forced.failure().code << " " << forced.failure().next;
  EXPECT_EQ(testing::readFile(file()), "mine, edited\n");
  // The mode is that of the file at the time of the save, not the 0600 it had when opened.
  EXPECT_EQ(modeOf(), 04755u);
  noTemporaryLeft();
}

TEST_F(TextSave, TheSameSizeAndTimeWithOtherBytesIsCaughtByTheHash) {
  testing::writeFile(file(), "aaaa\n");
  textDocument doc = open();
  struct stat st {};
  ::lstat(file().c_str(), &st);
  testing::writeFile(file(), "bbbb\n");
  // utimensat takes the access time first and the modification time second. With the time put back
  // and five bytes in both versions, only the hash differs.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, file().c_str(), times, 0);
  auto refused = localTextWrite(saveOf(doc, "cccc\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "LOCAL_CHANGED");
}

TEST_F(TextSave, ADeletedFileIsMissingAndForceCreatesIt0644) {
  testing::writeFile(file(), "gone soon\n", 0600);
  textDocument doc = open();
  ::unlink(file().c_str());
  auto refused = localTextWrite(saveOf(doc, "back\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "LOCAL_CHANGED");
  EXPECT_EQ(refused.failure().changed["missing"], true);
  EXPECT_FALSE(refused.failure().changed.contains("currentModified"));

  auto forced = localTextWrite(saveOf(doc, "back\n", true));
  ASSERT_TRUE(forced) << forced.failure().code;
  EXPECT_EQ(testing::readFile(file()), "back\n");
  // The 0600 of the deleted file is not carried over.
  EXPECT_EQ(modeOf(), 0644u);
}

TEST_F(TextSave, ReadOnlyFilesAreRefusedEvenWithForce) {
  testing::writeFile(file(), "locked\n", 0444);
  textDocument doc = open();
  EXPECT_TRUE(doc.readOnly);
  // The file is unchanged since it was opened, so the refusal comes from its mode and not from the
  // change check.
  for (bool force : {false, true}) {
    auto refused = localTextWrite(saveOf(doc, "changed\n", force));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure().code, "TEXT_READ_ONLY");
  }
  EXPECT_EQ(testing::readFile(file()), "locked\n");
}

TEST_F(TextSave, SwappedItemsAreRefused) {
  testing::writeFile(dir / "target.txt", "elsewhere\n");
  // The link leads to a readable regular file, so following it would make the read succeed.
  ASSERT_EQ(::symlink("target.txt", file().c_str()), 0);
  auto read = localTextRead(dir.path(), "notes.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.failure().code, "FILE_REQUIRED");

  // A FIFO in the file's place is refused at once, never waited on.
  ::unlink(file().c_str());
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  // Built by hand, as there is no opened document to start from. The expectation keeps its
  // defaults, yet the answer is FILE_REQUIRED and not LOCAL_CHANGED.
  textSave s;
  s.path = dir.path();
  s.name = "notes.txt";
  s.lineEnding = "LF";
  s.text = "x";
  EXPECT_EQ(localTextWrite(s).failure().code, "FILE_REQUIRED");
  EXPECT_EQ(localTextRead(dir.path(), "notes.txt").failure().code, "FILE_REQUIRED");
  EXPECT_EQ(localTextRead(dir.path(), "../x").failure().code, "INVALID_ENTRY");
  noTemporaryLeft();
}

TEST_F(TextSave, AFailedRenameLeavesNoTemporaryFile) {
  // A folder in the name's place: the rename of a file over it fails.
  testing::writeFile(file(), "x\n");
  auto root = rooted::open(dir.path());
  ASSERT_TRUE(root);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  testing::writeFile(dir / "sub/keep", "k");
  auto p = writeRootText(*root, "sub", "text", 0644);
  // A true result is a problem here, so this asserts that the write failed.
  ASSERT_TRUE(p);
  noTemporaryLeft();
  // A hook's refusal leaves the file as it was.
  auto hooked = writeRootText(*root, "notes.txt", "new", 0644, [] {
    return std::optional<problem>(issue("Edit text", "LOCAL_CHANGED", "t", "n"));
  });
  // The hook's problem comes back as the result of the write, and the file must still hold its old
  // text.
  ASSERT_TRUE(hooked);
  EXPECT_EQ(testing::readFile(file()), "x\n");
  noTemporaryLeft();
}

}  // namespace
}  // namespace corvidel
