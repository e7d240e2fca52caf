// Helpers shared by the engine's tests: temporary folders, a running engine
// process, and a raw HTTP client that can send anything a browser could.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/child_process.hpp"
#include "core/unique_fd.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class tempFolder {
 public:
  tempFolder();
  ~tempFolder();
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// An SFTP account on port 22, signing in with the key file when one is named.
inline profile sftpAccount(std::string host, std::string user = "me", std::string key = {}) {
  profile p;
  p.protocol = "sftp";
  p.host = std::move(host);
  p.user = std::move(user);
  p.port = 22;
  p.key = std::move(key);
  return p;
}

// A TCP socket listening on 127.0.0.1 at a port the system picked; no
// descriptor and port 0 when that failed.
struct loopbackListener {
  uniqueFd fd;
  std::uint16_t port = 0;
};
loopbackListener listenOnLoopback();

// A loopback TCP port that was free a moment ago, outside the range the
// system hands out by itself, for a server a test starts.
std::uint16_t freePort();

// The code of a problem, or "none", so a failed expectation reads as one word.
inline std::string codeOf(const std::optional<problem>& p) { return p ? p->code : "none"; }
// The code of an API answer's error, or "none".
inline std::string errorCode(const json& answer) {
  return answer.contains("error") ? answer["error"]["code"].get<std::string>() : "none";
}

void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);
std::string readFile(const std::string& path);
// Changes the file's first byte in place and puts its access and
// modification times back, as a writer that hides its change would: its
// size and times stay, only its inode change time tells. False when that
// could not be done.
bool rewriteKeepingTimes(const std::string& path);

struct httpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after the reply
  std::string header(const std::string& lowerName) const;
};

// One TCP connection to 127.0.0.1:port.
class httpClient {
 public:
  explicit httpClient(std::uint16_t port);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends raw bytes.
  bool send(std::string_view bytes);
  // Reads one reply (status line, headers, body by Content-Length); nothing
  // when the connection ended first or nothing came within the timeout.
  std::optional<httpReply> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout);
  void close();

  // A request with the given method, target, headers and body, and its reply.
  std::optional<httpReply> exchange(const std::string& method, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string pending_;
};

// The engine as a process, started with `-no-open -data <folder>` (without
// `-no-open` when it is to open the browser) and its address read from the
// first line of standard output.
class engineProcess {
 public:
  // `errorFile` names a file that gets the engine's standard error; without
  // one it goes to /dev/null.
  explicit engineProcess(const std::string& dataFolder, std::vector<std::string> extraArgs = {},
                         std::vector<std::string> env = {}, bool opensBrowser = false,
                         const std::string& errorFile = {});
  ~engineProcess();

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& firstLine() const { return firstLine_; }
  pid_t pid() const { return child_.pid(); }
  // True while the engine has not ended (an ended, unreaped engine is not
  // running); the check leaves the reaping to the destructor.
  bool running() const;

  // POSTs an API request with the right origin and token; the parsed
  // answer, waited for at most `timeout`.
  json api(const json& body, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The raw reply of an API request.
  std::optional<httpReply> apiRaw(std::string_view body, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  childProcess child_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string firstLine_;
};

// Runs a program to its end: its exit status, standard output and error.
struct runResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};
runResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& workingFolder = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace corvidel::testing
