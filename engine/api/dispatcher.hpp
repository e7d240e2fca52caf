// The action dispatcher: which handler serves an action, what it must wait
// for or be refused by, and which request checks apply to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "core/context.hpp"
#include "core/problem.hpp"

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

enum class tab_lock {
  none,
  registry,  // the registry's write lock
  tab,       // the tab's own connection lock
};

using action_handler = response (*)(app&, const context&, request&);

struct action_rule {
  admission cls = admission::gated;
  bool checkId = false;  // the connection id rule applies
  tab_lock lock = tab_lock::none;
  action_handler handler = nullptr;  // nothing until the feature exists
};

// The rule of an action: exact names first, then the two prefix families
// ("ai-cloud-" early, "watch-" direct). "remote" is browse for SFTP profiles
// and late otherwise; the caller passes the profile's protocol.
std::optional<action_rule> ruleFor(std::string_view action, std::string_view protocol);

// Sets the handler of an action; features call it once at start.
void setActionHandler(std::string_view action, action_handler handler);
// The handler of the browse group for `remote` over FTP (late class).
void setFTPRemoteHandler(action_handler handler);

// The check of every request's own skip and keep patterns.
using job_pattern_check = std::optional<problem> (*)(const std::vector<std::string>& patterns);
void setJobPatternCheck(job_pattern_check check);
// The registered check, or nothing before the filters register one.
job_pattern_check jobPatternCheck();

// The empty text is the first tab; any other id is 1 to 40 characters of
// lower-case ASCII letters, digits and hyphens.
std::optional<problem> checkConnectionID(std::string_view id);

problem busyProblem();
problem unknownActionProblem();

}  // namespace corvidel
