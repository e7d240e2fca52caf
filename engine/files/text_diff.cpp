#include "files/text_diff.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "core/names.hpp"

namespace corvidel {

namespace {

constexpr std::string_view diffStage = "Compare text";

// One diff run: the two texts as interned line numbers, the flags it sets,
// and the work it has done. The first error stops everything.
class differ {
 public:
  differ(const context& ctx, std::int64_t limit, std::size_t n, std::size_t m)
      : removed(n, false), added(m, false), ctx_(ctx), limit_(limit) {
    a.reserve(n);
    b.reserve(m);
  }

  std::vector<std::uint32_t> a, b;
  std::vector<bool> removed, added;
  std::optional<diffError> err;

  void compare(int aLo, int aHi, int bLo, int bHi);

 private:
  // Charges n units of work: the limit first, then, each time a multiple of
  // diffCancelCheck is crossed, the context.
  bool step(std::int64_t n);
  // The point where an optimal path from (aLo, bLo) to (aHi, bHi) crosses
  // its middle (Myers 1986, section 4b); none after an error or when the
  // ranges were flagged whole.
  std::optional<std::pair<int, int>> middleSnake(int aLo, int aHi, int bLo, int bHi);
  void flagAll(int aLo, int aHi, int bLo, int bHi);

  const context& ctx_;
  std::int64_t limit_;
  std::int64_t work_ = 0;
  // The V arrays, sized for the whole range once and reused by every middle
  // snake (they never nest); each snake sets only the entries its rounds
  // reach, so the work stays that of the edits, not of the range.
  std::unique_ptr<int[]> v1_, v2_;
  std::size_t capacity_ = 0;
};

bool differ::step(std::int64_t n) {
  if (err) return false;
  const std::int64_t before = work_;
  work_ += n;
  if (work_ > limit_) {
    err = diffError::tooDifferent;
    return false;
  }
  if (before / diffCancelCheck != work_ / diffCancelCheck && ctx_.done()) {
    err = diffError::cancelled;
    return false;
  }
  return true;
}

void differ::flagAll(int aLo, int aHi, int bLo, int bHi) {
  for (int i = aLo; i < aHi; ++i) removed[static_cast<std::size_t>(i)] = true;
  for (int j = bLo; j < bHi; ++j) added[static_cast<std::size_t>(j)] = true;
}

void differ::compare(int aLo, int aHi, int bLo, int bHi) {
  while (!err) {
    while (aLo < aHi && bLo < bHi && a[aLo] == b[bLo]) ++aLo, ++bLo;
    while (aLo < aHi && bLo < bHi && a[aHi - 1] == b[bHi - 1]) --aHi, --bHi;
    if (aLo == aHi || bLo == bHi) {
      flagAll(aLo, aHi, bLo, bHi);
      return;
    }
    auto split = middleSnake(aLo, aHi, bLo, bHi);
    if (!split) return;
    auto [x, y] = *split;
    // A split at a corner would recurse on the same range for ever.
    if ((x == aLo && y == bLo) || (x == aHi && y == bHi)) {
      flagAll(aLo, aHi, bLo, bHi);
      return;
    }
    compare(aLo, x, bLo, y);
    aLo = x;
    bLo = y;
  }
}

std::optional<std::pair<int, int>> differ::middleSnake(int aLo, int aHi, int bLo, int bHi) {
  const int n = aHi - aLo, m = bHi - bLo, delta = n - m, d0 = (n + m + 1) / 2;
  const int size = ((n + m + 1) & ~1) + 2;
  if (static_cast<std::size_t>(size) > capacity_) {
    v1_ = std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(size));
    v2_ = std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(size));
    capacity_ = static_cast<std::size_t>(size);
  }
  int* v1 = v1_.get();
  int* v2 = v2_.get();
  // Every entry counts as -1 (never reached); the ones of diagonals -d - 1
  // to d + 1, all that round d reads, are set as the rounds reach them.
  int lo = d0 - 1, hi = d0 + 1;
  for (int i = lo; i <= hi; ++i) v1[i] = v2[i] = -1;
  v1[d0 + 1] = 0;
  v2[d0 + 1] = 0;
  // Diagonals that ran off the edge of the grid are not walked again.
  int k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  const bool odd = delta % 2 != 0;
  // The diagonal across from k on the other path. With lengths far apart
  // (delta far from 0) it may lie beyond either end of the array, in either
  // pass; outside the entries set so far the other path has not been.
  auto across = [&](int k) { return d0 + delta - k; };
  auto reached = [&](int i) { return i >= 0 && i < size && i >= lo && i <= hi; };

