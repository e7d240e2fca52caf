/*
 * Keeps a registry of chats in which a detached thread streams each answer into a shared chat
 * object while callers poll it by id. start() checks consent, builds the request, registers the
 * chat and launches the thread; progress() and cancel() find the chat under the registry's lock,
 * then work under the chat's own. Locks nest in one order: consentMu_, then mu_, then a chat's
 * lock, and no chat method reaches back for the registry's. The threads use the registry through a
 * plain pointer, so its destructor waits until running_ is zero.
 */
#include "assistant/ai_cloud_chats.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/names.hpp"
#include "store/settings.hpp"

namespace corvidel {

namespace {

// Without U+0000-U+0008, U+000B-U+001F and U+007F-U+009F; tab and line
// feed stay. The delta is well-formed UTF-8 (it came from JSON).
std::string withoutControls(std::string_view delta) {
  std::string out;
  out.reserve(delta.size());
  for (std::size_t i = 0; i < delta.size(); ++i) {
    const auto c = static_cast<unsigned char>(delta[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) continue;
    // UTF-8 writes U+0080 to U+009F as C2 followed by the same byte value, so both bytes go or
    // neither. C2 A0, a no-break space, falls outside the range and is kept.
    if (c == 0xC2 && i + 1 < delta.size()) {
      const auto next = static_cast<unsigned char>(delta[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += delta[i];
  }
  return out;
}

}  // namespace

problem aiCloudAnswering() {
  return issue(std::string(aiCloudStage), "AI_BUSY", "Corvidel AI is already answering",
               "Wait for the answer or choose Stop before you ask again.");
}

problem aiCloudUnknownChat() {
  return issue(std::string(aiCloudStage), "AI_CHAT_UNKNOWN", "This answer is no longer available",
               "Ask your question again.");
}

bool aiCloudConsented(const std::string& dataFolder) {
  aiCloudConsentRecord record;
  if (readSettingsKey(dataFolder, aiCloudConsentKey, record)) return false;
  return record.version == 1 && record.given;
}

// --- One chat -----------------------------------------------------------------

bool aiCloudChat::append(std::string_view delta) {
  const std::string clean = withoutControls(delta);
  std::lock_guard<std::mutex> lock(mu_);
  // The cap counts cleaned bytes. With 16,380 held and 10 arriving, clipUTF8 is given room for 4;
  // an answer that ends exactly at 16,384 is not marked truncated, as only text beyond it sets the
  // flag.
  if (text_.size() + clean.size() > aiCloudAnswerMaxBytes) {
    text_ += clipUTF8(clean, aiCloudAnswerMaxBytes - text_.size());
    truncated_ = true;
    return false;
  }
  text_ += clean;
  return true;
}

void aiCloudChat::notice(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (name == "attachment-truncated") fileCut_ = true;
}

void aiCloudChat::finish(std::optional<problem> p, aiCloudLimit limit, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  ended_ = now;
  // A stop asked for before the end wins over whatever the stream returned, so the page sees a
  // cancelled answer and not the error that cancelling caused.
  if (stop_) {
    cancelled_ = true;
    return;
  }
  problem_ = std::move(p);
  limit_ = limit;
}

aiCloudChatState aiCloudChat::snapshot(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  aiCloudChatState out;
  out.chatId = id;
  out.text = text_;
  out.done = done_;
  out.cancelled = cancelled_;
  out.truncated = truncated_;
  const std::int64_t wait = limit_.retryAfter > 0 ? limit_.retryAfter : 0;
  out.retryAfter = wait;
  if (problem_) out.error = aiCloudChatError{*problem_, wait};
  out.attachmentTruncated = fileCut_;
  return out;
}

std::pair<bool, aiCloudChat::clock::time_point> aiCloudChat::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {done_, ended_};
}

// Sets the flag before cancelling the context, so when the stream ends because of it finish()
// already finds stop_. Once the chat is done the flag stays unset and the result stands.
void aiCloudChat::requestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) stop_ = true;
  }
  ctx_.cancel();
}

// --- The registry -------------------------------------------------------------

aiCloudChats::~aiCloudChats() {
  cancelAll();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// Runs only when a chat starts, so finished chats can outlive their ten minutes until then.
// Running chats are never dropped.
void aiCloudChats::prune() {
  const auto cutoff = now() - aiCloudChatKept;
  std::vector<std::pair<clock::time_point, std::string>> kept;
  for (auto it = byID_.begin(); it != byID_.end();) {
    const auto [done, ended] = it->second->finished();
    if (done && ended < cutoff) {
      it = byID_.erase(it);
      continue;
    }
    if (done) kept.emplace_back(ended, it->first);
    ++it;
  }
  if (kept.size() <= aiCloudChatsKept) return;
  std::sort(kept.begin(), kept.end());
  // Sorted oldest first, so the loop drops the earliest: with 11 finished chats and a limit of 8
  // it erases indexes 0, 1 and 2.
  for (std::size_t i = 0; i + aiCloudChatsKept < kept.size(); ++i) byID_.erase(kept[i].second);
}

result<std::string> aiCloudChats::start(const std::string& dataFolder, const aiCloudChatRequest* question) {
  std::lock_guard<std::mutex> consent(consentMu_);
  if (!aiCloudConsented(dataFolder)) return aiCloudNoConsent();
  if (afterConsentCheck) afterConsentCheck();
  auto place = aiCloudServer(dataFolder);
  if (!place) return aiCloudNotSetUp();
  aiCloudOutbound outbound;
  if (auto p = aiCloudBuild(question, outbound)) return *p;
  auto body = aiCloudBody(outbound);
  if (!body) return body.takeFailure();
  auto id = randomToken();
  if (!id) return aiCloudOffline();

  std::shared_ptr<aiCloudChat> chat;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prune();
    // An empty or pruned active_ finds no entry and counts as free. A stopped chat still blocks a
    // new one until its thread has called finish().
    if (auto it = byID_.find(active_); it != byID_.end() && !it->second->finished().first) return aiCloudAnswering();
    // The answer goes on after the request's reply: its context is its own.
    chat = std::make_shared<aiCloudChat>(context::background().withTimeout(chatLimit));
    byID_[*id] = chat;
    active_ = *id;
    // Counted before the thread exists, so the destructor cannot miss one about to run.
    ++running_;
  }
  std::thread([this, chat, place = std::move(*place), body = std::move(*body)] {
    const aiCloudClient client = aiCloudClientFor(place.key);
    aiCloudSink sink{[&](std::string_view d) { return chat->append(d); },
                     [&](std::string_view n) { chat->notice(n); }};
    auto [p, limit] = aiCloudStream(chat->ctx(), client, place.base, body, sink);
    chat->finish(std::move(p), limit, now());
    chat->ctx().cancel();  // releases the context's deadline
    // Notifying under mu_ keeps the destructor from seeing zero and destroying idle_ before
    // notify_all has returned.
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    idle_.notify_all();
  }).detach();
  return std::move(*id);
}

result<aiCloudChatState> aiCloudChats::progress(std::string_view id) {
  std::shared_ptr<aiCloudChat> chat;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = id.empty() ? byID_.end() : byID_.find(id);
    if (it == byID_.end()) return aiCloudUnknownChat();
    // The shared pointer keeps the chat alive if prune() erases it, and the text is copied without
    // holding up the registry.
    chat = it->second;
  }
  return chat->snapshot(id);
}

