// The text comparison: its trivial cases, hunks and limits as one table;
// the line diff against a brute-force longest common subsequence on many
// random pairs (lopsided ones among them, where a middle snake looks far
// outside its arrays); and a stop through the context.
#include "files/text_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace corvidel {
namespace {

std::string lines(int n, const std::string& prefix = "line ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// The hunk's lines as "op text|eol" for a compact comparison.
std::vector<std::string> shown(const diffHunk& h) {
  std::vector<std::string> out;
  for (const diffLine& l : h.lines) out.push_back(l.op + l.text + "|" + l.eol);
  return out;
}

TEST(TextDiff, SplitsLinesAndNamesBreaks) {
  using v = std::vector<std::string_view>;
  EXPECT_EQ(splitLines(""), v{});
  EXPECT_EQ(splitLines("a\nb"), (v{"a\n", "b"}));
  EXPECT_EQ(splitLines("a\r\nb\rc\n"), (v{"a\r\n", "b\r", "c\n"}));
  EXPECT_EQ(splitLines("\r\r\n\n"), (v{"\r", "\r\n", "\n"}));
  EXPECT_EQ(lineBreak("x\r\n"), (std::pair<std::string_view, std::string_view>{"x", "CRLF"}));
  EXPECT_EQ(lineBreak("x\r").second, "CR");
  EXPECT_EQ(lineBreak("x").second, "");
  EXPECT_EQ(fileEOL(splitLines("")), "None");
  EXPECT_EQ(fileEOL(splitLines("no break")), "None");
  EXPECT_EQ(fileEOL(splitLines("a\nb\nc")), "LF");
  EXPECT_EQ(fileEOL(splitLines("a\nb\r\nc\n")), "Mixed");
  EXPECT_EQ(fileEOL(splitLines("a\rb\r")), "CR");
}

TEST(TextDiff, CasesAndLimits) {
  struct row {
    const char* what;
    std::string local, remote;
    std::string code;  // "" for an answer
    bool identical = false, onlyLineEndings = false, onlyFinalNewline = false, tooDifferent = false;
    std::int64_t added = 0, removed = 0;
    std::size_t hunks = 0;
    std::string localEol = "LF", remoteEol = "LF";
  };
  const std::string base = lines(20);
  auto changed = [&](std::initializer_list<int> at) {
    std::string out;
    for (int i = 0; i < 20; ++i) out += (std::find(at.begin(), at.end(), i) != at.end() ? "new " : "line ") + std::to_string(i) + "\n";
    return out;
  };
  const std::string max = std::string(diffByteLimit - 1, 'x') + "\n";
  const row rows[] = {
      {"two empty files", "", "", "", true, false, false, false, 0, 0, 0, "None", "None"},
      {"CRLF against LF", "a\r\nb\r\n", "a\nb\n", "", false, true, false, false, 0, 0, 0, "CRLF", "LF"},
      {"a lone CR against LF", "a\rb\r", "a\nb\n", "", false, true, false, false, 0, 0, 0, "CR", "LF"},
      {"only the final newline", "a\nb\n", "a\nb", "", false, false, true, false, 1, 1, 1, "LF", "LF"},
      {"changes 6 lines apart: one hunk", base, changed({3, 10}), "", false, false, false, false, 2, 2, 1},
      {"changes 7 lines apart: two hunks", base, changed({3, 11}), "", false, false, false, false, 2, 2, 2},
      {"nothing in common", "a\nb\n", "c\nd\ne\n", "", false, false, false, false, 3, 2, 1},
      {.what = "a NUL here", .local = std::string("a\0", 2), .remote = "a", .code = "DIFF_BINARY"},
      {.what = "invalid UTF-8 there", .local = "a", .remote = "\xc3\x28", .code = "DIFF_BINARY"},
      {"2 MiB", max, "x\n", "", false, false, false, false, 1, 1, 1},
      {.what = "2 MiB and a byte", .local = max + "y", .remote = "x\n", .code = "DIFF_TOO_LARGE"},
      {"50,000 lines", lines(50000), lines(49999), "", false, false, false, false, 0, 1, 1},
      {.what = "50,001 lines", .local = lines(50001), .remote = lines(3), .code = "DIFF_TOO_LARGE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto d = compareText(context(), r.local, r.remote);
    if (!r.code.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.failure().code, r.code);
      EXPECT_EQ(d.failure().stage, "Compare text");
      continue;
    }
    ASSERT_TRUE(d) << d.failure().code;
    EXPECT_EQ(d->identical, r.identical);
    EXPECT_EQ(d->onlyLineEndings, r.onlyLineEndings);
    EXPECT_EQ(d->onlyFinalNewline, r.onlyFinalNewline);
    EXPECT_EQ(d->tooDifferent, r.tooDifferent);
    EXPECT_EQ(d->added, r.added);
    EXPECT_EQ(d->removed, r.removed);
    EXPECT_EQ(d->hunks.size(), r.hunks);
    EXPECT_EQ(d->localEol, r.localEol);
    EXPECT_EQ(d->remoteEol, r.remoteEol);
    EXPECT_EQ(d->localSize, static_cast<std::int64_t>(r.local.size()));
    EXPECT_EQ(d->localLines, static_cast<std::int64_t>(splitLines(r.local).size()));
  }
}

TEST(TextDiff, HunksAsTheUnifiedFormatNumbersThem) {
  // The changed last line shows both breaks.
  auto last = compareText(context(), "a\nb\n", "a\nb");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->hunks.size(), 1u);
  EXPECT_EQ(shown(last->hunks[0]), (std::vector<std::string>{" a|LF", "-b|LF", "+b|"}));
  EXPECT_EQ(last->hunks[0].lines[1].local, 2);
  EXPECT_EQ(last->hunks[0].lines[1].remote, 0);
  EXPECT_EQ(last->hunks[0].lines[2].remote, 2);

  // Lines added at the top of an empty file: no line on this computer.
  auto top = compareText(context(), "", "x\ny\n");
  ASSERT_TRUE(top);
  const diffHunk& h = top->hunks.at(0);
  EXPECT_EQ(std::tie(h.localStart, h.localCount, h.remoteStart, h.remoteCount),
            std::make_tuple(std::int64_t{0}, std::int64_t{0}, std::int64_t{1}, std::int64_t{2}));

  // Removed lines come before added ones; three lines of context, clipped.
  auto mid = compareText(context(), lines(10), [] {
    std::string s = lines(10);
    return s.replace(s.find("line 4\n"), 7, "four\n");
  }());
  ASSERT_TRUE(mid);
  const diffHunk& m = mid->hunks.at(0);
  EXPECT_EQ(shown(m), (std::vector<std::string>{" line 1|LF", " line 2|LF", " line 3|LF", "-line 4|LF", "+four|LF",
                                                 " line 5|LF", " line 6|LF", " line 7|LF"}));
  EXPECT_EQ(std::tie(m.localStart, m.localCount, m.remoteStart, m.remoteCount),
            std::make_tuple(std::int64_t{2}, std::int64_t{7}, std::int64_t{2}, std::int64_t{7}));
}

TEST(TextDiff, PastTheWorkLimitIsTooDifferentNotAnError) {
  // Two large files without a line in common need far more than the limit.
  auto d = compareText(context(), lines(50000, "a "), lines(50000, "b "));
  ASSERT_TRUE(d) << d.failure().code;
  EXPECT_TRUE(d->tooDifferent);
  EXPECT_FALSE(d->onlyFinalNewline);
  EXPECT_TRUE(d->hunks.empty());
  EXPECT_EQ(d->added, 0);
  EXPECT_EQ(d->removed, 0);
}

TEST(TextDiff, AnEndedContextStopsTheDiff) {
  // Ended before the diff, or while it runs: either way it is cancelled,
  // never "too different", and never an answer.
  context ended;
  ended.cancel();
  EXPECT_EQ(compareText(ended, "a\n", "b\n").failure().code, "DIFF_CANCELLED");

  context running;
  const std::string a = lines(50000, "a "), b = lines(50000, "b ");
  std::thread stopper([&] { running.cancel(); });
  auto flags = diffLines(running, splitLines(a), splitLines(b), std::int64_t{1} << 50);
  stopper.join();
  EXPECT_EQ(flags.err, diffError::cancelled);
}

// The length of a longest common subsequence, by the textbook table.
std::size_t lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(TextDiffProperty, MinimalAndConsistentOnRandomPairs) {
  std::mt19937 random(20240611);
  const std::string alphabet[] = {"a\n", "b\n", "c\n"};
  auto text = [&](int count, int letters) {
    std::string out;
    for (int i = 0; i < count; ++i) out += alphabet[random() % static_cast<unsigned>(letters)];
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    const int letters = 2 + static_cast<int>(random() % 2);
    // A third of the pairs lopsided: one side up to 12 lines, the other 0 to 2.
    int n = static_cast<int>(random() % 13), m = static_cast<int>(random() % 13);
    if (round % 3 == 1) m = static_cast<int>(random() % 3);
    if (round % 3 == 2) n = static_cast<int>(random() % 3);
    const std::string local = text(n, letters), remote = text(m, letters);
    const auto a = splitLines(local), b = splitLines(remote);
    auto flags = diffLines(context(), a, b, diffWorkLimit);
    ASSERT_FALSE(flags.err);
    std::vector<std::string_view> keptA, keptB;
    std::size_t removed = 0, added = 0;
    for (std::size_t i = 0; i < a.size(); ++i) flags.removed[i] ? ++removed : (keptA.push_back(a[i]), 0);
    for (std::size_t j = 0; j < b.size(); ++j) flags.added[j] ? ++added : (keptB.push_back(b[j]), 0);
    ASSERT_EQ(keptA, keptB) << "local " << local << "remote " << remote;
    ASSERT_EQ(removed + added, a.size() + b.size() - 2 * lcs(a, b)) << "local " << local << "remote " << remote;
    auto h = buildHunks(a, b, flags.removed, flags.added, diffContextLines);
    ASSERT_EQ(h.removed, static_cast<std::int64_t>(removed));
    ASSERT_EQ(h.added, static_cast<std::int64_t>(added));
  }
}

TEST(TextDiffProperty, FarApartLengths) {
  // N = 9 against M = 1 and the reverse, and much longer: the look across
  // to the other pass falls outside its array on either side. Only "x"
  // lines are common, so the longest common part is the fewer of them.
  for (auto [n, m] : {std::pair{9, 1}, std::pair{1, 9}, std::pair{4000, 3}, std::pair{3, 4000}}) {
    std::string local, remote;
    std::size_t xa = 0, xb = 0;
    for (int i = 0; i < n; ++i) local += (i % 7 == 3 ? (++xa, "x\n") : "a\n");
    for (int j = 0; j < m; ++j) remote += (j % 5 == 1 ? (++xb, "x\n") : "b\n");
    const auto a = splitLines(local), b = splitLines(remote);
    auto flags = diffLines(context(), a, b, diffWorkLimit);
    ASSERT_FALSE(flags.err);
    std::size_t kept = 0;
    for (bool r : flags.removed) kept += !r;
    EXPECT_EQ(kept, std::min(xa, xb)) << n << " against " << m;
  }
}

}  // namespace
}  // namespace corvidel
