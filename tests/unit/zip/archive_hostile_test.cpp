// Hostile and broken archives through every reader: names that would climb
// out, links, duplicates, bombs, damage and floods of entries are hidden and
// counted by the listing, refused or left out by the extractions, and never
// write anything outside the destination, or anything at all on refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_testing.hpp"
#include "test_support.hpp"
#include "zip/archive_rules.hpp"
#include "zip_fixture.hpp"

namespace corvidel {
namespace {

using namespace testing;

// Builds archives whose names, sizes, checksums or flags lie and sends them through listing,
// preview, selected extraction and whole extraction. The readers may answer differently: a listing
// hides and counts a bad entry, while a whole extraction often refuses the archive. Most tests
// take a treeListing before a call and compare it afterwards, so a stray file shows up even when
// the answer looks right. A count of reads from archiveBeforeRead tells a refusal made in advance
// from one made while data was being unpacked.
zipFixtureEntry hostileFileEntry(std::string name, std::string data) {
  zipFixtureEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// Lines of a treeListing begin with the kind of the item, "l " for a symbolic link, "f " for a
// file and "d " for a folder.
bool anyLink(const std::vector<std::string>& listing) {
  for (const auto& line : listing)
    if (line.starts_with("l ")) return true;
  return false;
}

class HostileArchive : public ::testing::Test {
 protected:
  tempFolder root;  // holds the archives, the destinations and "outside"
  tempFolder data;
  app a{data.path()};
};

// Each case: the archive's entries, then what the listing of its root shows
// and skips, and what a whole extraction answers.
struct hostileCase {
  std::string title;
  std::vector<zipFixtureEntry> entries;
  std::vector<std::string> shown;           // names listed at the root
  std::vector<archiveSkip> skipped;         // the listing's skips
  std::string unzipCode;                    // of unzip-local
  std::string namedInNext;                  // unzip-local's next step names this entry
};

TEST_F(HostileArchive, NamesThatLeaveTheFolderLinksAndDuplicates) {
  // The length is given because a plain string literal would end at the zero byte and leave just
  // "a".
  const std::string nul("a\0b", 3);
  std::vector<hostileCase> cases = {
      {"parent", {hostileFileEntry("ok.txt", "ok"), hostileFileEntry("../x", "x")}, {"ok.txt"}, {{"../x", "unsafe"}},
       "ZIP_UNSAFE_NAME", "\"../x\""},
      {"absolute", {hostileFileEntry("ok.txt", "ok"), hostileFileEntry("/x", "x")}, {"ok.txt"}, {{"/x", "unsafe"}},
       "ZIP_UNSAFE_NAME", "\"/x\""},
      {"drive", {hostileFileEntry("ok.txt", "ok"), hostileFileEntry("C:x", "x")}, {"ok.txt"}, {{"C:x", "unsafe"}},
       "ZIP_UNSAFE_NAME", "\"C:x\""},
      {"backslashes", {hostileFileEntry("ok.txt", "ok"), hostileFileEntry("a\\..\\..\\x", "x")}, {"ok.txt"},
       {{"a\\..\\..\\x", "unsafe"}}, "ZIP_UNSAFE_NAME", "\"a\\\\..\\\\..\\\\x\""},
      {"nul", {hostileFileEntry("ok.txt", "ok"), hostileFileEntry(nul, "x")}, {"ok.txt"}, {{"a?b", "unsafe"}},
       "ZIP_UNSAFE_NAME", "\"a?b\""},
      {"bad utf-8", {hostileFileEntry("ok.txt", "ok"), [] {
                       // The byte 0xff cannot occur in valid UTF-8, and it is shown as "?" like
                       // the zero byte in the case above.
                       auto e = hostileFileEntry("bad\xff", "x");
                       e.flags = 0;  // not marked UTF-8: a legacy name
                       return e;
                     }()},
       {"ok.txt"}, {{"bad?", "unsafe"}}, "ZIP_UNSAFE_NAME", "\"bad?\""},
      {"long element", {hostileFileEntry("ok.txt", "ok"), hostileFileEntry(std::string(256, 'n'), "x")}, {"ok.txt"},
       {{std::string(200, 'n') + "…", "unsafe"}}, "ZIP_UNSAFE_NAME", std::string(120, 'n') + "…"},
      {"link then through it", {hostileFileEntry("ok.txt", "ok"), linkEntry("link", "/etc"), hostileFileEntry("link/f", "f")},
       {"link", "ok.txt"}, {{"link/f", "duplicate"}}, "none", ""},
      {"duplicates", {hostileFileEntry("d.txt", "first"), hostileFileEntry("d.txt", "second")}, {"d.txt"},
       {{"d.txt", "duplicate"}}, "ZIP_DUPLICATE_NAME", ""},
  };
  const std::string outside = root / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Every case has its own folder with the archive in it. The whole extraction would create h
    // there, so an entry such as ../x would land in this folder, where the comparison below sees
    // it.
    const std::string folder = root / c.title;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string archive = folder + "/h.zip";
    writeZip(archive, c.entries);

    response listed = archiveCall(a, "archive-list", archiveListing(rootOf(archive)));
    ASSERT_EQ(codeOfAnswer(listed), "none");
    std::vector<std::string> names;
    for (const auto& e : listed.list->entries) names.push_back(e.name);
    EXPECT_EQ(names, c.shown);
    ASSERT_EQ(listed.archiveList->skipped.size(), c.skipped.size());
    // The order counts, and so does the displayed form of the name: unprintable bytes appear as
    // "?", and the name of 256 letters is cut to 200 and an ellipsis.
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(listed.archiveList->skipped[i].name, c.skipped[i].name);
      EXPECT_EQ(listed.archiveList->skipped[i].reason, c.skipped[i].reason);
    }
    EXPECT_EQ(listed.archiveList->skippedCount, static_cast<std::int64_t>(c.skipped.size()));

    // What is shown extracts, and nothing else arrives.
    const std::string into = folder + "/into";
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    std::vector<std::string> plain;
    // Entries with an issue, such as the link, are shown but cannot be extracted, so they are left
    // out of the selection.
    for (const auto& e : listed.list->entries)
      if (e.archiveIssue.empty()) plain.push_back(e.name);
    response extracted = archiveCall(a, "archive-extract", extraction(rootOf(archive), plain, into));
    ASSERT_EQ(codeOfAnswer(extracted), "none");
    std::vector<std::string> expected;
    // The size of the first entry serves for all, because in each case the one plain name is that
    // entry: ok.txt with 2 bytes, or d.txt with the 5 bytes of "first". The second d.txt has 6
    // bytes, so this also proves that the first duplicate wins.
    for (const auto& n : plain) expected.push_back("f " + n + " " + std::to_string(c.entries[0].data.size()));
    EXPECT_EQ(treeListing(into), expected);

    // A whole extraction is refused before it writes, or leaves no link.
    const auto before = treeListing(folder);
    response whole = archiveCall(a, "unzip-local", wholeExtraction(folder, "h.zip"));
    EXPECT_EQ(codeOfAnswer(whole), c.unzipCode);
    // Just the link case gets through without an error; its result is checked after the loop.
    if (whole.error) {
      EXPECT_EQ(treeListing(folder), before) << "nothing in or beside the destination";
      EXPECT_TRUE(whole.error->noRetry);
      if (!c.namedInNext.empty()) {
        EXPECT_NE(whole.error->next.find(c.namedInNext), std::string::npos) << whole.error->next;
      }
    }
    EXPECT_TRUE(treeListing(outside).empty());
  }
  EXPECT_FALSE(anyLink(treeListing(root.path()))) << "no link is ever created";
  // The whole extraction leaves out the link, so the name is free for link/f to create an ordinary
  // folder. The listing decides the other way: there the link holds the name and link/f is the
  // duplicate.
  EXPECT_EQ(treeListing(root / "link then through it/h"),
            (std::vector<std::string>{"d link/", "f link/f 1", "f ok.txt 2"}));
}

// The destination already has sub as a link to a folder elsewhere. Treating it as a folder to
// merge into would write f outside the destination, so it counts as an item of another kind.
TEST_F(HostileArchive, ALinkInTheDestinationIsAConflictOfKinds) {
  const std::string archive = root / "a.zip";
  writeZip(archive, {folderEntry("sub"), hostileFileEntry("sub/f", "inside")});
  const std::string elsewhere = root / "elsewhere", into = root / "into";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (into + "/sub").c_str()), 0);
  // Without overwrite the existing name is reported first; with it, the difference in kind still
  // stops the extraction.
  for (bool overwrite : {true, false}) {
    response r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"sub"}, into, overwrite));
    EXPECT_EQ(codeOfAnswer(r), overwrite ? "ARCHIVE_KIND_CONFLICT" : "DESTINATION_EXISTS");
  }
  EXPECT_TRUE(treeListing(elsewhere).empty());
}

