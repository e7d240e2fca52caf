// Copies on this computer, duplicates on a server and copies between two
// accounts of a server, through the engine's API against the peers doing
// the same in the same run. Run it as root, on a quiet machine for figures
// that mean something:
//
//     cmake --build build --target bench_copies && build/bench/bench_copies
//
// (BENCH_RUNS=n takes the median of n runs per figure; 3 by default.)
//
// Rows: `copy-local` of one 1 GiB file and of 10,000 files of 4 KiB in 100
// folders against `cp -a` (goal: at most 1.2 times its time);
// `duplicate-remote` of a 1 GiB server file by the server against `ssh host
// cp`, and through here (a server without copy-data) against `sftp get` then
// `sftp put`; a copy between two tabs of 1 GiB against `sftp get` then `sftp
// put` (goal: no slower). Every file lies on tmpfs. A ratio is the peer's
// time over the engine's: above 1 the engine is ahead.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "core/profile.hpp"
#include "measure.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_tools.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

using namespace corvidel;
using bench::run;
using bench::shmFolder;

namespace {

constexpr const char* cipher = "aes128-gcm@openssh.com";
constexpr std::size_t bigSize = std::size_t(1) << 30;

int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 3;
}

void row(const char* what, double engine, const char* peer, double theirs) {
  if (engine < 0 || theirs < 0) {
    std::printf("%-34s engine %8.2f s   %-22s %8.2f s   (a run failed)\n", what, engine, peer, theirs);
    return;
  }
  std::printf("%-34s engine %8.2f s   %-22s %8.2f s   ratio %.2f\n", what, engine, peer, theirs, theirs / engine);
  std::fflush(stdout);
}

bool ok(const std::optional<json>& reply, const char* what) {
  if (reply && (!reply->contains("error") || (*reply)["error"].value("warning", false))) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, reply ? reply->dump().c_str() : "no reply");
  return false;
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the copies benchmark needs root and sshd; skipped\n");
    return 0;
  }
  ::setenv("TMPDIR", bench::tmpfs, 1);  // private folders on tmpfs
  const int n = runs();
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  testing::sshdOptions without = so;
  without.sftpFlags = "-P copy-data";
  testing::sshdServer plain(without);
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected || !plain.started()) return 1;
  profile plainProfile = testing::keyProfile(plain);
  testing::writeFile(trustPath(data.path(), plainProfile), plain.hostKeyLine() + "\n", 0600);
  json plainJSON = json_fields::encodeValue(plainProfile);
  // A second tab on the same account, the destination of the copies between servers.
  json second = engine.api({{"action", "connect"}, {"connectionId", "second"}, {"profile", connected->profileJSON}});
  if (second.contains("error")) {
    std::fprintf(stderr, "second tab: %s\n", second.dump().c_str());
    return 1;
  }

  const std::string tag = std::to_string(::getpid());
  shmFolder src("corvidel-bench-copy-src-" + tag), dst("corvidel-bench-copy-dst-" + tag),
      peer("corvidel-bench-copy-peer-" + tag);
  const std::string big = src.path + "/big.bin", tree = src.path + "/tree";
  bench::writeBig(big, bigSize);
  shmFolder::own(big);
  ::mkdir(tree.c_str(), 0755);
  for (int i = 0; i < 100; ++i) {
    const std::string folder = tree + "/d" + std::to_string(i);
    ::mkdir(folder.c_str(), 0755);
    testing::manyFiles(folder, 100, 4096);
  }

  auto copyLocal = [&](const std::string& name) {
    return ok(bench::longAPI(engine, {{"action", "copy-local"}, {"transferId", "bench"}, {"path", src.path},
                                      {"destination", dst.path}, {"names", {name}}}),
              "copy-local");
  };
  auto duplicate = [&](const json& profileJSON) {
    return ok(bench::longAPI(engine, {{"action", "duplicate-remote"}, {"transferId", "bench"}, {"path", src.path},
                                      {"name", "big.bin"}, {"kind", "file"}, {"destination", dst.path},
                                      {"profile", profileJSON}}),
              "duplicate-remote");
  };
  auto relay = [&] {
    return ok(bench::longAPI(engine, {{"action", "transfer"}, {"direction", "relay"}, {"transferId", "bench"},
                                      {"kind", "file"}, {"source", big}, {"sourceProfile", connected->profileJSON},
                                      {"path", dst.path}, {"profile", connected->profileJSON},
                                      {"connectionId", "second"}}),
              "relay");
  };
  const std::string knownHosts = *knownHostsOption(trustPath(data.path(), checked(connected->p).value));
  const std::vector<std::string> ssh = bench::peerSSHOptions(knownHosts, server, cipher);
  auto sftpBatch = [&](const testing::sshdServer& s, const std::string& command) {
    return bench::sftpBatch(ssh, s, data.path(), command);
  };
  const std::string plainHosts = *knownHostsOption(trustPath(data.path(), checked(plainProfile).value));
  const std::vector<std::string> plainSSH = bench::peerSSHOptions(plainHosts, plain, cipher);
  auto empty = [&] {
    dst.empty();
    peer.empty();
  };

  std::printf("Copies on tmpfs and the loopback sshd with %s, median of %d runs\n", cipher, n);
  std::fflush(stdout);
  (void)std::system("uptime");  // the machine's load beside the figures

  row("copy-local 1 GiB file", bench::medianSeconds(n, empty, [&] { return copyLocal("big.bin"); }), "cp -a",
      bench::medianSeconds(n, empty, [&] { return run({"cp", "-a", big, dst.path + "/"}); }));
  row("copy-local 10,000 files in 100", bench::medianSeconds(n, empty, [&] { return copyLocal("tree"); }), "cp -a",
      bench::medianSeconds(n, empty, [&] { return run({"cp", "-a", tree, dst.path + "/"}); }));

  std::vector<std::string> sshCp{"ssh"};
  sshCp.insert(sshCp.end(), ssh.begin(), ssh.end());
  sshCp.insert(sshCp.end(), {"-p", std::to_string(server.port()), "corvkey@127.0.0.1", "cp", big, dst.path + "/ssh-copy.bin"});
  row("duplicate by the server 1 GiB", bench::medianSeconds(n, empty, [&] { return duplicate(connected->profileJSON); }),
      "ssh host cp", bench::medianSeconds(n, empty, [&] { return run(sshCp); }));

  auto getThenPut = [&](const testing::sshdServer& s, const std::vector<std::string>& options) {
    return [&s, &options, &peer, &data, &big, &dst] {
      return bench::sftpBatch(options, s, data.path(), "get " + big + " " + peer.path + "/big.bin") &&
             bench::sftpBatch(options, s, data.path(), "put " + peer.path + "/big.bin " + dst.path + "/peer.bin");
    };
  };
  (void)sftpBatch;
  row("duplicate through here 1 GiB", bench::medianSeconds(n, empty, [&] { return duplicate(plainJSON); }),
      "sftp get + put", bench::medianSeconds(n, empty, getThenPut(plain, plainSSH)));
  row("copy between tabs 1 GiB", bench::medianSeconds(n, empty, relay), "sftp get then put",
      bench::medianSeconds(n, empty, getThenPut(server, ssh)));
  (void)std::system("uptime");
  return 0;
}
