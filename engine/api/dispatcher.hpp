// The action dispatcher: which handler serves an action, what it must wait
// for or be refused by, and which request checks apply to it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request.hpp"
#include "api/response.hpp"
#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

struct app;

// How much an action may disturb other work.
enum class admission {
  early,   // cancellations and progress reads: never wait for anything
  direct,  // in-memory state of its own feature, or its own admission
  browse,  // read-only: read slots and the registry's read lock
  late,    // direct, after the connection id check and the browse group
  gated,   // changes stored state or a server: the work gate, one at a time
};

enum class tabLock {
  none,
  registry,  // the registry's write lock
  tab,       // the tab's own connection lock
};

using actionHandler = response (*)(app&, const context&, request&);

struct actionRule {
  admission cls = admission::gated;
  bool checkId = false;  // the connection id rule applies
  tabLock lock = tabLock::none;
  actionHandler handler = nullptr;  // nothing until the feature exists
};

// Names of the two families of actions and of `remote` over FTP and FTPS,
// as the table and `set` know them.
inline constexpr std::string_view aiCloudFamily = "ai-cloud-*";
inline constexpr std::string_view watchFamily = "watch-*";
inline constexpr std::string_view ftpRemoteAction = "remote (ftp)";

// Every action the engine knows, with its class, checks and handler.
class actionTable {
 public:
  actionTable();

  // The rule of an action: exact names first, then the two families
  // ("ai-cloud-" early, "watch-" direct). "remote" is browse for SFTP
  // profiles and late otherwise; the caller passes the profile's protocol.
  std::optional<actionRule> ruleFor(std::string_view action, std::string_view protocol) const;

  // Sets the handler of a name of the table; false for any other name.
  [[nodiscard]] bool set(std::string_view name, actionHandler handler);
  // Every name of the table, the families and the FTP `remote` as above.
  std::vector<std::string> names() const;
  // The handler set for a name of the table, or nothing.
  actionHandler handlerOf(std::string_view name) const;

  // The check of every request's own skip and keep patterns; none until the
  // transfer filters exist.
  patternCheck jobPatterns;

 private:
  const actionRule* find(std::string_view name) const;

  std::map<std::string, actionRule, std::less<>> exact_;
  actionRule aiCloud_{admission::early};
  actionRule watch_{admission::direct};
  actionRule ftpRemote_{admission::late, true};
};

}  // namespace corvidel
