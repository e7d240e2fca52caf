/*
 * Asks a language model service on the loopback address for its model list and for the explanation
 * of a problem code. Both actions put a time limit on the caller's context, send through
 * localRequest and check the JSON field by field before they use it. A failed exchange, a status
 * other than 200 or an oversized body becomes the "unavailable" problem, while a badly shaped
 * explanation has a problem of its own. The problem code itself is not sent: aiDiagnostic swaps it
 * for a fixed sentence.
 */
#include "assistant/ai.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/ascii.hpp"
#include "core/json_fields.hpp"
#include "net/web_client.hpp"

namespace corvidel {

const std::string_view aiInstruction =
    "You explain file transfer errors in plain English. Give up to 4 short diagnostic steps. You have "
    "no file access and cannot perform actions. State uncertainty. Never ask for passwords, private "
    "keys, tokens or file contents. Never suggest disabling certificate or host key verification, "
    "running shell commands, deleting files, overwriting files or retrying uncertain writes without "
    "inspection. Use only the supplied generic diagnostic. Your suggestions are unverified.";

namespace {

// The longest model name the service's own pattern allows.
constexpr std::size_t modelNameMaxBytes = 128;
// How often a running request looks at its context while the service is
// silent (the cancel descriptor wakes it at once in any case).
constexpr int pollSliceMs = 1000;

// Stands in for codes missing from the table, so an unlisted code adds no text of its own to the
// prompt.
constexpr std::string_view unknownDiagnostic =
    "A Corvidel operation failed. The exact cause has not been identified.";

// The size must follow the list: too small does not compile, too large leaves empty pairs at the
// end, and an empty code would then match one and yield an empty sentence.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> diagnostics = {{
    {"LOGIN_REJECTED", "The server rejected authentication."},
    {"PASSWORD_REQUIRED", "The connection needs a password before it can proceed."},
    {"SSH_MISSING", "The operating system OpenSSH client is unavailable."},
    {"HOST_KEY_REJECTED", "The SSH server identity did not match the saved trust."},
    {"VERIFY_HOST", "The SSH server fingerprint needs independent verification."},
    {"NOT_TRUSTED", "The SSH server has not been verified yet."},
    {"UNREACHABLE", "The server address or port could not be reached."},
    {"CONNECTION_CLOSED", "A connection ended before the operation was confirmed."},
    {"FTP_CONNECTION", "The FTP control connection stopped responding."},
    {"FTP_425", "The FTP passive data channel could not open."},
    {"FTP_426", "The FTP data channel was interrupted."},
    {"FTP_550", "The FTP server refused access to a file or folder."},
    {"FTPS_TLS", "The FTPS server certificate could not be verified."},
    {"FTPS_CERT_UNTRUSTED",
     "The FTPS server certificate is not trusted by the system and needs fingerprint verification."},
    {"FTPS_CERT_CHANGED", "The FTPS server certificate differs from the certificate the user trusted earlier."},
    {"FTPS_DATA_TLS", "The encrypted FTPS data channel could not start."},
    {"FTPS_UNAVAILABLE", "The server did not accept explicit FTPS."},
    {"LOCAL_PERMISSION_DENIED", "The operating system denied access to a local path."},
    {"SFTP_PERMISSION_DENIED", "The server denied access to an SFTP path."},
    {"LOCAL_PATH_NOT_FOUND", "The selected local path no longer exists."},
    {"SFTP_PATH_NOT_FOUND", "The selected remote path no longer exists."},
    {"DESTINATION_EXISTS", "The destination already contains an item with this name. The original was preserved."},
    {"SOURCE_CHANGED", "A source file changed during the operation; the copy could not be verified."},
    {"ENTRY_CHANGED", "The selected item changed before the requested operation."},
    {"FOLDER_NOT_EMPTY", "Deletion was refused because the selected folder contains items."},
    {"TRASH_UNAVAILABLE",
     "The local item was not moved to the Trash because no Trash is available. Nothing was deleted."},
    {"TRANSFER_CANCELLED", "The user stopped a transfer. The destination may contain partial or completed files."},
    {"TRANSFER_INTERRUPTED", "An active transfer was interrupted by a restart. The destination needs inspection."},
    {"FTP_UPLOAD_NAME_UNKNOWN", "An FTP upload did not confirm its destination filename."},
    {"FTP_MLSD_UNAVAILABLE", "The server does not support structured FTP directory listings."},
    {"FTP_STOU_UNAVAILABLE", "The server does not support unique FTP uploads."},
    {"SAFE_UPLOAD_UNAVAILABLE",
     "The SFTP server lacks the extension needed to publish an upload without replacing a destination."},
    {"SAFE_REPLACE_UNAVAILABLE", "The SFTP server lacks the extension needed for atomic replacement."},
    {"AI_PLAN_INVALID", "Zivi's answer could not be turned into a safe transfer plan; nothing was transferred."},
    {"ZIVI_PLAN_FOLDER",
     "Zivi's plan needs an open local and server folder, and the plan's local folder must exist."},
    {"ZIVI_CHANGE_SECRETS",
     "Zivi suggests a change: the change writes \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 or touches a "
     "line where secrets were hidden before Zivi saw the file, so it is never saved. The person fixes "
     "those lines in the editor."},
}};

