// Small UTF-8 text files for the built-in editor: a file's bytes become a
// text document (byte order mark off, every break made LF, the dominant break
// and a mixed flag kept, a SHA-256 of the raw bytes) and back again, and a
// save goes to a new hidden file beside the old one that is renamed over it
// only when the file on disk is still the one the editor opened, unless the
// user chose to overwrite.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// The editor opens and saves files of at most 1 MiB.
inline constexpr std::int64_t textEditLimit = 1024 * 1024;  // 1,048,576 bytes
// A save's temporary file: this prefix, 16 random hexadecimal characters, ".tmp".
inline constexpr std::string_view textTempPrefix = ".corvidel-edit-";

// The response field `textDoc`.
struct textDocument {
  std::string text;           // LF breaks, no byte order mark; empty in the answers to saves
  std::int64_t size = 0;      // of the raw file, byte order mark included
  std::int64_t modified = 0;  // Unix microseconds
  std::string sha256;         // of the raw bytes
  bool bom = false;
  std::string lineEnding = "LF";  // "LF", "CRLF" or "CR": written back when saving
  bool mixed = false;
  std::string encoding = "UTF-8";
  bool readOnly = false;      // the owner's write bit is clear

  static constexpr auto fields() {
    namespace jf = json_fields;
    using d = textDocument;
    return jf::table(jf::always("text", &d::text), jf::always("size", &d::size),
                     jf::always("modified", &d::modified), jf::always("sha256", &d::sha256),
                     jf::always("bom", &d::bom), jf::always("lineEnding", &d::lineEnding),
                     jf::field("mixed", &d::mixed), jf::always("encoding", &d::encoding),
                     jf::field("readOnly", &d::readOnly));
  }
};

// LOCAL_CHANGED carries a `localChange` (core/records.hpp).
problem localChangedProblem(const localChange& c);

// What the editor expects of the file on disk when it saves.
struct textExpectation {
  std::int64_t modified = 0;  // Unix microseconds
  std::int64_t size = 0;
  std::string sha256;         // empty: not compared
  bool force = false;         // the user chose Overwrite
};

// A save of a local file, as the page sends it.
struct textSave {
  std::string path;  // the folder
  std::string name;
  std::string text;
  bool bom = false;
  std::string lineEnding;
  textExpectation expect;
};

// The text document of a file's bytes; `modified` and `readOnly` are the caller's.
result<textDocument> decodeText(std::string_view bytes);
// The bytes a document saves as: the break and the byte order mark put back.
result<std::string> encodeText(std::string_view text, bool bom, std::string_view lineEnding);
// SHA-256 as 64 lower-case hexadecimal characters.
std::string hashBytes(std::string_view bytes);
// Unix microseconds of a file's modification time.
std::int64_t microsOf(const struct stat& st);

// TEXT_TOO_LARGE: above 1 MiB.
problem textTooLarge();

// A file of the root as a document, with the information of the file opened.
struct rootText {
  textDocument doc;
  struct stat info {};
};
result<rootText> readRootText(const rooted& root, const std::string& name);

// The permission bits a save gives the new file, once the file on disk is
// still what the editor expects (or with `force`, whatever it is now).
result<mode_t> checkUnchanged(const rooted& root, const std::string& name, const textExpectation& expect);

// Checked just before the temporary file takes the name.
using beforeRename = std::function<std::optional<problem>()>;
// Writes the bytes to a new temporary file beside the name, gives it the
// bits and renames it over the name. A failure removes the temporary file
// and leaves the file as it was.
[[nodiscard]] std::optional<problem> writeRootText(const rooted& root, const std::string& name,
                                                   std::string_view bytes, mode_t mode,
                                                   const beforeRename& hook = {});

// The root of a local file's folder once the item check passed.
result<rooted> localTextRoot(const std::string& path, const std::string& name);
// "local-text-read".
result<textDocument> localTextRead(const std::string& path, const std::string& name);
// "local-text-write": the saved file's document without its text.
result<textDocument> localTextWrite(const textSave& save);

}  // namespace corvidel