std::optional<problem> aiCloudChats::cancel(std::string_view id) {
  std::shared_ptr<aiCloudChat> chat;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = id.empty() ? byID_.end() : byID_.find(id);
    if (it == byID_.end()) return aiCloudUnknownChat();
    chat = it->second;
  }
  chat->requestStop();
  return std::nullopt;
}

void aiCloudChats::cancelAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, chat] : byID_) chat->requestStop();
  for (auto& [n, ctx] : plans_) ctx.cancel();
}

std::optional<problem> aiCloudChats::setConsent(const std::string& dataFolder, bool given) {
  std::lock_guard<std::mutex> consent(consentMu_);
  if (given) {
    if (auto e = writeSettingsKey(dataFolder, aiCloudConsentKey, aiCloudConsentRecord{1, true}))
      return withStoreCause(settingsNotSaved("Settings"), *e);
    return std::nullopt;
  }
  // Answers are stopped first, so they are told to end even if removing the key then fails and the
  // caller gets that error.
  cancelAll();
  if (auto e = writeSettingsKey(dataFolder, aiCloudConsentKey, std::optional<json>()))
    return withStoreCause(settingsNotSaved("Settings"), *e);
  return std::nullopt;
}

std::optional<aiCloudChats::planTicket> aiCloudChats::registerPlan(const std::string& dataFolder, const context& ctx) {
  std::lock_guard<std::mutex> consent(consentMu_);
  if (!aiCloudConsented(dataFolder)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t n = ++nextPlan_;
  plans_.emplace(n, ctx);
  return std::optional<planTicket>(std::in_place, this, n);
}

aiCloudChats::planTicket::~planTicket() {
  // A default or moved-from ticket has no owner and unregisters nothing; with an owner, the
  // registry must outlive the ticket.
  if (!owner_) return;
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->plans_.erase(id_);
}

}  // namespace corvidel
