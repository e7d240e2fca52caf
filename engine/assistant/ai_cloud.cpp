/*
 * Puts questions to a remote AI service over HTTPS with a pinned key and turns replies and
 * failures into answers or problems with advice. aiCloudBuild checks a question and copies it to
 * an outbound form, and aiCloudBody writes that form as JSON. The stream, health and plan calls
 * each fill an exchange, pass it to run and then judge how it ended. Before the final headers only
 * the ending can explain a failure; after them the status is looked at first. Streamed text goes
 * through eventReader to the caller's sink as it arrives.
 */
#include "assistant/ai_cloud.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"
#include "http/embedded_files.hpp"
#include "net/web_client.hpp"
#include "store/settings.hpp"

namespace corvidel {

namespace {

// An unlisted type makes aiCloudBuild refuse the whole question, so a new event has to be added
// here before it is sent. The size must follow the list: a spare slot would be an empty string and
// make the empty type valid.
constexpr std::array<std::string_view, 19> eventTypes = {
    "connect-ok",     "connect-failed",   "disconnected",    "transfer-done", "transfer-failed",
    "transfer-stopped", "queue-empty",    "compare-done",    "sync-done",     "sync-failed",
    "schedule-done",  "schedule-waiting", "schedule-failed", "hostkey-new",   "hostkey-changed",
    "cert-new",       "cert-changed",     "replace-asked",   "filtered"};

constexpr std::array<std::string_view, 26> attachmentLanguages = {
    "text", "html", "css", "js",   "ts",  "json", "yaml", "toml", "ini", "xml",      "php",     "py",    "rb",
    "go",   "rs",   "java", "sh", "sql", "md",   "conf", "htaccess", "nginx", "apache", "log", "csv", "env-example"};

constexpr std::size_t messagesMax = 8;
constexpr std::size_t messageMaxChars = 2000;
// Counted over all messages together. Four messages of 2000 characters just fit, and one character
// in a fifth is too much, although eight messages are allowed.
constexpr std::size_t conversationMaxChars = 8000;
constexpr std::size_t eventsMax = 30;
constexpr std::int64_t eventCountMax = 1'000'000'000;
constexpr std::int64_t eventAgeMax = 86'400;
constexpr std::size_t attachmentNameMaxChars = 128;
constexpr std::size_t attachmentTextMaxBytes = 262'144;
constexpr std::size_t codesMax = 5;
// In seconds, so 24 hours. aiCloudSeconds does not shorten a longer wait to this; it reads it as
// no wait at all.
constexpr std::int64_t waitMax = 86'400;
// How often a waiting request looks at its deadlines; the context's cancel
// descriptor wakes it at once in any case.
constexpr int cloudPollSliceMs = 100;

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Code points of well-formed UTF-8.
std::size_t characters(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is the two bytes C3
  // A9 and counts once.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

problem cloudIssue(const char* code, const char* title, const char* next) {
  return issue(std::string(aiCloudStage), code, title, next);
}

// --- The known codes --------------------------------------------------------

const std::set<std::string, std::less<>>& knownCodes() {
  // Filled on the first call from the list in the embedded page script, so the page and the engine
  // share one set of codes. If the script is not embedded the set stays empty, and only the
  // numbered patterns of aiCloudKnownCode still match. After call_once the set is only read, so
  // several threads can use it without a lock.
  static std::once_flag once;
  static std::set<std::string, std::less<>> codes;
  std::call_once(once, [] {
    if (const embeddedFile* script = findEmbedded("app.js"))
      for (auto& code : aiCloudCodesOf(script->bytes)) codes.insert(std::move(code));
  });
  return codes;
}

bool codeChar(char c, bool first) {
  if (c >= 'A' && c <= 'Z') return true;
  return !first && ((c >= '0' && c <= '9') || c == '_');
}

// --- The pinned HTTPS exchange ----------------------------------------------

// How an exchange ended, before the reply's meaning is looked at.
enum class ending {
  complete,   // the reply was read to its end, or the reader had enough
  pin,        // the TLS connection failed its check: nothing was sent
  timedOut,   // a deadline of the context or of the client passed
  cancelled,  // the context was cancelled
  failed,     // anything else
};

// The caller fills the first part and run the second. While headersDone is false the status is not
// a final one, and only the ending tells what happened.
struct exchange {
  // In: what is sent, and the reader of the body: false once it has enough.
  const char* method = "GET";
  std::string url;
  std::vector<std::string> headers;
  // Borrowed, not copied: the string must live until run returns. Null sends no body.
  const std::string* body = nullptr;
  std::function<bool(long status, std::string_view contentType, std::string_view data)> read;

  // Out.
  ending end = ending::failed;
  bool headersDone = false;  // a final status and its headers arrived
  long status = 0;
  std::string contentType;
  std::string retryAfter;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool readerStopped = false;
};

// Each header line of the reply; false when the headers are over their limit.
bool onHeader(exchange& x, std::string_view line, long status) {
  // The sum is never reset, so the headers of interim 1xx replies count towards the limit too.
  x.headerBytes += line.size();
  if (x.headerBytes > aiCloudHeaderMaxBytes) {
    x.headerTooLarge = true;
    return false;
  }
  if (startsWith(line, "HTTP/")) {  // a new status line: headers of 1xx replies are dropped
    x.contentType.clear();
    x.retryAfter.clear();
    return true;
  }
  const std::string_view trimmed = trimSpace(line);
  // A blank line closes a block of headers. After a 1xx reply headersDone stays false, so the
  // header deadline in run goes on until the final reply.
  if (trimmed.empty()) {
    if (status >= 200) {
      x.status = status;
      x.headersDone = true;
    }
    return true;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string name = asciiLower(trimSpace(trimmed.substr(0, colon)));
  const std::string_view value = trimSpace(trimmed.substr(colon + 1));
  // A header sent twice overwrites its earlier value, so the last one counts.
  if (name == "content-type") x.contentType = std::string(value);
  if (name == "retry-after") x.retryAfter = std::string(value);
  return true;
}

bool onBody(exchange& x, std::string_view data, long status) {
  if (!x.headersDone) {  // a body without a final status: take the status now
    x.status = status;
    x.headersDone = true;
  }
  // The flag tells run that the stop was the reader's wish and not a fault, which makes the
  // exchange count as complete.
  if (!x.read(x.status, x.contentType, data)) {
    x.readerStopped = true;
    return false;
  }
  return true;
}

// Blocks until the exchange is over and leaves the result in x. The callbacks refer to x and to
// the local time points, so they are of use only during webExchange.
void run(const context& ctx, const aiCloudClient& client, exchange& x) {
  webRequest req;
  req.url = x.url;
  req.scheme = "https";
  // The pin replaces the chain and the host name: the service's key is the
  // one thing trusted, and TLS 1.3 the one version spoken.
  req.pinnedKey = "sha256//" + base64Encode(std::string_view(
                                   reinterpret_cast<const char*>(client.key.data()), client.key.size()));
  req.userAgent = "Corvidel";
  // The sum leaves room for both phases; the overdue callback below holds each of them to its own
  // limit.
  req.connectTimeout = client.connectLimit + client.handshakeLimit;
  req.pollSliceMs = cloudPollSliceMs;
  req.headers = {"Expect:"};  // no 100-continue round trip
  req.headers.insert(req.headers.end(), x.headers.begin(), x.headers.end());
  req.body = x.body;
  req.onHeader = [&x](std::string_view line, long status) { return onHeader(x, line, status); };
  req.onBody = [&x](std::string_view data, long status) { return onBody(x, data, status); };
  // The client's own deadlines: the connection, the handshake, the headers.
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  clock::time_point connectedAt{};
  req.overdue = [&](bool connected, bool handshaken) {
    const auto now = clock::now();
    // The default time point means "not connected yet". The first poll that sees a connection
    // starts the handshake clock, so that clock can start up to one poll late.
    if (connected && connectedAt == clock::time_point{}) connectedAt = now;
    // The header limit runs from the very start and so includes connecting and the handshake. Once
    // the headers are in, none of the three limits applies, and a long answer may go on streaming
    // past them.
    return (!connected && now - started > client.connectLimit) ||
           (connected && !handshaken && now - connectedAt > client.handshakeLimit) ||
           (!x.headersDone && now - started > client.headerLimit);
  };

  const webAnswer answer = webExchange(ctx, req);
  switch (answer.end) {
    case webEnding::complete:
      // Reached when the callbacks saw no final header block. The status of the answer is taken
      // instead, but one below 200 still does not count as final.
      if (!x.headersDone) {
        x.status = answer.status;
        x.headersDone = x.status >= 200;
      }
      x.end = ending::complete;
      return;
    case webEnding::stopped:
      // The body's reader had enough; headers over their limit are a failure.
      x.end = x.readerStopped ? ending::complete : ending::failed;
      return;
    // A key other than the pinned one, or a handshake that would not give
    // TLS 1.3 with a certificate: the question was not sent.
    case webEnding::refused:
      x.end = ending::pin;
      return;
    case webEnding::deadline:
    case webEnding::overdue:
    case webEnding::timedOut:
      x.end = ending::timedOut;
      return;
    case webEnding::cancelled:
      x.end = ending::cancelled;
      return;
    case webEnding::failed:
      x.end = ending::failed;
      return;
  }
}

std::string urlOf(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

// The send failure as a problem: none when the caller stopped it.
std::optional<problem> failureOf(ending end) {
  switch (end) {
    case ending::pin:
      return aiCloudUnverified();
    case ending::timedOut:
      return aiCloudTimedOut();
    case ending::cancelled:
      return std::nullopt;
    // Also covers an exchange that completed without a final status, which the callers pass on
    // because headersDone is false.
    default:
      return aiCloudOffline();
  }
}

// A reader that keeps at most `limit` + 1 bytes, so that "more than the
// limit" can be told from "exactly the limit".
auto keepUpTo(std::string& into, std::size_t limit) {
  // With a limit of 10 and 8 bytes held, room is 3: a piece of 5 bytes adds 3, the size becomes 11
  // and the reading stops. A reply of exactly 10 bytes is read to its end. The min keeps the
  // unsigned subtraction from wrapping. The string is held by reference and must outlive the
  // reader.
  return [&into, limit](long, std::string_view, std::string_view data) {
    const std::size_t room = limit + 1 - std::min(into.size(), limit + 1);
    into.append(data.substr(0, room));
    return into.size() <= limit;
  };
}

// --- The event stream -------------------------------------------------------

// Reads an event stream as it arrives; `ended` once an event ended it.
class eventReader {
 public:
  explicit eventReader(const aiCloudSink& sink) : sink_(sink) { line_.reserve(4096); }

  bool ended() const { return ended_; }
  std::optional<problem> outcome() const { return problem_; }
  aiCloudLimit limit() const { return limit_; }

  // False once the stream has ended.
  bool feed(std::string_view data) {
    // Data may be cut anywhere. What follows the last line feed waits in line_ for the next call,
    // so "da" and then "ta: {}\n" are read as one line.
    while (!ended_ && !data.empty()) {
      const auto lf = data.find('\n');
      const std::string_view piece = data.substr(0, lf);
      // Tested before appending, so a stream that never sends a line feed cannot make the buffer
      // grow past the limit.
      if (line_.size() + piece.size() > aiCloudLineMaxBytes) return stop(aiCloudIncomplete());
      line_.append(piece);
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      handleLine(line_);
      line_.clear();
    }
    return !ended_;
  }

  // The end of the input: the pending line and event, then the verdict.
  void finish() {
    if (ended_) return;
    if (!line_.empty()) {
      if (line_.back() == '\r') line_.pop_back();
      handleLine(line_);
      line_.clear();
    }
    if (!ended_) dispatch();
    // Input that ends without a closing event means the answer was cut off, even though part of
    // its text may already have reached the sink.
    if (!ended_) stop(aiCloudIncomplete());
  }

 private:
  // No problem means a normal end. The result is always false, so feed can return it directly.
  bool stop(std::optional<problem> p) {
    ended_ = true;
    problem_ = std::move(p);
    return false;
  }

  void handleLine(std::string_view line) {
    if (line.empty()) {
      dispatch();
      return;
    }
    if (line.front() == ':') return;  // a comment
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one blank belongs to the syntax; a second one is part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Other fields of the event stream format, such as "event" or "id", are ignored: what an event
    // means is read from its JSON alone.
    if (field == "data") {
      // Several data lines make one text joined by line feeds: "data: {" and "data: }" give
      // "{\n}". The flag is used instead of testing for empty text, so an empty first line still
      // counts as a line.
      if (hasData_) data_ += '\n';
      data_.append(value);
      hasData_ = true;
    }
  }

  void dispatch() {
    // A blank line without data before it, for example after a comment that keeps the connection
    // open, is no event and is passed over.
    if (!hasData_) return;
    const std::string text = std::move(data_);
    data_.clear();
    hasData_ = false;
    auto parsed = parseJSON(text);
    if (!parsed || !parsed->is_object()) {
      stop(aiCloudIncomplete());
      return;
    }
    const json& ev = *parsed;
    // An error is looked at before any text in the same event and ends the stream. An "error" of
    // null counts as none.
    if (ev.contains("error") && !ev["error"].is_null()) {
      const json& err = ev["error"];
      const std::string code = err.is_object() && err.contains("code") && err["code"].is_string()
                                   ? err["code"].get<std::string>()
                                   : std::string();
      if (code == "AI_BUSY") {
        stop(aiCloudServerBusy());
      } else if (code == "AI_RATE_LIMIT") {
        // A missing, malformed or out-of-range wait reads as 0 and gives way to
        // aiCloudDefaultWait.
        const std::int64_t wait = err.contains("retryAfter") ? aiCloudSeconds(err["retryAfter"]) : 0;
        limit_.retryAfter = wait > 0 ? wait : aiCloudDefaultWait;
        stop(aiCloudRateLimited());
      } else if (code == "AI_UNAVAILABLE") {
        stop(aiCloudServerDown());
      } else {
        stop(aiCloudIncomplete());
      }
      return;
    }
    const bool done = ev.contains("done") && ev["done"].is_boolean() && ev["done"].get<bool>();
    if (ev.contains("delta") && ev["delta"].is_string()) {
      // The text goes to the sink before "done" is acted on, so a last event that carries both
      // loses nothing. A sink that returns false also ends the stream, and without a problem.
      if (!sink_.append(ev["delta"].get_ref<const std::string&>()) || done) stop(std::nullopt);
      return;
    }
    if (done) {
      stop(std::nullopt);
      return;
    }
    if (ev.contains("notice") && ev["notice"].is_string() && !ev["notice"].get_ref<const std::string&>().empty())
      sink_.notice(ev["notice"].get_ref<const std::string&>());
  }

  // Held by reference: the sink must outlive the reader.
  const aiCloudSink& sink_;
  std::string line_;
  std::string data_;
  bool hasData_ = false;
  bool ended_ = false;
  std::optional<problem> problem_;
  aiCloudLimit limit_;
};

// Only the text is folded, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

// --- Problems ---------------------------------------------------------------

problem aiCloudBadRequest() {
  return cloudIssue("AI_BAD_REQUEST", "Corvidel AI could not read the question",
                    "Write your question again or start a new conversation.");
}
problem aiCloudTooLarge() {
  return cloudIssue("AI_TOO_LARGE", "The conversation is too long for Corvidel AI",
                    "Start a new conversation or shorten your question.");
}
problem aiCloudNotSetUp() {
  return cloudIssue("AI_UNAVAILABLE", "Corvidel AI is not set up in this version",
                    "Use a local model (Ollama) or Help & support instead.");
}
problem aiCloudNoConsent() {
  return cloudIssue("AI_CONSENT", "Corvidel AI needs your consent first",
                    "Read what Corvidel AI sends, tick the box and choose Use Corvidel AI.");
}
problem aiCloudOffline() {
  return cloudIssue("AI_UNAVAILABLE", "Corvidel AI could not be reached",
                    "Check your internet connection and try again, or use a local model (Ollama) or Help & support.");
}
problem aiCloudUnverified() {
  return cloudIssue("AI_UNAVAILABLE", "Corvidel AI could not be verified",
                    "Corvidel did not send your question. Update Corvidel, or use a local model (Ollama) or Help & "
                    "support.");
}
problem aiCloudTimedOut() {
  return cloudIssue("AI_TIMEOUT", "Corvidel AI took too long to answer", "Ask again, perhaps with a shorter question.");
}
problem aiCloudServerBusy() {
  return cloudIssue("AI_BUSY", "Corvidel AI is busy right now", "Wait a minute, then ask again.");
}
problem aiCloudServerDown() {
  return cloudIssue("AI_UNAVAILABLE", "Corvidel AI is unavailable right now",
                    "Try again later, or use a local model (Ollama) or Help & support.");
}
problem aiCloudRateLimited() {
  return cloudIssue("AI_RATE_LIMIT", "Corvidel AI has had many questions from this computer",
                    "Wait a little before you ask again.");
}
problem aiCloudIncomplete() {
  return cloudIssue("AI_RESPONSE", "Corvidel AI did not finish its answer",
                    "Ask again. Corvidel's own diagnosis still applies.");
}
problem aiCloudPlanInvalid() {
  return cloudIssue("AI_PLAN_INVALID", "Zivi could not turn this into a safe plan",
                    "Write the task again with the folder names, for example: upload dist to public_html without "
                    ".map files. Nothing was transferred.");
}

// --- Configuration ----------------------------------------------------------

std::optional<aiCloudKey> aiCloudPin(std::string_view pin) {
  if (pin.empty() || pin == aiCloudPlaceholderPin) return std::nullopt;
  auto bytes = base64Decode(pin);
  // 32 bytes is the length of a SHA-256 digest, the form in which run hands the key on. Bad base64
  // or any other length gives no key, before the copy into the fixed-size array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  aiCloudKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Accepts the scheme, a host and a port with nothing after them, because urlOf simply appends the
// path. A base without a port or with a trailing slash is refused.
bool aiCloudOrigin(std::string_view base) {
  constexpr std::string_view scheme = "https://";
  if (!startsWith(base, scheme)) return false;
  std::string_view rest = base.substr(scheme.size());
  // Searched from the end, because an IPv6 host has colons of its own. Refusing a colon at
  // position 0 also ensures that the host is not empty when front is called below.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Five digits at most were let through, so stol cannot overflow; the range test then refuses 0
  // and 65536 to 99999.
  const long number = std::stol(std::string(port));
  if (number < 1 || number > 65535) return false;
  if (host.front() == '[') {  // an IPv6 address
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return fromHex(c) >= 0 || c == ':' || c == '.'; });
  }
  // With '@', '/', '?' and '#' excluded, no user part, path or query can enter the address through
  // the host.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<aiCloudPlace> aiCloudServer(const std::string& dataFolder) {
  aiCloudTarget target;
  // A true result is a failed read. That, a bad base and an unusable pin all give nothing, so a
  // place returned from here has both parts.
  if (readSettingsKey(dataFolder, aiCloudServerKey, target)) return std::nullopt;
  if (!aiCloudOrigin(target.base)) return std::nullopt;
  auto key = aiCloudPin(target.pin);
  if (!key) return std::nullopt;
  return aiCloudPlace{target.base, *key};
}

aiCloudClient aiCloudClientFor(const aiCloudKey& key) {
  aiCloudClient c;
  c.key = key;
  return c;
}

// --- The question -------------------------------------------------------------

std::string_view aiCloudOS() { return "Linux"; }

std::string aiCloudVersion(std::string_view builtIn) {
  // Three groups of one to four digits: "1.12.3" is kept, while "1.12.3-beta" and "dev" become an
  // empty version.
  static const RE2 pattern(R"(\d{1,4}\.\d{1,4}\.\d{1,4})");
  const std::string_view v = trimSpace(builtIn);
  return RE2::FullMatch(v, pattern) ? std::string(v) : std::string();
}

std::vector<std::string> aiCloudCodesOf(std::string_view script) {
  // The script is searched as text and not parsed, so this must match the page script letter for
  // letter. If it does not, the list comes out empty and the listed codes are unknown.
  constexpr std::string_view marker = "const knownCodes = new Set([";
  std::vector<std::string> out;
  for (std::size_t at = script.find(marker); at != std::string_view::npos; at = script.find(marker, at + 1)) {
    const std::size_t open = at + marker.size();
    const std::size_t close = script.find(']', open);
    // A place where the bracket is not closed by "])" is skipped and the next one tried; the first
    // well-formed list is the only one read.
    if (close == std::string_view::npos || close + 1 >= script.size() || script[close + 1] != ')') continue;
    const std::string_view inside = script.substr(open, close - open);
    for (std::size_t i = 0; i < inside.size(); ++i) {
      if (inside[i] != '\'') continue;
      std::size_t j = i + 1;
      while (j < inside.size() && j - i - 1 < 48 && codeChar(inside[j], j == i + 1)) ++j;
      const std::size_t length = j - i - 1;
      // A name counts only if the scan stopped at a closing quote after 2 to 48 characters, so
      // 'FTP_550' is taken and 'X' is not. Moving i to that quote keeps it from being read as the
      // start of the next name.
      if (j < inside.size() && inside[j] == '\'' && length >= 2) {
        out.emplace_back(inside.substr(i + 1, length));
        i = j;
      }
    }
    break;
  }
  return out;
}

bool aiCloudKnownCode(std::string_view code) {
  // Codes built from a server's reply number need no entry in the list: FTP_550 and SFTP_STATUS_4
  // match, FTP_650 does not, as the first FTP digit must be 1 to 5.
  static const RE2 pattern(R"((?:FTP_[1-5][0-9]{2}|SFTP_STATUS_[0-9]{1,3}))");
  return knownCodes().contains(code) || RE2::FullMatch(code, pattern);
}

// Builds a local copy and assigns it to out only at the end, so a refused question leaves out
// untouched. Faults in messages, events or the attachment refuse the whole question, while unknown
// problem codes are dropped.
std::optional<problem> aiCloudBuild(const aiCloudChatRequest* chat, aiCloudOutbound& out) {
  if (!chat || !oneOf(chat->lang, {"da", "en"}) || !oneOf(chat->protocol, {"sftp", "ftp", "ftps", ""}))
    return aiCloudBadRequest();
  aiCloudOutbound o;
  o.lang = chat->lang;
  o.protocol = chat->protocol;
  o.os = std::string(aiCloudOS());
  o.version = aiCloudVersion(CORVIDEL_VERSION);
  for (const std::string& code : chat->codes) {
    // The limit counts accepted codes, so unknown and repeated ones do not use up a place.
    if (o.codes.size() >= codesMax) break;
    if (aiCloudKnownCode(code) && std::find(o.codes.begin(), o.codes.end(), code) == o.codes.end())
      o.codes.push_back(code);
  }

  // The last message has to be the user's, since it is the one to be answered. The test for empty
  // comes first because back on an empty vector is undefined.
  if (chat->messages.empty() || chat->messages.back().role != "user") return aiCloudBadRequest();
  if (chat->messages.size() > messagesMax) return aiCloudTooLarge();
  std::size_t total = 0;
  for (const aiCloudMessage& m : chat->messages) {
    if (!oneOf(m.role, {"user", "assistant"}) || !validUTF8(m.content) ||
        m.content.find('\0') != std::string::npos || trimSpace(m.content).empty())
      return aiCloudBadRequest();
    const std::size_t n = characters(m.content);
    total += n;
    if (n > messageMaxChars || total > conversationMaxChars) return aiCloudTooLarge();
  }
  o.messages = chat->messages;

  if (chat->events.size() > eventsMax) return aiCloudTooLarge();
  // Each event is a copy, so clearing an unknown code below leaves the caller's request as it was.
  for (aiCloudEvent ev : chat->events) {
    if (!inTable(eventTypes, ev.type) || !oneOf(ev.direction, {"upload", "download", "relay", ""}) ||
        !oneOf(ev.protocol, {"sftp", "ftp", "ftps", ""}) || ev.count < 0 || ev.count > eventCountMax || ev.at < 0 ||
        ev.at > eventAgeMax)
      return aiCloudBadRequest();
    // An unknown code is blanked and not refused: the event still tells its type, count and time.
    if (!aiCloudKnownCode(ev.code)) ev.code.clear();
    o.events.push_back(std::move(ev));
  }

  if (chat->attachment) {
    const aiCloudAttachment& a = *chat->attachment;
    // The name must be a bare file name; refusing both kinds of slash keeps folders of the user's
    // disk out of the question.
    if (a.name.empty() || a.name == "." || a.name == ".." || trimSpace(a.name).empty() || !validUTF8(a.name) ||
        characters(a.name) > attachmentNameMaxChars || a.name.find_first_of("/\\") != std::string::npos ||
        !freeOfControls(a.name) || !inTable(attachmentLanguages, a.language))
      return aiCloudBadRequest();
    // Measured in bytes, unlike the messages and the name, and tested before the text is scanned.
    if (a.text.size() > attachmentTextMaxBytes) return aiCloudTooLarge();
    if (!validUTF8(a.text) || a.text.find('\0') != std::string::npos) return aiCloudBadRequest();
    o.attachment = a;
  }
  out = std::move(o);
  return std::nullopt;
}

result<std::string> aiCloudBody(const aiCloudOutbound& o) {
  json body = json::object();
  body["lang"] = o.lang;
  body["codes"] = json::array();
  for (const std::string& c : o.codes) body["codes"].push_back(c);
  body["context"] = json::object();
  body["context"]["protocol"] = o.protocol;
  body["context"]["os"] = o.os;
  body["context"]["version"] = o.version;
  body["messages"] = json::array();
  for (const aiCloudMessage& m : o.messages) {
    json one = json::object();
    one["role"] = m.role;
    one["content"] = m.content;
    body["messages"].push_back(std::move(one));
  }
  // Events and the attachment are left out when there are none, whereas codes and the context are
  // written even when empty.
  if (!o.events.empty()) {
    body["events"] = json::array();
    for (const aiCloudEvent& ev : o.events) {
      json one = json::object();
      one["type"] = ev.type;
      one["code"] = ev.code;
      one["count"] = ev.count;
      one["direction"] = ev.direction;
      one["protocol"] = ev.protocol;
      one["at"] = ev.at;
      body["events"].push_back(std::move(one));
    }
  }
  if (o.attachment) {
    json a = json::object();
    a["name"] = o.attachment->name;
    a["language"] = o.attachment->language;
    a["text"] = o.attachment->text;
    a["truncated"] = o.attachment->truncated;
    body["attachment"] = std::move(a);
  }
  std::string text;
  try {
    // The strict handler throws on malformed UTF-8 instead of replacing it. aiCloudBuild has
    // checked the messages and the attachment, but an outbound form filled in another way can
    // still end in the catch.
    text = body.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return aiCloudBadRequest();
  }
  // Measured on the finished JSON, where a quote or line feed takes two bytes, so the body can be
  // longer than the texts in it.
  if (text.size() > aiCloudBodyMaxBytes) return aiCloudTooLarge();
  return text;
}

// The result is 1 to waitMax, or 0 for anything unusable. The numbers 30 and 30.9 and the string
// "+30" give 30; 0, -5, 86401 and "30s" give 0.
std::int64_t aiCloudSeconds(const json& value) {
  std::int64_t seconds = 0;
  if (value.is_number_integer()) {
    // Capped before the cast, since a huge unsigned value would not fit the signed type. The cap
    // is one above the range, so the value is still refused at the end.
    seconds = value.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), waitMax + 1))
                                         : value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negated range so that NaN fails as well; converting a double too large for the
    // integer type would be undefined.
    if (!(d >= 0 && d < static_cast<double>(waitMax + 1))) return 0;
    seconds = static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    std::string_view text = trimSpace(value.get_ref<const std::string&>());
    // Twelve characters cannot overflow the sum. A Retry-After header that holds a date is longer
    // and so gives 0.
    if (text.empty() || text.size() > 12) return 0;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      seconds = seconds * 10 + (c - '0');
    }
    if (negative) seconds = -seconds;
  } else {
    return 0;
  }
  return seconds >= 1 && seconds <= waitMax ? seconds : 0;
}

