// A line-by-line difference between two texts: the trivial cases first
// (identical, only line breaks, only the final line break), then Myers'
// linear-space diff on interned lines under a work limit, grouped into
// unified-diff hunks with three lines of context.
//
// Inputs are bounded (2 MiB and 50,000 lines a side) and the work limit
// bounds the time; the request's context is consulted every 16,384 units of
// work, so an abandoned comparison stops within a bounded amount of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

inline constexpr std::int64_t diffByteLimit = 2 * 1024 * 1024;  // 2,097,152 bytes a side
inline constexpr std::size_t diffLineLimit = 50'000;             // lines a side
// 2d + 2 per round of a middle snake plus every snake's length: far beyond
// what two files of the line limit with scattered edits need, and well
// below what two wholly different ones would.
inline constexpr std::int64_t diffWorkLimit = 60'000'000;
inline constexpr std::int64_t diffCancelCheck = 16'384;  // units of work between looks at the context
inline constexpr int diffContextLines = 3;

struct diffLine {
  std::string op;    // "-" only on this computer, "+" only on the server, " " on both
  std::string text;  // without its break
  std::string eol;   // "CRLF", "LF", "CR" or ""
  std::int64_t local = 0;   // 1-based; 0 (left out) on the side that lacks the line
  std::int64_t remote = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("op", &diffLine::op), jf::always("text", &diffLine::text),
                     jf::always("eol", &diffLine::eol), jf::field("local", &diffLine::local),
                     jf::field("remote", &diffLine::remote));
  }
};

struct diffHunk {
  // 1-based first line on that side; with no line there, the number of
  // lines before the hunk (0 at the top), as in the unified diff format.
  std::int64_t localStart = 0;
  std::int64_t localCount = 0;
  std::int64_t remoteStart = 0;
  std::int64_t remoteCount = 0;
  std::vector<diffLine> lines;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("localStart", &diffHunk::localStart),
                     jf::always("localCount", &diffHunk::localCount),
                     jf::always("remoteStart", &diffHunk::remoteStart),
                     jf::always("remoteCount", &diffHunk::remoteCount), jf::always("lines", &diffHunk::lines));
  }
};

// The response field `textDiff`.
struct textDiff {
  std::int64_t localSize = 0;
  std::int64_t remoteSize = 0;
  std::int64_t localLines = 0;
  std::int64_t remoteLines = 0;
  std::int64_t added = 0;    // lines only on the server
  std::int64_t removed = 0;  // lines only on this computer
  bool identical = false;        // byte for byte
  bool onlyLineEndings = false;  // equal once every CRLF and lone CR reads as LF
  bool onlyFinalNewline = false; // equal once one final break is removed from each
  bool tooDifferent = false;     // the diff passed its work limit: no hunks
  std::string localEol;  // "None", "LF", "CRLF", "CR" or "Mixed"
  std::string remoteEol;
  std::vector<diffHunk> hunks;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("localSize", &textDiff::localSize), jf::always("remoteSize", &textDiff::remoteSize),
                     jf::always("localLines", &textDiff::localLines),
                     jf::always("remoteLines", &textDiff::remoteLines), jf::always("added", &textDiff::added),
                     jf::always("removed", &textDiff::removed), jf::field("identical", &textDiff::identical),
                     jf::field("onlyLineEndings", &textDiff::onlyLineEndings),
                     jf::field("onlyFinalNewline", &textDiff::onlyFinalNewline),
                     jf::field("tooDifferent", &textDiff::tooDifferent),
                     jf::always("localEol", &textDiff::localEol), jf::always("remoteEol", &textDiff::remoteEol),
                     jf::always("hunks", &textDiff::hunks));
  }
};

// Why a diff stopped.
enum class diffError { tooDifferent, cancelled };

// The lines of a text, each with its own break (LF, CRLF or a lone CR); the
// text after the last break is a last line without one; "" has no lines.
std::vector<std::string_view> splitLines(std::string_view text);
// A line without its break, and the break's name ("CRLF", "LF", "CR" or "").
std::pair<std::string_view, std::string_view> lineBreak(std::string_view line);
// "None" when no line has a break, the one name when all are alike, else "Mixed".
std::string fileEOL(const std::vector<std::string_view>& lines);

// The flags of a line diff: `removed` per line of a, `added` per line of b;
// every line without a flag pairs with the unflagged line of the other side
// at the same place in order.
struct lineFlags {
  std::vector<bool> removed;
  std::vector<bool> added;
  std::optional<diffError> err;
};
lineFlags diffLines(const context& ctx, const std::vector<std::string_view>& a,
                    const std::vector<std::string_view>& b, std::int64_t workLimit);

struct hunkList {
  std::vector<diffHunk> hunks;
  std::int64_t added = 0;
  std::int64_t removed = 0;
};
hunkList buildHunks(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                    const std::vector<bool>& removed, const std::vector<bool>& added, int context);

// The comparison of a file on this computer with a server file.
result<textDiff> compareText(const context& ctx, std::string_view local, std::string_view remote);

// DIFF_TOO_LARGE, and DIFF_BINARY for a side ("local" or "remote"), under
// the stage "Compare text".
problem diffTooLarge();
problem diffBinary(std::string_view side);

}  // namespace corvidel
