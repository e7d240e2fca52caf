/*
 * Turns one file's bytes into a masked excerpt with its language, hash and findings.
 * ziviFilePrepare drives the steps: it tests the name, calls the reader, checks the bytes, tests
 * the content, masks the whole text and cuts only the masked text. The cut keeps either the asked
 * lines or the head and tail of the text, working on line views that still hold their LF. Limits
 * are in bytes and line numbers start at 1. A blocked file is a normal answer with `blocked` set,
 * not a problem.
 */
#include "assistant/zivi_files.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"

namespace corvidel {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Extensions and the language each gives.
constexpr std::array<std::pair<std::string_view, std::string_view>, 51> languageByExt = {{
    {"js", "js"}, {"mjs", "js"}, {"cjs", "js"}, {"jsx", "js"},
    {"ts", "ts"}, {"tsx", "ts"}, {"mts", "ts"},
    {"py", "py"}, {"pyw", "py"}, {"rb", "rb"}, {"go", "go"}, {"rs", "rs"}, {"java", "java"},
    {"php", "php"}, {"phtml", "php"}, {"sql", "sql"},
    {"sh", "sh"}, {"bash", "sh"}, {"zsh", "sh"},
    {"html", "html"}, {"htm", "html"}, {"xhtml", "html"}, {"vue", "html"}, {"svelte", "html"},
    {"twig", "html"}, {"erb", "html"}, {"ejs", "html"}, {"hbs", "html"},
    {"css", "css"}, {"scss", "css"}, {"sass", "css"}, {"less", "css"},
    {"json", "json"}, {"jsonc", "json"}, {"json5", "json"},
    {"xml", "xml"}, {"svg", "xml"}, {"plist", "xml"},
    {"yml", "yaml"}, {"yaml", "yaml"}, {"toml", "toml"},
    {"ini", "ini"}, {"cfg", "ini"}, {"properties", "ini"}, {"conf", "conf"},
    {"md", "md"}, {"markdown", "md"}, {"csv", "csv"}, {"tsv", "csv"}, {"log", "log"}, {"txt", "text"},
}};

// The markers that stand where text is left out. "…" is U+2026, "–" U+2013.
std::string rangeMarker(std::int64_t from, std::int64_t to) {
  return "\n[\xE2\x80\xA6 Corvidel: the rest of lines " + std::to_string(from) + "\xE2\x80\x93" +
         std::to_string(to) + " is left out \xE2\x80\xA6]\n";
}
std::string linesMarker(std::int64_t from, std::int64_t to, std::int64_t count) {
  return "\n[\xE2\x80\xA6 Corvidel: lines " + std::to_string(from) + "\xE2\x80\x93" + std::to_string(to) +
         " of " + std::to_string(count) + " are left out \xE2\x80\xA6]\n";
}
std::string bytesMarker(std::int64_t count) {
  return "\n[\xE2\x80\xA6 Corvidel: " + std::to_string(count) + " bytes in the middle are left out \xE2\x80\xA6]\n";
}

// True for a byte 10xxxxxx. "é" is C3 A9: C3 masks to C0, a start, and A9 to 80, a continuation.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A cut at `at` moved back, or forward, to the start of a UTF-8 character.
std::size_t backToChar(std::string_view s, std::size_t at) {
  // In "aé" (61 C3 A9) a cut at 2 moves back to 1, while forwardToChar moves it on to 3. A cut at
  // the very end stays, and no byte is read there.
  at = std::min(at, s.size());
  while (at > 0 && at < s.size() && continuation(s[at])) --at;
  return at;
}
std::size_t forwardToChar(std::string_view s, std::size_t at) {
  while (at < s.size() && continuation(s[at])) ++at;
  return at;
}

std::string joined(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out.append(lines[i]);
  return out;
}

// The markers start with an LF, so the lines before one give up theirs; otherwise a blank line
// would appear between them.
std::string withoutFinalLF(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Needs from >= 1 and to >= from, which ziviFileRequest checks; a start of 0 would wrap in the
// cast to size_t. Empty text has no lines, so a range on it is refused.
result<ziviExcerptResult> rangeExcerpt(std::string_view text, std::int64_t limit, ziviLineRange range) {
  const std::vector<std::string_view> lines = ziviLines(text);
  const auto count = static_cast<std::int64_t>(lines.size());
  if (range.from > count) return ziviFileRange();
  // An end past the file is no error: 10 to 500 of 200 lines becomes 10 to 200.
  range.to = std::min(range.to, count);
  std::string part = joined(lines, static_cast<std::size_t>(range.from - 1), static_cast<std::size_t>(range.to));
  if (static_cast<std::int64_t>(part.size()) <= limit)
    return ziviExcerptResult{std::move(part), range.from != 1 || range.to != count, range};

  // The marker names the lines asked for, while the returned range shrinks below to the lines
  // kept. It is built first because its length comes off the budget.
  const std::string marker = rangeMarker(range.from, range.to);
  const auto budget = static_cast<std::size_t>(std::max<std::int64_t>(limit - static_cast<std::int64_t>(marker.size()), 0));
  std::string kept;
  for (auto i = static_cast<std::size_t>(range.from - 1); i < static_cast<std::size_t>(range.to); ++i) {
    // The first line that does not fit ends the loop, even if a later one would fit, so the kept
    // lines stay consecutive.
    if (kept.size() + lines[i].size() > budget) break;
    kept.append(lines[i]);
  }
  // The first line alone is over the budget, so its leading bytes are kept instead.
  if (kept.empty()) kept = part.substr(0, backToChar(part, budget));
  range.to = range.from + ziviLineCount(kept) - 1;
  if (range.to < range.from) range.to = range.from;
  return ziviExcerptResult{withoutFinalLF(std::move(kept)) + marker, true, range};
}

ziviExcerptResult wholeExcerpt(std::string_view text, std::int64_t limit) {
  if (static_cast<std::int64_t>(text.size()) <= limit) return {std::string(text), false, std::nullopt};
  const std::vector<std::string_view> lines = ziviLines(text);
  const auto count = static_cast<std::int64_t>(lines.size());
  // Measured with one-digit line numbers; the 16 bytes held back in tailBudget cover longer ones.
  const auto markerLength = static_cast<std::int64_t>(linesMarker(0, 0, count).size());
  // Three quarters of the room for the start, the rest for the end, with
  // slack for the marker's longer numbers.
  const std::int64_t headBudget = (3 * (limit - markerLength) - 48) / 4;
  // With a limit of 1054 and a marker of 54 bytes, the head gets 738 and the tail 246. The 16
  // bytes left let both line numbers grow to nine digits.
  const std::int64_t tailBudget = limit - markerLength - headBudget - 16;

  std::size_t head = 0, headBytes = 0;
  while (head < lines.size() && static_cast<std::int64_t>(headBytes + lines[head].size()) <= headBudget)
    headBytes += lines[head++].size();
  std::size_t tail = 0, tailBytes = 0;
  // The tail grows upwards from the last line and may not pass the head. The text is over the
  // limit and the two budgets together are under it, so at least one line is left for the marker
  // to name.
  while (head + tail < lines.size() &&
         static_cast<std::int64_t>(tailBytes + lines[lines.size() - 1 - tail].size()) <= tailBudget)
    tailBytes += lines[lines.size() - 1 - tail++].size();

  // Each end needs a whole line. A file that is one line of 300 KB, or whose last line is huge,
  // takes the byte cut below.
  if (head >= 1 && tail >= 1) {
    std::string out = withoutFinalLF(joined(lines, 0, head));
    out += linesMarker(static_cast<std::int64_t>(head) + 1, count - static_cast<std::int64_t>(tail), count);
    out += joined(lines, lines.size() - tail, lines.size());
    return {std::move(out), true, std::nullopt};
  }
  // Lines too long to keep whole: the first and the last bytes.
  const std::size_t headEnd = backToChar(text, static_cast<std::size_t>(std::max<std::int64_t>(headBudget, 0)));
  // Moving forward only shortens the tail, so the character fix cannot push the result over the
  // limit.
  const std::size_t tailStart = forwardToChar(
      text, text.size() - std::min(text.size(), static_cast<std::size_t>(std::max<std::int64_t>(tailBudget, 0))));
  std::string out(text.substr(0, headEnd));
  out += bytesMarker(static_cast<std::int64_t>(tailStart - headEnd));
  out.append(text.substr(tailStart));
  return {std::move(out), true, std::nullopt};
}

}  // namespace

problem ziviFileNotFile() {
  return issue(std::string(ziviStage), "FILE_REQUIRED", "Choose a regular file",
               "Zivi can read one text file at a time. Links, folders and special files cannot be sent.");
}

// The 8 MiB is written out in the message, so it has to change together with ziviFileMaxBytes.
problem ziviFileTooLarge() {
  return issue(std::string(ziviStage), "ZIVI_FILE_TOO_LARGE", "This file is too large for Zivi",
               "Zivi reads text files up to 8 MiB, of which she sees the start and the end. Choose a "
               "smaller file or a part of it.");
}

problem ziviFileBinary() {
  return issue(std::string(ziviStage), "ZIVI_FILE_BINARY", "Zivi can only read text files",
               "This file is not UTF-8 text. Images, archives and other binary files cannot be sent to Zivi.");
}

problem ziviFileRange() {
  return issue(std::string(ziviStage), "ZIVI_FILE_RANGE", "Choose lines that are in the file",
               "The chosen lines are outside the file. Choose the lines again, or send the whole file.");
}

problem ziviFileNeedsSFTP() {
  return issue(std::string(ziviStage), "ZIVI_FILE_UNAVAILABLE", "Use SFTP to ask Zivi about server files",
               "Connect using SFTP, or download a copy and ask Zivi about the file on this computer.");
}

// Whole names go before the extension, which would give "conf" for nginx.conf and "text" for
// .gitignore.
std::string ziviLanguage(std::string_view name) {
  const std::string n = asciiLower(name);
  if (n == ".htaccess") return "htaccess";
  if (n == "nginx.conf" || (n.size() >= 6 && n.ends_with(".nginx"))) return "nginx";
  if (n == ".env.example" || n == ".env.sample" || n == ".env.dist") return "env-example";
  if (n == ".gitignore" || n == ".dockerignore" || n == ".npmrc" || n == ".editorconfig") return "ini";
  if (n == "gemfile" || n == "rakefile" || n == "vagrantfile") return "rb";
  const auto dot = n.rfind('.');
  if (dot == std::string::npos) return "text";
  const std::string_view ext = std::string_view(n).substr(dot + 1);
  // The table's declared size must match its entries: a spare one would be an empty pair, and a
  // name ending in a dot would match it and get an empty language.
  for (const auto& [e, language] : languageByExt)
    if (e == ext) return std::string(language);
  return "text";
}

// "a\nb" and "a\nb\n" both give 2 and "\n" gives 1, the same as the size of ziviLines.
std::int64_t ziviLineCount(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '\n') text.remove_suffix(1);
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The views point into `text`, which must outlive them. Only LF ends a line, so a CR stays in its
// line.
std::vector<std::string_view> ziviLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t lf = text.find('\n', from);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(from, end - from));
    from = end;
  }
  return lines;
}

