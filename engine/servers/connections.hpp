// Connecting and disconnecting a page tab. A connect opens, verifies, lists
// the first folder and registers; a disconnect forgets and closes. Later
// operations find the tab's connection in the registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/registry.hpp"
#include "ssh/host_keys.hpp"

namespace corvidel {

// What a connect asks for.
struct connectOrder {
  std::string connectionId;
  corvidel::profile profile;  // replaced entirely by the saved server when one is named
  std::string siteId;
  std::string password;       // typed by the user; wiped when the order goes
  std::string fingerprint;    // the key or certificate the user approved

  connectOrder() = default;
  connectOrder(const connectOrder&) = delete;
  connectOrder& operator=(const connectOrder&) = delete;
  ~connectOrder();
};

// What a connect produced: the first folder and the profile it opened with,
// or the problem and, for a server to review, its keys.
struct connectOutcome {
  std::optional<listing> list;
  std::optional<site> saved;
  std::optional<corvidel::profile> profile;
  std::optional<problem> notice;
  std::optional<problem> error;
  std::vector<hostKey> keys;
};

connectOutcome connectTo(const serverAccess& s, const context& ctx, const connectOrder& order);
// Forgets the tab's connection, stops the masters no connection needs any
// more, and for the first tab forgets the server to reopen at start.
[[nodiscard]] std::optional<problem> disconnectTab(const serverAccess& s, const std::string& connectionId);

// The password a connect signs in with: typed, held by the tab for the same
// account, or remembered for the chosen saved server.
result<std::string> connectionSecret(const serverAccess& s, const std::string& connectionId,
                                     const std::string& typed, const std::optional<site>& chosen,
                                     const profile& p);

}  // namespace corvidel