// --- Replies ------------------------------------------------------------------

std::pair<problem, aiCloudLimit> aiCloudStatusProblem(long status, std::string_view body,
                                                      std::string_view retryAfterHeader) {
  // Stays an empty object when the body is not a JSON object, so the lookups below find nothing
  // and the status decides alone.
  json reply = json::object();
  if (auto parsed = parseJSON(body.substr(0, aiCloudSmallReplyBytes)); parsed && parsed->is_object()) reply = *parsed;
  const json err = reply.contains("error") && reply["error"].is_object() ? reply["error"] : json::object();
  aiCloudLimit limit;
  switch (status) {
    case 400:
      return {aiCloudBadRequest(), limit};
    case 413:
      return {aiCloudTooLarge(), limit};
    case 429: {
      // Three places are asked in turn: the error object, the top level of the reply and the
      // header. The first usable wait wins, so a 0 in the error object with "30" in the header
      // gives 30.
      std::int64_t wait = err.contains("retryAfter") ? aiCloudSeconds(err["retryAfter"]) : 0;
      if (wait == 0 && reply.contains("retryAfter")) wait = aiCloudSeconds(reply["retryAfter"]);
      if (wait == 0) wait = aiCloudSeconds(json(std::string(retryAfterHeader)));
      limit.retryAfter = wait > 0 ? wait : aiCloudDefaultWait;
      return {aiCloudRateLimited(), limit};
    }
    case 503:
      if (err.contains("code") && err["code"] == "AI_BUSY") return {aiCloudServerBusy(), limit};
      return {aiCloudServerDown(), limit};
    default:
      return {aiCloudServerDown(), limit};
  }
}

