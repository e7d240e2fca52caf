/*
 * Changes the permission bits of one server item, or of a whole tree, over SFTP or FTP.
 * chmodRemote checks the request, starts a watched context and hands over to overSFTP or overFTP,
 * which confirm that the item still has the requested kind. Both then give planChmod a way to list
 * a folder and runChmod a way to change one item, so planning, counting and stopping are shared by
 * the two protocols. The plan is complete before the first change, so a folder that cannot be
 * listed fails the request with nothing altered.
 */
#include "files/permissions.hpp"

#include <cstdio>
#include <set>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "ftp/ftp.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "transfer/stall_watch.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/verify_tick.hpp"

namespace corvidel {

namespace {

constexpr std::string_view permissionsStage = "Change permissions";

problem chmodIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(permissionsStage), std::move(code), std::move(title), std::move(next));
}

problem chmodLimit() {
  // The 128 in this text is a literal and has to be kept equal to chmodMaxDepth by hand; the item
  // count follows its constant.
  return chmodIssue("CHMOD_LIMIT", "This folder has too many items",
                    "Corvidel changes up to " + std::to_string(chmodMaxItems) +
                        " items and 128 nested levels at once. Choose a smaller folder.");
}

problem treeRedirect() {
  return chmodIssue("TREE_REDIRECT", "The folder points to another location",
                    "Select a regular folder instead of a link or redirected path.");
}

problem chmodStalled(std::chrono::milliseconds limit) {
  return chmodIssue("TRANSFER_STALLED", "The permission change stopped making progress",
                    "The server did not answer for " + describeDuration(limit) +
                        ". Reconnect and refresh the folder to check which permissions changed before trying "
                        "again.");
}

std::optional<problem> ended(const context& ctx) {
  if (auto e = ctx.err()) return explain(permissionsStage, *e);
  return std::nullopt;
}

// Any value other than "files" or "folders" selects everything, so an unknown word has to be
// refused earlier, by checkChmodRequest.
bool wanted(std::string_view applyTo, std::string_view kind) {
  if (applyTo == "files") return kind == "file";
  if (applyTo == "folders") return kind == "folder";
  return true;
}

// Collects the plan depth first. It holds references to the context, the request and the lister,
// so it must not outlive the planChmod call that builds it.
struct walker {
  const context& ctx;
  const chmodRequest& req;
  std::uint32_t mode;
  const folderLister& read;
  chmodPlan plan;
  std::size_t counted = 0;
  std::set<std::string> walked;

  // Adds what lies below `folder`, but not `folder` itself; the caller adds that afterwards. The
  // target is depth 0, so a folder at depth 128 is still listed and one at 129 ends the plan.
  std::optional<problem> walk(const std::string& folder, int depth) {
    if (auto p = ended(ctx)) return p;
    if (depth > chmodMaxDepth) return chmodLimit();
    auto listed = read(folder);
    verifyTick(ctx);  // a folder listed is a sign of life for the stall watch
    if (!listed) return listed.takeFailure();
    // A listing that reports another path means the server led elsewhere, and a path met twice
    // would be planned twice. Either one ends the whole plan.
    if (listed->path != folder || !walked.insert(folder).second) return treeRedirect();
    for (const entry& e : listed->entries) {
      // An entry must sit directly in the folder just listed: in /srv/a, the entry x has to carry
      // the path /srv/a/x, or its change could land elsewhere.
      if (!validName(e.name) || joinPath(folder, e.name) != e.path)
        return chmodIssue("TREE_INVALID_NAME", "A name in this folder cannot be changed",
                          "Check the names in " + folder + " before trying again.");
      if (e.linkItem || (e.kind != "file" && e.kind != "folder")) {
        ++plan.skipped;
        continue;
      }
      // Counted before the applyTo filter, so folders use up the limit even when only files are to
      // change. Skipped links do not count.
      if (++counted >= chmodMaxItems) return chmodLimit();
      // The contents go into the plan before their folder. With mode 644 on folders, a folder
      // changed first would lose its execute bit, and the items inside could then be out of reach.
      if (e.kind == "folder") {
        if (auto p = walk(e.path, depth + 1)) return p;
      }
      if (wanted(req.applyTo, e.kind)) plan.items.push_back({e.path, e.kind, mode});
    }
    return std::nullopt;
  }
};

