// What the transfer benchmarks share: peer programs run to their end,
// folders on tmpfs the test server's user owns, and API calls that may take
// as long as a large transfer does.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sftp_testing.hpp"
#include "system/child_process.hpp"
#include "test_support.hpp"

namespace corvidel::bench {

inline constexpr const char* tmpfs = "/dev/shm";

// Runs a peer to its end, standard input from `input` and standard output
// into `output` when given, with the extra environment entries; true when it
// exited with 0.
inline bool run(const std::vector<std::string>& argv, int input = -1, const std::vector<std::string>& env = {},
                int output = -1) {
  spawnOptions o;
  if (input >= 0) o.keep.push_back({input, 0});
  if (output >= 0) o.keep.push_back({output, 1});
  if (!env.empty()) {
    std::vector<std::string> all = currentEnvironment();
    all.insert(all.end(), env.begin(), env.end());
    o.environment = std::move(all);
  }
  auto c = childProcess::spawn(argv, o);
  if (!c) return false;
  auto status = c->wait();
  return status && *status == 0;
}

// A folder on tmpfs that the server's user owns, removed with its contents.
struct shmFolder {
  std::string path;
  explicit shmFolder(const std::string& name) : path(std::string(tmpfs) + "/" + name) {
    ::mkdir(path.c_str(), 0755);
    own(path);
  }
  ~shmFolder() { (void)testing::runProgram({"rm", "-rf", "--", path}); }
  shmFolder(const shmFolder&) = delete;
  shmFolder& operator=(const shmFolder&) = delete;
  static void own(const std::string& item) {
    if (passwd* pw = ::getpwnam(testing::sshdServer::keyUser))
      (void)!::chown(item.c_str(), pw->pw_uid, pw->pw_gid);
  }
  void empty() const { (void)testing::runProgram({"find", path, "-mindepth", "1", "-delete"}); }
};

// A file of `size` bytes that differ from block to block (nothing compresses it).
inline void writeBig(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t done = 0; done < size; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  ::close(fd);
}

// One API call that may run for many minutes; the answer's text, or nothing.
inline std::optional<std::string> longAPIText(testing::engineProcess& engine, const json& request) {
  const std::string body = request.dump();
  testing::httpClient c(engine.port());
  c.send("POST /api HTTP/1.1\r\nHost: " + engine.host() + "\r\nOrigin: " + engine.origin() +
         "\r\nX-Corvidel-Token: " + engine.token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  auto reply = c.read(std::chrono::minutes(30));
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

// The same, the answer parsed.
inline std::optional<json> longAPI(testing::engineProcess& engine, const json& request) {
  auto text = longAPIText(engine, request);
  if (!text) return std::nullopt;
  return parseJSON(*text);
}

}  // namespace corvidel::bench
