// Judgements of the secret scanner about one key or one value: does a key
// name such as db_password name a secret, where does the value after it
// start and end, and is that value a real secret rather than a placeholder,
// a label, a code expression or a checksum.
//
// Every function is pure and works on UTF-8 text; the word tables and
// patterns are built once and never change.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvidel {

// The words of a key name, lower-cased: cut at "_", "-" and "." and at
// camel-case boundaries ("APIKey" gives "api" and "key").
std::vector<std::string> secretSplit(std::string_view key);

// A compound word folded to the secret word it ends with ("dbpassword" gives
// "password", "refreshtoken" gives "token"); any other word as it is.
std::string_view secretWordRoot(std::string_view word);

// What a key name tells of its value.
struct secretKeyClass {
  std::string_view kind;     // "" when the key names no secret
  bool needsRandom = false;  // the value counts only when secretHighEntropy holds
};
secretKeyClass secretKeyKind(std::string_view key);

// The line ends and comment marks of one text, each found once for a run of
// nondecreasing offsets (a scan's successive matches), so a long line is read
// once and not once for every value on it.
class secretLineCursor {
 public:
  explicit secretLineCursor(std::string_view text) : text_(text) {}
  // The end of the line that holds `i`: the next LF or the end of the text,
  // without a CR just before it.
  std::size_t lineEnd(std::size_t i);
  // The first "#" or ";" after `i` and before `end` (i's line end) that has
  // a blank or a tab just before it; `end` when there is none.
  std::size_t commentMark(std::size_t i, std::size_t end);

 private:
  std::string_view text_;
  std::size_t endFrom_ = 1, endLF_ = 0;  // no LF in [endFrom_, endLF_); endLF_ is one or the text's end
  std::size_t markFrom_ = 1, mark_ = 0, markEnd_ = 0;  // likewise for the marks before markEnd_
};

// Where the value that begins at an offset runs. `code`: only a quoted
// value counts. `json`: "[" and "{" start no value, and trailing "," and "}"
// are no part of one. `yaml`: "!&*[{|>(" start no value (tags, anchors,
// aliases, flow collections, block scalars).
struct secretValueSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool quoted = false;
};
std::optional<secretValueSpan> secretValue(std::string_view text, std::size_t offset, bool code,
                                           bool json, bool yaml = false);
// The same over a cursor of the text, for successive offsets.
std::optional<secretValueSpan> secretValue(std::string_view text, std::size_t offset, bool code,
                                           bool json, bool yaml, secretLineCursor& lines);

// The more-indented lines of a YAML block scalar ("|" or ">" with its
// indicators) that begins at `offset`, for a key that starts at column
// `keyColumn` of its line; nothing when the text there is no block header or
// the block has no line.
std::optional<secretValueSpan> secretBlockScalar(std::string_view text, std::size_t offset,
                                                 std::size_t keyColumn);

// A stand-in for a value rather than the value: empty, already masked,
// "changeme", "${VAR}", "<password>", "your_api_key_here", ...
bool secretPlaceholder(std::string_view value);
// The same for a value already known to hold no "••••".
bool secretPlaceholderUnmasked(std::string_view value);

// A code expression or variable name rather than a literal. After a scheme
// word ("Bearer", "Basic", ...) only brackets and "$" make an expression: a
// scheme is followed by a credential, letters-only or not.
bool secretExpression(std::string_view value, bool afterScheme = false);

// Words meant for people: a phrase, or one capitalised word.
bool secretProse(std::string_view value);

// A long random-looking value that is no checksum, data address or link.
bool secretHighEntropy(std::string_view value);

// Letters and digits mixed with at least 3.5 bits of entropy per character.
bool secretRandom(std::string_view value);

}  // namespace corvidel
