// Asking the assistant about one text file: the file is read on this
// computer, refused when it is never shown, masked by the secret scanner and
// cut to what is sent. Nothing here reaches the network; the page sends the
// excerpt only when the person chooses to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/secrets_scan.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

inline constexpr std::string_view ziviStage = "Ask Zivi about a file";
// A file is read up to this size: 8 MiB.
inline constexpr std::int64_t ziviFileMaxBytes = 8 * 1024 * 1024;
// The most bytes of text that are sent, the marker included: 256 KiB.
inline constexpr std::int64_t ziviExcerptMaxBytes = 256 * 1024;

// The answer of zivi-file-prepare.
struct ziviFile {
  std::string name;      // as requested, no folder
  std::string language;  // ziviLanguage of the name
  std::string text;      // the masked excerpt that would be sent
  std::int64_t size = 0;   // bytes as read, a byte-order mark included
  std::int64_t lines = 0;  // lines of the whole masked text
  std::vector<secretFinding> findings;
  bool truncated = false;  // the text is not the whole file
  std::optional<ziviLineRange> range;  // the lines shown, when a range was asked
  bool blocked = false;
  std::string reason;  // why it is blocked
  std::int64_t limit = ziviExcerptMaxBytes;
  std::string sha256;  // of the bytes as read

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &ziviFile::name), jf::always("language", &ziviFile::language),
                     jf::always("text", &ziviFile::text), jf::always("size", &ziviFile::size),
                     jf::always("lines", &ziviFile::lines), jf::always("findings", &ziviFile::findings),
                     jf::always("truncated", &ziviFile::truncated), jf::field("range", &ziviFile::range),
                     jf::field("blocked", &ziviFile::blocked), jf::field("reason", &ziviFile::reason),
                     jf::always("limit", &ziviFile::limit), jf::field("sha256", &ziviFile::sha256));
  }
};

// The language the hosted chat is told a file is in ("py", "yaml", "text").
std::string ziviLanguage(std::string_view name);
// 0 for empty text; else the line feeds of the text without its last one, plus one.
std::int64_t ziviLineCount(std::string_view text);
// The text cut after every LF, each line keeping its LF; a last piece
// without one is a line too.
std::vector<std::string_view> ziviLines(std::string_view text);

struct ziviExcerptResult {
  std::string text;
  bool truncated = false;
  std::optional<ziviLineRange> range;
};
// The part of the (masked) text that is sent: the whole text, the asked
// lines, or the start and the end with a marker between, never more than
// `limit` bytes and never cut inside a UTF-8 character.
result<ziviExcerptResult> ziviExcerpt(std::string_view text, std::int64_t limit,
                                      const std::optional<ziviLineRange>& range);

// Reads the file's bytes (at most ziviFileMaxBytes) through a snapshot
// reader, or answers the reader's problem.
using ziviReader = std::function<result<std::string>()>;

// Prepares one file: refused by its name before it is read, then read,
// checked to be UTF-8 text, refused by its content, masked and cut. A
// problem of any step is the answer's error.
result<ziviFile> ziviFilePrepare(std::string_view name, const std::optional<ziviLineRange>& range,
                                 const ziviReader& read);

// The problems of a file the assistant cannot read.
problem ziviFileNotFile();
problem ziviFileTooLarge();
problem ziviFileBinary();
problem ziviFileRange();
problem ziviFileNeedsSFTP();

}  // namespace corvidel
