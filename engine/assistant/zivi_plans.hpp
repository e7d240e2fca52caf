// Zivi's plans: a transfer task typed by the person is sent to the hosted
// plan service with only the language and two fixed folder labels, never
// the real folders; the reply is checked strictly and turned into a
// proposal inside the two folders open in the panels. Nothing runs here:
// the page puts a queue plan into the queue paused and opens an update plan
// in Compare folders, which runs only through its own Apply (execute-plan
// and all its checks). A plan never deletes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/ai_cloud.hpp"
#include "assistant/ai_cloud_chats.hpp"
#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

inline constexpr std::string_view ziviPlanStage = "Zivi's plan";
inline constexpr std::size_t ziviPlanTaskMaxChars = 500;

// The plan as the service returns it.
struct ziviPlanReply {
  std::string action;  // "upload", "download", "sync-upload", "sync-download"
  std::string from;
  std::string to;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool deleteExtra = false;
  std::string explanation;
};

// The response field `ziviPlan`.
struct ziviPlanProposal {
  std::string kind;       // "plan" for the sync actions, else "queue"
  std::string action;
  std::string direction;  // "download" or "upload"
  std::string from;
  std::string to;
  std::string localFolder;
  std::string remoteFolder;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool deleteExtra = false;
  std::string explanation;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using p = ziviPlanProposal;
    return jf::table(jf::always("kind", &p::kind), jf::always("action", &p::action),
                     jf::always("direction", &p::direction), jf::always("from", &p::from), jf::always("to", &p::to),
                     jf::always("localFolder", &p::localFolder), jf::always("remoteFolder", &p::remoteFolder),
                     jf::always("include", &p::include), jf::always("exclude", &p::exclude),
                     jf::always("deleteExtra", &p::deleteExtra), jf::always("explanation", &p::explanation));
  }
};

// "." or a relative path of 1 to 256 bytes and at most 16 clean parts.
bool ziviPlanPath(std::string_view path);
// Exactly one JSON object with the seven keys and nothing else, every rule held.
std::optional<ziviPlanReply> checkZiviPlan(std::string_view raw);
// The proposal inside the two open folders. The local folder must exist and
// lie inside the local open folder once links are resolved.
result<ziviPlanProposal> translateZiviPlan(const ziviPlanReply& reply, const std::string& localRoot,
                                           const std::string& serverRoot);

// "zivi-plan": the task's and folders' checks, consent (the plan's context
// registered so that a withdrawal stops it), the service's place, the call
// within 100 seconds, then the reply checked and translated.
result<ziviPlanProposal> ziviPlanRequest(aiCloudChats& chats, const std::string& dataFolder, const context& ctx,
                                         const ziviPlanInput* input);

}  // namespace corvidel
