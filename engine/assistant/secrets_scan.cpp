#include "assistant/secrets_scan.hpp"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "assistant/secret_rules.hpp"
#include "core/ascii.hpp"

namespace corvidel {

namespace {

// Priorities of the detectors: key blocks over vendor tokens over secrets
// in addresses and headers over assignments over guesses by entropy.
constexpr int prioKeyBlock = 0;
constexpr int prioToken = 1;
constexpr int prioHeader = 2;
constexpr int prioAssign = 3;
constexpr int prioEntropy = 4;
constexpr int prioAfterWord = 5;

constexpr std::array<std::string_view, 15> lockfiles = {
    "package-lock.json", "npm-shrinkwrap.json", "yarn.lock", "pnpm-lock.yaml", "go.sum",
    "cargo.lock", "composer.lock", "gemfile.lock", "poetry.lock", "pipfile.lock", "podfile.lock",
    "bun.lock", "mix.lock", "flake.lock", "packages.lock.json"};
constexpr std::array<std::string_view, 39> codeExtensions = {
    "js", "mjs", "cjs", "jsx", "ts", "tsx", "mts", "cts", "py", "pyw", "rb", "go", "java",
    "kt", "kts", "scala", "groovy", "c", "h", "cc", "cpp", "cxx", "hpp", "cs", "swift", "rs",
    "php", "phtml", "dart", "lua", "vue", "svelte", "m", "mm", "pl", "pm", "r", "ex", "exs"};
constexpr std::array<std::string_view, 7> schemeWords = {"bearer", "basic", "token", "digest",
                                                          "negotiate", "apikey", "key"};
constexpr std::array<std::string_view, 3> defineWords = {"key", "salt", "nonce"};

template <std::size_t N>
bool scanAmong(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

struct tokenRow {
  std::string_view kind;
  const char* shape;
  std::int64_t visible;
  bool random;
};

// The vendors' published token formats, in the order they are tried.
constexpr std::array<tokenRow, 13> tokenRows = {{
    {"aws-access-key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 4, false},
    {"stripe-key", R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,})", 4, false},
    {"stripe-key", R"(\bwhsec_[A-Za-z0-9+/=]{16,})", 4, false},
    {"github-token", R"(\bgh[pousr]_[A-Za-z0-9]{30,})", 4, false},
    {"github-token", R"(\bgithub_pat_[A-Za-z0-9_]{20,})", 4, false},
    {"gitlab-token", R"(\bglpat-[A-Za-z0-9_\-]{20,})", 4, false},
    {"slack-token", R"(\bxox[abposre]-[A-Za-z0-9-]{10,})", 4, false},
    {"slack-webhook", R"(https://hooks\.slack\.com/services/[A-Za-z0-9/_\-]+)", 33, false},
    {"google-api-key", R"(\bAIza[A-Za-z0-9_\-]{35})", 4, false},
    {"npm-token", R"(\bnpm_[A-Za-z0-9]{36})", 4, false},
    {"sendgrid-key", R"(\bSG\.[A-Za-z0-9_\-]{16,32}\.[A-Za-z0-9_\-]{30,64})", 3, false},
    {"api-key", R"(\bsk-(?:proj-|svcacct-|ant-(?:api[0-9]{2}-)?)?[A-Za-z0-9_\-]{32,})", 3, true},
    {"jwt", R"(\beyJ[A-Za-z0-9_\-]{5,}\.eyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{10,})", 4, false},
}};

std::unique_ptr<RE2> compile(const char* pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

// Every pattern of the scanner, compiled once.
struct scanPatterns {
  std::unique_ptr<RE2> pemBegin = compile(R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)");
  std::unique_ptr<RE2> pemEnd = compile(R"(-----END (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)");
  std::unique_ptr<RE2> putty = compile(R"((?m)^Private-Lines: *([0-9]{1,4})\r?$)");
  std::unique_ptr<RE2> url = compile(R"(\b[a-zA-Z][a-zA-Z0-9+.-]{1,15}://[^\s:/?#@"'<>]+:([^\s/?#@"'<>]+)@)");
  std::unique_ptr<RE2> authHeader = compile(
      R"((?i)\b(?:proxy-)?authorization\b["']?[ \t]*[:=][ \t]*["'\x60]?(?:(?:bearer|basic|token|digest|negotiate|apikey|key)[ \t]+)?([^\s"'\x60,;]{4,}))");
  std::unique_ptr<RE2> bearer = compile(R"((?i)\bbearer[ \t]+([A-Za-z0-9._~+/=-]{16,}))");
  std::unique_ptr<RE2> assign = compile(R"((["']?)([A-Za-z_][A-Za-z0-9_.\-]*)(["']?)[ \t]*(:=|=>|=|:)[ \t]*)");
  std::unique_ptr<RE2> define = compile(R"((?i)\bdefine\([ \t]*['"]([A-Za-z0-9_]+)['"][ \t]*,[ \t]*)");
  std::unique_ptr<RE2> xml = compile(R"(<([A-Za-z_][A-Za-z0-9_.\-]*)>([^<\n]{1,256})</)");
  std::unique_ptr<RE2> netrc = compile(R"((?i)\blogin[ \t]+\S+[ \t]+password[ \t]+(\S+))");
  std::unique_ptr<RE2> afterWord = compile(
      R"((?i)\b(?:key|token|secret|password|passwd|apikey)\b[^\n]{0,24}?([A-Za-z0-9+/_\-]{32,}={0,2}))");
  std::unique_ptr<RE2> envLine = compile(R"((?m)^[ \t]*(?:export[ \t]+|ENV[ \t]+)?[A-Z_][A-Z0-9_]*=$)");
  std::unique_ptr<RE2> npmAuth = compile(R"((?m)^[ \t]*[^#;\n]*(?:_authToken|_auth|_password)[ \t]*=)");
  std::vector<std::unique_ptr<RE2>> tokens;

  scanPatterns() {
    for (const tokenRow& row : tokenRows) tokens.push_back(compile(row.shape));
  }
};

const scanPatterns& scanPatternSet() {
  static const scanPatterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// Offset of a group inside the text it was matched in.
std::size_t offsetOf(std::string_view text, const re2::StringPiece& g) {
  return static_cast<std::size_t>(g.data() - text.data());
}
std::size_t endOf(std::string_view text, const re2::StringPiece& g) { return offsetOf(text, g) + g.size(); }
std::string_view view(const re2::StringPiece& g) { return {g.data(), g.size()}; }

// Runs `fn` on every successive non-overlapping match of `re`, each searched
// in the whole text from the end of the one before, so "\b" and "(?m)^" see
// the byte before the offset. N is the number of groups, the whole match
// included.
template <std::size_t N, class F>
void eachMatch(const RE2& re, std::string_view text, F&& fn) {
  std::array<re2::StringPiece, N> g;
  const re2::StringPiece all = piece(text);
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(all, pos, text.size(), RE2::UNANCHORED, g.data(), N)) {
    const std::size_t start = offsetOf(text, g[0]), end = start + g[0].size();
    fn(g);
    pos = end > start ? end : end + 1;
  }
}

// The first match of `re` at or after `from`, as its start; npos for none.
std::size_t firstMatch(const RE2& re, std::string_view text, std::size_t from) {
  re2::StringPiece g;
  if (!re.Match(piece(text), from, text.size(), RE2::UNANCHORED, &g, 1)) return std::string_view::npos;
  return offsetOf(text, g);
}

// The base name of a file name, lower-cased, and its extension.
struct fileName {
  std::string base;
  std::string ext;
};

fileName fileNameOf(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  fileName f;
  if (n.empty()) {
    f.base = ".";
  } else {
    while (!n.empty() && n.back() == '/') n.pop_back();
    if (n.empty()) f.base = "/";
    else f.base = asciiLower(n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1));
  }
  if (auto dot = f.base.rfind('.'); dot != std::string::npos) f.ext = f.base.substr(dot + 1);
  return f;
}

bool scanEndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool scanBlank(char c) { return c == ' ' || c == '\t'; }

// The start of the line that holds each offset of a nondecreasing run, each
// byte looked at once.
class lineStarts {
 public:
  explicit lineStarts(std::string_view text) : text_(text) {}
  std::size_t of(std::size_t pos) {
    if (pos < checked_) {
      const std::size_t lf = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
      return (pos == 0 || lf == std::string_view::npos) ? 0 : lf + 1;
    }
    for (std::size_t i = pos; i > checked_; --i) {
      if (text_[i - 1] == '\n') {
        start_ = i;
        break;
      }
    }
    checked_ = pos;
    return start_;
  }

