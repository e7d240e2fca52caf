/*
 * Decides whether a key name points at a secret, finds where the value after it runs, and judges
 * whether that value looks real. secretKeyKind splits a name into lower-case words, folds each to
 * the secret word it ends with, and weighs them against the word tables. secretValue and
 * secretBlockScalar return offsets into the caller's text, not copies, and the remaining tests
 * judge a value on its own. When secretKeyKind sets needsRandom, the name alone is not enough and
 * secretHighEntropy has to hold as well. The patterns are compiled once and shared; a
 * secretLineCursor carries line positions from one call to the next.
 */
#include "assistant/secret_rules.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>

#include "core/ascii.hpp"

namespace corvidel {

namespace {

// A key of more bytes than this is no key name but text that happens to
// stand before an operator.
constexpr std::size_t secretKeyMaxBytes = 80;
// Compound words longer than this are not folded to the word they end with.
constexpr std::size_t secretRootMaxBytes = 24;
// secretExpression: names of this many bytes or more are literals, not variables.
constexpr std::size_t expressionMaxBytes = 20;
// secretProse: a capitalised word of more characters than this is no word.
constexpr std::size_t proseMaxChars = 20;
// secretRandom: the least entropy of a random-looking value, in bits per character.
constexpr double randomMinBits = 3.5;

constexpr std::array<std::string_view, 10> strongWords = {
    "password", "passwd", "pwd", "passphrase", "secret", "secrets", "apikey", "credential",
    "credentials", "privatekey"};
// Neighbouring words joined by a space. They are needed because splitting api_key leaves "key",
// which on its own is just an entropy word.
constexpr std::array<std::string_view, 10> keyPairs = {
    "api key", "access key", "private key", "secret key", "signing key", "encryption key",
    "master key", "client secret", "app key", "auth key"};
constexpr std::array<std::string_view, 5> weakWords = {"token", "auth", "pass", "pw", "accesstoken"};
constexpr std::array<std::string_view, 15> entropyWords = {
    "key", "keys", "signature", "sig", "salt", "seed", "nonce", "hmac", "cookie", "session",
    "bearer", "encryption", "signing", "private", "master"};
// Words that make a key speak about a secret, as in password_length. They do not clear the key: a
// strong or weak word beside one still counts when the value looks random.
constexpr std::array<std::string_view, 72> aboutWords = {
    "type", "name", "label", "field", "placeholder", "hint", "title", "text", "message", "msg",
    "error", "url", "uri", "endpoint", "path", "file", "dir", "length", "len", "min", "max",
    "policy", "reset", "forgot", "regex", "pattern", "strength", "rounds", "input", "button",
    "icon", "style", "class", "visible", "show", "hide", "expiry", "expires", "expiration", "ttl",
    "timeout", "enabled", "enable", "required", "mode", "format", "validator", "help",
    "description", "changed", "updated", "date", "time", "hash", "hashed", "count", "id", "env",
    "var", "provider", "manager", "store", "storage", "kind", "version", "header", "method",
    "scope", "scopes", "location", "route", "param"};
// These hold back weak words only: user_token then needs a random value, while user_password stays
// a password.
constexpr std::array<std::string_view, 10> weakAboutWords = {
    "user", "username", "login", "email", "prefix", "limit", "service", "handler", "callback",
    "redirect"};

// Values that stand for a value, compared in lower case.
constexpr std::array<std::string_view, 28> placeholderWords = {
    "no", "on", "\"\"", "''", "off", "str", "yes", "...", "nil", "todo", "true", "none", "null",
    "bool", "false", "fixme", "hidden", "string", "example", "required", "redacted", "optional",
    "[hidden]", "changeme", "change-me", "change_me", "undefined", "[redacted]"};

constexpr std::string_view mask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // "••••"

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The patterns of this unit, compiled once.
struct rulePatterns {
  std::vector<std::unique_ptr<RE2>> placeholders;
  std::unique_ptr<RE2> longValue;