TEST_F(HostileArchive, BombsStopAtTheirDeclaredSize) {
  const std::string archive = root / "bomb.zip";
  zipFixtureEntry bomb;
  bomb.name = "bomb";
  bomb.method = 8;
  // The compressed data really unpacks to 1 GiB while the entry claims 1024 bytes. The claim
  // passes any check made in advance, so the limit has to hold while unpacking.
  bomb.payload = deflatedZeros(1ull << 30);
  bomb.declaredSize = 1024;
  writeZip(archive, {hostileFileEntry("ok.txt", "ok"), bomb});
  int reads = 0;
  a.archiveBeforeRead = [&](const context&) { ++reads; };

  const std::string into = root / "into";
  ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
  // ok.txt is chosen along with the bomb, so the empty folder afterwards shows that a sound file
  // from the same run does not stay behind either.
  response r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"ok.txt", "bomb"}, into));
  EXPECT_EQ(codeOfAnswer(r), "ZIP_TOO_LARGE");
  EXPECT_EQ(r.error->stage, "Extract archive") << "the limit's own stage, whichever action ran";
  EXPECT_LE(reads, 3) << "the stream ends at 1 KiB + 1 byte, not at 1 GiB";
  EXPECT_TRUE(treeListing(into).empty()) << "its files removed";

  const auto before = treeListing(root.path());
  r = archiveCall(a, "unzip-local", wholeExtraction(root.path(), "bomb.zip"));
  EXPECT_EQ(codeOfAnswer(r), "ZIP_TOO_LARGE");
  EXPECT_EQ(treeListing(root.path()), before);

  // 10 KiB declaring 2 MiB: past the 1 MiB floor, refused before writing.
  writeZip(root / "ratio.zip", [] {
    std::vector<zipFixtureEntry> entries;
    // Two entries of 5 KiB, each claiming 1 MiB, make 2 MiB from an archive of little more than 10
    // KiB. A hundred times its size is about 1 MiB, so the claim is roughly double what is
    // allowed.
    for (const char* n : {"one", "two"}) {
      zipFixtureEntry e = hostileFileEntry(n, std::string(5 * 1024, 'r'));
      e.declaredSize = 1 << 20;
      entries.push_back(e);
    }
    return entries;
  }());
  // Set back after the bomb's reads. It must still be 0 after both extractions, which shows that
  // the declared sizes alone led to the refusal.
  reads = 0;
  const auto beforeRatio = treeListing(root.path());
  r = archiveCall(a, "unzip-local", wholeExtraction(root.path(), "ratio.zip"));
  EXPECT_EQ(codeOfAnswer(r), "ZIP_TOO_LARGE");
  EXPECT_EQ(r.error->next,
            "Corvidel extracts up to 100,000 items and 20 GiB, and at most 100 times the archive's size. Nothing "
            "was kept.");
  r = archiveCall(a, "archive-extract", extraction(rootOf(root / "ratio.zip"), {"one", "two"}, into));
  EXPECT_EQ(codeOfAnswer(r), "ZIP_TOO_LARGE");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(treeListing(root.path()), beforeRatio);
}

