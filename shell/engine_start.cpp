/*
 * Works out which engine to run, with what arguments and environment, and judges what it says
 * first. chooseEngine picks from the paths engineLocations builds; engineArguments and
 * engineEnvironment complete the command. Standard output goes chunk by chunk into
 * startLineReader, whose finished line acceptAddressLine checks, while startErrors keeps the tail
 * of standard error for earlyEndText. Only those two readers hold state between calls.
 */
#include "engine_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "web_address.hpp"

namespace corvidel::shell {

namespace {

constexpr std::string_view installedEngineFolder = "/../libexec/corvidel/";

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The '=' test keeps PATH from matching an entry such as PATHEXT=x; the size test makes that index
// valid.
bool named(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> engineLocations(std::string_view shellExecutable) {
  auto slash = shellExecutable.rfind('/');
  if (shellExecutable.empty() || shellExecutable.front() != '/' || slash == std::string_view::npos)
    return {};
  // For "/opt/bin/shell" the folder is "/opt/bin", and the second candidate is
  // "/opt/bin/../libexec/corvidel/corvidel-engine".
  std::string folder(shellExecutable.substr(0, slash));
  return {folder + "/" + std::string(engineFileName),
          folder + std::string(installedEngineFolder) + std::string(engineFileName)};
}

std::string chooseEngine(const std::vector<std::string>& locations) {
  auto found = std::find_if(locations.begin(), locations.end(), executableFile);
  if (found != locations.end()) return *found;
  return locations.empty() ? std::string() : locations.front();
}

std::vector<std::string> engineArguments(const std::string& engine, const char* dataFolder) {
  std::vector<std::string> argv{engine, "-no-open"};
  if (dataFolder && *dataFolder) {
    argv.emplace_back("-data");
    argv.emplace_back(dataFolder);
  }
  return argv;
}

std::string engineDataFolder(const char* dataFolder, const std::string& configFolder) {
  std::string folder = dataFolder && *dataFolder ? dataFolder : configFolder + "/Corvidel";
  if (!folder.empty() && folder.front() == '/') return folder;
  char* here = ::getcwd(nullptr, 0);
  std::string absolute = std::string(here ? here : "") + "/" + folder;
  std::free(here);
  return absolute;
}

std::vector<std::string> engineEnvironment(std::vector<std::string> environment) {
  // Removes duplicates too, so exactly one PATH entry remains after the push below.
  std::erase_if(environment, [](const std::string& entry) {
    return named(entry, "PATH") || named(entry, askpassVariable);
  });
  environment.push_back("PATH=" + std::string(engineSearchPath));
  return environment;
}

startLineReader::state startLineReader::feed(std::string_view chunk) {
  if (state_ != state::waiting) return state_;
  auto feed = chunk.find('\n');
  line_.append(chunk.substr(0, feed));
  // Exactly 2048 bytes without a line feed still wait; 2049 end the reading for good.
  if (feed != std::string_view::npos) state_ = state::complete;
  else if (line_.size() > startLineLimit) state_ = state::tooLong;
  return state_;
}

void startErrors::feed(std::string_view chunk) {
  // With 4000 bytes kept and 200 arriving, the oldest 104 go and 4096 remain. A chunk of 5000
  // loses its first 904 and replaces everything kept.
  if (chunk.size() >= startErrorsLimit) chunk.remove_prefix(chunk.size() - startErrorsLimit);
  const std::size_t total = kept_.size() + chunk.size();
  if (total > startErrorsLimit) kept_.erase(0, total - startErrorsLimit);
  kept_.append(chunk);
}

std::string startErrors::lastLine() const {
  std::string_view rest = kept_;
  // Trailing blank lines and white space are not part of the last line.
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  auto feed = rest.rfind('\n');
  return std::string(feed == std::string_view::npos ? rest : rest.substr(feed + 1));
}

std::string earlyEndText(std::optional<int> exitStatus, const startErrors& said) {
  // An empty status, as for an engine that did not exit by itself, also differs from 3 and gets
  // the general text.
  if (exitStatus != engineFolderInUseStatus) return engineStoppedText;
  std::string reason = said.lastLine();
  return reason.empty() ? folderInUseText : reason;
}

std::optional<engineAddress> acceptAddressLine(std::string_view line) {
  auto address = parseWebAddress(line);
  if (!address || address->scheme != "http" || address->host != "127.0.0.1" || !address->port)
    return std::nullopt;
  return engineAddress{std::string(line), *address->port};
}

}  // namespace corvidel::shell