  // All but the last placeholder pattern are anchored at both ends, so "abc${X}" matches none of
  // them. The last is tied to the start alone, to take in whatever follows, as in
  // process.env.DB_PASS.
  rulePatterns() {
    RE2::Options o;
    o.set_log_errors(false);
    for (const char* p : {
             R"(^\$\{[^}]*\}$)",
             R"(^\$[A-Za-z_][A-Za-z0-9_]*$)",
             R"(^%[A-Za-z_][A-Za-z0-9_]*%$)",
             R"(^\{\{.*\}\}$)",
             R"(^\{[A-Za-z_][A-Za-z0-9_.]*\}$)",
             R"(^<[^<>]*>$)",
             R"(^%(?:\([A-Za-z_]+\))?[sd]$)",
             R"(^[*xX.•]{3,}$)",
             R"((?i)^(?:your|my|insert|enter|put)[_\- ]?(?:[a-z]+[_\- ])*?(?:password|passwd|secret|token|key|api[_\- ]?key|pass|value)(?:[_\- ]?here)?$)",
             R"((?i)^(?:process\.env|os\.environ|os\.getenv|getenv|env|ENV)\b)",
         })
      placeholders.push_back(std::make_unique<RE2>(p, o));
    longValue = std::make_unique<RE2>(R"(^[A-Za-z0-9+/=_\-.~:]{32,}$)", o);
  }
};

const rulePatterns& patterns() {
  static const rulePatterns p;
  return p;
}

bool partial(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// The next code point of `s` at `i` (advancing it); a byte that starts no
// valid sequence is taken on its own as a negative value.
UChar32 nextChar(std::string_view s, std::size_t& i) {
  UChar32 c;
  std::int32_t at = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

// ASCII is answered without ICU, and the negative value of an invalid byte belongs to no class.
bool isLower(UChar32 c) { return c >= 0 && (c < 0x80 ? (c >= 'a' && c <= 'z') : u_islower(c)); }
bool isUpper(UChar32 c) { return c >= 0 && (c < 0x80 ? (c >= 'A' && c <= 'Z') : u_isupper(c)); }
bool isDigit(UChar32 c) { return c >= 0 && (c < 0x80 ? (c >= '0' && c <= '9') : u_isdigit(c)); }
bool isLetter(UChar32 c) { return c >= 0 && (c < 0x80 ? (isLower(c) || isUpper(c)) : u_isalpha(c)); }

void appendLower(std::string& out, UChar32 c, std::string_view original) {
  if (c < 0) {
    out += original;
    return;
  }
  if (c < 0x80) {
    out += asciiLower(static_cast<char>(c));
    return;
  }
  const UChar32 l = u_tolower(c);
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, l, bad);
  if (bad) out += original;
  else out.append(buf, static_cast<std::size_t>(n));
}

// Cuts one field (no "_", "-" or ".") into its camel-case words.
void splitField(std::string_view field, std::vector<std::string>& words) {
  struct ch {
    UChar32 c;
    std::size_t at, len;
  };
  std::vector<ch> chars;
  for (std::size_t i = 0; i < field.size();) {
    const std::size_t at = i;
    const UChar32 c = nextChar(field, i);
    chars.push_back({c, at, i - at});
  }
  std::string word;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i >= 1) {
      const UChar32 prev = chars[i - 1].c, cur = chars[i].c;
      const bool next = i + 1 < chars.size() && isLower(chars[i + 1].c);
      // Cuts before a capital that follows a lower-case letter or digit, and before the last
      // capital of a run when a lower-case letter follows: DBPassword gives "db" and "password".
      // DBPASSWORD has no such place and stays one word, which secretWordRoot later folds.
      if (((isLower(prev) || isDigit(prev)) && isUpper(cur)) || (isUpper(prev) && isUpper(cur) && next)) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    appendLower(word, chars[i].c, field.substr(chars[i].at, chars[i].len));
  }
  if (!word.empty()) words.push_back(std::move(word));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The end of the line that holds `i`: the next LF or the end of the text,
// without a CR just before it.
std::size_t lineEnd(std::string_view text, std::size_t i) {
  std::size_t e = text.find('\n', i);
  if (e == std::string_view::npos) e = text.size();
  if (e > i && text[e - 1] == '\r') --e;
  return e;
}

// A tab counts as one column, so keyColumn must be counted the same way.
std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && blank(line[n])) ++n;
  return n;
}

}  // namespace

