// Transfer controls, one loopback run against a private sshd (needs root):
//
//   cmake --build build --target bench_transfer_controls && build/bench/bench_transfer_controls
//
// 1. The speed limit: 1024 KB/s up and 1024 KB/s down at once for about 30 s
//    through the engine's limiter, beside rclone --bwlimit 1M doing the same
//    (goal: within ±5% of 1,048,576 B/s).
// 2. SHA-256 of 1 GiB on tmpfs by hashLocalContent beside sha256sum (goal: as
//    fast).
// 3. SHA-256 of a 1 GiB server file by hashSFTPContent (64 READs of 32 KiB
//    in flight, hashed on a thread of its own) beside `ssh host sha256sum`
//    (report) and `sftp -R 1 -B 32768` reading it into /dev/null (one READ
//    in flight; goal: at least as fast).
// The machine's load (uptime) is printed beside the figures.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "api/actions/transfer.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "bench_files.hpp"
#include "core/paths.hpp"
#include "measure.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "system/atomic_file.hpp"
#include "system/rooted.hpp"
#include "transfer/content_digest.hpp"

using namespace corvidel;

namespace {

// The private sshd gets this as its cipher list and the ssh and sftp peers get it in their
// options, so the digest comparisons don't hinge on different ciphers.
constexpr const char* cipher = "aes128-gcm@openssh.com";
constexpr std::size_t limitedSize = 30u << 20;  // 30 s at 1 MiB/s
constexpr std::size_t hashedSize = std::size_t(1) << 30;
// 1,048,576 B/s, the same rate as the 1024 KB/s set in the request. It is a double so that the
// deviations below divide without truncation.
constexpr double limit = 1024.0 * 1024;

using bench::run;
using bench::shmFolder;

// Builds the entry the hash functions take from a stat instead of a listing. This serves for the
// server file too, because the private sshd runs on this machine and its paths can be read
// directly.
entry listedFile(const std::string& folder, const std::string& name) {
  struct stat st {};
  entry e;
  e.name = name;
  e.path = joinPath(folder, name);
  ::stat(e.path.c_str(), &st);
  e.kind = "file";
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.sizeKnown = true;
  e.modified = st.st_mtim.tv_sec;
  return e;
}

// The machine's load beside the figures (what `uptime` prints).
void uptime() {
  std::string load;
  // A true result from readFileLimited means an error, so the line is printed only after a good
  // read. The kernel's text brings its own newline.
  if (!readFileLimited("/proc/loadavg", 256, load)) std::printf("load average: %s", load.c_str());
}

}  // namespace

