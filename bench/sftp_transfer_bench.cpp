// SFTP file transfer: a 1 GiB download and a 1 GiB upload through the
// engine's API (`transfer`) against a private sshd on loopback, beside
// OpenSSH's `sftp` (default options, its own connection) doing the same, and
// the pipe ceiling: `ssh host cat file` into /dev/null (and `cat > /dev/null`
// fed from the file for the upload side), and the same pipe writing a file
// where the engine writes one: `ssh host cat file` into a file in the local
// tmpfs folder, and `ssh host 'cat > file'` into the server's folder. Every
// peer uses the one cipher the server offers (aes128-gcm@openssh.com); every
// file lies on tmpfs. Each figure is the median of a few runs; the ratios are
// the engine's speed over the peer's. Needs root, as the test server does.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "bench_files.hpp"
#include "measure.hpp"
#include "core/profile.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"

using namespace corvidel;

namespace {

constexpr std::size_t fileSize = std::size_t(1) << 30;
constexpr int runs = 3;
constexpr const char* cipher = "aes128-gcm@openssh.com";

using bench::run;
using bench::shmFolder;

void writeBig(const std::string& path) { bench::writeBig(path, fileSize); }

void line(const char* what, double engine, double peer, const char* peerName) {
  const double gib = static_cast<double>(fileSize) / (1 << 30);
  std::printf("%-10s engine %7.3f s (%6.0f MiB/s)   %-16s %7.3f s (%6.0f MiB/s)   speed ratio %.2f\n",
              what, engine, 1024 * gib / engine, peerName, peer, 1024 * gib / peer, peer / engine);
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the SFTP transfer benchmark needs root and sshd; skipped\n");
    return 0;
  }
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 1;
  app local(data.path());
  const std::string pin = trustPath(local.data, checked(connected->p).value);

  const std::string tag = std::to_string(::getpid());
  shmFolder serverSide("corvidel-bench-server-" + tag), localSide("corvidel-bench-local-" + tag);
  const std::string remoteFile = serverSide.path + "/big.bin", localFile = localSide.path + "/up.bin";
  writeBig(remoteFile);
  writeBig(localFile);
  const std::string downloaded = localSide.path + "/big.bin", uploaded = serverSide.path + "/up.bin";
  auto clear = [&] {
    ::unlink(downloaded.c_str());
    ::unlink(uploaded.c_str());
  };

  auto transfer = [&](const std::string& direction, const std::string& source, const std::string& path) {
    auto reply = bench::longAPI(engine, {{"action", "transfer"}, {"direction", direction}, {"kind", "file"},
                                         {"profile", connected->profileJSON}, {"source", source}, {"path", path}});
    if (!reply || reply->contains("error")) {
      std::fprintf(stderr, "transfer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
      return false;
    }
    return true;
  };
  std::vector<std::string> ssh = bench::peerSSHOptions(*knownHostsOption(pin), server, cipher);
  auto sftpBatch = [&](const std::string& command) { return bench::sftpBatch(ssh, server, data.path(), command); };
  auto sshRun = [&](const std::string& remote, int input = -1, int output = -1) {
    std::vector<std::string> argv{"ssh"};
    argv.insert(argv.end(), ssh.begin(), ssh.end());
    argv.insert(argv.end(), {"-p", std::to_string(server.port()), "corvkey@127.0.0.1", remote});
    return run(argv, input, {}, output);
  };

  const double engineDown = bench::medianSeconds(runs, clear, [&] { return transfer("download", remoteFile, localSide.path); });
  const double engineUp = bench::medianSeconds(runs, clear, [&] { return transfer("upload", localFile, serverSide.path); });
  if (std::getenv("BENCH_ENGINE_ONLY")) {
    std::printf("engine down %.3f s, up %.3f s\n", engineDown, engineUp);
    return 0;
  }
  const double sftpDown = bench::medianSeconds(runs, clear, [&] { return sftpBatch("get " + remoteFile + " " + downloaded); });
  const double sftpUp = bench::medianSeconds(runs, clear, [&] { return sftpBatch("put " + localFile + " " + uploaded); });
  const double pipeDown = bench::medianSeconds(runs, clear, [&] { return sshRun("cat " + remoteFile); });
  // The same pipe over the engine's shared master, which the engine's
  // sessions use: what the master's extra hop costs.
  std::vector<std::string> overMaster = ssh;
  overMaster.insert(overMaster.end(), {"-o", "ControlMaster=no", "-o",
                                       "ControlPath=" + *sshControlPath(local.ssh, checked(connected->p).value)});
  const double pipeMaster = bench::medianSeconds(runs, clear, [&] {
    std::vector<std::string> argv{"ssh"};
    argv.insert(argv.end(), overMaster.begin(), overMaster.end());
    argv.insert(argv.end(), {"-p", std::to_string(server.port()), "corvkey@127.0.0.1", "cat " + remoteFile});
    return run(argv);
  });
  const double pipeUp = bench::medianSeconds(runs, clear, [&] {
    int fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
    bool r = sshRun("cat > /dev/null", fd);
    ::close(fd);
    return r;
  });
  const double fileDown = bench::medianSeconds(runs, clear, [&] {
    int fd = ::open(downloaded.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool r = fd >= 0 && sshRun("cat " + remoteFile, -1, fd);
    if (fd >= 0) ::close(fd);
    return r;
  });
  const double fileUp = bench::medianSeconds(runs, clear, [&] {
    int fd = ::open(localFile.c_str(), O_RDONLY | O_CLOEXEC);
    bool r = sshRun("cat > " + uploaded, fd);
    ::close(fd);
    return r;
  });
  clear();

  std::printf("1 GiB over SFTP on loopback, cipher %s, files on tmpfs, median of %d runs\n", cipher, runs);
  line("download", engineDown, sftpDown, "sftp get");
  line("upload", engineUp, sftpUp, "sftp put");
  line("download", engineDown, pipeDown, "ssh cat");
  line("upload", engineUp, pipeUp, "ssh cat >");
  line("download", engineDown, fileDown, "ssh cat > file");
  line("upload", engineUp, fileUp, "ssh 'cat > file'");
  line("download", engineDown, pipeMaster, "ssh cat, master");
  std::printf("goal: speed ratio >= 1.00 against sftp, >= 0.85 against the pipe\n");
  return 0;
}