problem aiModelProblem() {
  return issue(std::string(aiStage), "AI_MODEL", "Choose an installed model",
               "Reload the model list and select a model from your local Ollama service.");
}

problem aiResponseProblem() {
  return issue(std::string(aiStage), "AI_RESPONSE", "The model did not return a complete explanation",
               "Try a different installed model. Use the original Corvidel diagnosis while the AI "
               "response is unavailable.");
}

// One request to the local service: plain HTTP to the loopback address,
// never through a proxy, no redirect, no connection kept. The body of a 200
// reply, or nothing for any failure, a cancelled context included.
std::optional<std::string> localRequest(const context& ctx, const localAIClient& client, const char* path,
                                        const std::string* post) {
  webRequest req;
  req.url = "http://" + std::string(aiLocalHost) + ":" + std::to_string(client.port) + path;
  req.scheme = "http";
  req.connectTimeout = client.connectTimeout;
  req.overallTimeout = client.overallTimeout;
  req.pollSliceMs = pollSliceMs;
  if (post) {
    req.headers = {"Content-Type: application/json", "Expect:"};  // no 100-continue round trip
    // The request keeps a pointer, so the caller's string must live until webExchange returns.
    req.body = post;
  }
  std::string bytes;
  bool tooLarge = false;
  // The size is tested before appending, so the buffer stays within aiReplyMaxBytes: a body of
  // exactly 1 MiB is accepted, one byte more stops the reading. The flag then turns the cut-off
  // reply into a failure instead of letting half a JSON text reach the parser.
  req.onBody = [&](std::string_view data, long) {
    if (bytes.size() + data.size() > aiReplyMaxBytes) {
      tooLarge = true;
      return false;
    }
    bytes.append(data);
    return true;
  };
  const webAnswer answer = webExchange(ctx, req);
  if (answer.end != webEnding::complete || tooLarge || answer.status != 200) return std::nullopt;
  return bytes;
}

}  // namespace

problem aiBusy() {
  return issue(std::string(aiStage), "AI_BUSY", "An AI request is already running",
               "Wait for it to finish or close the AI dialog to cancel it.");
}

problem aiUnavailable() {
  return issue(std::string(aiStage), "AI_UNAVAILABLE", "The local AI service is unavailable",
               "Start Ollama on this computer with a model you have chosen, then reload the model list. "
               "Corvidel does not install or download models.");
}

// The match is exact, letter case included: "FTP_550" gets the sentence about refused access,
// "ftp_550" the general one.
std::string_view aiDiagnostic(std::string_view code) {
  for (const auto& [c, sentence] : diagnostics)
    if (c == code) return sentence;
  return unknownDiagnostic;
}

// The first character must be a letter or digit, so "llama3.2:3b" passes while ":3b" and "/qwen"
// do not. The ranges are plain ASCII and independent of the locale; a byte of a multi-byte UTF-8
// character fails.
bool aiModelName(std::string_view name) {
  auto allowed = [](char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return !first && (c == '.' || c == '_' || c == ':' || c == '/' || c == '-');
  };
  if (name.empty() || name.size() > modelNameMaxBytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!allowed(name[i], i == 0)) return false;
  return true;
}

