// The trust pins of the data folder: one file per server, named by a prefix
// and the SHA-256 of the server's endpoint in lower-case hexadecimal. SSH host
// keys live in "host-" files, FTPS certificates in "ftps-" files; both show
// in one list of trusted servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

inline constexpr std::string_view hostPinPrefix = "host-";
inline constexpr std::string_view ftpsPinPrefix = "ftps-";

// One saved trust entry of the trusted-servers list.
struct pinnedHost {
  std::string id;
  std::string endpoint;
  std::string kind;
  std::string fingerprint;
  std::string protocol;
  std::string subject;
  std::string notAfter;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("id", &pinnedHost::id), jf::field("endpoint", &pinnedHost::endpoint),
                     jf::field("kind", &pinnedHost::kind),
                     jf::field("fingerprint", &pinnedHost::fingerprint),
                     jf::field("protocol", &pinnedHost::protocol),
                     jf::field("subject", &pinnedHost::subject),
                     jf::field("notAfter", &pinnedHost::notAfter));
  }
};

// 64 lower-case hexadecimal characters: the digest part of a pin's name.
bool pinDigest(std::string_view text);
// The prefix and a digest, nothing else.
bool pinName(std::string_view name, std::string_view prefix);

// The path of a pin file: the data folder, the prefix and the digest.
std::string pinPath(const std::string& dataFolder, std::string_view prefix, std::string_view digest);
// Of the names in the data folder, those with the prefix that are not
// folders: regular pin files, and anything else put in a pin's place (a
// link, a FIFO), which the list shows as unreadable so it can be removed.
std::vector<std::string> pinFiles(const std::string& dataFolder, const std::vector<std::string>& names,
                                  std::string_view prefix);

// What stands at a pin's path. Only a regular file is a pin: ssh would follow
// a link (or wait on a FIFO) that the list of trusted servers cannot show, so
// such a pin is refused for connecting as it is for listing.
enum class pinState { missing, present, foreign, unreadable };
pinState pinStateAt(const std::string& path);

// TRUST_STORE: the pin files could not be read or written.
problem trustStoreProblem(std::string stage, std::string title, std::string next);
problem unreadableTrust(std::string stage);
// TRUST_STORE for a pin that is not a regular file.
problem foreignPinProblem(std::string stage);

// The names in the data folder; none (no error) when the folder is missing.
fallible<std::vector<std::string>> dataFolderNames(const std::string& dataFolder);

// Entries with an endpoint first, by endpoint, then by id.
void sortPins(std::vector<pinnedHost>& pins);

// Removes one pin file; a missing one counts as removed.
[[nodiscard]] std::optional<error> removePin(const std::string& path);

}  // namespace corvidel