result<ziviExcerptResult> ziviExcerpt(std::string_view text, std::int64_t limit,
                                      const std::optional<ziviLineRange>& range) {
  if (range) return rangeExcerpt(text, limit, *range);
  return wholeExcerpt(text, limit);
}

result<ziviFile> ziviFilePrepare(std::string_view name, const std::optional<ziviLineRange>& range,
                                 const ziviReader& read) {
  ziviFile f;
  f.name = std::string(name);
  f.language = ziviLanguage(name);
  // A file that is never shown is not even read.
  if (std::string_view reason = secretsBlocked(name, ""); !reason.empty()) {
    f.blocked = true;
    f.reason = std::string(reason);
    return f;
  }
  auto bytes = read();
  if (!bytes) return bytes.takeFailure();
  const std::string& b = *bytes;
  // The snapshot's peek saw only the first bytes, so NUL is looked for again in the whole file.
  if (b.find('\0') != std::string::npos || !validUTF8(b)) return ziviFileBinary();

  std::string_view text = b;
  // The scan and the excerpt go without the mark, but size and hash are taken from `b`, so they
  // still describe the bytes as read.
  if (startsWith(text, byteOrderMark)) text.remove_prefix(byteOrderMark.size());
  f.size = static_cast<std::int64_t>(b.size());
  f.sha256 = sha256Hex(b);
  // The same test again, now with the content. A file blocked here already has its size and hash,
  // but no text or findings.
  if (std::string_view reason = secretsBlocked(name, text); !reason.empty()) {
    f.blocked = true;
    f.reason = std::string(reason);
    return f;
  }

  // Scanning comes before cutting, so a secret that lies across a cut is still scanned in one
  // piece. The findings cover the whole text, including lines the excerpt leaves out.
  secretScan scan = scanSecrets(name, text);
  f.findings = std::move(scan.findings);
  f.lines = ziviLineCount(scan.masked);
  auto excerpt = ziviExcerpt(scan.masked, ziviExcerptMaxBytes, range);
  if (!excerpt) return excerpt.takeFailure();
  f.text = std::move(excerpt->text);
  f.truncated = excerpt->truncated;
  f.range = excerpt->range;
  return f;
}

}  // namespace corvidel