// Measures everything first and prints the figures together at the end. The order matters: the
// host key is pinned before the first transfer, and the rate limit is back at 0 before the digests
// are timed.
int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the transfer controls benchmark needs root and sshd; skipped\n");
    return 0;
  }
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  testing::tempFolder data;
  app a(data.path());
  if (!server.started() || startFeatures(a)) return 1;
  const profile p = testing::keyProfile(server);
  testing::pinHost(a, server, p);

  // The process id in the folder names keeps two runs at the same time from sharing files.
  const std::string tag = std::to_string(::getpid());
  shmFolder serverSide("corvidel-bench-server-" + tag), localSide("corvidel-bench-local-" + tag);
  bench::writeBig(serverSide.path + "/limited.bin", limitedSize);
  bench::writeBig(localSide.path + "/limited-up.bin", limitedSize);
  bench::writeBig(serverSide.path + "/big.bin", hashedSize);
  bench::writeBig(localSide.path + "/big.bin", hashedSize);
  shmFolder::own(serverSide.path + "/limited.bin");
  shmFolder::own(serverSide.path + "/big.bin");
  testing::tempFolder down;

  // 1. The limit, both directions at once.
  request set;
  set.action = "set-bandwidth";
  set.uploadKBps = 1024;
  set.downloadKBps = 1024;
  (void)bandwidthRequest(a, context(), set);
  // Times one whole transfer. `source` is the full path of a file, while `path` is the folder it
  // goes into. The two directions run at once, so each passes an id of its own.
  auto transfer = [&](std::string direction, std::string source, std::string path, std::string id) {
    request r;
    r.action = "transfer";
    r.direction = std::move(direction);
    r.kind = "file";
    r.source = std::move(source);
    r.path = std::move(path);
    r.transferId = std::move(id);
    r.profile = p;
    return bench::seconds([&] { (void)transferWithoutAdmission(a, context(), r); });
  };
  // std::launch::async forces a thread of its own. With the default policy the upload could wait
  // until get() and run after the download, and the limits would not be tested together.
  auto upTime = std::async(std::launch::async, [&] {
    return transfer("upload", localSide.path + "/limited-up.bin", serverSide.path, "up");
  });
  const double downSeconds = transfer("download", serverSide.path + "/limited.bin", down.path(), "down");
  // The upload's time is taken inside its own thread, so waiting here adds nothing to it. Both
  // transfers have ended before the rates change below.
  const double upSeconds = upTime.get();
  set.uploadKBps = set.downloadKBps = 0;
  (void)bandwidthRequest(a, context(), set);

  // rclone's own SFTP client, with the same limit.
  const std::vector<std::string> rcloneRemote = {"--sftp-host", "127.0.0.1", "--sftp-port", std::to_string(server.port()),
                                                 "--sftp-user", testing::sshdServer::keyUser, "--sftp-key-file",
                                                 server.clientKey(), "--bwlimit", "1M", "-q"};
  // The ":sftp:" remote is described by flags alone, and --config points into the temporary data
  // folder, which keeps the user's own rclone configuration out of the run.
  auto rclone = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> argv{"rclone", "copyto"};
    argv.insert(argv.end(), rcloneRemote.begin(), rcloneRemote.end());
    argv.insert(argv.end(), {from, to, "--config", data.path() + "/rclone.conf"});
    return argv;
  };
  // -1 means not measured; the report tests for it when rclone is missing.
  double rcloneDown = -1, rcloneUp = -1;
  if (run({"rclone", "version"})) {
    ::unlink((down.path() + "/limited.bin").c_str());
    // Both rclone copies go to names the engine has not written, since rclone skips a target that
    // already matches its source.
    auto upPeer = std::async(std::launch::async, [&] {
      return bench::seconds([&] { run(rclone(localSide.path + "/limited-up.bin", ":sftp:" + serverSide.path + "/rclone-up.bin")); });
    });
    rcloneDown = bench::seconds([&] { run(rclone(":sftp:" + serverSide.path + "/limited.bin", down.path() + "/rclone.bin")); });
    rcloneUp = upPeer.get();
  }

  // 2. Local digest.
  auto root = rooted::open(localSide.path);
  const entry local = listedFile(localSide.path, "big.bin");
  const double engineLocal = bench::medianSeconds(3, nullptr, [&] { return !!hashLocalContent(context(), *root, local); });
  // The peer's time includes starting the process, which is small beside hashing 1 GiB.
  const double peerLocal = bench::medianSeconds(3, nullptr, [&] { return run({"sha256sum", localSide.path + "/big.bin"}); });

  // 3. Server digest.
  const entry remote = listedFile(serverSide.path, "big.bin");
  const double engineRemote = bench::medianSeconds(3, nullptr, [&] {
    // The callback can only return a problem, so the digest's outcome leaves through this flag. It
    // stays false if the session never opens.
    bool ok = false;
    (void)openSession(a.ssh, context(), p, std::chrono::hours(1), false, [&](wire& w) -> std::optional<problem> {
      ok = !!hashSFTPContent(context(), w, serverSide.path, remote);
      return std::nullopt;
    });
    return ok;
  });
  app pinned(data.path());
  // The peers check the server against the host key pinned for the engine, found through the same
  // profile.
  const std::string pin = trustPath(pinned.data, checked(p).value);
  std::vector<std::string> ssh = bench::peerSSHOptions(*knownHostsOption(pin), server, cipher);
  // Here the server does the hashing and only the digest crosses the connection, while the engine
  // fetches the whole content. Each run also logs in anew.
  const double sshHash = bench::medianSeconds(3, nullptr, [&] {
    std::vector<std::string> argv{"ssh"};
    argv.insert(argv.end(), ssh.begin(), ssh.end());
    argv.insert(argv.end(), {"-p", std::to_string(server.port()), "corvkey@127.0.0.1", "sha256sum " + remote.path});
    return run(argv);
  });
  // With one 32 KiB READ in flight, 1 GiB takes 32,768 round trips one after another.
  const double sftpOne = bench::medianSeconds(3, nullptr, [&] {
    std::vector<std::string> argv{"sftp", "-q", "-R", "1", "-B", "32768"};
    argv.insert(argv.end(), ssh.begin(), ssh.end());
    testing::writeFile(data.path() + "/batch", "get " + remote.path + " /dev/null\n");
    // sftp takes the port as -P, where ssh takes -p.
    argv.insert(argv.end(), {"-P", std::to_string(server.port()), "-b", data.path() + "/batch", "corvkey@127.0.0.1"});
    return run(argv);
  });
  // Comes after the last use of the engine's connections and while the server is still running.
  closeSharedConnections(a.ssh);

  // Holds bytes, 31,457,280, so dividing by seconds gives B/s. A run of 31 s gives about 1,014,751
  // B/s, printed as -3.2%.
  const double mib = static_cast<double>(limitedSize);
  std::printf("speed limit 1024 KB/s (1,048,576 B/s) up and down at once, %zu MiB each way\n", limitedSize >> 20);
  std::printf("  engine  down %8.0f B/s (%+.1f%%)   up %8.0f B/s (%+.1f%%)\n", mib / downSeconds,
              100 * (mib / downSeconds / limit - 1), mib / upSeconds, 100 * (mib / upSeconds / limit - 1));
  if (rcloneDown > 0)
    std::printf("  rclone  down %8.0f B/s (%+.1f%%)   up %8.0f B/s (%+.1f%%)   --bwlimit 1M\n", mib / rcloneDown,
                100 * (mib / rcloneDown / limit - 1), mib / rcloneUp, 100 * (mib / rcloneUp / limit - 1));
  else
    std::printf("  rclone  not available\n");
  std::printf("goal: within ±5%% of the limit\n");
  // Ratios are peer time ÷ engine time: 2.5 s against 2.0 s prints 1.25, the engine being faster.
  std::printf("SHA-256 of 1 GiB on tmpfs: hashLocalContent %.3f s, sha256sum %.3f s, speed ratio %.2f (goal 1.00)\n",
              engineLocal, peerLocal, peerLocal / engineLocal);
  std::printf("SHA-256 of a 1 GiB server file: hashSFTPContent %.3f s; ssh sha256sum %.3f s, ratio %.2f (report)\n",
              engineRemote, sshHash, sshHash / engineRemote);
  std::printf("                                sftp -R 1 -B 32768 %.3f s, ratio %.2f (goal >= 1.00)\n", sftpOne,
              sftpOne / engineRemote);
  // Read after the work, so the averages include the load of the benchmark itself.
  uptime();
  return 0;
}
