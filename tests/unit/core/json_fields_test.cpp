#include "api/request.hpp"
#include "api/response.hpp"

#include <gtest/gtest.h>

namespace corvidel {
namespace {

TEST(RequestDecoding, StrictAtEveryLevel) {
  struct row {
    const char* body;
    bool accepted;
  };
  const row rows[] = {
      {R"({"action":"heartbeat"})", true},
      {"null", true},
      {R"({"action":"heartbeat","host":"x"})", false},            // a profile key at top level
      {R"({"profile":{"host":"h","port":22}})", true},
      {R"({"profile":{"host":"h","nickname":"x"}})", false},      // unknown nested key
      {R"({"jobs":[{"id":1,"profile":{"colour":1}}]})", false},   // two levels down
      {R"({"action":"heartbeat"} {})", false},                    // a second value
      {R"({"action":"heartbeat"}   )", true},                     // trailing white space
      {R"([{"action":"heartbeat"}])", false},
      {R"({"action":1})", false},
      {R"({"limit":1.5})", false},
      {R"({"limit":1e3})", false},
      {R"({"limit":9223372036854775807})", true},
      {R"({"limit":9223372036854775808})", false},
      {R"({"names":["a",2]})", false},
      {R"({"action":null,"profile":null})", true},
      {R"({"consent":"yes"})", false},
      {"", false},
      {"{", false},
  };
  for (const auto& r : rows) EXPECT_EQ(decodeRequest(r.body).has_value(), r.accepted) << r.body;
}

TEST(RequestDecoding, AbsentDiffersFromZero) {
  auto zero = decodeRequest(R"({"chmodMode":0,"consent":false})");
  auto none = decodeRequest(R"({})");
  ASSERT_TRUE(zero && none);
  EXPECT_EQ(zero->chmodMode, std::optional<std::int64_t>(0));
  EXPECT_EQ(zero->consent, std::optional<bool>(false));
  EXPECT_FALSE(none->chmodMode.has_value());
  EXPECT_FALSE(none->consent.has_value());
}

TEST(ResponseEncoding, EmptyFieldsLeftOutAndMarkupEscaped) {
  EXPECT_EQ(encodeResponse(response{}), "{}");
  response r;
  r.error = issue("Stage <a>", "CODE", "A & B", "");
  // The problem's four texts are always present, and no text can be read as markup.
  EXPECT_EQ(encodeResponse(r),
            R"({"error":{"stage":"Stage \u003ca\u003e","code":"CODE","title":"A \u0026 B","next":""}})");
  response bad;
  bad.destination = std::string("a\xff" "b");
  EXPECT_EQ(encodeResponse(bad), "{\"destination\":\"a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace corvidel
