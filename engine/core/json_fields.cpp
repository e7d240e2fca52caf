#include "core/json_fields.hpp"

#include <set>
#include <vector>

#include "core/names.hpp"

namespace corvidel {

std::string writeJSON(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // '<', '>' and '&' can only occur inside strings in JSON text, so a plain
  // scan over the whole text escapes exactly the string contents.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

namespace json_fields {

std::string jsonText(const json& value) { return writeJSON(value); }

void appendString(std::string& out, std::string_view text) {
  // Text that is not valid UTF-8 is rare (names from servers, paths of
  // links); the library's own replacement rules write it.
  if (!validUTF8(text)) {
    out += writeJSON(json(std::string(text)));
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the bytes not yet copied
  auto escape = [&](std::size_t i, std::string_view with) {
    out.append(text, plain, i - plain);
    out += with;
    plain = i + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': escape(i, "\\\""); break;
      case '\\': escape(i, "\\\\"); break;
      case '\b': escape(i, "\\b"); break;
      case '\t': escape(i, "\\t"); break;
      case '\n': escape(i, "\\n"); break;
      case '\f': escape(i, "\\f"); break;
      case '\r': escape(i, "\\r"); break;
      case '<': escape(i, "\\u003c"); break;
      case '>': escape(i, "\\u003e"); break;
      case '&': escape(i, "\\u0026"); break;
      default:
        if (c < 0x20) {
          const char code[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0f]};
          escape(i, std::string_view(code, sizeof code));
        }
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

}  // namespace json_fields

std::optional<json> parseJSON(std::string_view text) {
  // The parser stops at the end of the first value only when asked not to
  // insist on the end of input; insisting is exactly what we want.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> parseStrictJSON(std::string_view text) {
  // A byte-order mark is no part of JSON (RFC 8259 section 8.1); the parser
  // would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // A key given twice would let the last one win unseen: the same body
  // could mean one thing to a check and another to the action.
  std::vector<std::set<std::string>> objects;
  bool duplicate = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    using e = json::parse_event_t;
    if (event == e::object_start) objects.emplace_back();
    else if (event == e::object_end && !objects.empty()) objects.pop_back();
    else if (event == e::key && !objects.empty() && !objects.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace corvidel
