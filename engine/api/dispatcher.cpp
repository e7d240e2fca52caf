/*
 * Keeps the table that gives an action name its admission class, checks and handler. It is filled
 * in two passes: admit stores each row with a null handler, and serve later finds the same names
 * and attaches the functions. Requests are matched by ruleFor, which understands prefixes and
 * protocols, while find, set and handlerOf take names exactly as the table spells them.
 */
#include "api/dispatcher.hpp"

#include "core/ascii.hpp"
#include "core/profile.hpp"

namespace corvidel {

namespace {

constexpr actionRow ownRows[] = {
    {"heartbeat", admission::direct},
    {"about", admission::direct},
};

bool familyName(std::string_view name) { return name.ends_with('*'); }

}  // namespace

actionTable::actionTable() { admit(ownRows); }

void actionTable::admit(actionRows rows) {
  for (const actionRow& row : rows) {
    actionRule rule{row.cls, row.checkId, row.lock, nullptr};
    if (row.name == ftpRemoteAction) ftpRemote_ = rule;
    else if (familyName(row.name)) families_.emplace_back(row.name, rule);
    else exact_[std::string(row.name)] = rule;
  }
}

std::optional<std::string> actionTable::serve(actionRows rows) {
  for (const actionRow& row : rows) {
    if (!row.handler) continue;
    actionRule* rule = find(row.name);
    // Handlers attached for earlier rows stay in place when this stops the pass.
    if (!rule || rule->handler) return std::string(row.name);
    rule->handler = row.handler;
  }
  return std::nullopt;
}

std::optional<actionRule> actionTable::ruleFor(std::string_view action, std::string_view protocol) const {
  // Decided before the exact lookup, where a plain "remote" row would give an FTP request the rule
  // meant for SFTP.
  if (action == "remote" && !sftpProtocol(protocol)) return ftpRemote_;
  if (auto it = exact_.find(action); it != exact_.end()) return it->second;
  // The closing '*' is cut off before comparing: "watch-*" becomes "watch-", which "watch-start"
  // begins with.
  for (const auto& [name, rule] : families_)
    if (startsWith(action, std::string_view(name).substr(0, name.size() - 1))) return rule;
  return std::nullopt;
}

actionRule* actionTable::find(std::string_view name) {
  // as_const selects the const overload; without it this function would call itself without end.
  return const_cast<actionRule*>(std::as_const(*this).find(name));
}

const actionRule* actionTable::find(std::string_view name) const {
  if (name == ftpRemoteAction) return ftpRemote_ ? &*ftpRemote_ : nullptr;
  for (const auto& [family, rule] : families_)
    if (family == name) return &rule;
  auto it = exact_.find(name);
  return it == exact_.end() ? nullptr : &it->second;
}

bool actionTable::set(std::string_view name, actionHandler handler) {
  actionRule* rule = find(name);
  if (!rule) return false;
  rule->handler = handler;
  return true;
}

actionHandler actionTable::handlerOf(std::string_view name) const {
  const actionRule* rule = find(name);
  return rule ? rule->handler : nullptr;
}

std::vector<std::string> actionTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, rule] : exact_) out.push_back(name);
  for (const auto& [name, rule] : families_) out.push_back(name);
  if (ftpRemote_) out.emplace_back(ftpRemoteAction);
  return out;
}

}  // namespace corvidel
