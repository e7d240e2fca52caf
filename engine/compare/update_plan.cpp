/*
 * Decides whether an update plan may run, by looking only at the request itself and touching
 * neither files nor the server. checkPlanRequest returns the first problem it meets: it checks the
 * id, direction and roots, then indexes the items by name, then tests each item's shape and order
 * against that index. Confirmations and the protocol come last, once the items are known to be
 * well formed. The helpers return the wording of the next step, which checkPlanRequest wraps into
 * a problem.
 */
#include "compare/update_plan.hpp"

#include <cstdio>
#include <map>
#include <set>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp_list.hpp"

namespace corvidel {

namespace {

problem invalidPlan(std::string next) {
  return issue(std::string(planStage), "PLAN_INVALID", "This update plan cannot be used", std::move(next));
}

// Exactly 64 characters of 0-9 and a-f; uppercase digits are refused.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty digest passes, so a snapshot may come without a hash.
bool validDigest(std::string_view s) { return s.empty() || isHexDigest(s); }

bool allZero(const planSnapshot& s) {
  return s.kind.empty() && s.size == 0 && !s.sizeKnown && s.modified == 0 && s.sha256.empty();
}

bool validId(std::string_view id) {
  if (id.empty() || id.size() > planMaxIdBytes || !validUTF8(id)) return false;
  // Read as unsigned so that UTF-8 bytes above 0x7F do not turn negative where char is signed and
  // get refused as control characters.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The item's action against its snapshots: none when it fits, else the next step.
std::optional<std::string> shapeFault(const planItem& item) {
  const std::string q = quoteName(item.name);
  const std::string bad = "The plan describes " + q + " incorrectly.";
  if (item.action == "delete") {
    // A deletion has nothing to copy, so its source must be left at its blank values and only the
    // target describes an item, either a file or a folder.
    if (!allZero(item.source) || !item.target ||
        !(validFileSnapshot(*item.target) || validFolderSnapshot(*item.target)))
      return bad;
  } else if (item.action == "replace") {
    // Both sides must be files: a file never replaces a folder through this action.
    if (!validFileSnapshot(item.source) || !item.target || !validFileSnapshot(*item.target)) return bad;
  } else if (item.action == "create-file") {
    if (!validFileSnapshot(item.source) || item.target) return bad;
  } else if (item.action == "create-folder") {
    if (!validFolderSnapshot(item.source) || item.target) return bad;
  } else {
    return "The plan contains an unknown action for " + q + ".";
  }
  return std::nullopt;
}

// The folders above a name, nearest first: a/b/c gives a/b, then a.
std::vector<std::string_view> ancestors(std::string_view name) {
  std::vector<std::string_view> out;
  for (auto slash = name.rfind('/'); slash != std::string_view::npos; slash = name.rfind('/', slash - 1)) {
    out.push_back(name.substr(0, slash));
    // For a name starting with "/", slash - 1 would wrap around to the largest position and rfind
    // would start again from the end, without ever finishing.
    if (slash == 0) break;
  }
  return out;
}

// Compares the position of item i with that of each of its ancestors. The index must already hold
// every item, because the folder of a deletion stands later in the plan.
std::optional<std::string> orderFault(const std::vector<planItem>& items, std::size_t i,
                                      const std::map<std::string_view, std::size_t>& index) {
  const planItem& item = items[i];
  const bool del = item.action == "delete";
  for (std::string_view up : ancestors(item.name)) {
    auto it = index.find(up);
    // A folder the plan does not list sets no order, so it is passed over here.
    if (it == index.end()) continue;
    const planItem& folder = items[it->second];
    if (del) {
      // The target is tested before use because this folder may come later in the plan and not
      // have been through shapeFault yet.
      bool folderDeletion = folder.action == "delete" && folder.target && folder.target->kind == "folder";
      // With a/b at 0 and a at 1 the order holds; with a at 0 and a/b at 1, 0 < 1 refuses the
      // plan.
      if (it->second < i || !folderDeletion)
        return quoteName(item.name) + " must be deleted before the folder " + quoteName(up) + ".";
    } else if (it->second > i || folder.action != "create-folder") {
      return "The folder " + quoteName(up) + " must be created before " + quoteName(item.name) + ".";
    }
  }
  return std::nullopt;
}

// The confirmed names are exactly the names of the items of that action.
bool confirmedExactly(const std::vector<planItem>& items, std::string_view action,
                      const std::vector<std::string>& confirmed) {
  // A name confirmed twice fails at once. Comparing the sets then catches both missing and extra
  // names, and two empty sets match, so a plan without such items needs an empty list.
  std::set<std::string_view> listed;
  for (const std::string& n : confirmed)
    if (!listed.insert(n).second) return false;
  std::set<std::string_view> wanted;
  for (const planItem& item : items)
    if (item.action == action) wanted.insert(item.name);
  return listed == wanted;
}

}  // namespace

// The size must be known even when the digest is empty.
bool validFileSnapshot(const planSnapshot& s) { return s.kind == "file" && validDigest(s.sha256) && s.sizeKnown; }

bool validFolderSnapshot(const planSnapshot& s) { return s.kind == "folder" && s.sha256.empty(); }

bool validPlanName(std::string_view name) {
  if (name.empty() || name.size() > planMaxNameBytes || !validUTF8(name)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    // The last element has no slash after it and runs to the end. After a trailing slash, start
    // equals the size, which substr allows, and the element is empty.
    std::string_view element = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!validFTPName(element)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool validPlanRoot(std::string_view root, bool /*local: this computer's rules are "/" rules here*/) {
  if (root.empty() || root[0] != '/' || !validUTF8(root)) return false;
  // The length 3 is given because the text begins with NUL and would otherwise count as empty.
  if (root.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  // A root that cleaning would change is refused, not corrected.
  return cleanPath(root) == root;
}

std::string quoteName(std::string_view name) {
  if (!validUTF8(name) || name.size() > planQuotedNameBytes) return "an item";
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char buf[8];
    // Each continue goes on to the next byte of the name, skipping the code below that would add
    // the byte again.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
      // U+0080 to U+009F: invisible control characters of Latin-1.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(name[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<problem> checkPlanRequest(const planRequest& req) {
  if (!req.plan) return invalidPlan("Compare the folders again to build a new update plan.");
  const updatePlan& plan = *req.plan;
  if (!validId(req.planId)) return invalidPlan("The plan has no valid id. Compare the folders again.");
  if (plan.direction != "upload" && plan.direction != "download")
    return invalidPlan("Choose whether to update the server or this computer.");
  if (!validPlanRoot(plan.localRoot, true) || !validPlanRoot(plan.remoteRoot, false))
    return invalidPlan("Open a local folder and a server folder by their full paths, then compare again.");
  if (plan.items.empty()) return invalidPlan("The plan has nothing to update.");
  if (plan.items.size() > planMaxItems)
    return invalidPlan("A plan can hold at most " + std::to_string(planMaxItems) + " items. Choose smaller folders.");

  // The keys are views into the plan's own names, so the items must stay unchanged while the index
  // is in use.
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const std::string& name = plan.items[i].name;
    if (!validPlanName(name))
      return invalidPlan("A name in the plan is not a safe relative path: " + quoteName(name));
    if (!index.emplace(name, i).second) return invalidPlan("The plan lists " + quoteName(name) + " twice.");
  }

  bool deleting = false;
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const planItem& item = plan.items[i];
    // Shape goes before order, so orderFault only gets an item whose action is known.
    if (auto next = shapeFault(item)) return invalidPlan(*next);
    if (item.action == "delete") deleting = true;
    else if (deleting) return invalidPlan("Deletions must come after every other item in the plan.");
    if (auto next = orderFault(plan.items, i, index)) return invalidPlan(*next);
  }

  if (!confirmedExactly(plan.items, "replace", req.confirmedReplace))
    return issue(std::string(planStage), "PLAN_UNCONFIRMED", "Confirm the files that will be replaced",
                 "Review the list of replaced files and confirm it again. Nothing was changed.");
  if (!confirmedExactly(plan.items, "delete", req.confirmedDelete))
    return issue(std::string(planStage), "PLAN_UNCONFIRMED", "Confirm the items that will be deleted",
                 "Review the list of items to delete and confirm it again. Nothing was changed.");
  if (!sftpProtocol(req.server.protocol))
    return issue(std::string(planStage), "PLAN_UNAVAILABLE", "Use SFTP to run update plans",
                 "Update plans need SFTP to keep the original of each replaced file until the new one is "
                 "verified. FTP and FTPS are not supported.");
  return std::nullopt;
}

}  // namespace corvidel
