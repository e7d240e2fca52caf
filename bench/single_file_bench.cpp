// One large file over SFTP on two server implementations: a 256 MiB upload
// and download through the engine's API (`transfer`), beside OpenSSH's
// `sftp put` / `sftp get` (default options, its own connection) on the same
// server in the same run. The servers: the private OpenSSH sshd (one cipher,
// aes128-gcm@openssh.com, so every client uses it) and ProFTPD's mod_sftp
// (the cipher both clients choose by default). Every file lies on tmpfs.
// Run it as root, on a quiet machine, pinned with the clients if you like:
//
//     cmake --build build --target bench_single_file && taskset -c 4-7 build/bench/bench_single_file
//
// BENCH_RUNS=n takes the median of n runs per figure (3 by default);
// BENCH_SERVER=openssh or proftpd measures one server only; BENCH_ENGINE_ONLY
// leaves the peers out and BENCH_PEERS_ONLY the engine (for profiling one
// side). A ratio is the peer's
// time over the engine's: above 1 the engine is ahead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "core/profile.hpp"
#include "measure.hpp"
#include "proftpd_sftp.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_tools.hpp"

using namespace corvidel;
using bench::run;
using bench::shmFolder;

namespace {

// BENCH_MIB=n moves a file of n MiB instead (0: one byte, the fixed cost).
std::size_t fileSize = std::size_t(256) << 20;
constexpr const char* opensshCipher = "aes128-gcm@openssh.com";

int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 3;
}

bool wanted(const char* server) {
  const char* only = std::getenv("BENCH_SERVER");
  return !only || std::string(only) == server;
}

// `start`: the peer's own start and sign-in, which the engine's connected
// tab has already spent; the second ratio leaves it out of the peer's time.
void row(const char* server, const char* what, double engine, const char* peer, double theirs, double start) {
  const double mib = static_cast<double>(fileSize) / (1 << 20);
  if (engine < 0 || theirs < 0 || start < 0) {
    std::printf("%-8s %-9s engine %7.3f s   %-9s %7.3f s   (a run failed)\n", server, what, engine, peer, theirs);
    return;
  }
  std::printf("%-8s %-9s engine %7.3f s (%5.0f MiB/s)   %-9s %7.3f s (%5.0f MiB/s)   ratio %.2f, "
              "without its sign-in %.2f\n",
              server, what, engine, mib / engine, peer, theirs, mib / theirs, theirs / engine,
              (theirs - start) / engine);
}

// One server: how the engine and the peers reach it.
struct peerServer {
  const char* name;
  profile p;
  std::string cipher;  // forced on the peers; empty: their default, as the engine's
};

