// Chats with Corvidel AI: the person's consent in settings.json, and the
// registry in which each question is a chat answered by a stream task of its
// own while the page polls it for the answer so far. One chat answers at a
// time; withdrawing consent stops every answer and every plan request.
//
// The consent lock: a chat start holds it from its consent check until the
// chat is registered, a plan request until its context is registered, and a
// withdrawal from stopping everything until the key is gone. So nothing
// starts between a withdrawal's stop and the key's removal, and nothing that
// checked consent before a withdrawal escapes its stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "assistant/ai_cloud.hpp"
#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

inline constexpr std::string_view aiCloudConsentKey = "aiCloudConsent";
// The most answer text a chat keeps.
inline constexpr std::size_t aiCloudAnswerMaxBytes = 16'384;
// How long a chat may answer, and how long and how many finished chats stay.
inline constexpr std::chrono::seconds aiCloudChatLimit{120};
inline constexpr std::chrono::minutes aiCloudChatKept{10};
inline constexpr std::size_t aiCloudChatsKept = 8;

struct aiCloudConsentRecord {
  std::int64_t version = 0;
  bool given = false;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("version", &aiCloudConsentRecord::version),
                     jf::always("given", &aiCloudConsentRecord::given));
  }
};

// The key readable, version 1 and given; anything else is no consent.
bool aiCloudConsented(const std::string& dataFolder);

// What the page is told of Corvidel AI: whether it is set up and consented
// to and, after a passed health check, the service's model and knowledge.
struct aiCloudState {
  bool configured = false;
  bool consent = false;
  bool ok = false;  // set by a health check that passed
  std::string model;
  std::string knowledge;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using s = aiCloudState;
    return jf::table(jf::always("configured", &s::configured), jf::always("consent", &s::consent),
                     jf::field("ok", &s::ok), jf::field("model", &s::model),
                     jf::field("knowledge", &s::knowledge));
  }
};

// A chat's problem, with the wait the service asked for when it gave one.
struct aiCloudChatError : problem {
  std::int64_t retryAfter = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return std::tuple_cat(problem::fields(), jf::table(jf::field("retryAfter", &aiCloudChatError::retryAfter)));
  }
};

// The page's view of one chat; the flags and the wait only when set.
struct aiCloudChatState {
  std::string chatId;
  std::string text;
  bool done = false;
  bool cancelled = false;
  bool truncated = false;
  std::int64_t retryAfter = 0;
  std::optional<aiCloudChatError> error;
  bool attachmentTruncated = false;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using s = aiCloudChatState;
    return jf::table(jf::always("chatId", &s::chatId), jf::always("text", &s::text),
                     jf::always("done", &s::done), jf::field("cancelled", &s::cancelled),
                     jf::field("truncated", &s::truncated), jf::field("retryAfter", &s::retryAfter),
                     jf::field("error", &s::error), jf::field("attachmentTruncated", &s::attachmentTruncated));
  }
};

// One question and its answer. Only its stream task writes the text and the
// flags; a stop request sets `stop` and cancels the context.
class aiCloudChat {
 public:
  using clock = std::chrono::steady_clock;
  explicit aiCloudChat(context ctx) : ctx_(std::move(ctx)) {}

  // Adds a delta without its control characters (tab and line feed stay);
  // false once the answer is full (what fits is kept, never half a character).
  bool append(std::string_view delta);
  void notice(std::string_view name);
  void finish(std::optional<problem> p, aiCloudLimit limit, clock::time_point now);
  // The page's view of the chat under that id.
  aiCloudChatState snapshot(std::string_view id) const;
  std::pair<bool, clock::time_point> finished() const;
  // Stops the answer unless it is done.
  void requestStop();
  const context& ctx() const { return ctx_; }

 private:
  mutable std::mutex mu_;
  std::string text_;
  bool done_ = false, cancelled_ = false, truncated_ = false, fileCut_ = false, stop_ = false;
  std::optional<problem> problem_;
  aiCloudLimit limit_;
  clock::time_point ended_{};
  context ctx_;
};

// Every chat of the process, found by its id.
class aiCloudChats {
 public:
  using clock = aiCloudChat::clock;
  aiCloudChats() = default;
  // Stops every answer and waits for the stream tasks to end.
  ~aiCloudChats();
  aiCloudChats(const aiCloudChats&) = delete;
  aiCloudChats& operator=(const aiCloudChats&) = delete;

  // "ai-cloud-chat": consent, the service's place, the question's checks and
  // body, then the chat registered and its stream task started. The chat id.
  result<std::string> start(const std::string& dataFolder, const aiCloudChatRequest* question);
  // "ai-cloud-chat-progress" and "ai-cloud-chat-cancel".
  result<aiCloudChatState> progress(std::string_view id);
  std::optional<problem> cancel(std::string_view id);
  // "ai-cloud-consent": written, or every answer stopped and the key removed.
  std::optional<problem> setConsent(const std::string& dataFolder, bool given);
  // A plan request's context, registered under the consent lock once consent
  // was found; nothing when there is none. Stopped by a withdrawal; the
  // returned handle unregisters it.
  class planTicket {
   public:
    planTicket() = default;
    planTicket(aiCloudChats* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    planTicket(planTicket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    planTicket& operator=(planTicket&&) = delete;
    ~planTicket();

   private:
    aiCloudChats* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  std::optional<planTicket> registerPlan(const std::string& dataFolder, const context& ctx);
  // Stops every chat and plan request.
  void cancelAll();

  // For tests: the clock of `ended` and pruning, the answer's time limit,
  // the client's limits, and a call made under the consent lock right after
  // a chat start found consent.
  std::function<clock::time_point()> now = [] { return clock::now(); };
  std::chrono::milliseconds chatLimit = aiCloudChatLimit;
  std::function<void()> afterConsentCheck;

 private:
  void prune();  // under mu_

  std::mutex consentMu_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<aiCloudChat>, std::less<>> byID_;
  std::string active_;
  int running_ = 0;  // stream tasks not yet ended
  std::map<std::uint64_t, context> plans_;
  std::uint64_t nextPlan_ = 0;
};

problem aiCloudAnswering();
problem aiCloudUnknownChat();

}  // namespace corvidel
