// Preparing a file for the assistant: what is cut from the text that is
// sent, and what a file's bytes give before and after the scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/zivi_files.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"

namespace corvidel {
namespace {

// Checks how a file's text is shortened, counted and labelled, and what is handed over once
// secrets have been looked for. The excerpt tests build texts of known byte length and compare
// against exact cuts and marker lines, so the limit of 262144 bytes and the marker wording are
// fixed here. The prepare test passes a reader callback in place of a disk read, and so can choose
// the bytes and see whether they were asked for.
const std::string masked(secretMask);
const std::string dots = "\xE2\x80\xA6";  // …
const std::string dash = "\xE2\x80\x93";  // –

std::string numberedLines(int count) {
  std::string s;
  char line[32];
  for (int i = 0; i < count; ++i) {
    // A line is 12 bytes for counts up to 1,000,000: "line " is five, the digits six, the line
    // feed one. The tests turn line numbers into byte offsets by this, so another width breaks
    // their sums.
    std::snprintf(line, sizeof line, "line %06d\n", i);
    s += line;
  }
  return s;
}

TEST(ZiviExcerpt, StartAndEndOfShortLines) {
  // 300 KiB of 12-byte lines: three quarters of the room for the start,
  // the rest for the end, whole lines only.
  const std::string text = numberedLines(25600);
  auto e = ziviExcerpt(text, ziviExcerptMaxBytes, std::nullopt);
  ASSERT_TRUE(e);
  // Line numbers in the marker count from 1 and include both ends. 16379 lines stay in front and
  // 25600 - 20141 = 5459 behind; that is 196548 + 65508 = 262056 bytes, which leaves room for the
  // marker under 262144.
  const std::string marker = "\n[" + dots + " Corvidel: lines 16380" + dash + "20141 of 25600 are left out " + dots + "]\n";
  const std::size_t at = e->text.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The line feed of the last kept line is the one the marker begins with, so it is added back
  // before comparing.
  EXPECT_EQ(e->text.substr(0, at) + "\n", text.substr(0, 16379 * 12));
  EXPECT_EQ(e->text.substr(at + marker.size()), text.substr(20141 * 12));
  EXPECT_LE(static_cast<std::int64_t>(e->text.size()), ziviExcerptMaxBytes);
  EXPECT_TRUE(e->truncated);
  EXPECT_FALSE(e->range);

  auto whole = ziviExcerpt("a\nb", ziviExcerptMaxBytes, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "a\nb");
  EXPECT_FALSE(whole->truncated);
}

TEST(ZiviExcerpt, OneLongLineIsCutBetweenCharacters) {
  std::string euros;
  for (int i = 0; i < 140000; ++i) euros += "\xE2\x82\xAC";
  const std::string text = "a" + euros + "b";  // the cuts fall inside characters
  auto e = ziviExcerpt(text, ziviExcerptMaxBytes, std::nullopt);
  ASSERT_TRUE(e);
  // After the leading "a", characters start at 1, 4, 7 and so on. 196555 is 1 + 3 * 65518 and
  // 354484 is 1 + 3 * 118161, so both final cuts sit between characters, and their difference is
  // the 157929 in the marker.
  const std::string marker = "\n[" + dots + " Corvidel: 157929 bytes in the middle are left out " + dots + "]\n";
  EXPECT_EQ(e->text, text.substr(0, 196555) + marker + text.substr(354484));
  EXPECT_TRUE(validUTF8(e->text));
  EXPECT_LE(static_cast<std::int64_t>(e->text.size()), ziviExcerptMaxBytes);
}

TEST(ZiviExcerpt, Ranges) {
  const std::string three = "1\n2\n3\n", ten = numberedLines(10);
  struct row {
    const char* what;
    std::string text;
    ziviLineRange asked;
    std::string code;
    std::string excerpt;
    bool truncated;
    ziviLineRange shown;
  };
  // A range that runs past the end is shortened to the last line, but one that starts past it
  // fails. The truncated flag tells that part of the file is missing: {2, 10} of ten lines sets
  // it, {1, 10} does not.
  const std::vector<row> rows = {
      {"beyond the end", three, {5, 9}, "ZIVI_FILE_RANGE", "", false, {}},
      {"cut to the end", ten, {2, 99}, "none", ten.substr(12), true, {2, 10}},
      {"the whole file", ten, {1, 10}, "none", ten, false, {1, 10}},
      {"no final line feed", "a\nb", {2, 2}, "none", "b", true, {2, 2}},
      {"one line", three, {2, 2}, "none", "2\n", true, {2, 2}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto e = ziviExcerpt(r.text, ziviExcerptMaxBytes, r.asked);
    EXPECT_EQ(e ? "none" : e.failure().code, r.code);
    if (!e) continue;
    EXPECT_EQ(e->text, r.excerpt);
    EXPECT_EQ(e->truncated, r.truncated);
    // A range that was asked for is reported back even when it covers the whole file.
    ASSERT_TRUE(e->range);
    EXPECT_EQ(e->range->from, r.shown.from);
    EXPECT_EQ(e->range->to, r.shown.to);
  }
}

TEST(ZiviExcerpt, RangesOverTheLimit) {
  const std::string text = numberedLines(30000);
  auto e = ziviExcerpt(text, ziviExcerptMaxBytes, ziviLineRange{2, 30000});
  ASSERT_TRUE(e);
  const std::string marker = "\n[" + dots + " Corvidel: the rest of lines 2" + dash + "30000 is left out " + dots + "]\n";
  EXPECT_EQ(e->text, text.substr(12, 21840 * 12 - 1) + marker);
  EXPECT_TRUE(e->truncated);
  EXPECT_EQ(e->range->to, 21841);

  // A first line longer than the room is cut by bytes.
  const std::string wide(300000, 'x');
  auto w = ziviExcerpt(wide + "\nnext\n", ziviExcerptMaxBytes, ziviLineRange{1, 2});
  ASSERT_TRUE(w);
  EXPECT_LE(static_cast<std::int64_t>(w->text.size()), ziviExcerptMaxBytes);
  EXPECT_EQ(w->text.substr(0, 10), "xxxxxxxxxx");
  EXPECT_EQ(w->range->to, 1);
}

TEST(ZiviFiles, LinesAndLanguages) {
  // A last line without a line feed counts, while a final line feed starts no further line.
  for (auto [text, count] : std::vector<std::pair<std::string, std::int64_t>>{
           {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}})
    EXPECT_EQ(ziviLineCount(text), count) << text;
  // The pieces keep their line feeds, so joining them gives the text back.
  EXPECT_EQ(ziviLines("a\n\nb"), (std::vector<std::string_view>{"a\n", "\n", "b"}));
  for (auto [name, language] : std::vector<std::pair<std::string, std::string>>{
           {"App.PY", "py"}, {".htaccess", "htaccess"}, {"nginx.conf", "nginx"}, {"site.nginx", "nginx"},
           {".env.example", "env-example"}, {".npmrc", "ini"}, {"Gemfile", "rb"}, {"Makefile", "text"},
           {"data.json5", "json"}, {"x.unknown", "text"}, {"page.twig", "html"}, {"notes.txt", "text"}})
    EXPECT_EQ(ziviLanguage(name), language) << name;
}

TEST(ZiviFilePrepare, FromTheBytesRead) {
  // The length is passed because the bytes hold NULs, at which a plain literal would end.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct row {
    const char* what;
    std::string name;
    std::string bytes;
    std::optional<ziviLineRange> range;
    bool read;  // the reader is asked
    std::string code;
    std::string reason;
    std::string text;
  };
  const std::vector<row> rows = {
      {".env is never read", ".env", "SECRET=x\n", std::nullopt, false, "none", "env", ""},
      {".npmrc with a token", ".npmrc", "//r.example/:_authToken=abc\n", std::nullopt, true, "none", "npmrc", ""},
      {".npmrc without one", ".npmrc", "registry=https://r.example/\n", std::nullopt, true, "none", "",
       "registry=https://r.example/\n"},
      {"byte-order mark", "db.ini", "\xEF\xBB\xBFpassword = x\n", std::nullopt, true, "none", "",
       "password = " + masked + "\n"},
      {"an image named .txt", "image.txt", png, std::nullopt, true, "ZIVI_FILE_BINARY", "", ""},
      {"not UTF-8", "latin.txt", "caf\xE9\n", std::nullopt, true, "ZIVI_FILE_BINARY", "", ""},
      {"lines beyond the end", "three.txt", "1\n2\n3\n", ziviLineRange{5, 9}, true, "ZIVI_FILE_RANGE", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bool asked = false;
    auto f = ziviFilePrepare(r.name, r.range, [&]() -> result<std::string> {
      asked = true;
      return r.bytes;
    });
    EXPECT_EQ(asked, r.read);
    EXPECT_EQ(f ? "none" : f.failure().code, r.code);
    // A blocked file is a successful result with a reason and no text; the rows with a code are
    // failures and have no record to look at.
    if (!f) continue;
    EXPECT_EQ(f->blocked, !r.reason.empty());
    EXPECT_EQ(f->reason, r.reason);
    EXPECT_EQ(f->text, r.text);
    EXPECT_EQ(f->limit, ziviExcerptMaxBytes);
    if (r.read) {
      // Size and hash are of the bytes as read, a byte-order mark included.
      EXPECT_EQ(f->size, static_cast<std::int64_t>(r.bytes.size()));
      EXPECT_EQ(f->sha256, sha256Hex(r.bytes));
    }
  }

  // What the page gets: findings always, the empty and false fields left out.
  auto f = ziviFilePrepare("db.ini", std::nullopt, [] { return result<std::string>(std::string("password = x\n")); });
  ASSERT_TRUE(f);
  // "blocked", "reason" and the range are absent here, but "truncated" is written even when false.
  // The mask is pasted in as it is, so this string holds as long as the mask needs no JSON escape.
  EXPECT_EQ(json_fields::encodeRecord(*f).dump(),
            R"({"name":"db.ini","language":"ini","text":"password = )" + masked + R"(\n","size":13,"lines":1,)"
            R"("findings":[{"type":"password","line":1}],"truncated":false,"limit":262144,"sha256":")" +
                sha256Hex("password = x\n") + R"("})");
  auto blocked = ziviFilePrepare("id_rsa", std::nullopt, [] { return result<std::string>(std::string()); });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(json_fields::encodeRecord(*blocked).dump(),
            R"({"name":"id_rsa","language":"text","text":"","size":0,"lines":0,"findings":[],)"
            R"("truncated":false,"blocked":true,"reason":"ssh-key","limit":262144})");
  // A failure of the reader comes out with its own code.
  auto failing = ziviFilePrepare("a.txt", std::nullopt, [] { return result<std::string>(ziviFileTooLarge()); });
  EXPECT_EQ(failing ? "none" : failing.failure().code, "ZIVI_FILE_TOO_LARGE");
}

}  // namespace
}  // namespace corvidel