TEST_F(HostileArchive, DamagedDataIsRefusedEverywhere) {
  // Three kinds of damage: 5 bytes of data where 10 are declared, a checksum that does not fit the
  // data, and a deflate stream cut off after 8 bytes.
  zipFixtureEntry shortData = hostileFileEntry("short.txt", "hello");
  shortData.declaredSize = 10;
  zipFixtureEntry badCrc = hostileFileEntry("crc.txt", "hello");
  badCrc.crc = 0xdeadbeef;
  zipFixtureEntry cut = hostileFileEntry("cut.txt", std::string(4000, 'c'));
  cut.method = 8;
  cut.payload = deflated(cut.data).substr(0, 8);
  for (const auto& bad : {shortData, badCrc, cut}) {
    SCOPED_TRACE(bad.name);
    const std::string folder = root / ("d-" + bad.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    writeZip(folder + "/x.zip", {bad});
    request preview = archiveListing(rootOf(folder + "/x.zip"));
    preview.name = bad.name;
    response shown = archiveCall(a, "archive-preview", preview);
    ASSERT_EQ(codeOfAnswer(shown), "ZIP_INVALID");
    EXPECT_EQ(shown.error->title, "This archive is damaged");
    const auto before = treeListing(folder);
    response whole = archiveCall(a, "unzip-local", wholeExtraction(folder, "x.zip"));
    EXPECT_EQ(codeOfAnswer(whole), "ZIP_INVALID");
    EXPECT_EQ(whole.error->title, "This archive is damaged");
    // Extracts into the folder that holds the archive, so one listing covers the traces of both
    // extractions.
    response some = archiveCall(a, "archive-extract", extraction(rootOf(folder + "/x.zip"), {bad.name}, folder));
    EXPECT_EQ(codeOfAnswer(some), "ZIP_INVALID");
    EXPECT_EQ(treeListing(folder), before);
  }
}

TEST_F(HostileArchive, EntryLimitCountsEveryNode) {
  auto many = [](std::size_t n) {
    std::vector<zipFixtureEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i) entries[i].name = "f" + std::to_string(i);
    return entries;
  };
  // Exactly the limit is accepted, one entry more is not.
  writeZip(root / "full.zip", many(archiveListMaxEntries));
  response r = archiveCall(a, "archive-list", archiveListing(rootOf(root / "full.zip")));
  ASSERT_EQ(codeOfAnswer(r), "none");
  EXPECT_EQ(r.archiveList->entries, 100000);

  writeZip(root / "over.zip", many(archiveListMaxEntries + 1));
  r = archiveCall(a, "archive-list", archiveListing(rootOf(root / "over.zip")));
  EXPECT_EQ(codeOfAnswer(r), "ARCHIVE_TOO_MANY_ENTRIES");
  EXPECT_EQ(r.error->stage, "Open archive");
  EXPECT_EQ(r.error->next, "Corvidel opens archives with up to 100,000 items. Extract it with an archive tool instead.");

  // One 64 KiB name of "a/a/...": refused as a name, not walked.
  std::string deep;
  while (deep.size() < 64 * 1024 - 2) deep += "a/";
  // The loop stops at 65,534 characters, and the final f makes 65,535, the longest name the 16-bit
  // length field of a zip can hold.
  writeZip(root / "deep.zip", {hostileFileEntry(deep + "f", "x")});
  r = archiveCall(a, "archive-list", archiveListing(rootOf(root / "deep.zip")));
  ASSERT_EQ(codeOfAnswer(r), "none");
  // The listing still succeeds, with the one entry hidden and counted, while the whole extraction
  // below refuses the same archive.
  EXPECT_TRUE(r.list->entries.empty());
  EXPECT_EQ(r.archiveList->skippedCount, 1);
  const auto before = treeListing(root.path());
  EXPECT_EQ(codeOfAnswer(archiveCall(a, "unzip-local", wholeExtraction(root.path(), "deep.zip"))), "ZIP_UNSAFE_NAME");

  // A thousand names of 120 levels each imply 120,000 folders.
  std::vector<zipFixtureEntry> flood;
  for (int i = 0; i < 1000; ++i) {
    // A first part of its own for each name keeps the implied folders from being shared. Each name
    // has d<i> and 119 times x, so 120 folders, and the 1000 entries make 120,000 of them plus
    // 1000 files. Counting entries alone would find 1000 and let the archive through.
    std::string name = "d" + std::to_string(i);
    for (int level = 0; level < 119; ++level) name += "/x";
    flood.push_back(hostileFileEntry(name + "/f", ""));
  }
  writeZip(root / "flood.zip", flood);
  r = archiveCall(a, "archive-list", archiveListing(rootOf(root / "flood.zip")));
  EXPECT_EQ(codeOfAnswer(r), "ARCHIVE_TOO_MANY_ENTRIES");
  EXPECT_EQ(codeOfAnswer(archiveCall(a, "unzip-local", wholeExtraction(root.path(), "flood.zip"))), "ZIP_TOO_LARGE");
  // The listing before was taken when the other three archives already stood there, so the one
  // line more is flood.zip.
  EXPECT_EQ(treeListing(root.path()).size(), before.size() + 1) << "only flood.zip itself is new";
}