result<std::vector<std::string>> aiModels(const context& ctx, const localAIClient& client) {
  const context limited = ctx.withTimeout(client.modelsLimit);
  auto body = localRequest(limited, client, "/api/tags", nullptr);
  if (!body) return aiUnavailable();
  // Text that is not JSON is reported like a service that does not answer. Valid JSON without a
  // "models" array is no problem and gives an empty list below.
  auto reply = parseJSON(*body);
  if (!reply) return aiUnavailable();

  std::vector<std::string> names;
  std::set<std::string, std::less<>> taken;
  if (reply->is_object() && reply->contains("models") && (*reply)["models"].is_array()) {
    for (const json& m : (*reply)["models"]) {
      // The limit counts accepted names, before sorting: of 250 valid names the first 200 in the
      // order of the reply are kept, not the first 200 by alphabet.
      if (names.size() >= aiModelsMax) break;
      // Reading a missing key through a const json is undefined, so contains has to come before
      // each such access, here and in aiExplain.
      if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
      const std::string& name = m["name"].get_ref<const std::string&>();
      // The name is checked first, so only valid names enter the set; insert reports a name seen
      // before, which is skipped without using up a place.
      if (!aiModelName(name) || !taken.insert(name).second) continue;
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

result<std::string> aiExplain(const context& ctx, const localAIClient& client, std::string_view model,
                              std::string_view diagnosticCode, std::string_view protocol) {
  const context limited = ctx.withTimeout(client.explainLimit);
  if (protocol.empty()) protocol = "sftp";
  // A bad model name and an unknown protocol both end here with the AI_MODEL problem, before
  // anything is sent. The protocol test also limits what can appear in the prompt to three fixed
  // words.
  if (!aiModelName(model) || (protocol != "sftp" && protocol != "ftp" && protocol != "ftps"))
    return aiModelProblem();

  json system = json::object();
  system["role"] = "system";
  system["content"] = aiInstruction;
  json user = json::object();
  user["role"] = "user";
  // For "ftps" and LOGIN_REJECTED this reads "Protocol: ftps. Diagnostic: The server rejected
  // authentication."
  user["content"] = "Protocol: " + std::string(protocol) + ". Diagnostic: " + std::string(aiDiagnostic(diagnosticCode));
  json request = json::object();
  request["model"] = model;
  // Without streaming Ollama answers with one JSON object, which is what the single parse below
  // needs; a streamed reply would be many objects, one per line.
  request["stream"] = false;
  request["options"] = json::object();
  request["options"]["temperature"] = 0.2;
  // Ollama takes this as the largest number of tokens to generate, which bounds the length of the
  // answer and the time it needs.
  request["options"]["num_predict"] = 512;
  request["messages"] = json::array({system, user});
  // dump throws on malformed UTF-8. That cannot happen here: the model name has passed the ASCII
  // check, the protocol is one of three words and the other texts are constants.
  const std::string post = request.dump();

  auto body = localRequest(limited, client, "/api/chat", &post);
  if (!body) return aiUnavailable();
  auto reply = parseJSON(*body);
  if (!reply || !reply->is_object()) return aiResponseProblem();
  const json& r = *reply;
  // The type is tested before get, which throws on anything but a boolean. A missing or false
  // "done" means an unfinished answer, and partial text is not shown as advice.
  if (!r.contains("done") || !r["done"].is_boolean() || !r["done"].get<bool>()) return aiResponseProblem();
  if (!r.contains("message") || !r["message"].is_object()) return aiResponseProblem();
  const json& message = r["message"];
  if (!message.contains("content") || !message["content"].is_string()) return aiResponseProblem();
  const std::string& content = message["content"].get_ref<const std::string&>();
  const std::string_view advice = trimSpace(content);
  // The size is that of the untrimmed content, so surrounding blanks count towards the limit. An
  // answer of blanks alone is refused like a missing one.
  if (content.size() > aiAdviceMaxBytes || advice.empty()) return aiResponseProblem();
  // The view points into the parsed reply, which ends with this function, so the text is copied
  // out.
  return std::string(advice);
}

}  // namespace corvidel
