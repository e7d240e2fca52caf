/*
 * Splits an address into scheme, host and port, and checks the remaining parts character by
 * character without keeping them. The fragment is cut off first, then the query, then the
 * authority from the path, and each piece has its own set of extra characters. Nothing is decoded
 * or normalised, so the origin check compares the text exactly as written.
 */
#include "web_address.hpp"

namespace corvidel::shell {

namespace {

constexpr std::string_view engineScheme = "http";
constexpr std::string_view engineHost = "127.0.0.1";

// Plain ASCII ranges, because `isalpha` depends on the locale and is undefined for negative char
// values.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every byte is unreserved, a sub-delimiter, one of `extra`, or part of a
// complete percent escape.
bool onlyURIChars(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes, while "%4" at the end is refused.
      if (i + 2 >= text.size() || !hexDigit(text[i + 1]) || !hexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!unreserved(c) && !subDelim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow. Leading zeros count
  // too: "00080" is 80, "000080" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!digit(c)) return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool parseAuthority(std::string_view authority, webAddress& out) {
  // Splitting at the last '@' leaves an earlier one in the user part, where it is not an accepted
  // character, so "a@b@c" is refused.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!onlyURIChars(authority.substr(0, at), ":")) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host: "[::1]:80" gives the host "[::1]" and the port "80".
    host = authority.substr(0, close + 1);
    if (!onlyURIChars(host.substr(1, host.size() - 2), ":")) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Only the last colon splits. In "a:1:2" the host would be "a:1", which the check below
    // refuses for its colon.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!onlyURIChars(host, "")) return false;
  }
  out.host = std::string(host);
  // "host:" with nothing after the colon is a valid URI without a port.
  if (port && !port->empty()) {
    out.port = parsePort(*port);
    if (!out.port) return false;
  }
  return true;
}

}  // namespace

std::optional<webAddress> parseWebAddress(std::string_view text) {
  auto colon = text.find(':');
  // Empty text has no colon, so the first test returns before `front` is reached.
  if (colon == std::string_view::npos || colon == 0 || !alpha(text.front())) return std::nullopt;
  webAddress out;
  out.scheme = std::string(text.substr(0, colon));
  for (char c : out.scheme)
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(colon + 1);

  std::string_view fragment, query;
  bool hasFragment = false, hasQuery = false;
  // The fragment goes first because a '?' after the '#' belongs to it: "x:b#c?d" has the fragment
  // "c?d" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFragment = true;
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    hasQuery = true;
  }
  if (hasFragment && !onlyURIChars(fragment, ":@/?")) return std::nullopt;
  if (hasQuery && !onlyURIChars(query, ":@/?")) return std::nullopt;

  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Without a slash the authority runs to the end and the path is empty.
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!parseAuthority(authority, out)) return std::nullopt;
  }
  if (!onlyURIChars(path, ":@/")) return std::nullopt;
  return out;
}

// An empty optional equals no value, so an address without an authority or a written port never
// matches.
bool isEngineOrigin(const webAddress& address, std::uint16_t port) {
  return address.scheme == engineScheme && address.host == engineHost && address.port == port;
}

}  // namespace corvidel::shell