  for (int d = 0; d < d0; ++d) {
    if (!step(2 * std::int64_t{d} + 2)) return std::nullopt;
    if (d > 0) {
      lo = d0 - d - 1;
      hi = d0 + d + 1;
      v1[lo] = v2[lo] = v1[hi] = v2[hi] = -1;
    }

    for (int k = -d + k1start; k <= d - k1end; k += 2) {
      const int i = d0 + k;
      int x = (k == -d || (k != d && v1[i - 1] < v1[i + 1])) ? v1[i + 1] : v1[i - 1] + 1;
      int y = x - k;
      const int from = x;
      while (x < n && y < m && a[aLo + x] == b[bLo + y]) ++x, ++y;
      if (!step(x - from)) return std::nullopt;
      v1[i] = x;
      if (x > n) {
        k1end += 2;  // ran off the right of the grid
      } else if (y > m) {
        k1start += 2;  // ran off the bottom
      } else if (odd) {
        const int j = across(k);
        if (reached(j) && v2[j] != -1 && x >= n - v2[j]) return std::pair{aLo + x, bLo + y};
      }
    }

    for (int k = -d + k2start; k <= d - k2end; k += 2) {
      const int i = d0 + k;
      int x = (k == -d || (k != d && v2[i - 1] < v2[i + 1])) ? v2[i + 1] : v2[i - 1] + 1;
      int y = x - k;
      const int from = x;
      while (x < n && y < m && a[aHi - 1 - x] == b[bHi - 1 - y]) ++x, ++y;
      if (!step(x - from)) return std::nullopt;
      v2[i] = x;
      if (x > n) {
        k2end += 2;
      } else if (y > m) {
        k2start += 2;
      } else if (!odd) {
        const int j = across(k);
        if (reached(j) && v1[j] != -1 && v1[j] >= n - x) return std::pair{aLo + v1[j], bLo + v1[j] + k - delta};
      }
    }
  }
  flagAll(aLo, aHi, bLo, bHi);
  return std::nullopt;
}

// Each distinct line (its break included) gets a number in the order it
// first appears, local lines first; from then on lines compare as numbers.
// An open-addressing table of at least twice as many slots as lines, so the
// interning of 100,000 lines costs no allocation per line.
class lineNumbers {
 public:
  explicit lineNumbers(std::size_t lines) {
    std::size_t size = 16;
    while (size < 2 * lines) size *= 2;
    slots_.assign(size, empty);
    distinct_.reserve(lines);
  }

  std::uint32_t of(std::string_view line) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(line) & mask;; at = (at + 1) & mask) {
      std::uint32_t& slot = slots_[at];
      if (slot == empty) {
        slot = static_cast<std::uint32_t>(distinct_.size());
        distinct_.push_back(line);
        return slot;
      }
      if (distinct_[slot] == line) return slot;
    }
  }

 private:
  static constexpr std::uint32_t empty = UINT32_MAX;
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> distinct_;
};

std::string_view trimFinalBreak(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n') || text.ends_with('\r')) return text.substr(0, text.size() - 1);
  return text;
}

