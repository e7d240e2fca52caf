/*
 * Encodes the same records in two ways, once by building a json tree and printing it, once by
 * appending straight to a string, and requires identical bytes. The tree output is the reference,
 * so the awkward texts and numbers need no hand-written expectations. The listing is also compared
 * with literal text, which catches a mistake that both ways share.
 */
#include <gtest/gtest.h>

#include <map>

#include "api/request.hpp"
#include "api/response.hpp"

namespace corvidel {
namespace {

struct inner {
  std::string text;
  double ratio = 0;
  std::optional<std::uint32_t> mode;
  static constexpr auto fields() {
    namespace jf = json_fields;
    // A field() entry is left out when its value is empty, while an always() entry is written even
    // then.
    return jf::table(jf::field("text", &inner::text), jf::field("ratio", &inner::ratio),
                     jf::always("mode", &inner::mode));
  }
};

struct outer {
  std::string name;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  bool flag = false;
  std::vector<inner> items;
  std::map<std::string, std::string> labels;
  json free;
  std::optional<inner> maybe;
  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &outer::name), jf::field("count", &outer::count),
                     jf::always("size", &outer::size), jf::field("flag", &outer::flag),
                     jf::always("items", &outer::items), jf::field("labels", &outer::labels),
                     jf::field("free", &outer::free), jf::field("maybe", &outer::maybe));
  }
};

std::string tree(const outer& o) { return writeJSON(json_fields::encodeRecord(o)); }
std::string streamed(const outer& o) {
  std::string out;
  json_fields::writeRecord(out, o);
  return out;
}

// The streaming writer must give the very bytes of the tree writer.
TEST(JSONWriter, SameBytesAsTheTree) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, where a plain literal would end at it. The last rows are
  // malformed UTF-8: F4 90 80 80 would decode to 0x110000, one past the highest code point.
  const std::string texts[] = {
      "",          "plain",           "quote \" and \\ back",   "\b\f\n\r\t",
      "\x01\x1f\x7f"s, "nul \0 inside"s, "<script>&amp;</script>", "\u00e6\u00f8\u00e5 \u2028 \U0001F600",
      "bad \xff byte", "cut \xe2\x82",   "overlong \xc0\xaf",      "surrogate \xed\xa0\x80 end",
      "\xf4\x90\x80\x80 above",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    outer o;
    o.name = t;
    o.count = -42;
    // Does not fit a signed 64-bit integer, so a detour through one would show as -1.
    o.size = UINT64_MAX;
    o.items = {inner{t, 0.1, std::nullopt}, inner{"", 1e300, 0755u}};
    // The text is used as a key too, so keys meet the same escaping as values.
    o.labels = {{t, t}, {"b", "x"}};
    o.free = json{{"k<", t}, {"n", {1, 2.5, nullptr, true}}};
    EXPECT_EQ(streamed(o), tree(o));
  }
  EXPECT_EQ(streamed(outer{}), tree(outer{}));  // always-fields of empty values, nothing else
  outer withEmptyNested;
  // An optional that is set but holds only defaults, unlike the unset one in outer{} above.
  withEmptyNested.maybe = inner{};
  EXPECT_EQ(streamed(withEmptyNested), tree(withEmptyNested));
}

TEST(JSONWriter, ResponseWithAListing) {
  response r;
  listing l;
  l.path = "/srv";
  l.parent = "/";
  entry e;
  e.name = "a&b";
  e.path = "/srv/a&b";
  e.kind = "file";
  e.size = 3;
  e.sizeKnown = true;
  l.entries = {e};
  r.list = l;
  EXPECT_EQ(encodeResponse(r), writeJSON(json_fields::encodeRecord(r)));
  EXPECT_EQ(encodeResponse(r),
            R"({"list":{"path":"/srv","parent":"/","entries":[{"name":"a\u0026b","path":"/srv/a\u0026b",)"
            R"("kind":"file","size":3,"modified":0,"sizeKnown":true}]}})");
}

}  // namespace
}  // namespace corvidel
