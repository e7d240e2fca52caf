// The rules of a connection profile: validation and normalisation, the
// identity text of an account, whether a registered connection may serve a
// request, and the address in known-hosts form. They work on values only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

// The one host name that reaches the built-in demo server. ".invalid" can
// never resolve (RFC 2606), so a typo of it cannot reach a real host either.
inline constexpr std::string_view demoHostName = "demo.corvidel.invalid";

// The protocol with the empty text read as "sftp".
std::string protocolOf(const profile& p);
bool sftpProtocol(std::string_view protocol);
bool isSFTP(const profile& p);

// Blanks trimmed, every bracket at either end removed, lower case: "[FE80::1]"
// and " fe80::1 " name the same host.
std::string normalHost(std::string_view host);

// A host OpenSSH may be given: host-name characters (letters, digits, "_",
// "." and "-") or an IP address (IPv6 with an optional zone), never
// beginning with "-", which ssh would read as an option.
bool validHostName(const std::string& host);

// A key path ssh may be given: valid UTF-8 without control characters (C0,
// DEL, C1), at most 4,096 bytes, and without "${", which ssh would expand.
bool safeIdentityPath(std::string_view path);

// True when the host, trimmed and compared without regard to case, is the
// demo host name.
bool isDemoProfile(const profile& p);

// The normalised copy of a profile and, when it cannot be used, why. The
// copy is filled in both cases.
struct checkedProfile {
  corvidel::profile value;
  std::optional<problem> fault;
};
checkedProfile checked(const profile& p);

// Protocol, host, port and user (and the ssh-configuration choice) joined by
// NUL bytes: one text per server account. Key, TLS mode and password are not
// part of it.
std::string signature(const profile& p);

// Equal signatures and exactly equal TLS modes.
bool sameSession(const profile& a, const profile& b);

// The host for port 22, else "[host]:port", as OpenSSH writes known hosts.
// The host is used as it stands: pass a profile that `checked` normalised.
std::string endpoint(const profile& p);

// A copy without the password, for anything that is kept or compared.
profile withoutPassword(profile p);

// The connection id of a page tab: the empty text is the first tab; any
// other id is 1 to 40 characters of lower-case ASCII letters, digits and
// hyphens. INVALID_CONNECTION otherwise.
[[nodiscard]] std::optional<problem> checkConnectionID(std::string_view id);

}  // namespace corvidel