// Every CRLF, then every lone CR, read as LF.
std::string normaliseBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<problem> checkDiffText(std::string_view side, std::string_view bytes) {
  if (!validUTF8(bytes) || bytes.find('\0') != std::string_view::npos) return diffBinary(side);
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.find('\r') == std::string_view::npos) {
    // Only LF breaks, the common case: each line found with memchr.
    lines.reserve(static_cast<std::size_t>(std::count(begin, end, '\n')) + 1);
    for (const char* at = begin; at < end;) {
      const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
      const char* stop = found ? static_cast<const char*>(found) + 1 : end;
      lines.emplace_back(at, static_cast<std::size_t>(stop - at));
      at = stop;
    }
    return lines;
  }
  // One allocation: a line per LF or CR at most, and one without a break.
  lines.reserve(static_cast<std::size_t>(std::count(begin, end, '\n') + std::count(begin, end, '\r')) + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::pair<std::string_view, std::string_view> lineBreak(std::string_view line) {
  if (line.ends_with("\r\n")) return {line.substr(0, line.size() - 2), "CRLF"};
  if (line.ends_with('\n')) return {line.substr(0, line.size() - 1), "LF"};
  if (line.ends_with('\r')) return {line.substr(0, line.size() - 1), "CR"};
  return {line, ""};
}

std::string fileEOL(const std::vector<std::string_view>& lines) {
  std::string_view seen;
  for (std::string_view line : lines) {
    std::string_view name = lineBreak(line).second;
    if (name.empty()) continue;
    if (seen.empty()) seen = name;
    else if (seen != name) return "Mixed";
  }
  return seen.empty() ? "None" : std::string(seen);
}

lineFlags diffLines(const context& ctx, const std::vector<std::string_view>& a,
                    const std::vector<std::string_view>& b, std::int64_t workLimit) {
  differ run(ctx, workLimit, a.size(), b.size());
  lineNumbers numbers(a.size() + b.size());
  for (std::string_view line : a) run.a.push_back(numbers.of(line));
  for (std::string_view line : b) run.b.push_back(numbers.of(line));

  if (ctx.done()) {
    run.err = diffError::cancelled;
  } else {
    run.compare(0, static_cast<int>(a.size()), 0, static_cast<int>(b.size()));
  }
  return {std::move(run.removed), std::move(run.added), run.err};
}

hunkList buildHunks(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                    const std::vector<bool>& removed, const std::vector<bool>& added, int context) {
  struct op {
    char kind;
    std::uint32_t i, j;  // lines of a and b; far fewer than 2^32
  };
  // Both sides in step: at one place removed lines, then added lines, then
  // the common line.
  std::vector<op> ops;
  ops.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  hunkList out;
  while (i < a.size() || j < b.size()) {
    const auto at = [&](char kind) { ops.push_back({kind, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)}); };
    if (i < a.size() && removed[i]) {
      at('-');
      ++i;
      ++out.removed;
    } else if (j < b.size() && added[j]) {
      at('+');
      ++j;
      ++out.added;
    } else if (i < a.size() && j < b.size()) {
      at(' ');
      ++i;
      ++j;
    } else {
      break;  // flags that do not pair up; never from diffLines
    }
  }

  const std::size_t reach = static_cast<std::size_t>(context);
  std::size_t at = 0;
  while (at < ops.size()) {
    if (ops[at].kind == ' ') {
      ++at;
      continue;
    }
    // Later changes within 2 × context common lines join this hunk.
    std::size_t last = at, common = 0;
    for (std::size_t q = at + 1; q < ops.size(); ++q) {
      if (ops[q].kind != ' ') {
        last = q;
        common = 0;
      } else if (++common > 2 * reach) {
        break;
      }
    }
    const std::size_t first = at >= reach ? at - reach : 0;
    const std::size_t end = std::min(ops.size(), last + reach + 1);
    diffHunk h;
    for (std::size_t q = first; q < end; ++q) {
      const op& o = ops[q];
      diffLine line;
      line.op = std::string(1, o.kind);
      std::string_view source = o.kind == '+' ? b[o.j] : a[o.i];
      auto [text, eol] = lineBreak(source);
      line.text = std::string(text);
      line.eol = std::string(eol);
      if (o.kind != '+') {
        line.local = static_cast<std::int64_t>(o.i) + 1;
        ++h.localCount;
      }
      if (o.kind != '-') {
        line.remote = static_cast<std::int64_t>(o.j) + 1;
        ++h.remoteCount;
      }
      h.lines.push_back(std::move(line));
    }
    h.localStart = static_cast<std::int64_t>(ops[first].i) + (h.localCount > 0 ? 1 : 0);
    h.remoteStart = static_cast<std::int64_t>(ops[first].j) + (h.remoteCount > 0 ? 1 : 0);
    out.hunks.push_back(std::move(h));
    at = last + 1;
  }
  return out;
}

result<textDiff> compareText(const context& ctx, std::string_view local, std::string_view remote) {
  if (static_cast<std::int64_t>(local.size()) > diffByteLimit ||
      static_cast<std::int64_t>(remote.size()) > diffByteLimit)
    return diffTooLarge();
  if (auto p = checkDiffText("local", local)) return *p;
  if (auto p = checkDiffText("remote", remote)) return *p;
  const auto a = splitLines(local);
  const auto b = splitLines(remote);
  if (a.size() > diffLineLimit || b.size() > diffLineLimit) return diffTooLarge();

  textDiff out;
  out.localSize = static_cast<std::int64_t>(local.size());
  out.remoteSize = static_cast<std::int64_t>(remote.size());
  out.localLines = static_cast<std::int64_t>(a.size());
  out.remoteLines = static_cast<std::int64_t>(b.size());
  out.localEol = fileEOL(a);
  out.remoteEol = fileEOL(b);
  if (local == remote) {
    out.identical = true;
    return out;
  }
  if (normaliseBreaks(local) == normaliseBreaks(remote)) {
    out.onlyLineEndings = true;
    return out;
  }
  // Still diffed: the answer shows the last line that differs.
  out.onlyFinalNewline = trimFinalBreak(local) == trimFinalBreak(remote);

  lineFlags flags = diffLines(ctx, a, b, diffWorkLimit);
  if (flags.err == diffError::cancelled)
    return issue(std::string(diffStage), "DIFF_CANCELLED", "The text comparison was stopped",
                 "Nothing was changed. Compare the files again when you are ready.");
  if (flags.err == diffError::tooDifferent) {
    out.tooDifferent = true;
    out.onlyFinalNewline = false;
    return out;
  }
  hunkList h = buildHunks(a, b, flags.removed, flags.added, diffContextLines);
  out.hunks = std::move(h.hunks);
  out.added = h.added;
  out.removed = h.removed;
  return out;
}

problem diffTooLarge() {
  return issue(std::string(diffStage), "DIFF_TOO_LARGE", "This file is too large to compare as text",
               "Compare text supports UTF-8 text files up to 2 MiB and 50,000 lines on each side.");
}

problem diffBinary(std::string_view side) {
  return issue(std::string(diffStage), "DIFF_BINARY",
               side == "local" ? "The file on this computer is not text" : "The file on the server is not text",
               "Compare text only compares UTF-8 text without NUL bytes. Compare the size and time instead, "
               "or open the file in another application.");
}

}  // namespace corvidel