 private:
  std::string_view text_;
  std::size_t checked_ = 0, start_ = 0;
};

// Where the mask next stands at or after each offset of a nondecreasing
// run, so values that share a long line's end are not searched once each.
class maskCursor {
 public:
  explicit maskCursor(std::string_view text) : text_(text) {}
  bool within(std::size_t start, std::size_t end) {
    if (start < from_ || start > at_) {
      from_ = start;
      at_ = text_.find(secretMask, start);
    }
    return at_ != std::string_view::npos && at_ + secretMask.size() <= end;
  }

 private:
  std::string_view text_;
  std::size_t from_ = 1, at_ = 0;
};

// The spans the detectors find, each checked as it is added.
class spanList {
 public:
  void add(std::size_t start, std::size_t end, std::size_t keep, int prio, std::string_view kind) {
    if (start >= end) return;
    spans.push_back(secretSpan{static_cast<std::int64_t>(start), static_cast<std::int64_t>(end),
                               static_cast<std::int64_t>(std::min(keep, end - start)), prio,
                               std::string(kind)});
  }
  std::vector<secretSpan> spans;
};

// Key blocks: from the end of a begin marker to the start of the first end
// marker after it, or to the end of the text. The first end marker after an
// offset is remembered, so unclosed begin markers cost one search in all.
void keyBlocks(std::string_view text, spanList& out) {
  const scanPatterns& p = scanPatternSet();
  std::size_t searchedFrom = std::string_view::npos, found = std::string_view::npos;
  eachMatch<1>(*p.pemBegin, text, [&](const auto& g) {
    const std::size_t s = endOf(text, g[0]);
    if (searchedFrom == std::string_view::npos || s < searchedFrom || (found != std::string_view::npos && s > found)) {
      searchedFrom = s;
      found = firstMatch(*p.pemEnd, text, s);
    }
    out.add(s, found == std::string_view::npos ? text.size() : found, 0, prioKeyBlock, "private-key");
  });
}

// PuTTY keys: the lines that the "Private-Lines" header counts. The line
// breaks ahead of the current header are kept in a window, so headers that
// count over each other read each line once.
void puttyKeys(std::string_view text, spanList& out) {
  std::deque<std::size_t> breaks;  // line breaks from the current header's on
  std::size_t scanned = 0;         // where the search for the next break goes on
  eachMatch<2>(*scanPatternSet().putty, text, [&](const auto& g) {
    const std::size_t s = endOf(text, g[0]);  // the header's line break, or the end
    if (s >= text.size()) return;
    const std::size_t count = static_cast<std::size_t>(std::stoul(std::string(view(g[1]))));
    while (!breaks.empty() && breaks.front() < s) breaks.pop_front();
    if (breaks.empty() && scanned <= s) scanned = s;
    while (breaks.size() <= count && scanned < text.size()) {
      const std::size_t lf = text.find('\n', scanned);
      if (lf == std::string_view::npos) {
        scanned = text.size();
        break;
      }
      breaks.push_back(lf);
      scanned = lf + 1;
    }
    out.add(s, breaks.size() > count ? breaks[count] : text.size(), 0, prioKeyBlock, "private-key");
  });
}

void vendorTokens(std::string_view text, spanList& out) {
  const scanPatterns& p = scanPatternSet();
  for (std::size_t row = 0; row < tokenRows.size(); ++row) {
    const tokenRow& r = tokenRows[row];
    eachMatch<1>(*p.tokens[row], text, [&](const auto& g) {
      if (r.random && !secretRandom(view(g[0]))) return;
      out.add(offsetOf(text, g[0]), endOf(text, g[0]), static_cast<std::size_t>(r.visible), prioToken, r.kind);
    });
  }
}

void addressPasswords(std::string_view text, spanList& out) {
  eachMatch<2>(*scanPatternSet().url, text, [&](const auto& g) {
    if (secretPlaceholder(view(g[1]))) return;
    out.add(offsetOf(text, g[1]), endOf(text, g[1]), 0, prioHeader, "url-password");
  });
}

// True when the header's value came after a scheme word ("Basic dXNl..."):
// the part of the match before the value ends in blanks after one.
bool afterSchemeWord(std::string_view text, std::size_t matchStart, std::size_t valueStart) {
  if (valueStart == matchStart || !scanBlank(text[valueStart - 1])) return false;
  std::string_view before = text.substr(matchStart, valueStart - matchStart);
  while (!before.empty() && scanBlank(before.back())) before.remove_suffix(1);
  const std::string lower = asciiLower(before.substr(before.size() > 9 ? before.size() - 9 : 0));
  for (std::string_view w : schemeWords)
    if (scanEndsWith(lower, w)) return true;
  return false;
}

void authorizationValues(std::string_view text, spanList& out) {
  const scanPatterns& p = scanPatternSet();
  eachMatch<2>(*p.authHeader, text, [&](const auto& g) {
    const std::string_view value = view(g[1]);
    const bool scheme = afterSchemeWord(text, offsetOf(text, g[0]), offsetOf(text, g[1]));
    if (secretPlaceholder(value) || secretExpression(value, scheme)) return;
    out.add(offsetOf(text, g[1]), endOf(text, g[1]), 0, prioHeader, "authorization");
  });
  eachMatch<2>(*p.bearer, text, [&](const auto& g) {
    const std::string_view value = view(g[1]);
    if (secretPlaceholder(value) || secretExpression(value, true)) return;
    out.add(offsetOf(text, g[1]), endOf(text, g[1]), 0, prioHeader, "authorization");
  });
}

struct fileFlags {
  bool code = false;
  bool lock = false;
  bool json = false;
  bool yaml = false;
};

// Values of secret keys: "key = value", "key: value", "\"key\": \"value\"",
// "KEY=value" on an environment line of a code file, and YAML block scalars.
void assignments(std::string_view text, const fileFlags& f, spanList& out) {
  const scanPatterns& p = scanPatternSet();
  secretLineCursor cursor(text);
  lineStarts starts(text);
  maskCursor masks(text);
  // The last unquoted value masked here: a later value that starts inside it
  // ends where it ends, so it could only join it and change nothing.
  struct {
    std::size_t start = 0, end = 0;
    int prio = 0;
  } last;
  eachMatch<5>(*p.assign, text, [&](const auto& g) {
    const std::size_t opEnd = endOf(text, g[4]);
    const std::size_t at = endOf(text, g[0]);
    if (g[4][0] == '=' && opEnd < text.size() && text[opEnd] == '=') return;  // "==", "==="
    if (text.substr(opEnd, 2) == "//") return;                                // "https://"
    const secretKeyClass key = secretKeyKind(view(g[2]));
    if (key.kind.empty()) return;
    const int prio = key.needsRandom ? prioEntropy : prioAssign;
    if (at >= last.start && at < last.end && prio >= last.prio && at < text.size() &&
        std::string_view("\"'`|>").find(text[at]) == std::string_view::npos)
      return;

    bool envLine = false;
    if (f.code && at == opEnd) {
      const std::size_t from = starts.of(offsetOf(text, g[0]));
      envLine = p.envLine->Match(piece(text.substr(from, opEnd - from)), 0, opEnd - from, RE2::ANCHOR_BOTH,
                                 nullptr, 0);
    }
    std::optional<secretValueSpan> value = secretValue(text, at, f.code && !envLine, f.json, f.yaml, cursor);
    bool block = false;
    if (!value && f.yaml && at < text.size() && (text[at] == '|' || text[at] == '>')) {
      const std::size_t keyStart = offsetOf(text, g[0]);
      value = secretBlockScalar(text, at, keyStart - starts.of(keyStart));
      block = value.has_value();
    }
    if (!value || value->start >= value->end) return;
    const std::string_view v = text.substr(value->start, value->end - value->start);

    if (key.needsRandom) {
      // A block's lines are one value, read without their breaks and indents.
      std::string joined;
      if (block)
        for (char c : v)
          if (!asciiSpace(c)) joined += c;
      if (!secretHighEntropy(block ? std::string_view(joined) : v)) return;
      out.add(value->start, value->end, 0, prioEntropy, "high-entropy");
    } else {
      if (masks.within(value->start, value->end) || secretPlaceholderUnmasked(v) ||
          (f.code && value->quoted && secretProse(v)))
        return;
      out.add(value->start, value->end, 0, prioAssign, key.kind);
    }
    if (!value->quoted) last = {value->start, value->end, prio};
  });
}

// PHP's define('NAME', 'value').
void constantDefinitions(std::string_view text, spanList& out) {
  eachMatch<2>(*scanPatternSet().define, text, [&](const auto& g) {
    const std::string_view name = view(g[1]);
    const secretKeyClass key = secretKeyKind(name);
    std::string_view kind = key.kind;
    if (key.needsRandom) {
      kind = {};
      for (const std::string& w : secretSplit(name))
        if (scanAmong(defineWords, w)) kind = "secret";
    }
    const auto value = secretValue(text, endOf(text, g[0]), true, false);
    if (!value) return;
    const std::string_view v = text.substr(value->start, value->end - value->start);
    if (v.empty() || secretPlaceholder(v)) return;
    if (kind.empty() && key.needsRandom && secretHighEntropy(v)) kind = "high-entropy";
    if (!kind.empty()) out.add(value->start, value->end, 0, prioAssign, kind);
  });
}

void xmlElements(std::string_view text, spanList& out) {
  eachMatch<3>(*scanPatternSet().xml, text, [&](const auto& g) {
    const secretKeyClass key = secretKeyKind(view(g[1]));
    const std::string_view v = view(g[2]);
    if (key.kind.empty() || trimSpace(v).empty() || secretPlaceholder(v)) return;
    if (key.needsRandom && !secretHighEntropy(trimSpace(v))) return;
    out.add(offsetOf(text, g[2]), endOf(text, g[2]), 0, prioAssign, key.needsRandom ? "high-entropy" : key.kind);
  });
}

void netrcLines(std::string_view text, spanList& out) {
  eachMatch<2>(*scanPatternSet().netrc, text, [&](const auto& g) {
    if (secretPlaceholder(view(g[1]))) return;
    out.add(offsetOf(text, g[1]), endOf(text, g[1]), 0, prioAssign, "password");
  });
}

void longValuesAfterWords(std::string_view text, spanList& out) {
  eachMatch<2>(*scanPatternSet().afterWord, text, [&](const auto& g) {
    if (!secretHighEntropy(view(g[1]))) return;
    out.add(offsetOf(text, g[1]), endOf(text, g[1]), 0, prioAfterWord, "high-entropy");
  });
}

// The longest start of `part` of at most `n` bytes that is whole UTF-8
// characters and holds no line break.
std::size_t visiblePrefix(std::string_view part, std::size_t n) {
  std::size_t good = 0;
  for (std::int32_t i = 0; static_cast<std::size_t>(i) < std::min(n, part.size());) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(part.data()), i, static_cast<std::int32_t>(std::min(n, part.size())), c);
    if (c < 0 || c == '\r' || c == '\n') break;
    good = static_cast<std::size_t>(i);
  }
  return good;
}

}  // namespace