std::vector<std::string> secretSplit(std::string_view key) {
  std::vector<std::string> words;
  std::size_t from = 0;
  // Reaching the end sets from to size + 1, which ends the loop. Empty pieces are skipped, so
  // __db--pass gives two words and an empty key none.
  while (from <= key.size()) {
    std::size_t cut = key.find_first_of("_-.", from);
    if (cut == std::string_view::npos) cut = key.size();
    if (cut > from) splitField(key.substr(from, cut - from), words);
    from = cut + 1;
  }
  return words;
}

std::string_view secretWordRoot(std::string_view word) {
  // The result may point into the word given, so it lives no longer than that word. Table words
  // such as "secrets" come back unchanged.
  if (among(strongWords, word) || among(weakWords, word) || word.size() > secretRootMaxBytes) return word;
  for (std::string_view ending : {"password", "passwd", "passphrase", "secret", "apikey", "privatekey"})
    if (endsWith(word, ending)) return ending;
  if (endsWith(word, "secretkey") || endsWith(word, "accesskey")) return "secret";
  if (word.size() > 5 && endsWith(word, "token")) return "token";
  return word;
}

secretKeyClass secretKeyKind(std::string_view key) {
  if (key.size() > secretKeyMaxBytes) return {};
  const std::vector<std::string> words = secretSplit(key);
  if (words.empty()) return {};

  // Both are only set to string literals, so the kind returned outlives the local words.
  std::string_view strong, weak;
  bool entropy = false, about = false, weakAbout = false;
  std::string pair;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i >= 1 && strong.empty()) {
      pair.assign(words[i - 1]).append(" ").append(w);
      if (among(keyPairs, pair))
        strong = (words[i - 1] == "client" || words[i - 1] == "secret") ? "secret" : "api-key";
    }
    const std::string_view root = secretWordRoot(w);
    if (among(strongWords, root)) {
      // The first strong kind stays, except that "api-key" gives way to a more telling word:
      // api_key_password becomes api-key at "key" and password at the next word.
      if (strong.empty() || (strong == "api-key" && root != "apikey")) {
        if (root == "password" || root == "passwd" || root == "pwd" || root == "passphrase") strong = "password";
        else if (root == "apikey") strong = "api-key";
        else if (root == "privatekey") strong = "private-key";
        else strong = "secret";
      }
    } else if (among(weakWords, root)) {
      // The last weak word wins: auth_pass ends as "password".
      weak = (root == "pass" || root == "pw") ? "password" : "token";
    } else if (among(entropyWords, root)) {
      entropy = true;
    }
    if (among(aboutWords, root)) about = true;
    if (among(weakAboutWords, root)) weakAbout = true;
  }
  // db_password returns here as a password. password_hash has an about word, falls through both
  // tests and comes out as "high-entropy"; user_name has no secret word at all and gives the empty
  // class.
  if (!strong.empty() && !about) return {strong, false};
  if (!weak.empty() && !about && !weakAbout) return {weak, false};
  if (!strong.empty() || !weak.empty() || entropy) return {"high-entropy", true};
  return {};
}

