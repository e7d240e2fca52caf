// The hosted assistant's client against the stand-in service: the pin and
// the TLS version it insists on before any byte of HTTP, the checks and the
// exact bytes of a question, the event stream read as it arrives, and every
// status and failure as its problem.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai_cloud_stand_in.hpp"
#include "assistant/ai_cloud.hpp"
#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "store/settings.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

class AICloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (aiCloudStandIn::available()) service = std::make_unique<aiCloudStandIn>();
  }
  static void TearDownTestSuite() { service.reset(); }

  void SetUp() override {
    if (!service || !service->started()) CORVIDEL_PEER_MISSING("python3 with cryptography for the AI stand-in");
    service->reset();
    client = aiCloudClientFor(*aiCloudPin(service->pin()));
  }

  // One question through the stream; the text, the problem's code ("none")
  // and the wait.
  struct answer {
    std::string text;
    std::string code = "none";
    std::string title;
    std::int64_t retryAfter = 0;
    std::vector<std::string> notices;
  };
  // `room` plays the part of a chat's cap: a delta that does not fit is refused whole, and false
  // tells the stream to end. The default of 1 MiB is above every text used here. The body is a
  // bare {}, as the callers look only at what comes back.
  answer ask(const std::string& base, std::size_t room = 1 << 20, const context& ctx = context()) {
    answer a;
    aiCloudSink sink{[&](std::string_view d) {
                       if (a.text.size() + d.size() > room) return false;
                       a.text.append(d);
                       return true;
                     },
                     [&](std::string_view n) { a.notices.emplace_back(n); }};
    auto [p, limit] = aiCloudStream(ctx, client, base, "{}", sink);
    if (p) {
      a.code = p->code;
      a.title = p->title;
    }
    // Copied with or without a problem, so a wait that appears where no rate limit was reported is
    // noticed too.
    a.retryAfter = limit.retryAfter;
    return a;
  }
  answer ask() { return ask(service->base()); }

  static std::unique_ptr<aiCloudStandIn> service;
  aiCloudClient client;
};
std::unique_ptr<aiCloudStandIn> AICloud::service;

// A question that passes the checks when its messages do, so a case can spoil one field and know
// which one was refused.
aiCloudChatRequest question(std::vector<aiCloudMessage> messages) {
  aiCloudChatRequest r;
  r.lang = "en";
  r.protocol = "sftp";
  r.messages = std::move(messages);
  return r;
}
// The code of the refusal, or "none"; the built question is thrown away.
std::string buildCode(const aiCloudChatRequest& r) {
  aiCloudOutbound out;
  auto p = aiCloudBuild(&r, out);
  return p ? p->code : "none";
}

TEST(AICloudSetUp, PinsAndPlaces) {
  const std::string key32(32, 'k'), key31(31, 'k');
  // A pin is usable only when it decodes to exactly 32 bytes: 31 and 33 are both refused, as are
  // the placeholder and text that is not base64.
  struct {
    std::string pin;
    bool usable;
  } pins[] = {{"", false},
              {"PIN_PLACEHOLDER", false},
              {base64Encode(key31), false},
              {base64Encode(std::string(33, 'k')), false},
              {"not base64 at all!", false},
              {base64Encode(key32), true}};
  for (const auto& c : pins) EXPECT_EQ(aiCloudPin(c.pin).has_value(), c.usable) << c.pin;

  // An origin is https, a host and an explicit port, with nothing after it; an IPv6 address goes
  // in brackets.
  for (const char* ok : {"https://ai.example.com:443", "https://127.0.0.1:8443", "https://[::1]:9"})
    EXPECT_TRUE(aiCloudOrigin(ok)) << ok;
  // Each entry breaks one rule: the scheme, a missing port, a trailing slash, port 0, a port above
  // 65535, a user name, an empty host and a path.
  for (const char* bad : {"http://ai.example.com:443", "https://ai.example.com", "https://ai.example.com:443/",
                          "https://ai.example.com:0", "https://ai.example.com:70000", "https://u@ai.example.com:443",
                          "https://:443", "https://ai.example.com:443/v1"})
    EXPECT_FALSE(aiCloudOrigin(bad)) << bad;

  // The settings key: missing, then with a placeholder pin, then usable.
  tempFolder data;
  EXPECT_FALSE(aiCloudServer(data.path()));
  ASSERT_FALSE(writeSettingsKey(data.path(), aiCloudServerKey,
                                aiCloudTarget{"https://127.0.0.1:1", std::string(aiCloudPlaceholderPin)}));
  EXPECT_FALSE(aiCloudServer(data.path()));
  // A good key does not make up for a base with a path; the target is usable as a whole or not at
  // all.
  ASSERT_FALSE(writeSettingsKey(data.path(), aiCloudServerKey, aiCloudTarget{"https://127.0.0.1:1/x", base64Encode(key32)}));
  EXPECT_FALSE(aiCloudServer(data.path()));
  ASSERT_FALSE(writeSettingsKey(data.path(), aiCloudServerKey, aiCloudTarget{"https://127.0.0.1:1", base64Encode(key32)}));
  auto place = aiCloudServer(data.path());
  ASSERT_TRUE(place);
  EXPECT_EQ(place->base, "https://127.0.0.1:1");
  // The key is kept as its 32 decoded bytes and not as the base64 text from the settings.
  EXPECT_EQ(std::string(place->key.begin(), place->key.end()), key32);
}