// "SITE CHMOD" with the mode in octal, at least three digits.
std::string siteChmod(std::uint32_t mode, const std::string& path) {
  // The mask leaves at most four octal digits, so the text and its terminator fit. Mode 7 gives
  // "007", and setuid with 755 gives "4755".
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03o", mode & 07777u);
  return "SITE CHMOD " + std::string(digits) + " " + path;
}

// Does all the work inside one session. The callback fills `answer` by reference, so the counts of
// a run that stopped part-way are still there after the session has ended.
chmodAnswer overSFTP(const serverAccess& s, const context& ctx, const chmodRequest& req, std::uint32_t mode,
                     std::chrono::seconds limit) {
  chmodAnswer answer;
  const std::string target = joinPath(req.path, req.name);
  auto p = openSession(s.ssh, ctx, withHeldPassword(s.conns, req.profile), limit, false,
                       [&](wire& w) -> std::optional<problem> {
                         auto attrs = w.stat(target);
                         if (!attrs) return explain(permissionsStage, attrs.failure());
                         if (attrs->kind() != req.kind) return entryChanged(permissionsStage);
                         auto plan = planChmod(ctx, req, mode, [&](const std::string& folder) -> result<listing> {
                           auto l = listFolder(w, folder);
                           if (!l) return explain(permissionsStage, l.failure());
                           return std::move(*l);
                         });
                         if (!plan) return plan.takeFailure();
                         answer = runChmod(ctx, req, *plan, [&](const chmodItem& item) {
                           return explain(permissionsStage, w.setstat(item.path, item.mode));
                         });
                         return answer.fault;
                       });
  // A lost connection leaves it unknown whether the last change took effect, so the advice is to
  // look at the folder again first.
  if (p && p->code == "CONNECTION_CLOSED") {
    p->stage = std::string(permissionsStage);
    p->next = "Reconnect and refresh the folder to check which permissions changed before trying again.";
  }
  // The session's outcome becomes the fault, including a failure before the run began; in that
  // case the result stays empty.
  answer.fault = p;
  return answer;
}

chmodAnswer overFTP(const serverAccess& s, const context& ctx, const chmodRequest& req, std::uint32_t mode) {
  chmodAnswer answer;
  auto conn = readyFTP(s, ctx, req.connectionId, req.profile);
  if (!conn) return {std::nullopt, conn.takeFailure()};
  ftpClient& client = *(*conn)->client;
  auto folder = client.list(ctx, req.path);
  if (!folder) return {std::nullopt, folder.takeFailure()};
  // The item is confirmed from a listing of its parent folder, matching name and kind. A link of
  // the same name does not count as found.
  bool found = false;
  for (const entry& e : folder->entries)
    if (e.name == req.name && e.kind == req.kind && !e.linkItem) found = true;
  if (folder->path != req.path || !found) return {std::nullopt, entryChanged(permissionsStage)};

  auto plan = planChmod(ctx, req, mode, [&](const std::string& f) { return client.list(ctx, f); });
  if (!plan) return {std::nullopt, plan.takeFailure()};
  return runChmod(ctx, req, *plan, [&](const chmodItem& item) -> std::optional<problem> {
    ftpReply r = client.command(ctx, siteChmod(item.mode, item.path));
    if (!r.err && r.code >= 200 && r.code <= 299) return std::nullopt;
    // These replies mean that the command is unknown or not implemented, so trying other items
    // would not help. Other refusals, such as 550, go through ftpProblem.
    if (!r.err && (r.code == 500 || r.code == 502 || r.code == 504))
      return chmodIssue("CHMOD_UNAVAILABLE", "This server does not support changing permissions",
                        "The server did not accept SITE CHMOD. Change permissions in your hosting control panel or "
                        "connect with SFTP.");
    problem p = ftpProblem(permissionsStage, r.code, r.err);
    // `client` refers to the object released here and must not be used afterwards. That holds
    // because runChmod returns at the first problem and does not call this function again.
    if (p.code == "FTP_CONNECTION") (*conn)->client.reset();
    return p;
  });
}

}  // namespace

