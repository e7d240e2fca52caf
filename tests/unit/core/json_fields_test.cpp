#include "api/request.hpp"
#include "api/response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

// An object of `keys` distinct keys, inside `before` and `after`.
std::string manyKeys(std::size_t keys, std::string_view before = "", std::string_view after = "") {
  std::string body(before);
  body += '{';
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) body += ',';
    body += "\"k" + std::to_string(i) + "\":0";
  }
  body += '}';
  body += after;
  return body;
}

TEST(RequestDecoding, AnUnknownTopLevelKeyEndsTheReadAtOnce) {
  std::size_t asked = 0;
  const topLevelKeys known = [&](std::string_view k) {
    ++asked;
    return k == "action";
  };
  // The rest of the body is never read: the unterminated tail is not even seen.
  EXPECT_FALSE(parseStrictJSON(R"({"action":"x","colour":1,"size":2,)", known));
  EXPECT_EQ(asked, 2u);
  asked = 0;
  // Keys below the top level are the record decoder's to judge.
  auto nested = parseStrictJSON(R"({"action":{"colour":1,"size":[{"a":1}]}})", known);
  ASSERT_TRUE(nested);
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(nested->dump(), R"({"action":{"colour":1,"size":[{"a":1}]}})") << "keys keep their order";
}

TEST(RequestDecoding, RepeatedKeysAreFoundAtEveryLevel) {
  const char* refused[] = {
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1,"y":{"z":1,"z":2}}})",
      R"([{"p":1},{"q":1,"q":1}])",
      R"({"a":[[{"k":1,"k":1}]]})",
  };
  for (const char* body : refused) EXPECT_FALSE(parseStrictJSON(body)) << body;
  // The same key in sibling objects is no repeat.
  auto siblings = parseStrictJSON(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":3},{"k":4}]})");
  ASSERT_TRUE(siblings);
  EXPECT_EQ((*siblings)["c"][1]["k"], 4);
}

TEST(RequestDecoding, ManyKeysAreReadInLinearTime) {
  // 300,000 keys fill nearly the 4 MiB a body may hold. A decoder that looks
  // every key up in the keys before it needs minutes for them; the bound is
  // far above what a linear read takes on a loaded machine.
  constexpr std::size_t keys = 300000;
  const auto bound = std::chrono::seconds(20);
  struct row {
    const char* what;
    std::string body;
  };
  const row rows[] = {
      {"unknown top-level keys", manyKeys(keys)},
      {"unknown keys in a record", manyKeys(keys, R"({"profile":)", "}")},
  };
  for (const auto& r : rows) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decodeRequest(r.body)) << r.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << r.what;
  }
  const auto start = std::chrono::steady_clock::now();
  auto parsed = parseStrictJSON(manyKeys(keys));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), keys);
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << "a free object of many keys";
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