TEST(AICloudQuestion, Checks) {
  aiCloudChatRequest codes = question({{"user", "Why?"}});
  // Codes are filtered and do not cause a refusal. The second BUSY and NOT_A_CODE are dropped
  // without a problem, and the five that stay keep the order in which they first came.
  codes.codes = {"BUSY", "FTP_550", "BUSY", "NOT_A_CODE", "SFTP_STATUS_3", "LOGIN_REJECTED", "UNREACHABLE", "TEMP_REMAINS"};
  aiCloudOutbound out;
  ASSERT_FALSE(aiCloudBuild(&codes, out));
  EXPECT_EQ(out.codes, (std::vector<std::string>{"BUSY", "FTP_550", "SFTP_STATUS_3", "LOGIN_REJECTED", "UNREACHABLE"}));

  std::vector<aiCloudMessage> eight;
  for (int i = 0; i < 8; ++i) eight.push_back({i % 2 ? "assistant" : "user", "message " + std::to_string(i)});
  // Message 7 would be the assistant's, and a conversation has to end with the user. Messages 6
  // and 7 are then both the user's, so passing also shows that the roles need not alternate.
  eight.back().role = "user";
  auto nine = eight;
  nine.insert(nine.begin(), {"user", "first"});
  std::string wide;  // 2000 characters of two bytes each: counted as characters
  for (int i = 0; i < 2000; ++i) wide += "\xC3\xA9";
  // Each message is below the limit of 2000 characters, but together they have 8500, so only the
  // check of the sum can refuse them.
  std::vector<aiCloudMessage> five(5, {"user", std::string(1700, 'x')});

  // Too much of something gives AI_TOO_LARGE, while a malformed question gives AI_BAD_REQUEST. The
  // NUL row passes its length of 3 to the string; without it the literal would end at the NUL and
  // the row would test a plain "a".
  struct {
    const char* what;
    aiCloudChatRequest r;
    const char* code;
  } cases[] = {
      {"8 messages", question(eight), "none"},
      {"9 messages", question(nine), "AI_TOO_LARGE"},
      {"ends with the assistant", question({{"user", "q"}, {"assistant", "a"}}), "AI_BAD_REQUEST"},
      {"no message", question({}), "AI_BAD_REQUEST"},
      {"2000 characters", question({{"user", wide}}), "none"},
      {"2001 characters", question({{"user", wide + "x"}}), "AI_TOO_LARGE"},
      {"5 x 1700", question(five), "AI_TOO_LARGE"},
      {"blank", question({{"user", " \n\t"}}), "AI_BAD_REQUEST"},
      {"NUL", question({{"user", std::string("a\0b", 3)}}), "AI_BAD_REQUEST"},
      {"broken UTF-8", question({{"user", "\xC3"}}), "AI_BAD_REQUEST"},
      {"other role", question({{"system", "x"}, {"user", "q"}}), "AI_BAD_REQUEST"},
  };
  for (auto& c : cases) EXPECT_EQ(buildCode(c.r), c.code) << c.what;

  aiCloudChatRequest lang = question({{"user", "q"}});
  lang.lang = "de";
  EXPECT_EQ(buildCode(lang), "AI_BAD_REQUEST");
  aiCloudChatRequest protocol = question({{"user", "q"}});
  protocol.protocol = "http";
  EXPECT_EQ(buildCode(protocol), "AI_BAD_REQUEST");
  // A missing request is refused like a malformed one and is not dereferenced.
  EXPECT_EQ(aiCloudBuild(nullptr, out)->code, "AI_BAD_REQUEST");

  // Events: the limits of count and age, an unknown code sent empty.
  auto withEvent = [](aiCloudEvent ev) {
    aiCloudChatRequest r = question({{"user", "q"}});
    r.events = {ev};
    return r;
  };
  // The values are, in order, type, code, count, direction, protocol and age in seconds.
  EXPECT_EQ(buildCode(withEvent({"transfer-failed", "BUSY", -1, "upload", "sftp", 5})), "AI_BAD_REQUEST");
  EXPECT_EQ(buildCode(withEvent({"transfer-failed", "BUSY", 1, "upload", "sftp", 86'401})), "AI_BAD_REQUEST");
  // 86,400 seconds, one day, is the oldest age still accepted; the row above is one second over.
  EXPECT_EQ(buildCode(withEvent({"transfer-failed", "BUSY", 1, "upload", "sftp", 86'400})), "none");
  // Type and direction must be known values, or the whole question is refused. An unknown code is
  // treated differently below.
  EXPECT_EQ(buildCode(withEvent({"made-up", "BUSY", 1, "upload", "sftp", 5})), "AI_BAD_REQUEST");
  EXPECT_EQ(buildCode(withEvent({"connect-ok", "", 1, "sideways", "sftp", 5})), "AI_BAD_REQUEST");
  // The code is emptied and the event still goes out, so text that is no known code does not leave
  // with it.
  aiCloudChatRequest unknown = withEvent({"connect-failed", "SECRET_TEXT", 1, "", "ftp", 5});
  ASSERT_FALSE(aiCloudBuild(&unknown, out));
  EXPECT_EQ(out.events.at(0).code, "");
  aiCloudChatRequest many = question({{"user", "q"}});
  many.events.assign(31, {"connect-ok", "", 0, "", "", 0});
  EXPECT_EQ(buildCode(many), "AI_TOO_LARGE");

  // Attachments: the name, the language and the size of the text.
  auto withFile = [](aiCloudAttachment a) {
    aiCloudChatRequest r = question({{"user", "q"}});
    r.attachment = a;
    return r;
  };
  EXPECT_EQ(buildCode(withFile({"app.py", "py", "print(1)\n", false})), "none");
  // Blank names, the two dot names, both kinds of path separator and control characters are
  // refused, so what is sent is a bare file name.
  for (const char* name : {"", ".", "..", "  ", "a/b", "a\\b", "tab\tname"})
    EXPECT_EQ(buildCode(withFile({name, "py", "x", false})), "AI_BAD_REQUEST") << name;
  EXPECT_EQ(buildCode(withFile({std::string(129, 'n'), "py", "x", false})), "AI_BAD_REQUEST");
  EXPECT_EQ(buildCode(withFile({"a.x", "cobol", "x", false})), "AI_BAD_REQUEST");
  // 262,144 bytes is 256 KiB; this text is one byte more.
  EXPECT_EQ(buildCode(withFile({"a.log", "log", std::string(262'145, 'x'), false})), "AI_TOO_LARGE");
  // The byte FF cannot occur in UTF-8, so the text is refused as malformed and not for its size.
  EXPECT_EQ(buildCode(withFile({"a.log", "log", "\xFF", false})), "AI_BAD_REQUEST");
}

TEST(AICloudQuestion, KnownCodesComeFromThePageScript) {
  // Only single-quoted names of capitals, digits and underscores with at least two characters
  // count. That leaves out 'lower', the one-letter 'C' and 'X', and "DQ" for its double quotes.
  const auto codes = aiCloudCodesOf("x; const knownCodes = new Set(['AB', 'lower', 'C', 'A_9', \"DQ\", 'X']);");
  EXPECT_EQ(codes, (std::vector<std::string>{"AB", "A_9"}));
  // The closing parenthesis is missing. A script that does not match gives no codes at all, not
  // the ones that could still be read.
  EXPECT_TRUE(aiCloudCodesOf("const knownCodes = new Set(['AB', 'CD'];").empty());  // not the form
  // The list the engine carries is the page's own.
  EXPECT_TRUE(aiCloudKnownCode("ZIVI_CHANGE_SECRETS"));
  EXPECT_TRUE(aiCloudKnownCode("FTP_421"));
  // The prefix alone is not enough for the numbered codes: a number out of range makes the code
  // unknown.
  EXPECT_FALSE(aiCloudKnownCode("FTP_621"));
  EXPECT_FALSE(aiCloudKnownCode("SFTP_STATUS_1000"));
}

// 0 means that there is no usable wait. Fractions are cut off, so 1.9 gives 1 and 0.5 gives 0.
// Strings may have spaces around plain digits, but "1e3" is refused. A value above 86,400 gives 0
// and is not lowered to the limit.
TEST(AICloudQuestion, Seconds) {
  struct {
    json value;
    std::int64_t seconds;
  } cases[] = {{120, 120}, {"120", 120}, {" 7 ", 7}, {0.5, 0}, {1.9, 1}, {100000, 0}, {86'400, 86'400},
               {"1e3", 0},  {"", 0},      {nullptr, 0}, {-5, 0},  {"-5", 0}, {true, 0}};
  for (const auto& c : cases) EXPECT_EQ(aiCloudSeconds(c.value), c.seconds) << c.value.dump();
}

TEST_F(AICloud, TheBodyAndHeadersAreExact) {
  aiCloudChatRequest r = question({{"user", "Why did <b>it</b> fail?"}, {"assistant", "Because."}, {"user", "Øh, and now?"}});
  r.lang = "da";
  r.codes = {"LOGIN_REJECTED"};
  r.events = {{"transfer-failed", "SFTP_PERMISSION_DENIED", 2, "upload", "sftp", 30}};
  r.attachment = aiCloudAttachment{"config.yaml", "yaml", "key: \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\n", true};
  aiCloudOutbound out;
  ASSERT_FALSE(aiCloudBuild(&r, out));
  auto body = aiCloudBody(out);
  ASSERT_TRUE(body);
  const std::string version = aiCloudVersion(CORVIDEL_VERSION);
  // With an empty version the comparison below could pass without showing that a version is sent.
  ASSERT_FALSE(version.empty());
  // Compared as text, so the order of the keys, the spacing and the escaping all count. The tags
  // in the first message stay as written, and the newline in the attachment becomes \n.
  const std::string expected =
      R"({"lang":"da","codes":["LOGIN_REJECTED"],"context":{"protocol":"sftp","os":"Linux","version":")" + version +
      R"("},"messages":[{"role":"user","content":"Why did <b>it</b> fail?"},{"role":"assistant","content":"Because."},)"
      R"({"role":"user","content":"Øh, and now?"}],"events":[{"type":"transfer-failed","code":"SFTP_PERMISSION_DENIED",)"
      R"("count":2,"direction":"upload","protocol":"sftp","at":30}],"attachment":{"name":"config.yaml","language":"yaml",)"
      R"("text":"key: ••••\n","truncated":true}})";
  EXPECT_EQ(*body, expected);

  // Without events and attachment, and with no codes: `codes` is [].
  aiCloudChatRequest plain = question({{"user", "Hi"}});
  plain.protocol = "";
  // `out` still holds the first question. The body expected next shows that a build replaces its
  // codes, events and attachment and does not add to them.
  ASSERT_FALSE(aiCloudBuild(&plain, out));
  EXPECT_EQ(*aiCloudBody(out), R"({"lang":"en","codes":[],"context":{"protocol":"","os":"Linux","version":")" + version +
                                   R"("},"messages":[{"role":"user","content":"Hi"}]})");

  // Sent as it is, with the three headers.
  aiCloudSink sink{[](std::string_view) { return true; }, [](std::string_view) {}};
  // `body` is the first question, built before `out` was used again, so it can be compared with
  // `expected` on the service's side.
  auto [p, limit] = aiCloudStream(context(), client, service->base(), *body, sink);
  EXPECT_FALSE(p);
  const json got = service->recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/v1/support/chat");
  EXPECT_EQ(got[0]["tls"], "TLSv1.3");
  EXPECT_EQ(got[0]["body"], expected);
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["headers"]["accept"], "text/event-stream");
  EXPECT_EQ(got[0]["headers"]["user-agent"], "Corvidel");

  // Too large as a whole.
  aiCloudOutbound big = out;
  // Set on the built question directly, because aiCloudBuild would already refuse an attachment of
  // this size. This way the limit of aiCloudBody on the whole body is what refuses it.
  big.attachment = aiCloudAttachment{"a.log", "log", std::string(557'000, 'x'), false};
  EXPECT_EQ(aiCloudBody(big).failure().code, "AI_TOO_LARGE");
}

TEST_F(AICloud, WrongKeyAndOldTLSSendNothing) {
  for (std::uint16_t port : {service->otherPort(), service->tls12Port()}) {
    // Clears the records, so that the count of one below belongs to this port alone.
    service->reset();
    const answer a = ask(service->base(port));
    EXPECT_EQ(a.code, "AI_UNAVAILABLE") << port;
    EXPECT_EQ(a.title, "Corvidel AI could not be verified") << port;
    const json got = service->recorded();
    // The connection attempt itself is recorded. With `httpBytes` false it shows that the client
    // gave up after the handshake and before it sent a request.
    ASSERT_EQ(got.size(), 1u) << port;
    EXPECT_EQ(got[0]["httpBytes"], false) << got.dump();
  }
  // The health check and the plan call hold to the same pin.
  service->reset();
  EXPECT_EQ(aiCloudHealthCall(context(), client, service->base(service->otherPort())).failure().title,
            "Corvidel AI could not be verified");
  EXPECT_EQ(aiCloudPlanCall(context(), client, service->base(service->tls12Port()), "{}").failure().title,
            "Corvidel AI could not be verified");
  for (const json& r : service->recorded()) EXPECT_EQ(r["httpBytes"], false);

  // Nobody listening: not reached.
  const answer gone = ask("https://127.0.0.1:" + std::to_string(freePort()));
  // The title differs from that of a failed verification, so the user can tell a missing
  // connection from a service that is not the expected one.
  EXPECT_EQ(gone.title, "Corvidel AI could not be reached");
}

TEST_F(AICloud, EventStreams) {
  // The 18 bytes are the frame around the text: 6 for the field name and space, 10 for the opening
  // of the JSON and 2 for its end. 65,518 + 18 = 65,536.
  const std::string line64k = "data: {\"delta\":\"" + std::string(65'536 - 18, 'x') + "\"}";  // exactly 64 KiB
  ASSERT_EQ(line64k.size(), 65'536u);
  // `text` is what reached the sink before the end, also when a problem follows: a stream that
  // stops without `done` keeps "E" and still gives AI_RESPONSE. An unknown error code becomes
  // AI_RESPONSE as well. A rate limit whose wait is missing, below one second or above a day falls
  // back to 60 seconds, while the string "120" is used as it is.
  struct {
    const char* what;
    std::vector<std::string> chunks;
    std::string text;
    std::string code;
    std::int64_t retryAfter = 0;
  } cases[] = {
      {"two data lines make one JSON text", {"data: {\"delta\":\ndata: \"Hi\"}\n\n", "data: {\"done\":true}\n\n"}, "Hi", "none"},
      {"CRLF lines", {"data: {\"delta\":\"A\"}\r\n\r\ndata: {\"delta\":\"B\",\"done\":true}\r\n\r\n"}, "AB", "none"},
      {"comments and other fields", {": ping\n", "event: x\nid: 3\ndata:{\"delta\":\"C\"}\n\n", ":\n", "data: {\"done\":true}\n\n"}, "C", "none"},
      {"a line split between reads", {"data: {\"del", "ta\":\"D\"}\n", "\ndata: {\"done\"", ":true}\n\n"}, "D", "none"},
      {"a line of 64 KiB", {line64k + "\n\n", "data: {\"done\":true}\n\n"}, std::string(65'536 - 18, 'x'), "none"},
      {"a line of 64 KiB and 1", {"data: {\"delta\":\"" + std::string(65'536 - 17, 'x') + "\"}\n\n"}, "", "AI_RESPONSE"},
      {"the end without done", {"data: {\"delta\":\"E\"}\n\n"}, "E", "AI_RESPONSE"},
      {"done in the last event without its blank line", {"data: {\"delta\":\"F\"}\n\ndata: {\"done\":true}"}, "F", "none"},
      {"not JSON", {"data: {\"delta\":\n\n"}, "", "AI_RESPONSE"},
      {"busy", {"data: {\"error\":{\"code\":\"AI_BUSY\"}}\n\n"}, "", "AI_BUSY"},
      {"unavailable", {"data: {\"delta\":\"G\"}\n\ndata: {\"error\":{\"code\":\"AI_UNAVAILABLE\"}}\n\n"}, "G", "AI_UNAVAILABLE"},
      {"another error", {"data: {\"error\":{\"code\":\"OOPS\"}}\n\n"}, "", "AI_RESPONSE"},
      {"rate limit \"120\"", {"data: {\"error\":{\"code\":\"AI_RATE_LIMIT\",\"retryAfter\":\"120\"}}\n\n"}, "", "AI_RATE_LIMIT", 120},
      {"rate limit 0.5", {"data: {\"error\":{\"code\":\"AI_RATE_LIMIT\",\"retryAfter\":0.5}}\n\n"}, "", "AI_RATE_LIMIT", 60},
      {"rate limit 100000", {"data: {\"error\":{\"code\":\"AI_RATE_LIMIT\",\"retryAfter\":100000}}\n\n"}, "", "AI_RATE_LIMIT", 60},
      {"rate limit without a wait", {"data: {\"error\":{\"code\":\"AI_RATE_LIMIT\"}}\n\n"}, "", "AI_RATE_LIMIT", 60},
  };
  for (const auto& c : cases) {
    json reply = aiCloudStandIn::stream(c.chunks);
    reply["delayMs"] = 20;  // each chunk its own read
    service->script("/v1/support/chat", reply);
    const answer a = ask();
    EXPECT_EQ(a.text, c.text) << c.what;
    EXPECT_EQ(a.code, c.code) << c.what;
    // Checked for the rows without a rate limit too, where the wait has to stay 0.
    EXPECT_EQ(a.retryAfter, c.retryAfter) << c.what;
  }

  // A notice goes to the chat; an answer that is full ends the stream
  // without a problem, even though no `done` came.
  service->script("/v1/support/chat",
                  aiCloudStandIn::stream({"data: {\"notice\":\"attachment-truncated\"}\n\n", "data: {\"delta\":\"12345\"}\n\n",
                                          "data: {\"delta\":\"67890\"}\n\n"},
                                         30));
  const auto started = std::chrono::steady_clock::now();
  // With room for 7 bytes the first delta of 5 fits. The second would make 10, so the sink refuses
  // it and the stream ends there. None of it is kept.
  const answer full = ask(service->base(), 7);
  EXPECT_EQ(full.code, "none");
  EXPECT_EQ(full.text, "12345");
  EXPECT_EQ(full.notices, std::vector<std::string>{"attachment-truncated"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // it did not wait for the server

  // A 200 that is no event stream.
  service->script("/v1/support/chat", aiCloudStandIn::reply(200, "{\"delta\":\"x\"}"));
  // The content type decides: the body is valid JSON and even has a `delta`, but it did not come
  // as an event stream.
  EXPECT_EQ(ask().code, "AI_RESPONSE");
}

TEST_F(AICloud, Statuses) {
  // Where several waits are given, the one inside `error` (30) wins over the one beside it (99)
  // and the header (120). "soon" and 0.5 are no usable waits, so that row gets 60. A 503 is
  // AI_BUSY only when its body says so; otherwise it counts as unavailable, like the 502 and the
  // redirect. An empty title means that the title is not compared.
  struct {
    json reply;
    std::string code;
    std::string title;
    std::int64_t retryAfter = 0;
  } cases[] = {
      {aiCloudStandIn::reply(400, "{}"), "AI_BAD_REQUEST", "Corvidel AI could not read the question"},
      {aiCloudStandIn::reply(413, "no json"), "AI_TOO_LARGE", "The conversation is too long for Corvidel AI"},
      {aiCloudStandIn::reply(429, "{}", {{"Retry-After", "120"}}), "AI_RATE_LIMIT", "", 120},
      {aiCloudStandIn::reply(429, R"({"error":{"code":"AI_RATE_LIMIT","retryAfter":30},"retryAfter":99})",
                             {{"Retry-After", "120"}}),
       "AI_RATE_LIMIT", "", 30},
      {aiCloudStandIn::reply(429, R"({"retryAfter":"99"})"), "AI_RATE_LIMIT", "", 99},
      {aiCloudStandIn::reply(429, R"({"retryAfter":0.5})", {{"Retry-After", "soon"}}), "AI_RATE_LIMIT", "", 60},
      {aiCloudStandIn::reply(503, R"({"error":{"code":"AI_BUSY"}})"), "AI_BUSY", "Corvidel AI is busy right now"},
      {aiCloudStandIn::reply(503, R"({"error":{"code":"DOWN"}})"), "AI_UNAVAILABLE", "Corvidel AI is unavailable right now"},
      {aiCloudStandIn::reply(502, "<html>bad gateway</html>"), "AI_UNAVAILABLE", "Corvidel AI is unavailable right now"},
      {aiCloudStandIn::reply(302, "{}", {{"Location", "/v1/support/health"}}), "AI_UNAVAILABLE",
       "Corvidel AI is unavailable right now"},
  };
  for (const auto& c : cases) {
    // Clears the records for each row. Following the redirect would show up as a second request in
    // the count below.
    service->reset();
    service->script("/v1/support/chat", c.reply);
    const answer a = ask();
    EXPECT_EQ(a.code, c.code) << c.reply.dump();
    if (!c.title.empty()) {
      EXPECT_EQ(a.title, c.title) << c.reply.dump();
    }
    EXPECT_EQ(a.retryAfter, c.retryAfter) << c.reply.dump();
    EXPECT_EQ(service->recorded().size(), 1u) << "a redirect is not followed";
  }
}

TEST_F(AICloud, DeadlinesHeaderCapAndStop) {
  // Headers that come too late, and headers that are too large.
  client.headerLimit = std::chrono::milliseconds(300);
  json late = aiCloudStandIn::stream({"data: {\"done\":true}\n\n"});
  // Ten times the header limit set above, so the limit ends the wait well before the headers come.
  late["headerDelayMs"] = 3000;
  service->script("/v1/support/chat", late);
  EXPECT_EQ(ask().code, "AI_TIMEOUT");
  // Back to a long limit, so the next failure comes from the size of the header and the streaming
  // cases below are not cut short.
  client.headerLimit = std::chrono::seconds(60);
  service->script("/v1/support/chat", aiCloudStandIn::reply(200, "{}", {{"X-Pad", std::string(17'000, 'p')}}));
  EXPECT_EQ(ask().title, "Corvidel AI could not be reached");

  // The context's own deadline while the answer streams.
  service->script("/v1/support/chat", aiCloudStandIn::stream({"data: {\"delta\":\"so far\"}\n\n"}, 30));
  // The header limit is 60 seconds by now, so only the context's 500 ms can end this answer. The
  // text received before that is kept.
  const answer slow = ask(service->base(), 1 << 20, context().withTimeout(std::chrono::milliseconds(500)));
  EXPECT_EQ(slow.code, "AI_TIMEOUT");
  EXPECT_EQ(slow.text, "so far");

  // A stop: no problem, what came so far kept, and at once.
  service->script("/v1/support/chat", aiCloudStandIn::stream({"data: {\"delta\":\"part\"}\n\n"}, 30));
  context stop = context().withCancel();
  // ask() blocks this thread until the stream ends, so the stop has to come from another. It waits
  // until the request has arrived and then a little longer, so that the stop meets a stream under
  // way and not a connection still being made.
  std::thread stopper([&] {
    ASSERT_TRUE(service->waitFor("/v1/support/chat"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const answer stopped = ask(service->base(), 1 << 20, stop);
  // Joined before the locals that the thread refers to go out of scope.
  stopper.join();
  // A stop counts as a normal end, unlike the deadline above, which gives AI_TIMEOUT.
  EXPECT_EQ(stopped.code, "none");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(AICloud, HealthAndPlanCalls) {
  auto health = aiCloudHealthCall(context(), client, service->base());
  ASSERT_TRUE(health) << health.failure().title;
  EXPECT_EQ(health->model, "zivi-1");
  EXPECT_EQ(health->knowledge, "2026-01");
  EXPECT_EQ(service->recorded().at(0)["method"], "GET");
  EXPECT_EQ(service->recorded().at(0)["headers"]["user-agent"], "Corvidel");

  // The raw string has the delimiter x because its text contains a parenthesis followed by a
  // quote, which would end a plain one.
  service->script("/v1/support/health", aiCloudStandIn::reply(200, R"x({"ok":true,"model":"<script>","knowledge":"Æble (2026)"})x"));
  health = aiCloudHealthCall(context(), client, service->base());
  ASSERT_TRUE(health);
  // A model name with other characters than expected is emptied, and the call still succeeds. The
  // knowledge text may hold letters beyond ASCII, spaces and parentheses.
  EXPECT_EQ(health->model, "");
  EXPECT_EQ(health->knowledge, "Æble (2026)");
  // An `ok` of false, a body that is not JSON and one of more than 4096 bytes all end in the same
  // problem, although the status is 200.
  for (const std::string& body : {std::string(R"({"ok":false})"), std::string("not json"),
                                 R"({"ok":true,"pad":")" + std::string(4096, 'p') + "\"}"}) {
    service->script("/v1/support/health", aiCloudStandIn::reply(200, body));
    EXPECT_EQ(aiCloudHealthCall(context(), client, service->base()).failure().title,
              "Corvidel AI is unavailable right now");
  }
  service->script("/v1/support/health", aiCloudStandIn::reply(429, "{}"));
  EXPECT_EQ(aiCloudHealthCall(context(), client, service->base()).failure().code, "AI_RATE_LIMIT");

  // The plan call: the raw plan, or a refusal.
  service->reset();
  // The plan comes back as JSON text that has not been interpreted, so the case parses it itself.
  auto plan = aiCloudPlanCall(context(), client, service->base(), R"({"lang":"en"})");
  ASSERT_TRUE(plan) << plan.failure().title;
  EXPECT_EQ(json::parse(*plan)["action"], "upload");
  // The reset above makes this the first record, ahead of nothing from the health calls.
  const json sent = service->recorded().at(0);
  EXPECT_EQ(sent["body"], R"({"lang":"en"})");
  // A plan is one JSON answer, so it asks for JSON where a chat asks for an event stream.
  EXPECT_EQ(sent["headers"]["accept"], "application/json");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  // A refusal by the service, a null plan, a missing plan and one that is too long all give
  // AI_PLAN_INVALID. AI_TOO_LARGE is kept for a 413, where the request was too long and not the
  // plan.
  struct {
    json reply;
    std::string code;
  } plans[] = {
      {aiCloudStandIn::reply(422, R"({"error":{"code":"NO"}})"), "AI_PLAN_INVALID"},
      {aiCloudStandIn::reply(200, R"({"plan":null})"), "AI_PLAN_INVALID"},
      {aiCloudStandIn::reply(200, R"({"other":1})"), "AI_PLAN_INVALID"},
      {aiCloudStandIn::reply(200, "{\"plan\":\"" + std::string(16'384, 'p') + "\"}"), "AI_PLAN_INVALID"},
      {aiCloudStandIn::reply(503, R"({"error":{"code":"AI_BUSY"}})"), "AI_BUSY"},
      {aiCloudStandIn::reply(413, "{}"), "AI_TOO_LARGE"},
  };
  for (const auto& c : plans) {
    service->script("/v1/support/plan", c.reply);
    EXPECT_EQ(aiCloudPlanCall(context(), client, service->base(), "{}").failure().code, c.code) << c.reply.dump();
  }
}

}  // namespace
}  // namespace corvidel::testing
