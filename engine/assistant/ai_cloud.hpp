// The client of Corvidel AI, the maker's hosted assistant service: where it
// is and how its key is pinned, the one pinned HTTPS client used for it, the
// checks and the exact body of every question, the event stream of an
// answer read as it arrives, the health check and the plan call, and every
// status and failure as a problem. Nothing here asks for consent: the callers
// do (api/actions/assistant).
//
// What leaves the computer is only what the page typed and showed, the
// interface language, the engine's own error codes, the protocol, the
// operating system, the program's version, anonymous activity events and a
// masked file excerpt the person attached: never a path, a server address,
// a user name or a raw error text.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

inline constexpr std::string_view aiCloudStage = "Corvidel AI";
// The settings key of the service's place: {base, pin}. No action writes it.
inline constexpr std::string_view aiCloudServerKey = "aiCloudServer";
// The pin text of a build that has no service.
inline constexpr std::string_view aiCloudPlaceholderPin = "PIN_PLACEHOLDER";

inline constexpr std::string_view aiCloudChatPath = "/v1/support/chat";
inline constexpr std::string_view aiCloudHealthPath = "/v1/support/health";
inline constexpr std::string_view aiCloudPlanPath = "/v1/support/plan";

// The largest chat body: 544 KiB.
inline constexpr std::size_t aiCloudBodyMaxBytes = 557'056;
// Reads of a reply: errors and health, a plan, one event-stream line.
inline constexpr std::size_t aiCloudSmallReplyBytes = 4096;
inline constexpr std::size_t aiCloudPlanReplyBytes = 16'384;
inline constexpr std::size_t aiCloudLineMaxBytes = 65'536;
// The response headers together.
inline constexpr std::size_t aiCloudHeaderMaxBytes = 16'384;
// The wait of a rate limit that names none.
inline constexpr std::int64_t aiCloudDefaultWait = 60;

// The service's place as settings.json holds it.
struct aiCloudTarget {
  std::string base;  // "https://host:port", the paths appended to it
  std::string pin;   // base64 SHA-256 of the certificate's SubjectPublicKeyInfo

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("base", &aiCloudTarget::base), jf::field("pin", &aiCloudTarget::pin));
  }
};

using aiCloudKey = std::array<unsigned char, 32>;

// The 32 bytes of a usable pin: not empty, not the placeholder, standard
// base64 of exactly 32 bytes.
std::optional<aiCloudKey> aiCloudPin(std::string_view pin);
// An https origin with a host and a port and nothing after it.
bool aiCloudOrigin(std::string_view base);

// A target that is set up: the key of the settings, an origin, a usable pin.
struct aiCloudPlace {
  std::string base;
  aiCloudKey key{};
};
// The service's place from settings.json, or nothing when it is not set up
// (no key, a base that is no https origin, a pin that aiCloudPin refuses).
std::optional<aiCloudPlace> aiCloudServer(const std::string& dataFolder);

// The pinned client: TLS 1.3 only, the leaf key's digest checked in place of
// the certificate chain and the host name, no redirects, no connection kept
// or reused, and these limits (tests shorten them).
struct aiCloudClient {
  aiCloudKey key{};
  std::chrono::milliseconds connectLimit{5'000};
  std::chrono::milliseconds handshakeLimit{10'000};
  std::chrono::milliseconds headerLimit{60'000};
};
aiCloudClient aiCloudClientFor(const aiCloudKey& key);

// The wait a rate-limited reply leaves for the chat (whole seconds, 1 to 86,400).
struct aiCloudLimit {
  std::int64_t retryAfter = 0;
};

// The body of one chat question, its members in the order they are sent.
struct aiCloudOutbound {
  std::string lang;
  std::vector<std::string> codes;
  std::string protocol;
  std::string os;
  std::string version;
  std::vector<aiCloudMessage> messages;
  std::vector<aiCloudEvent> events;
  std::optional<aiCloudAttachment> attachment;
};

// "Linux" on this platform.
std::string_view aiCloudOS();
// The program's version when it is three numbers of 1 to 4 digits, else "".
std::string aiCloudVersion(std::string_view builtIn);
// In the page's list of codes, or FTP_nnn / SFTP_STATUS_n.
bool aiCloudKnownCode(std::string_view code);
// Reads the list of codes from the text of the page's script (once per
// process through aiCloudKnownCode; exposed for its test).
std::vector<std::string> aiCloudCodesOf(std::string_view script);

// Checks a question from the page and fills the outbound record.
std::optional<problem> aiCloudBuild(const aiCloudChatRequest* chat, aiCloudOutbound& out);
// The chat body: JSON, no line break after it, at most 557,056 bytes.
result<std::string> aiCloudBody(const aiCloudOutbound& out);

// Whole seconds of a JSON number or a decimal integer text, when 1 to 86,400; else 0.
std::int64_t aiCloudSeconds(const json& value);

// Where a streamed answer goes: append(delta) is false once the answer is
// full; notice(name) records what the service reported on the side.
struct aiCloudSink {
  std::function<bool(std::string_view)> append;
  std::function<void(std::string_view)> notice;
};

// Sends one chat question and feeds its answer into the sink as it arrives.
// No problem when the answer was complete, cut because it was full, or
// stopped through the context.
std::pair<std::optional<problem>, aiCloudLimit> aiCloudStream(const context& ctx, const aiCloudClient& client,
                                                              std::string_view base, const std::string& body,
                                                              const aiCloudSink& sink);

// What a health check learnt.
struct aiCloudHealthInfo {
  std::string model;      // "" unless it is a plain name of 1 to 80 characters
  std::string knowledge;  // the same
};
// The health check, within the context: a problem for every failure (a
// time-out reads as the service not reached).
result<aiCloudHealthInfo> aiCloudHealthCall(const context& ctx, const aiCloudClient& client, std::string_view base);

// Sends one plan request; the raw JSON text of the reply's `plan`.
result<std::string> aiCloudPlanCall(const context& ctx, const aiCloudClient& client, std::string_view base,
                                    const std::string& body);

// The problem of a reply other than 200 and the wait it names.
std::pair<problem, aiCloudLimit> aiCloudStatusProblem(long status, std::string_view body,
                                                      std::string_view retryAfterHeader);

problem aiCloudBadRequest();
problem aiCloudTooLarge();
problem aiCloudNotSetUp();
problem aiCloudNoConsent();
problem aiCloudOffline();
problem aiCloudUnverified();
problem aiCloudTimedOut();
problem aiCloudServerBusy();
problem aiCloudServerDown();
problem aiCloudRateLimited();
problem aiCloudIncomplete();
problem aiCloudPlanInvalid();

}  // namespace corvidel
