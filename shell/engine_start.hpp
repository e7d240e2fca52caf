// How the shell starts the engine and reads its address: where the engine
// lies, its command line and environment, and the first-line handshake. No
// GTK here, so the tests can drive every rule without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvidel::shell {

// The engine prints one line and nothing before it; a longer wait without a
// line feed means it is not the engine talking.
constexpr std::size_t startLineLimit = 2048;
// The engine's own children (ssh, ssh-keygen, xdg-open) come from the
// system's folders, whatever search path the user's session has.
constexpr std::string_view engineSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view engineFileName = "corvidel-engine";
// Set, it makes the engine answer one OpenSSH password prompt instead of
// starting; the engine sets it for its own helper, never the shell.
constexpr std::string_view askpassVariable = "CORVIDEL_ASKPASS";
// Names the data folder the engine is to use instead of its default.
constexpr std::string_view dataFolderVariable = "CORVIDEL_DATA_DIR";

// Texts of the fatal alert for the start.
inline constexpr const char* engineMissingText = "The Corvidel engine is missing.";
inline constexpr const char* engineNotStartedText = "Corvidel could not start its local engine.";
inline constexpr const char* startLineTooLongText = "Corvidel could not read its startup response.";
inline constexpr const char* addressRefusedText = "Corvidel could not open its local workspace.";
inline constexpr const char* engineStoppedText = "The local Corvidel engine stopped. Open Corvidel again.";
// For an engine that reported its data folder held without saying by whom.
inline constexpr const char* folderInUseText =
    "Corvidel is already running with this data folder. Use that Corvidel, or quit it before starting another.";

// The engine's exit status when another engine holds its data folder; it has
// then named the folder and that engine's process on its standard error.
constexpr int engineFolderInUseStatus = 3;
// The most the shell keeps of what the engine says on standard error before
// its address line, for the alert of an early end: far more than its one
// line of reason. All of it passes on to the shell's own standard error.
constexpr std::size_t startErrorsLimit = 4096;

// The places the engine may lie, best first: beside the shell (the build
// folder, or both installed in one folder), then the installed place
// "<prefix>/libexec/corvidel/" next to "<prefix>/bin/". Empty when the
// shell's own path is not absolute. Never the search path: whatever
// "corvidel-engine" the user's PATH names first would get the page's token.
std::vector<std::string> engineLocations(std::string_view shellExecutable);
// The first location that holds an executable file, else the first one, so
// that starting it fails the ordinary way. Empty without locations.
std::string chooseEngine(const std::vector<std::string>& locations);

// The engine's argument vector, the engine's path first: "-no-open", then
// "-data" and the folder when `dataFolder` is set and not empty.
std::vector<std::string> engineArguments(const std::string& engine, const char* dataFolder);

// The engine's data folder as it will take it: `dataFolder` when set and not
// empty (a relative one from the working folder, as the engine resolves
// it), else "Corvidel" in the user's configuration folder.
std::string engineDataFolder(const char* dataFolder, const std::string& configFolder);

// The engine's environment: the shell's own with PATH set to the system's
// folders and without CORVIDEL_ASKPASS, every other entry unchanged.
std::vector<std::string> engineEnvironment(std::vector<std::string> environment);

// The first line of the engine's standard output, assembled from the chunks
// the pipe delivers. Once the line is complete the reader takes nothing
// more: whatever follows the line feed is not the address.
class startLineReader {
 public:
  enum class state {
    waiting,   // no line feed yet, at most `startLineLimit` bytes held
    complete,  // the line is in `line()`
    tooLong,   // more than `startLineLimit` bytes without a line feed
  };

  state feed(std::string_view chunk);
  state current() const { return state_; }
  // The bytes before the first line feed, nothing removed (a carriage return
  // stays and makes the address unusable).
  const std::string& line() const { return line_; }

 private:
  state state_ = state::waiting;
  std::string line_;
};

// What the engine said on standard error before its address line: the last
// startErrorsLimit bytes, which end with its reason when it stops.
class startErrors {
 public:
  void feed(std::string_view chunk);
  // The last line that is not blank, without its line end; empty when none.
  std::string lastLine() const;

 private:
  std::string kept_;
};

// The alert of an engine that ended before its address line, given its exit
// status when it exited: its own reason when another engine holds its data
// folder, else that it stopped.
std::string earlyEndText(std::optional<int> exitStatus, const startErrors& said);

// The engine's page address from its line: scheme "http", host "127.0.0.1"
// and an explicit port, or nothing.
struct engineAddress {
  std::string uri;  // the whole line, fragment and token included
  std::uint16_t port = 0;
};
std::optional<engineAddress> acceptAddressLine(std::string_view line);

}  // namespace corvidel::shell