TEST_F(HostileArchive, EncryptedAndUnsupportedEntries) {
  zipFixtureEntry locked = hostileFileEntry("locked.txt", "secret");
  // The lowest flag bit marks an entry as encrypted. The data itself is left plain, so the readers
  // must go by the flag.
  locked.flags |= 1;
  zipFixtureEntry bz = hostileFileEntry("bz.txt", "data");
  bz.method = 12;
  writeZip(root / "mixed.zip", {hostileFileEntry("ok.txt", "ok"), locked, bz});
  response r = archiveCall(a, "archive-list", archiveListing(rootOf(root / "mixed.zip")));
  ASSERT_EQ(codeOfAnswer(r), "none");
  std::map<std::string, std::string> issues;
  for (const auto& e : r.list->entries) issues[e.name] = e.kind + "/" + e.archiveIssue;
  // Both entries that cannot be read are still listed, with the kind "other" and the reason beside
  // it, so they do not pass for ordinary files.
  EXPECT_EQ(issues, (std::map<std::string, std::string>{
                        {"bz.txt", "other/unsupported"}, {"locked.txt", "other/encrypted"}, {"ok.txt", "file/"}}));
  request preview = archiveListing(rootOf(root / "mixed.zip"));
  preview.name = "locked.txt";
  EXPECT_EQ(codeOfAnswer(archiveCall(a, "archive-preview", preview)), "ZIP_ENCRYPTED");
  const auto before = treeListing(root.path());
  // One locked entry is enough to refuse the whole archive, ok.txt included, and nothing is
  // written.
  EXPECT_EQ(codeOfAnswer(archiveCall(a, "unzip-local", wholeExtraction(root.path(), "mixed.zip"))), "ZIP_ENCRYPTED");
  EXPECT_EQ(treeListing(root.path()), before);
}

}  // namespace
}  // namespace corvidel