// The engine connected to `s` as a first visit connects; then the four
// figures beside the peer's.
bool measure(const peerServer& s, int n) {
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  if (!engine.started()) {
    std::fprintf(stderr, "the engine did not start\n");
    return false;
  }
  const json profileJSON = json_fields::encodeValue(s.p);
  const json connected = testing::connectReviewed(engine, profileJSON);
  if (connected.contains("error")) {
    std::fprintf(stderr, "%s: connect failed: %s\n", s.name, connected.dump().c_str());
    return false;
  }

  const std::string tag = std::string(s.name) + "-" + std::to_string(::getpid());
  shmFolder serverSide("corvidel-bench-server-" + tag), localSide("corvidel-bench-local-" + tag);
  const std::string remoteFile = serverSide.path + "/big.bin", localFile = localSide.path + "/up.bin";
  bench::writeBig(remoteFile, fileSize);
  shmFolder::own(remoteFile);
  bench::writeBig(localFile, fileSize);
  // writeBig writes whole MiB blocks.
  if (::truncate(remoteFile.c_str(), static_cast<off_t>(fileSize)) != 0 ||
      ::truncate(localFile.c_str(), static_cast<off_t>(fileSize)) != 0)
    return false;
  const std::string downloaded = localSide.path + "/big.bin", uploaded = serverSide.path + "/up.bin";
  auto clear = [&] {
    ::unlink(downloaded.c_str());
    ::unlink(uploaded.c_str());
  };
  auto transfer = [&](const char* direction, const std::string& source, const std::string& path) {
    auto reply = bench::longAPI(engine, {{"action", "transfer"}, {"direction", direction}, {"kind", "file"},
                                         {"profile", profileJSON}, {"source", source}, {"path", path}});
    if (!reply || reply->contains("error")) {
      std::fprintf(stderr, "%s: transfer failed: %s\n", s.name, reply ? reply->dump().c_str() : "no reply");
      return false;
    }
    return true;
  };
  const bool peersOnly = std::getenv("BENCH_PEERS_ONLY") != nullptr;
  const double engineUp =
      peersOnly ? 1 : bench::medianSeconds(n, clear, [&] { return transfer("upload", localFile, serverSide.path); });
  const double engineDown =
      peersOnly ? 1 : bench::medianSeconds(n, clear, [&] { return transfer("download", remoteFile, localSide.path); });
  if (std::getenv("BENCH_ENGINE_ONLY")) {
    std::printf("%-8s engine up %.3f s, down %.3f s\n", s.name, engineUp, engineDown);
    return true;
  }

  std::vector<std::string> sftp{"sftp", "-q", "-F", "none", "-o", "BatchMode=yes",
                                "-o", *knownHostsOption(trustPath(data.path(), checked(s.p).value)),
                                "-o", "IdentitiesOnly=yes", "-i", s.p.key, "-P", std::to_string(s.p.port)};
  if (!s.cipher.empty()) sftp.insert(sftp.end(), {"-c", s.cipher});
  const std::string batch = data.path() + "/batch";
  auto sftpBatch = [&](const std::string& command) {
    testing::writeFile(batch, command + "\n");
    std::vector<std::string> argv = sftp;
    argv.insert(argv.end(), {"-b", batch, s.p.user + "@" + s.p.host});
    return run(argv);
  };
  const double sftpUp = bench::medianSeconds(n, clear, [&] { return sftpBatch("put " + localFile + " " + uploaded); });
  const double sftpDown =
      bench::medianSeconds(n, clear, [&] { return sftpBatch("get " + remoteFile + " " + downloaded); });
  // What the peer spends before its first byte moves (start, sign-in, the
  // version exchange), which the engine's connected tab has already spent.
  const double sftpStart = bench::medianSeconds(n, nullptr, [&] { return sftpBatch("pwd"); });
  clear();
  row(s.name, "upload", engineUp, "sftp put", sftpUp, sftpStart);
  row(s.name, "download", engineDown, "sftp get", sftpDown, sftpStart);
  std::printf("%-8s sftp's own start and sign-in (a batch of pwd): %.3f s\n", s.name, sftpStart);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the single-file benchmark needs root and sshd; skipped\n");
    return 0;
  }
  const int n = runs();
  if (const char* mib = std::getenv("BENCH_MIB")) {
    const long m = std::atol(mib);
    fileSize = m > 0 ? std::size_t(m) << 20 : 1;
  }
  std::printf("%zu MiB over SFTP on loopback, one file each way, files on tmpfs, median of %d runs\n", fileSize >> 20, n);
  (void)std::system("uptime");  // the machine's load beside the figures
  std::fflush(stdout);
  bool ok = true;
  if (wanted("openssh")) {
    testing::sshdOptions so;
    so.ciphers = opensshCipher;
    testing::sshdServer server(so);
    if (!server.started()) {
      std::fprintf(stderr, "sshd did not start\n");
      ok = false;
    } else {
      ok = measure({"openssh", testing::keyProfile(server), opensshCipher}, n) && ok;
    }
  }
  if (wanted("proftpd")) {
    if (!testing::proftpdSFTP::available()) {
      std::printf("ProFTPD's mod_sftp is not installed: no ProFTPD figures\n");
    } else {
      testing::proftpdSFTP server;
      if (!server.started()) {
        std::fprintf(stderr, "ProFTPD did not start: %s\n", server.log().c_str());
        ok = false;
      } else {
        ok = measure({"proftpd", server.keyProfile(), ""}, n) && ok;
      }
    }
  }
  (void)std::system("uptime");
  std::printf("goal: every ratio at 1.00 or above\n");
  return ok ? 0 : 1;
}
