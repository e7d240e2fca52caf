/*
 * Takes a typed task from its first check to a finished proposal. ziviPlanRequest drives the work:
 * it checks the input, registers the plan under consent, looks up the service, makes the call, and
 * hands the raw reply to checkZiviPlan and then translateZiviPlan. That order matters, because the
 * translation takes the action and the relative paths as already checked. Each stage returns its
 * own problem and ends the request there.
 */
#include "assistant/zivi_plans.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "system/file_io.hpp"
#include "transfer/transfer_filter.hpp"

namespace corvidel {

namespace {

constexpr std::size_t planPathMaxBytes = 256;
constexpr std::size_t planPathMaxParts = 16;
constexpr std::size_t planPatternsMax = 20;
constexpr std::size_t explanationMaxChars = 300;
constexpr std::chrono::seconds planCallLimit{100};
constexpr std::array<std::string_view, 4> planActions = {"upload", "download", "sync-upload", "sync-download"};
constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the bytes C3 A9 and
// counts as 1. The count means something only for valid UTF-8, so callers check that first.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// No control character (U+0000-U+001F, U+007F-U+009F) and no U+FFFD.
bool plainText(std::string_view text) {
  // U+FFFD is itself valid UTF-8, so validUTF8 lets it pass and it needs its own search.
  return validUTF8(text) && freeOfControls(text) && text.find(replacementChar) == std::string_view::npos;
}

// The text names the limit of 500, so it must change together with ziviPlanTaskMaxChars.
problem taskProblem() {
  return issue(std::string(ziviPlanStage), "AI_BAD_REQUEST", "Write the task for Zivi's plan",
               "Describe what to transfer in at most 500 characters, for example: upload dist to public_html "
               "without .map files.");
}

problem foldersProblem() {
  return issue(std::string(ziviPlanStage), "ZIVI_PLAN_FOLDER", "Open a local folder and a server folder first",
               "Zivi's plan works in the folders open in the two panels. Open them, then make the plan again.");
}

// Also the answer when the path exists but is not a folder.
problem missingFolderProblem() {
  return issue(std::string(ziviPlanStage), "ZIVI_PLAN_FOLDER", "The folder in Zivi's plan was not found on this computer",
               "Check the folder name in your task or open the right local folder, then make the plan again. Nothing "
               "was transferred.");
}

bool openFolder(std::string_view path) {
  // Requiring the path to equal its cleaned form lets inside() compare by text later. The explicit
  // length 3 keeps the leading NUL in the searched set; without it the literal would end at once
  // and match nothing.
  return !path.empty() && path.front() == '/' && cleanPath(path) == path &&
         path.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos && validUTF8(path);
}

// Appends as it goes, so after a false return out may hold the strings before the bad element; the
// caller then drops the whole reply.
bool stringList(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const json& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// The path with every link resolved; nothing when it does not exist.
std::optional<std::string> resolved(const std::string& path) {
  auto real = realPathOf(path);
  if (!real) return std::nullopt;
  return std::move(*real);
}

bool inside(std::string_view folder, std::string_view root) {
  if (folder == root) return true;
  // The trailing slash stops "/srv/app2" from counting as inside "/srv/app". A root of "/" already
  // ends in one, and adding another would give "//", which no clean path starts with.
  const std::string prefix = root == "/" ? std::string("/") : std::string(root) + "/";
  return startsWith(folder, prefix);
}

}  // namespace

bool ziviPlanPath(std::string_view path) {
  // Means the open folder itself. It has to be accepted here, since the loop below refuses "." as
  // a part.
  if (path == ".") return true;
  if (path.empty() || path.size() > planPathMaxBytes || !validUTF8(path)) return false;
  if (path.front() == '/' || path.front() == '~' || path.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++parts > planPathMaxParts) return false;
    // An empty part comes from "a//b" or a trailing slash as in "a/". Refusing ".." keeps the
    // joined path from climbing out of its root.
    if (part.empty() || part == "." || part == ".." || trimSpace(part) != part || !plainText(part)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<ziviPlanReply> checkZiviPlan(std::string_view raw) {
  auto parsed = parseJSON(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& v = *parsed;
  for (const auto& [key, value] : v.items())
    if (key != "action" && key != "from" && key != "to" && key != "include" && key != "exclude" &&
        key != "deleteExtra" && key != "explanation")
      return std::nullopt;
  // The contains test must come first: on a const json object, operator[] with a missing key is
  // undefined behaviour.
  for (const char* key : {"action", "from", "to", "explanation"})
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  // A reply that asks for deletion is refused whole, not corrected to false.
  if (!v.contains("deleteExtra") || !v["deleteExtra"].is_boolean() || v["deleteExtra"].get<bool>()) return std::nullopt;
  ziviPlanReply r;
  r.action = v["action"].get<std::string>();
  r.from = v["from"].get<std::string>();
  r.to = v["to"].get<std::string>();
  r.explanation = v["explanation"].get<std::string>();
  if (std::find(planActions.begin(), planActions.end(), r.action) == planActions.end()) return std::nullopt;
  if (!ziviPlanPath(r.from) || !ziviPlanPath(r.to)) return std::nullopt;
  if (!v.contains("include") || !v.contains("exclude") || !stringList(v["include"], r.include) ||
      !stringList(v["exclude"], r.exclude))
    return std::nullopt;
  // The limit covers both lists together: 12 include and 9 exclude patterns make 21 and are
  // refused.
  if (r.include.size() + r.exclude.size() > planPatternsMax) return std::nullopt;
  for (const auto* list : {&r.include, &r.exclude})
    for (const std::string& p : *list)
      if (trimSpace(p) != p || !validTransferFilter(p)) return std::nullopt;
  // plainText runs first, so characters() counts valid UTF-8.
  if (!plainText(r.explanation) || trimSpace(r.explanation).empty() || characters(r.explanation) > explanationMaxChars)
    return std::nullopt;
  return r;
}

result<ziviPlanProposal> translateZiviPlan(const ziviPlanReply& reply, const std::string& localRoot,
                                           const std::string& serverRoot) {
  ziviPlanProposal p;
  p.action = reply.action;
  p.kind = startsWith(reply.action, "sync-") ? "plan" : "queue";
  p.direction = reply.action == "download" || reply.action == "sync-download" ? "download" : "upload";
  const bool up = p.direction == "upload";
  // from is the source and to the target, so the sides swap with the direction. With roots /home/a
  // and /srv, a download from "dist" to "site" gives the local folder /home/a/site and the server
  // folder /srv/dist.
  const std::string& localRel = up ? reply.from : reply.to;
  const std::string& serverRel = up ? reply.to : reply.from;
  p.localFolder = cleanPath(joinPath(localRoot, localRel));
  p.remoteFolder = cleanPath(joinPath(serverRoot, serverRel));
  if (!inside(p.localFolder, localRoot) || !inside(p.remoteFolder, serverRoot)) return aiCloudPlanInvalid();

  // The local folder as the links make it: it must still lie inside the
  // open folder (a link out of it is no part of the plan) and be a folder.
  auto root = resolved(localRoot);
  // Both sides are resolved because the open folder may itself be reached through a link. If
  // /home/a/web links to /data/web, its dist resolves to /data/web/dist, which lies inside only
  // the resolved root.
  auto folder = resolved(p.localFolder);
  if (!root || !folder) return missingFolderProblem();
  if (!inside(*folder, *root)) return aiCloudPlanInvalid();
  if (auto st = statPath(*folder); !st || !S_ISDIR(st->st_mode)) return missingFolderProblem();

  p.from = reply.from;
  p.to = reply.to;
  p.include = reply.include;
  p.exclude = reply.exclude;
  p.deleteExtra = false;
  p.explanation = reply.explanation;
  return p;
}

result<ziviPlanProposal> ziviPlanRequest(aiCloudChats& chats, const std::string& dataFolder, const context& ctx,
                                         const ziviPlanInput* input) {
  // The null test must stay first, and validUTF8 must pass before characters() counts the task
  // below.
  if (!input || (input->lang != "da" && input->lang != "en") || !validUTF8(input->request)) return taskProblem();
  const std::string task(trimSpace(input->request));
  if (task.empty() || characters(task) > ziviPlanTaskMaxChars || task.find('\0') != std::string::npos)
    return taskProblem();
  if (!openFolder(input->localPath) || !openFolder(input->remotePath)) return foldersProblem();

  // Registered under the consent lock once consent is found: a withdrawal
  // from now on stops the call.
  const context limited = ctx.withTimeout(planCallLimit);
  // Takes limited rather than ctx, so that a withdrawal reaches the same context the call runs on.
  auto ticket = chats.registerPlan(dataFolder, limited);
  if (!ticket) return aiCloudNoConsent();
  auto place = aiCloudServer(dataFolder);
  if (!place) return aiCloudNotSetUp();

  json body = json::object();  // keys in sorted order
  body["context"] = json::object();
  body["context"]["localFolder"] = "local";
  body["context"]["remoteFolder"] = "remote";
  body["lang"] = input->lang;
  body["request"] = task;
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing or dropping bytes, so text
    // that cannot be encoded becomes a task problem.
    text = body.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return taskProblem();
  }
  auto raw = aiCloudPlanCall(limited, aiCloudClientFor(place->key), place->base, text);
  // Runs before the result is looked at, so the context is ended after a failed call as well as a
  // successful one.
  limited.cancel();
  if (!raw) return raw.takeFailure();
  auto reply = checkZiviPlan(*raw);
  // checkZiviPlan does not say which rule failed, so every malformed reply gives the same problem.
  if (!reply) return aiCloudPlanInvalid();
  return translateZiviPlan(*reply, input->localPath, input->remotePath);
}

}  // namespace corvidel
