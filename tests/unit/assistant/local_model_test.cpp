// Local model troubleshooting against the stand-in model service: what the
// engine sends (only the instruction, the protocol and a generic sentence),
// how it reads the model list and the explanation, and each way the service
// can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "api/app.hpp"
#include "api/features.hpp"
#include "assistant/ai.hpp"
#include "missing_peer.hpp"
#include "model_stand_in.hpp"
#include "served_app.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

class LocalModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (modelStandIn::available()) model = std::make_unique<modelStandIn>();
  }
  static void TearDownTestSuite() { model.reset(); }

  void SetUp() override {
    if (!model || !model->started()) CORVIDEL_PEER_MISSING("python3 for the model stand-in");
    model->clear();
    model->scene("many");
    ASSERT_EQ(startFeatures(s.engine), std::nullopt);
    s.engine.localModel.port = model->port();
  }

  response call(const json& fields, const context& ctx = context()) {
    request r;
    r.action = fields.value("action", "");
    r.model = fields.value("model", "");
    r.diagnosticCode = fields.value("diagnosticCode", "");
    r.profile.protocol = fields.value("protocol", "");
    return s.engine.handle(ctx, r);
  }
  static std::string code(const response& r) { return r.error ? r.error->code : "none"; }

  static std::unique_ptr<modelStandIn> model;
  served s;
};
std::unique_ptr<modelStandIn> LocalModel::model;

json expectedChat(const std::string& model, const std::string& user) {
  json system = json::object(), person = json::object(), body = json::object(), options = json::object();
  system["role"] = "system";
  system["content"] = std::string(aiInstruction);
  person["role"] = "user";
  person["content"] = user;
  options["temperature"] = 0.2;
  options["num_predict"] = 512;
  body["model"] = model;
  body["stream"] = false;
  body["options"] = options;
  body["messages"] = json::array({system, person});
  return body;
}

TEST_F(LocalModel, ExplainSendsOnlyTheInstructionProtocolAndSentence) {
  // Through the page's API, with a request full of what must never leave.
  json answer = s.api({{"action", "ai-explain"},
                       {"model", "m-1:latest"},
                       {"diagnosticCode", "LOGIN_REJECTED"},
                       {"path", "/home/alice/private"},
                       {"profile", {{"protocol", "ftps"}, {"host", "files.example.com"}, {"user", "alice"}}}});
  EXPECT_EQ(answer, json::parse(R"({"advice":"1. Check the user name and password.\n2. Connect again."})"));

  const json got = model->recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/api/chat");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  const std::string body = got[0]["body"];
  EXPECT_EQ(json::parse(body), expectedChat("m-1:latest", "Protocol: ftps. Diagnostic: The server rejected authentication."));
  EXPECT_EQ(std::string(aiInstruction).size(), 466u);
  for (const char* never : {"LOGIN_REJECTED", "files.example.com", "alice", "/home"})
    EXPECT_EQ(got.dump().find(never), std::string::npos) << never;

  // An unknown code gets the generic sentence, an empty protocol reads sftp.
  model->clear();
  EXPECT_EQ(code(call({{"action", "ai-explain"}, {"model", "m-1"}, {"diagnosticCode", "SOMETHING_ELSE"}})), "none");
  const json second = model->recorded();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(json::parse(second[0]["body"].get<std::string>())["messages"][1]["content"],
            "Protocol: sftp. Diagnostic: A Corvidel operation failed. The exact cause has not been identified.");
  EXPECT_EQ(second.dump().find("SOMETHING_ELSE"), std::string::npos);
}