// Blocks until the stream is over. No problem in the result means the answer finished, the sink
// wanted no more or the context was cancelled. Text already given to the sink is not taken back
// when a problem follows.
std::pair<std::optional<problem>, aiCloudLimit> aiCloudStream(const context& ctx, const aiCloudClient& client,
                                                              std::string_view base, const std::string& body,
                                                              const aiCloudSink& sink) {
  eventReader events(sink);
  std::string errorBody;
  bool wrongType = false;
  exchange x;
  x.method = "POST";
  x.url = urlOf(base, aiCloudChatPath);
  x.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  x.body = &body;
  auto keepError = keepUpTo(errorBody, aiCloudSmallReplyBytes);
  x.read = [&](long status, std::string_view contentType, std::string_view data) {
    // A reply with another status is no event stream; its first bytes are kept for
    // aiCloudStatusProblem.
    if (status != 200) return keepError(status, contentType, data);
    if (!startsWithNoCase(contentType, "text/event-stream")) {
      wrongType = true;
      return false;
    }
    return events.feed(data);
  };
  run(ctx, client, x);

  if (!x.headersDone) return {failureOf(x.end), {}};
  if (x.status != 200) {
    auto [p, limit] = aiCloudStatusProblem(x.status, errorBody, x.retryAfter);
    return {p, limit};
  }
  // The second test catches a 200 reply without any body, for which the reader above never ran.
  // Comparing only the start lets a suffix such as "; charset=utf-8" pass.
  if (wrongType || !startsWithNoCase(x.contentType, "text/event-stream")) return {aiCloudIncomplete(), {}};
  // Asked before the ending: once an event has closed the stream, its verdict stands however the
  // connection ended.
  if (events.ended()) return {events.outcome(), events.limit()};
  if (x.end != ending::complete) {
    auto p = failureOf(x.end);
    // A cancelled or timed-out call is reported as such. Any other failure after the headers is an
    // answer cut short, not a service out of reach.
    if (!p || p->code == "AI_TIMEOUT") return {p, {}};
    return {aiCloudIncomplete(), {}};
  }
  events.finish();
  return {events.outcome(), events.limit()};
}