std::string_view secretsBlocked(std::string_view name, std::string_view text) {
  const fileName f = fileNameOf(name);
  const std::string& b = f.base;
  if (b == ".env") return "env";
  if (startsWith(b, ".env.") && b != ".env.dist" && b != ".env.sample" && b != ".env.example" &&
      b != ".env.template")
    return "env";
  if (scanEndsWith(b, ".env")) return "env";
  if (f.ext == "pem" || f.ext == "key" || f.ext == "ppk") return "private-key";
  if (f.ext == "p12" || f.ext == "pfx" || f.ext == "jks" || f.ext == "keystore") return "certificate-store";
  for (std::string_view prefix : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"})
    if (startsWith(b, prefix)) return "ssh-key";
  for (std::string_view n : {".netrc", "_netrc", ".pgpass", ".git-credentials", ".htpasswd"})
    if (b == n) return "netrc";
  if (startsWith(b, "credentials")) return "credentials";
  if (b == ".npmrc" || b == ".yarnrc" || b == ".yarnrc.yml") {
    if (RE2::PartialMatch(piece(text), *scanPatternSet().npmAuth) || text.find("npmAuthToken") != std::string_view::npos)
      return "npmrc";
  }
  return "";
}

secretScan scanSecrets(std::string_view name, std::string_view text) {
  const fileName n = fileNameOf(name);
  fileFlags f;
  f.code = scanAmong(codeExtensions, n.ext);
  f.lock = scanAmong(lockfiles, n.base);
  f.json = n.ext == "json" || n.ext == "jsonc" || n.ext == "json5";
  f.yaml = n.ext == "yml" || n.ext == "yaml";

  spanList spans;
  keyBlocks(text, spans);
  puttyKeys(text, spans);
  vendorTokens(text, spans);
  addressPasswords(text, spans);
  authorizationValues(text, spans);
  // A lock file's other "key: value" lines are package names and checksums.
  if (!f.lock) {
    assignments(text, f, spans);
    constantDefinitions(text, spans);
    xmlElements(text, spans);
    netrcLines(text, spans);
    longValuesAfterWords(text, spans);
  }
  return secretApply(text, std::move(spans.spans));
}

secretScan secretApply(std::string_view text, std::vector<secretSpan> spans) {
  secretScan out;
  if (spans.empty()) {
    out.masked = std::string(text);
    return out;
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const secretSpan& a, const secretSpan& b) { return a.start < b.start; });

  out.masked.reserve(text.size());
  std::size_t copied = 0;        // text before this offset is in the output
  std::size_t lineAt = 0;        // the line counter counts breaks up to here
  std::int64_t line = 1;
  for (std::size_t i = 0; i < spans.size();) {
    // One group: every span that starts before the group's end joins it.
    const secretSpan* winner = &spans[i];
    const std::int64_t start = spans[i].start;
    std::int64_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].start < end; ++i) {
      end = std::max(end, spans[i].end);
      if (spans[i].prio < winner->prio) winner = &spans[i];
    }
    const auto s = static_cast<std::size_t>(std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(text.size())));
    const auto e = static_cast<std::size_t>(std::clamp<std::int64_t>(end, static_cast<std::int64_t>(s),
                                                                     static_cast<std::int64_t>(text.size())));
    if (s < copied) continue;  // a span past the text's end

    line += std::count(text.begin() + static_cast<std::ptrdiff_t>(lineAt), text.begin() + static_cast<std::ptrdiff_t>(s), '\n');
    lineAt = s;
    if (out.findings.empty() || out.findings.back().type != winner->kind || out.findings.back().line != line)
      out.findings.push_back({winner->kind, line});

    const std::string_view part = text.substr(s, e - s);
    const std::size_t keep =
        winner->start == start ? visiblePrefix(part, static_cast<std::size_t>(std::max<std::int64_t>(winner->keep, 0))) : 0;
    out.masked.append(text.substr(copied, s - copied));
    out.masked.append(part.substr(0, keep));
    out.masked.append(secretMaskRuns(part.substr(keep)));
    copied = e;
  }
  out.masked.append(text.substr(copied));
  return out;
}

std::string secretMaskRuns(std::string_view part) {
  std::string out;
  bool inRun = false;
  for (char c : part) {
    if (c == '\r' || c == '\n') {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += secretMask;
      inRun = true;
    }
  }
  return out;
}

}  // namespace corvidel
