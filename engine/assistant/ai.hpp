// Problem explanations by a language model the user runs on this computer
// (the Ollama HTTP API on the loopback address). What leaves the engine is a
// fixed instruction, the protocol and one generic sentence chosen by the
// problem's code: never a path, a host, a user name, a password, a file or
// the problem's own text. The model's answer is plain text, never acted on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"

namespace corvidel {

inline constexpr std::string_view aiStage = "AI troubleshooting";

// The local service listens on the loopback address only; nothing else is
// ever asked.
inline constexpr std::string_view aiLocalHost = "127.0.0.1";
inline constexpr std::uint16_t aiLocalPort = 11434;

inline constexpr std::chrono::milliseconds aiConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds aiOverallTimeout{45'000};
// How long each action may take in all.
inline constexpr std::chrono::milliseconds aiModelsLimit{5'000};
inline constexpr std::chrono::milliseconds aiExplainLimit{45'000};
// A reply body over 1 MiB is no reply of the service.
inline constexpr std::size_t aiReplyMaxBytes = 1024 * 1024;
inline constexpr std::size_t aiAdviceMaxBytes = 16'384;
inline constexpr std::size_t aiModelsMax = 200;

// The system message of every explanation (466 bytes).
extern const std::string_view aiInstruction;

// Where and how long the engine asks the local service. The engine uses the
// standard port and limits; tests point it at a stand-in.
struct localAIClient {
  std::uint16_t port = aiLocalPort;
  std::chrono::milliseconds connectTimeout = aiConnectTimeout;
  std::chrono::milliseconds overallTimeout = aiOverallTimeout;
  std::chrono::milliseconds modelsLimit = aiModelsLimit;
  std::chrono::milliseconds explainLimit = aiExplainLimit;
};

// The generic sentence sent for a problem code; codes the table does not
// know share one sentence.
std::string_view aiDiagnostic(std::string_view code);
// A model name as the service writes them: "llama3.2:3b", "library/qwen:7b".
bool aiModelName(std::string_view name);

// The installed models, valid names only, each once, at most 200, in byte order.
result<std::vector<std::string>> aiModels(const context& ctx, const localAIClient& client);
// The model's explanation of a problem code for a protocol ("" reads sftp).
result<std::string> aiExplain(const context& ctx, const localAIClient& client, std::string_view model,
                              std::string_view diagnosticCode, std::string_view protocol);

problem aiBusy();
problem aiUnavailable();

}  // namespace corvidel