std::size_t secretLineCursor::lineEnd(std::size_t i) {
  // The remembered stretch holds for offsets from endFrom_ to endLF_. The starting values 1 and 0
  // describe an empty stretch, so the first call always searches.
  if (i < endFrom_ || i > endLF_) {
    endFrom_ = i;
    endLF_ = text_.find('\n', i);
    if (endLF_ == std::string_view::npos) endLF_ = text_.size();
  }
  std::size_t e = endLF_;
  if (e > i && text_[e - 1] == '\r') --e;
  return e;
}

std::size_t secretLineCursor::commentMark(std::size_t i, std::size_t end) {
  const std::size_t from = i + 1;
  if (end == markEnd_ && from >= markFrom_ && from <= mark_) return mark_;
  markFrom_ = from;
  markEnd_ = end;
  mark_ = end;
  for (std::size_t j = from; j < end; ++j) {
    // The blank before the mark is what makes it a comment: in "ab#1 # note" the first # stays
    // part of the value. Starting at i + 1 keeps j - 1 inside the value.
    if ((text_[j] == '#' || text_[j] == ';') && blank(text_[j - 1])) {
      mark_ = j;
      break;
    }
  }
  return mark_;
}

std::optional<secretValueSpan> secretValue(std::string_view text, std::size_t i, bool code, bool json,
                                           bool yaml) {
  secretLineCursor lines(text);
  return secretValue(text, i, code, json, yaml, lines);
}

std::optional<secretValueSpan> secretValue(std::string_view text, std::size_t i, bool code, bool json,
                                           bool yaml, secretLineCursor& lines) {
  if (i >= text.size()) return std::nullopt;
  const char first = text[i];
  if (first == '"' || first == '\'' || first == '`') {
    // The closing quote is looked for up to the line's end only.
    for (std::size_t j = i + 1; j < text.size() && text[j] != '\n'; ++j) {
      if (text[j] == first) return secretValueSpan{i + 1, j, true};
      // An escaped quote does not close the value, but a backslash before the LF must not carry j
      // past the line.
      if (text[j] == '\\' && j + 1 < text.size() && text[j + 1] != '\n') ++j;
    }
    return std::nullopt;
  }
  if (code) return std::nullopt;
  const std::size_t end = lines.lineEnd(i);
  if (i >= end) return std::nullopt;
  // These open YAML syntax, not a value; elsewhere "!x9" is a password.
  if (yaml && std::string_view("!&*[{|>(").find(first) != std::string_view::npos) return std::nullopt;
  if (json && (first == '[' || first == '{')) return std::nullopt;

  std::size_t stop = lines.commentMark(i, end);
  // For "abc  # note" the mark is at 5 and two blanks go, leaving 0 to 3; in JSON "true}," is cut
  // to "true". A lone comma leaves an empty span, which secretPlaceholder accepts as a
  // placeholder.
  while (stop > i) {
    const char c = text[stop - 1];
    if (blank(c) || (json && (c == ',' || c == '}'))) --stop;
    else break;
  }
  return secretValueSpan{i, stop, false};
}

std::optional<secretValueSpan> secretBlockScalar(std::string_view text, std::size_t offset,
                                                 std::size_t keyColumn) {
  if (offset >= text.size() || (text[offset] != '|' && text[offset] != '>')) return std::nullopt;
  // The header: the indicator, its chomping and indentation marks, and
  // perhaps a comment.
  const std::size_t headerEnd = lineEnd(text, offset);
  std::size_t j = offset + 1;
  while (j < headerEnd && (text[j] == '+' || text[j] == '-' || (text[j] >= '0' && text[j] <= '9'))) ++j;
  while (j < headerEnd && blank(text[j])) ++j;
  if (j < headerEnd && !(text[j] == '#' && blank(text[j - 1]))) return std::nullopt;

  // The span starts at the first line's text and ends with the last line indented deeper than the
  // key, line breaks and indentation between them included. With keyColumn 0, "|\n  abc\n\n
  // def\nnext" gives 4 to 14.
  std::optional<secretValueSpan> block;
  std::size_t at = text.find('\n', offset);
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    const std::size_t end = lineEnd(text, start);
    const std::string_view line = text.substr(start, end - start);
    const std::size_t indent = indentOf(line);
    if (indent < line.size()) {  // a blank line neither ends nor extends the block
      if (indent <= keyColumn) break;
      if (!block) block = secretValueSpan{start + indent, end, false};
      block->end = end;
    }
    at = text.find('\n', start);
  }
  return block;
}

