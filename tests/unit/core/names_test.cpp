/*
 * Puts each sample text through six validators side by side, then drives mkdirLocal inside
 * temporary folders. The table shows how the rules differ for one text: a listed name may hold
 * what a new folder's name may not, and a path may be readable text without being a usable folder.
 * The folder tests then check the same rules end to end, by the error code that comes back and by
 * what stat finds on disk. Each folder test makes its own temporary folder, but the umask test
 * also touches state of the whole process.
 */
#include "core/names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "local/new_folder.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

TEST(Names, OneTableOfNamesAndPaths) {
  // The pair straddles the limit for new folder names: 255 bytes pass validFolderName and 256 do
  // not, while validName takes both.
  const std::string long255(255, 'a'), long256(256, 'a');
  // The slash counts towards the length: 1 + 4095 = 4096 bytes is still accepted as a folder, and
  // one byte more is refused by every path check.
  const std::string path4096 = "/" + std::string(4095, 'p');
  const std::string path4097 = "/" + std::string(4096, 'p');
  using namespace std::string_literals;
  struct row {
    std::string text;
    // One column, folder, serves both validRemoteFolder and validLocalFolder, so the two must
    // agree on each row.
    bool name, folderName, pathText, folder, item;
  };
  // Rows with a NUL inside need the s suffix; without it the string would end at the NUL and
  // "a\0b" would be tested as "a". The dot segments show that cleanPathText looks at characters
  // and length, not at shape: "/srv/../www" passes it and fails the folder checks.
  const row rows[] = {
      // text                      validName folderName cleanPathText valid*Folder validItemPath
      {"",                          false, false, false, false, false},
      {".",                         false, false, true,  false, false},
      {"..",                        false, false, true,  false, false},
      {"a/b",                       false, false, true,  false, false},
      {"a\0b"s,                     false, false, false, false, false},
      {"report.txt",                true,  true,  true,  false, false},
      {"two inner  spaces",         true,  true,  true,  false, false},
      {" leading",                  true,  false, true,  false, false},
      {"trailing ",                 true,  false, true,  false, false},
      {"nbsp\u00a0",                true,  false, true,  false, false},
      {"\u3000ideographic",         true,  false, true,  false, false},
      {"next\u0085",                true,  false, false, false, false},  // U+0085 is also a C1 control
      {".hidden",                   true,  false, true,  false, false},
      {"back\\slash",               true,  false, true,  false, false},
      {"tab\there",                 true,  false, false, false, false},
      {"del\x7f",                   true,  false, false, false, false},
      {"csi\u009b",                 true,  false, false, false, false},
      {"\u00e6\u00f8\u00e5 ok",     true,  true,  true,  false, false},  // above the C1 range
      {"\u2028inner\u2028x",        true,  false, true,  false, false},  // line separator at the start
      {"bad\xff",                   true,  false, false, false, false},
      {"overlong\xc0\xaf",          true,  false, false, false, false},
      {"surrogate\xed\xa0\x80",     true,  false, false, false, false},
      {long255,                     true,  true,  true,  false, false},
      {long256,                     true,  false, true,  false, false},
      {"/",                         false, false, true,  true,  true},
      {"/srv/www",                  false, false, true,  true,  true},
      {"/srv/www/",                 false, false, true,  false, false},
      {"/srv//www",                 false, false, true,  false, false},
      {"/srv/./www",                false, false, true,  false, false},
      {"/srv/../www",               false, false, true,  false, false},
      {"/..",                       false, false, true,  false, false},
      {"srv/www",                   false, false, true,  false, false},
      {path4096,                    false, false, true,  true,  true},
      {path4097,                    false, false, false, false, false},
      {"/line\nfeed",               false, false, false, false, true},
      // Listed names may hold any character but NUL and "/"; a folder path may not.
      {"/cr\rx",                    false, false, false, false, true},
      {"/tab\there",                false, false, false, false, true},
      {"/del\x7f",                  false, false, false, false, true},
      {"/next\u0085",               false, false, false, false, true},
      {"/nul\0x"s,                  false, false, false, false, false},
      {"/bad\xff",                  false, false, false, false, false},
      {"/srv/./tab\t",              false, false, false, false, false},
  };
  for (const auto& r : rows) {
    // PrintToString escapes the text, so control bytes and NULs stay visible in a failure message.
    SCOPED_TRACE(::testing::PrintToString(r.text));
    EXPECT_EQ(validName(r.text), r.name);
    EXPECT_EQ(validFolderName(r.text), r.folderName);
    EXPECT_EQ(cleanPathText(r.text), r.pathText);
    EXPECT_EQ(validRemoteFolder(r.text), r.folder);
    EXPECT_EQ(validLocalFolder(r.text), r.folder);
    EXPECT_EQ(validItemPath(r.text), r.item);
  }
}

TEST(NewFolder, CreatesOneFolderAndRefusesWhatItMust) {
  testing::tempFolder t;
  testing::writeFile(t / "taken", "x");

  // mkdirLocal answers with a problem or nothing, so a false result means the folder was made. The
  // first row below needs this folder to exist.
  EXPECT_FALSE(mkdirLocal(t.path(), "New folder"));
  struct stat st {};
  ASSERT_EQ(::stat((t / "New folder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  struct row {
    std::string parent, name, code;
  };
  // In the last row a C call would stop reading at the NUL and see only the temporary folder,
  // which exists, so the text must be refused before it gets that far.
  const row rows[] = {
      {t.path(), "New folder", "DESTINATION_EXISTS"},
      {t.path(), "taken", "DESTINATION_EXISTS"},  // a file holds the name
      {t / "missing", "x", "LOCAL_PATH_NOT_FOUND"},
      {t / "taken", "x", "LOCAL_NOT_A_FOLDER"},  // the parent is a file
      {t.path(), "../escape", "INVALID_FOLDER_NAME"},
      {t.path(), ".hidden", "INVALID_FOLDER_NAME"},
      {t.path(), " padded ", "INVALID_FOLDER_NAME"},
      {"", "x", "INVALID_PATH"},
      {"relative/folder", "x", "INVALID_PATH"},
      {t.path() + std::string(1, '\0') + "/elsewhere", "x", "INVALID_PATH"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.parent + " + " + r.name);
    auto p = mkdirLocal(r.parent, r.name);
    // The lines below read through p, so a row that wrongly succeeds has to end the test here.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code, r.code);
    EXPECT_EQ(p->stage, "Create folder");
  }
  // Nothing was made above the parent or beside it.
  EXPECT_NE(::stat((t / "missing").c_str(), &st), 0);
  EXPECT_NE(::stat((t / "escape").c_str(), &st), 0);
}

TEST(NewFolder, ModeIsNarrowedByTheUmask) {
  testing::tempFolder t;
  // The umask belongs to the whole process. It is put back before the first assertion, because a
  // failed ASSERT returns at once and would leave 027 in force for later tests.
  mode_t old = ::umask(027);
  auto p = mkdirLocal(t.path(), "private");
  ::umask(old);
  ASSERT_FALSE(p);
  struct stat st {};
  ASSERT_EQ(::stat((t / "private").c_str(), &st), 0);
  // 027 takes write from the group and everything from others: 0777 & ~027 = 0750. The mask 0777
  // drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace corvidel
