#include "core/json_fields.hpp"

#include <algorithm>
#include <array>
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

namespace {

// The bytes a string holds as they are: printable ASCII but for the quote,
// the backslash and the three the page's HTML must never see raw.
constexpr std::array<bool, 256> plainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

}  // namespace

void appendString(std::string& out, std::string_view text) {
  // Most texts (names, paths) are plain ASCII: copied whole after one pass.
  std::size_t start = 0;
  while (start < text.size() && plainBytes[static_cast<unsigned char>(text[start])]) ++start;
  if (start == text.size()) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Text that is not valid UTF-8 is rare (names from servers, paths of
  // links); the library's own replacement rules write it.
  if (!validUTF8(text.substr(start))) {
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
  for (std::size_t i = start; i < text.size(); ++i) {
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

namespace {

// Builds the tree from the parser's events. The library's own builder looks
// each key up in its object before adding it, which is linear per key in an
// ordered object: a body of n keys cost n squared. Here a key is appended
// blindly and each object's keys are checked for repeats once, by sorting,
// when the object ends.
class strictBuilder {
 public:
  explicit strictBuilder(const topLevelKeys& known) : known_(known) {}

  json root;
  bool refused = false;  // a repeated key, or a top-level key nobody knows

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool end_object() {
    const auto& fields = open_.back()->get_ref<const json::object_t&>();
    open_.pop_back();
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const auto& [k, v] : fields) keys.emplace_back(k);
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return refuse();
    return true;
  }
  bool key(json::string_t& k) {
    // Refused at once: the rest of the body is never read.
    if (open_.size() == 1 && known_ && !known_(k)) return refuse();
    auto& fields = static_cast<json::object_t::Container&>(open_.back()->get_ref<json::object_t&>());
    fields.emplace_back(std::move(k), nullptr);
    slot_ = &fields.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool refuse() {
    refused = true;
    return false;
  }
  // Where the next value goes: the root, the array's end or the last key's slot.
  json* place(json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  // An open container stays the last element of its parent until it ends,
  // so the pointer to it stays valid.
  bool open(json v) {
    open_.push_back(place(std::move(v)));
    return true;
  }

  const topLevelKeys& known_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
};

}  // namespace

std::optional<json> parseStrictJSON(std::string_view text, const topLevelKeys& known) {
  // A byte-order mark is no part of JSON (RFC 8259 section 8.1); the parser
  // would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // A key given twice would let the last one win unseen: the same body
  // could mean one thing to a check and another to the action.
  strictBuilder b(known);
  const bool whole = json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  if (!whole || b.refused) return std::nullopt;
  return std::move(b.root);
}

}  // namespace corvidel