bool secretPlaceholder(std::string_view value) {
  // A mask anywhere is enough, so a value shown with only some characters hidden counts too.
  return value.find(mask) != std::string_view::npos || secretPlaceholderUnmasked(value);
}

bool secretPlaceholderUnmasked(std::string_view value) {
  const std::string_view v = trimSpace(value);
  if (v.empty()) return true;
  if (v.size() <= 10 && among(placeholderWords, asciiLower(v))) return true;
  for (const auto& re : patterns().placeholders)
    if (partial(*re, v)) return true;
  return false;
}

bool secretExpression(std::string_view value, bool afterScheme) {
  if (value.find_first_of("${}()[]") != std::string_view::npos) return true;
  // Short names of letters, dots and underscores read as variables: config.dbPassword, 17 bytes,
  // is an expression. From 20 bytes on, or with a digit in it as in hunter2, the value is a
  // literal.
  if (afterScheme || value.size() >= expressionMaxBytes) return false;
  for (std::size_t i = 0; i < value.size();) {
    const UChar32 c = nextChar(value, i);
    if (!(isLetter(c) || c == '_' || c == '.' || c == '$')) return false;
  }
  return true;
}

// A single word needs a capital followed by lower-case letters only: Password passes, password and
// PassWord do not. An empty value is not prose.
bool secretProse(std::string_view value) {
  if (value.find_first_of(" \t") != std::string_view::npos) return true;
  std::size_t count = 0;
  bool shaped = true;
  for (std::size_t i = 0; i < value.size(); ++count) {
    const UChar32 c = nextChar(value, i);
    if (count == 0 ? !isUpper(c) : !isLower(c)) shaped = false;
  }
  return count > 0 && count <= proseMaxChars && shaped;
}

bool secretHighEntropy(std::string_view value) {
  const std::string_view v = trimSpace(value);
  const std::string lower = asciiLower(v.substr(0, 8));
  for (std::string_view prefix : {"sha1-", "sha256-", "sha384-", "sha512-", "data:", "http://", "https://", "h1:"})
    if (startsWith(lower, prefix)) return false;
  return partial(*patterns().longValue, v) && secretRandom(v);
}

// Sums the Shannon entropy of the value's own characters. Sixteen hex digits used equally often
// give 4 bits and pass; eight different characters give at most 3 and fail, and fewer than 12 can
// never reach 3.5.
bool secretRandom(std::string_view value) {
  bool letter = false, digit = false;
  std::array<std::uint32_t, 128> ascii{};
  std::map<UChar32, std::uint32_t> other;
  std::size_t n = 0;
  for (std::size_t i = 0; i < value.size(); ++n) {
    const UChar32 c = nextChar(value, i);
    letter = letter || isLetter(c);
    digit = digit || isDigit(c);
    if (c >= 0 && c < 0x80) ++ascii[static_cast<std::size_t>(c)];
    else ++other[c];
  }
  // An empty value leaves here too, before anything is divided by n.
  if (!letter || !digit) return false;
  double bits = 0;
  auto add = [&](std::uint32_t count) {
    // Unused slots are skipped: log2(0) is minus infinity, and zero times that would turn the sum
    // into NaN.
    if (count == 0) return;
    const double p = static_cast<double>(count) / static_cast<double>(n);
    bits -= p * std::log2(p);
  };
  for (std::uint32_t count : ascii) add(count);
  for (const auto& [c, count] : other) add(count);
  return bits >= randomMinBits;
}

}  // namespace corvidel
