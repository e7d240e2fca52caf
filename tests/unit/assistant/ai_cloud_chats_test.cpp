// Chats with the hosted assistant through the engine's actions, against the
// stand-in service: consent and the "not set up" rule before anything is
// contacted, one answer at a time, stops, the answer's cap, pruning, and a
// withdrawal that stops what runs, also when it races a start.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ai_cloud_stand_in.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"
#include "missing_peer.hpp"
#include "store/settings.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

class AICloudChats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (aiCloudStandIn::available()) service = std::make_unique<aiCloudStandIn>();
  }
  static void TearDownTestSuite() { service.reset(); }

  void SetUp() override {
    if (!service || !service->started()) CORVIDEL_PEER_MISSING("python3 with cryptography for the AI stand-in");
    service->reset();
    engine = std::make_unique<app>(data.path());
    ASSERT_EQ(startFeatures(*engine), std::nullopt);
    pointAt(service->base(), service->pin());
  }
  // The engine goes while its folder still exists: `data` is destroyed later, with the fixture
  // itself.
  void TearDown() override { engine.reset(); }

  // Also called while the engine runs, and the next action must then see the new target. ASSERT in
  // a helper ends only the helper, so a failed write does not stop the case that called it.
  void pointAt(const std::string& base, const std::string& pin) {
    ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudServer", json{{"base", base}, {"pin", pin}}));
  }

  // One action as the page sends it; the answer as the page reads it.
  json call(const json& body) {
    // Both directions pass through text, so a field lost in encoding or decoding shows up in the
    // cases.
    auto req = decodeRequest(body.dump());
    if (!req) return json{{"undecodable", body}};
    auto parsed = parseJSON(encodeResponse(engine->handle(context(), *req)));
    return parsed ? *parsed : json();
  }
  // "none" stands for an answer without `error`; an error that has no code gives "", so the two
  // stay apart.
  static std::string code(const json& answer) { return answer.contains("error") ? answer["error"].value("code", "") : "none"; }

  // The extra pair of braces around the message makes `messages` an array of one object; without
  // it `messages` would be the object itself.
  static json question(const std::string& text = "Why did the upload fail?") {
    return {{"action", "ai-cloud-chat"},
            {"aiChat", {{"lang", "en"}, {"codes", {"BUSY"}}, {"protocol", "sftp"},
                        {"messages", {{{"role", "user"}, {"content", text}}}}}}};
  }
  // EXPECT and not ASSERT, because ASSERT works only in functions that return void.
  std::string ask() {
    const json started = call(question());
    EXPECT_EQ(code(started), "none") << started.dump();
    return started["aiChat"].value("chatId", "");
  }
  json progress(const std::string& id) { return call({{"action", "ai-cloud-chat-progress"}, {"chatId", id}}); }
  // Polls until the chat is done (bounded).
  json finished(const std::string& id) {
    json p;
    for (int i = 0; i < 1000; ++i) {
      p = progress(id);
      // An error ends the polling too, so an unknown chat comes back at once. When the 1000 rounds
      // of 10 ms run out, the last answer is returned with `done` still false, and the caller's
      // comparison fails.
      if (code(p) != "none" || p["aiChat"].value("done", false)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }
  // For a state in the middle of an answer. It does not tell whether `seen` was satisfied or the
  // rounds ran out, so the checks after it have to show that.
  json until(const std::string& id, const std::function<bool(const json&)>& seen) {
    json p;
    for (int i = 0; i < 1000; ++i) {
      p = progress(id);
      if (seen(p)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }
  json consent(bool given) { return call({{"action", "ai-cloud-consent"}, {"consent", given}}); }

  static std::unique_ptr<aiCloudStandIn> service;
  tempFolder data;
  std::unique_ptr<app> engine;
};
std::unique_ptr<aiCloudStandIn> AICloudChats::service;

// The count near the end covers every request since SetUp, so one more call here that reaches the
// service would break it.
TEST_F(AICloudChats, ConsentStatusAndNotSetUp) {
  EXPECT_EQ(call({{"action", "ai-cloud-status"}}), json::parse(R"({"aiCloud":{"configured":true,"consent":false}})"));
  // Nothing is sent without consent, and health asks no one either.
  EXPECT_EQ(code(call(question())), "AI_CONSENT");
  EXPECT_EQ(code(call({{"action", "ai-cloud-health"}})), "AI_CONSENT");
  // A missing field is refused and not taken for a withdrawal.
  EXPECT_EQ(code(call({{"action", "ai-cloud-consent"}})), "AI_BAD_REQUEST");
  EXPECT_EQ(consent(true), json::parse(R"({"aiCloud":{"configured":true,"consent":true}})"));
  EXPECT_EQ(readSettingsValue(data.path(), "aiCloudConsent").value(), json::parse(R"({"version":1,"given":true})"));
  EXPECT_EQ(call({{"action", "ai-cloud-health"}}),
            json::parse(R"({"aiCloud":{"configured":true,"consent":true,"ok":true,"model":"zivi-1","knowledge":"2026-01"}})"));

  // A record of another version is no consent.
  ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudConsent", json{{"version", 2}, {"given", true}}));
  EXPECT_EQ(code(call(question())), "AI_CONSENT");
  // Given anew, so the refusals that follow can come only from the target and not from the
  // consent.
  ASSERT_FALSE(consent(true).contains("error"));

  // Not set up: no key, a placeholder or short pin, a base that is no origin.
  const std::string goodPin = service->pin();
  // Each row spoils one half of the target and keeps the other good. The key of 31 bytes is valid
  // base64 but one byte short of a usable pin. The rows are written while the engine runs, so a
  // target remembered from an earlier action would fail here.
  for (const auto& [base, pin] : std::vector<std::pair<std::string, std::string>>{
           {service->base(), "PIN_PLACEHOLDER"},
           {service->base(), ""},
           {service->base(), base64Encode(std::string(31, 'k'))},
           {"http://127.0.0.1:" + std::to_string(service->port()), goodPin},
           {service->base() + "/v1", goodPin}}) {
    pointAt(base, pin);
    const json chat = call(question());
    EXPECT_EQ(code(chat), "AI_UNAVAILABLE") << base << " " << pin;
    EXPECT_EQ(chat["error"].value("title", ""), "Corvidel AI is not set up in this version");
    EXPECT_EQ(call({{"action", "ai-cloud-health"}})["error"].value("title", ""), "Corvidel AI is not set up in this version");
    // Unlike chat and health, the status gives no problem here; it reports the state in
    // `configured`.
    EXPECT_EQ(call({{"action", "ai-cloud-status"}})["aiCloud"]["configured"], false);
  }
  ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudServer", std::optional<json>()));
  EXPECT_EQ(call(question())["error"].value("title", ""), "Corvidel AI is not set up in this version");
  EXPECT_TRUE(service->recorded().size() == 1u) << "only the one health check reached the service";

  EXPECT_EQ(code(call({{"action", "ai-cloud-other"}})), "UNKNOWN_ACTION");
}

TEST_F(AICloudChats, AnswersOneAtATime) {
  ASSERT_FALSE(consent(true).contains("error"));
  // The replies are used in order, one for each question that arrives. U+0007 and U+0085 are
  // control characters and must be gone from the text, while the tab and the newline stay.
  service->script("/v1/support/chat",
                  json::array({aiCloudStandIn::stream({"data: {\"delta\":\"First \\u0007part\\u0085 \\tand\\nmore\"}\n\n"}, 30),
                               aiCloudStandIn::stream({"data: {\"notice\":\"attachment-truncated\"}\n\n",
                                                       "data: {\"delta\":\"Second\",\"done\":true}\n\n"})}));
  const std::string first = ask();
  ASSERT_EQ(first.size(), 48u);
  // The delta arrives some time after the start, so comparing at once could still find an empty
  // text.
  const json streaming = until(first, [](const json& p) { return !p["aiChat"].value("text", "").empty(); });
  EXPECT_EQ(streaming["aiChat"], json::parse(R"({"chatId":")" + first + R"(","text":"First part \tand\nmore","done":false})"));

  // The refused question must not reach the service, or it would use up the reply meant for
  // `second`.
  const json busy = call(question());
  EXPECT_EQ(code(busy), "AI_BUSY");
  EXPECT_EQ(busy["error"]["title"], "Corvidel AI is already answering");

  // The stop itself answers with an empty object; its effect is read through progress, where the
  // text so far is kept.
  EXPECT_EQ(call({{"action", "ai-cloud-chat-cancel"}, {"chatId", first}}), json::object());
  EXPECT_EQ(finished(first)["aiChat"],
            json::parse(R"({"chatId":")" + first + R"(","text":"First part \tand\nmore","done":true,"cancelled":true})"));
  // A stop after the end changes nothing.
  EXPECT_EQ(call({{"action", "ai-cloud-chat-cancel"}, {"chatId", first}}), json::object());
  EXPECT_EQ(finished(first)["aiChat"]["cancelled"], true);

  // The ended chat no longer blocks a start. The notice shows up as a flag of the chat and not in
  // its text.
  const std::string second = ask();
  EXPECT_EQ(finished(second)["aiChat"],
            json::parse(R"({"chatId":")" + second + R"(","text":"Second","done":true,"attachmentTruncated":true})"));

  for (const char* id : {"", "feedface"}) {
    EXPECT_EQ(code(progress(id)), "AI_CHAT_UNKNOWN");
    EXPECT_EQ(code(call({{"action", "ai-cloud-chat-cancel"}, {"chatId", id}})), "AI_CHAT_UNKNOWN");
  }
}

TEST_F(AICloudChats, StopBeforeTheServiceAnswered) {
  ASSERT_FALSE(consent(true).contains("error"));
  json late = aiCloudStandIn::stream({"data: {\"delta\":\"never\"}\n\n"}, 30);
  // The headers take 5 seconds but the chat must end within 3, so passing means the stop broke off
  // the wait for them.
  late["headerDelayMs"] = 5000;
  service->script("/v1/support/chat", late);
  const std::string id = ask();
  EXPECT_EQ(call({{"action", "ai-cloud-chat-cancel"}, {"chatId", id}}), json::object());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(finished(id)["aiChat"], json::parse(R"({"chatId":")" + id + R"(","text":"","done":true,"cancelled":true})"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(AICloudChats, FailuresAndTheCap) {
  ASSERT_FALSE(consent(true).contains("error"));
  // 20,000 bytes of three-byte characters in deltas of 1000: cut at a
  // character boundary at or below 16,384 bytes.
  std::vector<std::string> chunks;
  std::string piece;
  // With the "x" each delta has 1000 bytes. Sixteen of them make 16,000, which leaves 384 bytes up
  // to the cap, room for 128 more of these characters. The cut therefore falls inside the
  // seventeenth delta.
  for (int i = 0; i < 333; ++i) piece += "\xE2\x82\xAC";  // 999 bytes
  for (int i = 0; i < 20; ++i) chunks.push_back("data: {\"delta\":\"" + piece + "x\"}\n\n");
  chunks.push_back("data: {\"done\":true}\n\n");
  service->script("/v1/support/chat", json::array({aiCloudStandIn::stream(chunks, 30),
                                                   aiCloudStandIn::reply(429, R"({"error":{"retryAfter":"120"}})")}));
  const std::string cut = ask();
  const json full = finished(cut)["aiChat"];
  const std::string text = full.value("text", "");
  EXPECT_EQ(full["truncated"], true);
  EXPECT_FALSE(full.contains("error"));
  EXPECT_LE(text.size(), 16'384u);
  // A cut at a character boundary can lose at most 2 bytes of a three-byte character, so a shorter
  // text means that too much was dropped.
  EXPECT_GT(text.size(), 16'384u - 3);
  EXPECT_TRUE(validUTF8(text));

  const std::string limited = ask();
  const json wait = finished(limited)["aiChat"];
  // The service sent the wait as a string; it comes out as a number, both on the chat and inside
  // its error.
  EXPECT_EQ(wait["retryAfter"], 120);
  EXPECT_EQ(wait["error"]["code"], "AI_RATE_LIMIT");
  EXPECT_EQ(wait["error"]["retryAfter"], 120);
  EXPECT_EQ(wait["error"]["stage"], "Corvidel AI");

  // The chat's own time limit.
  engine->aiChats.chatLimit = std::chrono::milliseconds(300);
  service->script("/v1/support/chat", aiCloudStandIn::stream({"data: {\"delta\":\"slow\"}\n\n"}, 30));
  // The 300 ms must leave time for the delta to arrive, as the text so far is expected beside the
  // error.
  const json timedOut = finished(ask())["aiChat"];
  EXPECT_EQ(timedOut["error"]["code"], "AI_TIMEOUT");
  EXPECT_EQ(timedOut["text"], "slow");
}

TEST_F(AICloudChats, Pruning) {
  ASSERT_FALSE(consent(true).contains("error"));
  const auto base = std::chrono::steady_clock::now();
  // The engine keeps the clock function, so the counter is shared and not a reference to a local.
  // Being atomic, it may be read on another thread while the case moves it on.
  auto seconds = std::make_shared<std::atomic<long>>(0);
  engine->aiChats.now = [base, seconds] { return base + std::chrono::seconds(seconds->load()); };
  // A chat that ended 11 minutes before the next start is gone.
  const std::string old = ask();
  ASSERT_EQ(finished(old)["aiChat"]["done"], true);
  *seconds += 11 * 60;
  std::vector<std::string> ids;
  // One second between the chats gives each its own age. Together they span only seconds, so none
  // of the nine can go because of its age. At the ninth start eight are finished and all stay.
  for (int i = 0; i < 9; ++i) {
    ids.push_back(ask());
    ASSERT_EQ(finished(ids.back())["aiChat"]["done"], true);
    *seconds += 1;
    if (i == 0) {
      EXPECT_EQ(code(progress(old)), "AI_CHAT_UNKNOWN");
    }
  }
  // Nine finished chats: the next start keeps the 8 newest.
  EXPECT_EQ(code(progress(ids[0])), "none");
  const std::string tenth = ask();
  EXPECT_EQ(code(progress(ids[0])), "AI_CHAT_UNKNOWN");
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(code(progress(ids[i])), "none") << i;
  EXPECT_EQ(code(finished(tenth)), "none");
}

TEST_F(AICloudChats, WithdrawalStopsTheAnswerAndRemovesTheKey) {
  ASSERT_FALSE(consent(true).contains("error"));
  service->script("/v1/support/chat", aiCloudStandIn::stream({"data: {\"delta\":\"Part one\"}\n\n"}, 30));
  const std::string id = ask();
  // Without this wait the withdrawal could come before the delta, and the text would be empty
  // instead of "Part one".
  until(id, [](const json& p) { return !p["aiChat"].value("text", "").empty(); });
  EXPECT_EQ(consent(false), json::parse(R"({"aiCloud":{"configured":true,"consent":false}})"));
  EXPECT_EQ(finished(id)["aiChat"], json::parse(R"({"chatId":")" + id + R"(","text":"Part one","done":true,"cancelled":true})"));
  // A withdrawal removes the record; it does not store a `given` of false.
  EXPECT_FALSE(readSettingsValue(data.path(), "aiCloudConsent"));
  EXPECT_EQ(call({{"action", "ai-cloud-status"}})["aiCloud"]["consent"], false);
  EXPECT_EQ(code(call(question())), "AI_CONSENT");
}

TEST_F(AICloudChats, WithdrawalRacingAStartStopsIt) {
  // The start has found consent; a withdrawal comes in before the chat is
  // registered. It must wait for the registration and stop the chat, not
  // slip in between and leave the answer running.
  ASSERT_FALSE(consent(true).contains("error"));
  service->script("/v1/support/chat", aiCloudStandIn::stream({"data: {\"delta\":\"after\"}\n\n"}, 30));
  // Declared outside the hook on purpose: the future of std::async waits in its destructor. Inside
  // the hook it would make the start wait for a withdrawal that itself waits for the start.
  std::future<json> withdrawal;
  engine->aiChats.afterConsentCheck = [&] {
    // The async policy forces a thread of its own. A deferred call would not run until get(), and
    // wait_for would report `deferred` instead of `timeout`.
    withdrawal = std::async(std::launch::async, [&] { return consent(false); });
    // Held by the start, the withdrawal cannot finish now.
    EXPECT_EQ(withdrawal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  };
  const std::string id = ask();
  // The hook refers to locals of this case and must not run for a later start.
  engine->aiChats.afterConsentCheck = nullptr;
  // Shows that the hook ran at all; get() on a future without a state is undefined.
  ASSERT_TRUE(withdrawal.valid());
  EXPECT_EQ(withdrawal.get()["aiCloud"]["consent"], false);
  const json end = finished(id)["aiChat"];
  EXPECT_EQ(end["done"], true);
  EXPECT_EQ(end["cancelled"], true);
  EXPECT_FALSE(readSettingsValue(data.path(), "aiCloudConsent"));
}

}  // namespace
}  // namespace corvidel::testing
