// Verification after a transfer: every copier records the files it finished
// in the operation's verifier; once the data moved, the recorded files are
// hashed on both sides and compared, at most 2 GiB of local data per check,
// and the outcome becomes the answer's `verify` and, for differences or
// skips, its problem. Without a verifier in the context nothing happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "transfer/transfer.hpp"
#include "transfer/verify_tick.hpp"

namespace corvidel {

class ftpClient;
class wire;
class transferProgress;

// Local data hashed per check, and the time one FTP hash reply may take.
inline constexpr std::uint64_t verifyJobLimit = 2ull << 30;
inline constexpr std::chrono::seconds ftpHashTimeout{300};

struct verifiedFile {
  std::string name;    // shown to the user
  std::string local;   // the copy on this computer
  std::string remote;  // the copy on the server
};

// Why one file was not checked.
struct verifySkip {
  std::string code;
  std::string reason;
  std::map<std::string, std::string> detail;
};


// What a server hasher answers for one file: a digest, or a skip, or a problem.
struct remoteDigest {
  std::string digest;
  std::optional<verifySkip> skip;
  std::optional<problem> fault;
  bool missing = false;  // the server has nothing under the path
};
using remoteHasher = std::function<remoteDigest(const context& ctx, const std::string& serverPath)>;

class transferVerifier {
 public:
  explicit transferVerifier(transferProgress& progress) : progress(progress) {}

  transferProgress& progress;
  void note(verifiedFile f);
  // Checks the files recorded since the last call.
  [[nodiscard]] std::optional<problem> verify(const context& ctx, const remoteHasher& hasher);
  // The result into the answer: `verify`, and VERIFY_MISMATCH or VERIFY_SKIPPED.
  void apply(transferAnswer& answer) const;
  const verifyResult& result() const { return result_; }

 private:
  std::mutex mu_;
  std::vector<verifiedFile> files_;
  verifyResult result_;
  std::vector<std::string> missing_;  // mismatched names with no file on one side
  bool ran_ = false;
};

// A child of the context carrying a new verifier for the progress.
context withVerifier(const context& ctx, transferProgress& progress);
std::shared_ptr<transferVerifier> verifierOf(const context& ctx);

void noteCopied(const context& ctx, const std::string& name, const std::string& local, const std::string& remote);
[[nodiscard]] std::optional<problem> verifyCopied(const context& ctx, const remoteHasher& hasher);
void applyVerifier(const context& ctx, transferAnswer& answer);

// "2 GiB" for whole GiB, else "%d bytes".
std::string formatGiB(std::uint64_t n);

// The local digest of a path, as just seen.
result<std::string> hashLocalFile(const context& ctx, const std::string& path);

// The server sides.
remoteHasher sftpRemoteHasher(wire& w);
remoteHasher ftpRemoteHasher(ftpClient& c, transferProgress& progress);

// FTP parts: the command to use (or why none), one hash command with a long
// deadline and a ticking progress, and the digest of a 213 reply's line.
struct ftpHashChoice {
  std::string command;  // "HASH" or "XSHA256"; empty with a skip
  std::optional<verifySkip> skip;
};
ftpHashChoice ftpHashSupport(const ftpClient& c);
struct ftpHashReply {
  int code = 0;
  std::string line;
  std::optional<error> err;
};
ftpHashReply ftpHashCommand(const context& ctx, ftpClient& c, const std::string& command, transferProgress& progress);
std::string ftpDigest(const std::string& line, bool isHash);

}  // namespace corvidel
