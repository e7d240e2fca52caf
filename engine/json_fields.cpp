#include "json_fields.hpp"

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

std::optional<json> parseJSON(std::string_view text) {
  // The parser stops at the end of the first value only when asked not to
  // insist on the end of input; insisting is exactly what we want.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace corvidel