result<aiCloudHealthInfo> aiCloudHealthCall(const context& ctx, const aiCloudClient& client, std::string_view base) {
  std::string bytes;
  exchange x;
  x.method = "GET";
  x.url = urlOf(base, aiCloudHealthPath);
  x.read = keepUpTo(bytes, aiCloudSmallReplyBytes);
  run(ctx, client, x);
  if (!x.headersDone) {
    auto p = failureOf(x.end);
    // A cancelled call has no problem of its own, but the result must hold one; it and a timeout
    // are both reported as offline.
    if (!p || p->code == "AI_TIMEOUT") return aiCloudOffline();
    return *p;
  }
  if (x.status != 200) return aiCloudStatusProblem(x.status, bytes, x.retryAfter).first;
  // A reader that stops counts as complete, so an oversized reply is recognised only by its one
  // byte over the limit.
  if (x.end != ending::complete || bytes.size() > aiCloudSmallReplyBytes) return aiCloudServerDown();
  auto reply = parseJSON(bytes);
  if (!reply || !reply->is_object() || !reply->contains("ok") || (*reply)["ok"] != true) return aiCloudServerDown();
  // Letters, digits, blank and ._:/+()-, 1 to 80 characters (counted apart:
  // a repeat count on the Unicode classes makes a very large automaton).
  static const RE2 plainName(R"([\p{L}\p{N} ._:/+()-]+)");
  aiCloudHealthInfo info;
  auto copy = [&](const char* key, std::string& into) {
    if (reply->contains(key) && (*reply)[key].is_string()) {
      const std::string& v = (*reply)[key].get_ref<const std::string&>();
      // The encoding is checked first because characters counts correctly only in valid UTF-8. A
      // name that fails is left out and does not fail the call.
      if (validUTF8(v) && characters(v) <= 80 && RE2::FullMatch(v, plainName)) into = v;
    }
  };
  copy("model", info.model);
  copy("knowledge", info.knowledge);
  return info;
}

