// The rules every archive name and path passes, and the number texts of
// the limit messages.
#include <gtest/gtest.h>

#include "core/number_text.hpp"
#include "zip/archive_index.hpp"
#include "zip/archive_zip.hpp"

namespace corvidel {
namespace {

// A value of nullopt means the name is refused. Cleaning drops "." and empty parts and turns
// backslashes into slashes, so "./a//b/./c/" becomes "a/b/c", while any ".." in the cases here
// refuses the name.
TEST(ArchiveRules, EntryNamesAreCleanedOrRefused) {
  // The loop runs archiveMaxDepth + 1 times, so with the final "f" this path has two parts more
  // than the limit.
  const std::string deep = [] {
    std::string s;
    for (std::size_t i = 0; i <= archiveMaxDepth; ++i) s += "a/";
    return s + "f";
  }();
  // Starting at 1 gives archiveMaxDepth - 1 folders plus "f", which is exactly the limit and must
  // still pass.
  const std::string deepest = [] {
    std::string s;
    for (std::size_t i = 1; i < archiveMaxDepth; ++i) s += "a/";
    return s + "f";
  }();
  struct {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"docs/readme.txt", "docs/readme.txt"},
      {"docs\\sub\\x", "docs/sub/x"},
      {"./a//b/./c/", "a/b/c"},
      {"", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\x", std::nullopt},
      {"C:x", std::nullopt},
      {"c:\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"bad\xff", std::nullopt},
      {"tab\there", std::nullopt},
      {"c1\xc2\x85", std::nullopt},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), std::nullopt},
      {"./", std::nullopt},
      {deepest, deepest},
      {deep, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zipEntryPath(c.name), c.path);
  }
  // zipEntryPath refuses "./" and a leading slash; normalizeArchiveName takes both, giving an
  // empty name for the root.
  EXPECT_EQ(normalizeArchiveName("./"), "") << "the index takes the root record";
  EXPECT_EQ(normalizeArchiveName("/x/"), "x");
  EXPECT_EQ(normalizeArchiveName("a/../b"), std::nullopt);
}

TEST(ArchiveRules, DisplayPathsNameTheArchiveAndTheFolder) {
  // A space and the UTF-8 bytes of U+203A. After this mark comes either the end or a space and the
  // inner folder; "docs/" straight after it is refused. A mark within a folder name stays part of
  // the archive path, as the last case shows.
  const std::string m = " \xE2\x80\xBA";
  struct {
    std::string display;
    bool ok;
    std::string archive, inner;
  } cases[] = {
      {"/home/a/x.zip" + m, true, "/home/a/x.zip", ""},
      {"/home/a/x.zip" + m + " docs/sub/", true, "/home/a/x.zip", "docs/sub"},
      {"/home/a/X.ZIP" + m + " d/", true, "/home/a/X.ZIP", "d"},
      {"/home/a/x.zip", true, "/home/a/x.zip", ""},
      {"/home/a/x.zip" + m + "docs/", false, "", ""},
      {"/home/a/x.zip" + m + " ../x/", false, "", ""},
      {"/home/a/x.txt", false, "", ""},
      {"relative/x.zip", false, "", ""},
      {"/home/a/../x.zip", false, "", ""},
      {"/home/a/x.zip\n" + m, false, "", ""},
      {"/a" + m + "/x.zip" + m + " d/", true, "/a" + m + "/x.zip", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    auto place = parseArchivePath(c.display);
    // Must be an ASSERT, since the lines below dereference place.
    ASSERT_EQ(place.has_value(), c.ok);
    if (!place) continue;
    EXPECT_EQ(place->archive, c.archive);
    EXPECT_EQ(place->inner, c.inner);
  }
}

TEST(ArchiveRules, NumbersAndNamesOfMessages) {
  EXPECT_EQ(groupDigits(0), "0");
  EXPECT_EQ(groupDigits(999), "999");
  EXPECT_EQ(groupDigits(100000), "100,000");
  EXPECT_EQ(groupDigits(1234567), "1,234,567");
  EXPECT_EQ(describeBytes(archiveMaxBytes), "20 GiB");
  EXPECT_EQ(describeBytes(3 << 20), "3 MiB");
  // One byte over 1 MiB is no whole unit, so the exact count is shown.
  EXPECT_EQ(describeBytes((1 << 20) + 1), "1048577 bytes");
  EXPECT_EQ(extractByteLimit(10 * 1024), unzipRatioFloor);
  // 1 MiB of archive allows 100 MiB of output, a ratio of 100. The 10 KiB archive above gets the
  // floor instead, and the 1 TiB one below is held to archiveMaxBytes.
  EXPECT_EQ(extractByteLimit(1 << 20), 100ull << 20);
  EXPECT_EQ(extractByteLimit(std::int64_t(1) << 40), archiveMaxBytes);

  EXPECT_EQ(archiveFolderName("photos.zip"), "photos");
  EXPECT_EQ(archiveFolderName("Photos.ZIP"), "Photos");
  EXPECT_EQ(archiveFolderName(".zip"), "Archive");
  // Trailing dots and spaces go along with the extension. A stem that is empty or starts with a
  // dot gives "Archive".
  EXPECT_EQ(archiveFolderName("dots... .zip"), "dots");
  EXPECT_EQ(archiveFolderName(".hidden.zip"), "Archive");

  EXPECT_EQ(shownArchiveName(std::string("a\0b\x01", 4)), "a?b?");
  // The two-byte character fills bytes 200 and 201, so a cut after 200 bytes would split it; it is
  // dropped whole.
  const std::string shown = shownArchiveName(std::string(199, 'x') + "\xC3\xA6" + "yyy");
  EXPECT_EQ(shown, std::string(199, 'x') + "…") << "cut at a character, never inside one";
  EXPECT_EQ(unsafeArchive(std::string_view("../x\"y")).next,
            "The entry \"../x\\\"y\" would be placed outside the new folder or cannot be created here. Nothing "
            "was extracted.");
}

}  // namespace
}  // namespace corvidel