TEST_F(LocalModel, ModelList) {
  // 250 entries with repeats and invalid names: the first 200 valid ones,
  // each once, in byte order.
  response r = call({{"action", "ai-models"}});
  ASSERT_EQ(code(r), "none");
  ASSERT_EQ(r.models.size(), 200u);
  for (std::size_t i = 0; i < r.models.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m-%03zu:latest", i + 30);
    EXPECT_EQ(r.models[i], name);
  }
  const json got = model->recorded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(got[0]["path"], "/api/tags");

  model->scene("empty");
  EXPECT_EQ(s.api({{"action", "ai-models"}}), json::object());  // no `models` at all
  for (const char* scene : {"broken", "huge", "error"}) {
    model->scene(scene);
    EXPECT_EQ(code(call({{"action", "ai-models"}})), "AI_UNAVAILABLE") << scene;
  }
}

TEST_F(LocalModel, ExplanationsThatFail) {
  struct row {
    std::string model, protocol, code;
    bool sent;
  };
  const std::vector<row> rows = {
      {"not-done", "sftp", "AI_RESPONSE", true},
      {"blank", "sftp", "AI_RESPONSE", true},
      {"too-long", "ftp", "AI_RESPONSE", true},
      {"broken", "sftp", "AI_RESPONSE", true},
      {"huge", "sftp", "AI_UNAVAILABLE", true},
      {"error", "sftp", "AI_UNAVAILABLE", true},
      {"redirect", "sftp", "AI_UNAVAILABLE", true},  // never followed
      {"bad name", "sftp", "AI_MODEL", false},
      {std::string(129, 'm'), "sftp", "AI_MODEL", false},
      {"m-1", "scp", "AI_MODEL", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.model.substr(0, 20) + " " + r.protocol);
    model->clear();
    response a = call({{"action", "ai-explain"}, {"model", r.model}, {"protocol", r.protocol}});
    EXPECT_EQ(code(a), r.code);
    if (a.error) {
      EXPECT_EQ(a.error->stage, "AI troubleshooting");
    }
    const json got = model->recorded();
    EXPECT_EQ(got.size(), r.sent ? 1u : 0u);
  }
}

TEST_F(LocalModel, ServiceNotRunning) {
  s.engine.localModel.port = freePort();  // nothing listens there
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code(call({{"action", "ai-models"}})), "AI_UNAVAILABLE");
  EXPECT_EQ(code(call({{"action", "ai-explain"}, {"model", "m-1"}})), "AI_UNAVAILABLE");
  // A refusal is an answer at once, well inside the connect time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, aiConnectTimeout);
}

TEST_F(LocalModel, SlowModelRunsOutOfTime) {
  s.engine.localModel.overallTimeout = std::chrono::milliseconds(500);
  EXPECT_EQ(code(call({{"action", "ai-explain"}, {"model", "slow"}})), "AI_UNAVAILABLE");
  s.engine.localModel.overallTimeout = aiOverallTimeout;
  s.engine.localModel.explainLimit = std::chrono::milliseconds(500);
  EXPECT_EQ(code(call({{"action", "ai-explain"}, {"model", "slow"}})), "AI_UNAVAILABLE");
}

TEST_F(LocalModel, OneRequestAtATime) {
  const context first;
  auto running = std::async(std::launch::async, [&] { return call({{"action", "ai-explain"}, {"model", "slow"}}, first); });
  ASSERT_TRUE(model->waitFor("/api/chat"));
  EXPECT_EQ(code(call({{"action", "ai-explain"}, {"model", "m-1"}})), "AI_BUSY");
  EXPECT_EQ(code(call({{"action", "ai-models"}})), "AI_BUSY");
  // The page abandons the first one: it ends at once and frees the gate.
  first.cancel();
  EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(code(running.get()), "AI_UNAVAILABLE");
  EXPECT_EQ(code(call({{"action", "ai-models"}})), "none");
}

TEST_F(LocalModel, ProxySettingsChangeNothing) {
  // A proxy that would refuse every request, named every way libcurl reads.
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(v, dead.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  response r = call({{"action", "ai-models"}});
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  EXPECT_EQ(code(r), "none");
  EXPECT_EQ(r.models.size(), 200u);
}

}  // namespace
}  // namespace corvidel::testing