result<std::string> aiCloudPlanCall(const context& ctx, const aiCloudClient& client, std::string_view base,
                                    const std::string& body) {
  std::string bytes;
  exchange x;
  x.method = "POST";
  x.url = urlOf(base, aiCloudPlanPath);
  x.headers = {"Content-Type: application/json", "Accept: application/json"};
  x.body = &body;
  x.read = [&bytes](long status, std::string_view, std::string_view data) {
    // The same cut as keepUpTo, except that the limit depends on the status, which is known only
    // once the body arrives.
    const std::size_t limit = status == 200 ? aiCloudPlanReplyBytes : aiCloudSmallReplyBytes;
    const std::size_t room = limit + 1 - std::min(bytes.size(), limit + 1);
    bytes.append(data.substr(0, room));
    return bytes.size() <= limit;
  };
  run(ctx, client, x);
  if (!x.headersDone) {
    auto p = failureOf(x.end);
    // The result must hold a problem even after a cancel, which has none; the timeout takes its
    // place.
    return p ? *p : aiCloudTimedOut();
  }
  // Handled ahead of aiCloudStatusProblem, whose default would report the service as unavailable.
  if (x.status == 422) return aiCloudPlanInvalid();
  if (x.status != 200) return aiCloudStatusProblem(x.status, bytes, x.retryAfter).first;
  if (bytes.size() > aiCloudPlanReplyBytes) return aiCloudPlanInvalid();
  if (x.end != ending::complete) {
    auto p = failureOf(x.end);
    // After the headers only a timeout keeps its own problem; a cancel and other failures become
    // an incomplete answer.
    return p && p->code == "AI_TIMEOUT" ? *p : aiCloudIncomplete();
  }
  auto reply = parseJSON(bytes);
  if (!reply || !reply->is_object() || !reply->contains("plan")) return aiCloudPlanInvalid();
  const json& plan = (*reply)["plan"];
  // Only the presence of a plan is checked here, not what it contains; the caller gets it as
  // compact JSON text without the rest of the reply.
  if (plan.is_null()) return aiCloudPlanInvalid();
  return plan.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace corvidel