// Returns the mode as plain bits once every field has passed. Planning and running rely on these
// checks and do not repeat them.
result<std::uint32_t> checkChmodRequest(const chmodRequest& req) {
  itemRequest item;
  item.path = req.path;
  item.name = req.name;
  item.kind = req.kind;
  if (validateEntryChange(item, false).fault)
    return chmodIssue("INVALID_ENTRY", "Choose a file or folder",
                      "Refresh the folder and select a regular file or folder. Links are never changed.");
  // The mode arrives as a number, not as octal digits: 644 in octal is 420. A decimal 644 would be
  // read as octal 1204.
  if (!req.mode || *req.mode < 0 || *req.mode > 07777)
    return chmodIssue("INVALID_MODE", "Choose valid permissions",
                      "Enter an octal mode from 000 to 7777, such as 644 or 755.");
  const auto mode = static_cast<std::uint32_t>(*req.mode);
  // Mode 4755 masked with 7000 leaves 4000, so it needs allowSpecial; 755 leaves zero and passes.
  if ((mode & 07000) && !req.allowSpecial)
    return chmodIssue("CHMOD_SPECIAL_BITS", "Confirm the special permission bits",
                      "setuid, setgid and sticky (4000, 2000, 1000) change how the server runs or protects this "
                      "item. Confirm them in the dialog, or remove them.");
  if (req.applyTo != "" && req.applyTo != "all" && req.applyTo != "files" && req.applyTo != "folders")
    return chmodIssue("INVALID_APPLY_TO", "Choose what to change",
                      "Apply the permissions to everything, to files only or to folders only.");
  // A recursive plan starts by listing the target, which only works for a folder.
  if (req.recursive && req.kind == "file")
    return chmodIssue("INVALID_ENTRY", "Only folders have subfolders", "Turn off Apply to subfolders for a file.");
  return mode;
}

result<chmodPlan> planChmod(const context& ctx, const chmodRequest& req, std::uint32_t mode,
                            const folderLister& read) {
  const std::string target = joinPath(req.path, req.name);
  // Without recursion applyTo is ignored, and the chosen item is the whole plan.
  if (!req.recursive) return chmodPlan{{{target, req.kind, mode}}, 0};
  walker w{ctx, req, mode, read, {}, 0, {}};
  if (auto p = w.walk(target, 0)) return *p;
  // The target comes last, after everything below it, and is not part of the walker's count.
  if (req.applyTo != "files") w.plan.items.push_back({target, "folder", mode});
  return std::move(w.plan);
}

chmodAnswer runChmod(const context& ctx, const chmodRequest& req, const chmodPlan& plan, const itemChanger& change) {
  chmodAnswer answer;
  // The result exists before the first change, so a fault on the first item still reports 0
  // changed out of the total.
  chmodResult& r = answer.result.emplace();
  r.total = static_cast<std::int64_t>(plan.items.size());
  r.skipped = plan.skipped;
  r.dryRun = req.dryRun;
  if (req.dryRun) {
    r.items = plan.items;
    return answer;
  }
  for (const chmodItem& item : plan.items) {
    // Checking the context before each item lets a cancel or timeout stop the run between two
    // changes.
    std::optional<problem> p = ended(ctx);
    if (!p) p = change(item);
    if (p) {
      answer.fault = chmodStopped(r, std::move(*p));
      return answer;
    }
    // Each changed item restarts the stall watch, so a long run goes on while the server keeps
    // answering.
    verifyTick(ctx);
    ++r.changed;
  }
  return answer;
}

problem chmodStopped(const chmodResult& result, problem p) {
  // With 12 planned and 4 changed, the advice starts with "4 of 12 items were changed before this
  // stopped." A single item needs no count.
  if (result.total > 1)
    p.next = std::to_string(result.changed) + " of " + std::to_string(result.total) +
             " items were changed before this stopped. " + p.next;
  return p;
}

chmodAnswer chmodRemote(const serverAccess& s, const context& ctx, const chmodRequest& req,
                        std::chrono::milliseconds stall) {
  auto mode = checkChmodRequest(req);
  if (!mode) return {std::nullopt, mode.takeFailure()};
  const auto limit = req.recursive ? chmodTreeLimit : chmodItemLimit;
  watchedWork work(ctx.withTimeout(limit), stall);
  // Both paths must use the watched context, since that is how a stall or the time limit reaches
  // them.
  chmodAnswer answer = isSFTP(req.profile) ? overSFTP(s, work.ctx(), req, *mode, limit)
                                           : overFTP(s, work.ctx(), req, *mode);
  // A change that finished without a fault stays a success even if the watch fired at the end.
  // Otherwise the stall replaces the fault, and the count is added to this new problem, so it
  // appears once.
  if (work.stalled() && answer.fault) {
    problem p = chmodStalled(stall);
    answer.fault = answer.result ? chmodStopped(*answer.result, std::move(p)) : std::move(p);
  }
  return answer;
}

}  // namespace corvidel
