// The action dispatcher: which handler serves an action, what it must wait
// for or be refused by, and which request checks apply to it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  actionHandler handler = nullptr;  // nothing until its subsystem has started
};

// The connection id rule, as a row spells it.
inline constexpr bool checksId = true;

// One action of the table: its name, its class, its checks and its handler.
// Each subsystem keeps its rows beside its handlers (api/actions/).
struct actionRow {
  std::string_view name;
  admission cls = admission::gated;
  actionHandler handler = nullptr;  // none: answered by the dispatcher itself
  bool checkId = false;
  tabLock lock = tabLock::none;
};
using actionRows = std::span<const actionRow>;

// Names of the two families of actions and of `remote` over FTP and FTPS,
// as the table and `set` know them. A name ending in '*' names a family:
// every action that starts with what comes before it.
inline constexpr std::string_view aiCloudFamily = "ai-cloud-*";
inline constexpr std::string_view watchFamily = "watch-*";
inline constexpr std::string_view ftpRemoteAction = "remote (ftp)";

// Every action the engine knows, with its class, checks and handler.
class actionTable {
 public:
  // The dispatcher's own actions, "heartbeat" and "about", answered without
  // a handler.
  actionTable();

  // Adds the rows' names with their classes and checks, not yet served: an
  // action whose subsystem has not started is admitted by its class and
  // then answered as unavailable.
  void admit(actionRows rows);
  // Serves the rows' handlers. The name of a row that is not admitted or
  // already has a handler (two rows of one name), when there is one.
  [[nodiscard]] std::optional<std::string> serve(actionRows rows);

  // The rule of an action: exact names first, then the families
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
  actionRule* find(std::string_view name);
  const actionRule* find(std::string_view name) const;

  std::map<std::string, actionRule, std::less<>> exact_;
  // Family name ("ai-cloud-*") and rule, in the order admitted.
  std::vector<std::pair<std::string, actionRule>> families_;
  std::optional<actionRule> ftpRemote_;
};

}  // namespace corvidel
