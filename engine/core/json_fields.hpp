// Strict JSON field tables for records.
//
// A record lists its fields once, in order, with their JSON keys:
//
//   struct entry {
//     std::string name;
//     std::int64_t size = 0;
//     static constexpr auto fields() {
//       namespace jf = json_fields;
//       return jf::table(jf::field("name", &entry::name), jf::field("size", &entry::size));
//     }
//   };
//
// Decoding refuses keys the table does not know, at every level, and values of
// the wrong JSON type (an integer field refuses 1.5 and 1e3; a text field
// refuses a number). A JSON null leaves the field as it is, so it reads as
// absent. Encoding writes the fields in table order and leaves out empty values
// (empty text, zero, false, empty list, absent optional) unless the field was
// declared with `always`.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvidel {

using json = nlohmann::ordered_json;

namespace json_fields {

template <class R, class M>
struct fieldEntry {
  std::string_view key;
  M R::*member;
  bool keepEmpty;
};

template <class R, class M>
constexpr fieldEntry<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}

// A field that is written even when it holds its empty value.
template <class R, class M>
constexpr fieldEntry<R, M> always(std::string_view key, M R::*member) {
  return {key, member, true};
}

template <class... F>
constexpr std::tuple<F...> table(F... f) {
  return std::tuple<F...>{f...};
}

template <class T>
concept record = requires { T::fields(); };

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
struct isStringMap : std::false_type {};
template <class T>
struct isStringMap<std::map<std::string, T>> : std::true_type {};

// Where decoding failed, as a JSON-pointer-like path ("profile.port").
struct decodeError {
  std::string where;
  std::string what;
};

// Stored files written by older or newer versions may carry keys we do not
// know; where their owner says so they are read leniently.
struct decodeOptions {
  bool ignoreUnknown = false;
};

template <class T>
std::optional<decodeError> decodeValue(const json& j, T& out, decodeOptions o = {});

template <record R>
std::optional<decodeError> decodeRecord(const json& j, R& out, decodeOptions o = {});

inline std::optional<decodeError> fail(std::string where, std::string what) {
  return decodeError{std::move(where), std::move(what)};
}

inline std::optional<decodeError> prefixed(std::string_view key, std::optional<decodeError> e) {
  if (e) e->where = e->where.empty() ? std::string(key) : std::string(key) + "." + e->where;
  return e;
}

template <class T>
std::optional<decodeError> decodeValue(const json& j, T& out, decodeOptions o) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail("", "expected a string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail("", "expected a boolean");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
    } else if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail("", "integer out of range");
      out = static_cast<std::int64_t>(u);
    } else {
      return fail("", "expected an integer");
    }
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) {
    if (!j.is_number_integer()) return fail("", "expected an integer");
    if (!j.is_number_unsigned() && j.get<std::int64_t>() < 0) return fail("", "integer out of range");
    auto u = j.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return fail("", "integer out of range");
    out = static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return fail("", "expected a number");
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, json>) {
    out = j;
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    if (auto e = decodeValue(j, v, o)) return e;
    out = std::move(v);
  } else if constexpr (isVector<T>::value) {
    if (!j.is_array()) return fail("", "expected an array");
    T items;
    items.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      // A null element decodes to the element's empty value.
      if (!j[i].is_null()) {
        if (auto e = decodeValue(j[i], v, o)) return prefixed(std::to_string(i), e);
      }
      items.push_back(std::move(v));
    }
    out = std::move(items);
  } else if constexpr (isStringMap<T>::value) {
    if (!j.is_object()) return fail("", "expected an object");
    T m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (!it.value().is_null()) {
        if (auto e = decodeValue(it.value(), v, o)) return prefixed(it.key(), e);
      }
      m[it.key()] = std::move(v);
    }
    out = std::move(m);
  } else if constexpr (record<T>) {
    return decodeRecord(j, out, o);
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
  return std::nullopt;
}

template <record R>
std::optional<decodeError> decodeRecord(const json& j, R& out, decodeOptions o) {
  if (!j.is_object()) return fail("", "expected an object");
  constexpr auto fields = R::fields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool known = false;
    std::optional<decodeError> error;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (known || f.key != key) return;
             known = true;
             if (it.value().is_null()) return;
             error = prefixed(f.key, decodeValue(it.value(), out.*(f.member), o));
           }()),
           ...);
        },
        fields);
    if (!known && !o.ignoreUnknown) return fail(key, "unknown key");
    if (error) return error;
  }
  return std::nullopt;
}

// Whether the record's table has a field of that key.
template <record R>
bool hasField(std::string_view key) {
  constexpr auto fields = R::fields();
  return std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, fields);
}

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, json>) return v.is_null();
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (isVector<T>::value || isStringMap<T>::value) return v.empty();
  else return false;  // nested records are written when present
}

template <class T>
json encodeValue(const T& v);

template <record R>
json encodeRecord(const R& r) {
  json out = json::object();
  constexpr auto fields = R::fields();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& value = r.*(f.member);
           if (!f.keepEmpty && isEmptyValue(value)) return;
           out[std::string(f.key)] = encodeValue(value);
         }()),
         ...);
      },
      fields);
  return out;
}

template <class T>
json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_arithmetic_v<T>) {
    return json(v);
  } else if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (isOptional<T>::value) {
    return v ? encodeValue(*v) : json();
  } else if constexpr (isVector<T>::value) {
    json a = json::array();
    for (const auto& item : v) a.push_back(encodeValue(item));
    return a;
  } else if constexpr (isStringMap<T>::value) {
    json o = json::object();
    for (const auto& [k, item] : v) o[k] = encodeValue(item);
    return o;
  } else if constexpr (record<T>) {
    return encodeRecord(v);
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

// Appends a text as a JSON string, exactly as writeJSON writes it.
void appendString(std::string& out, std::string_view text);

template <class T>
void writeValue(std::string& out, const T& v);

// Writes a record straight to JSON text, with the bytes writeJSON gives for
// encodeRecord: large answers (listings of 100,000 entries) are never built
// as a JSON tree first.
template <record R>
void writeRecord(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  constexpr auto fields = R::fields();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& value = r.*(f.member);
           if (!f.keepEmpty && isEmptyValue(value)) return;
           if (!first) out += ',';
           first = false;
           appendString(out, f.key);
           out += ':';
           writeValue(out, value);
         }()),
         ...);
      },
      fields);
  out += '}';
}

std::string jsonText(const json& value);  // writeJSON, reachable from here

template <class T>
void writeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, json> || std::is_floating_point_v<T>) {
    out += jsonText(json(v));
  } else if constexpr (isOptional<T>::value) {
    if (v) writeValue(out, *v);
    else out += "null";
  } else if constexpr (isVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      writeValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (isStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      writeValue(out, item);
    }
    out += '}';
  } else if constexpr (record<T>) {
    writeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "unsupported field type");
  }
}

}  // namespace json_fields

// Writes a JSON value as compact text the way the API answers it: bytes that
// are not valid UTF-8 become U+FFFD, and '<', '>' and '&' inside strings are
// written as Unicode escapes so that no answer can be read as markup.
std::string writeJSON(const json& value);

// Parses exactly one JSON value from text; white space may follow it, nothing else.
std::optional<json> parseJSON(std::string_view text);
// Whether a key may stand at the top level of a value; empty: any key.
using topLevelKeys = std::function<bool(std::string_view)>;
// The same for text from outside: a byte-order mark, a key given twice in one
// object, or a top-level key `known` refuses ends it too. Linear in the text.
std::optional<json> parseStrictJSON(std::string_view text, const topLevelKeys& known = {});

}  // namespace corvidel
