// Folder transfers to ProFTPD's mod_sftp through the engine's API against
// `lftp mirror -R` / `mirror` over SFTP on the same server in the same run,
// with the server's default settings and with `SFTPMaxChannels 1`. Run it as
// root:
//
//     cmake --build build --target bench_proftpd_folder && build/bench/bench_proftpd_folder
//
// (BENCH_RUNS=n takes the median of n runs per figure; 3 by default.)
//
// Rows: 300 files of 64 KiB in 30 folders, up and down; every file lies on
// tmpfs. A ratio is the peer's time over the engine's: above 1 the engine is
// ahead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "core/profile.hpp"
#include "measure.hpp"
#include "proftpd_sftp.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_tools.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

using namespace corvidel;
using bench::run;
using bench::shmFolder;

namespace {

int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 3;
}

void row(const std::string& what, double engine, const char* peer, double theirs) {
  if (engine < 0 || theirs < 0) {
    std::printf("%-36s engine %8.2f s   %-16s %8.2f s   (a run failed)\n", what.c_str(), engine, peer, theirs);
    return;
  }
  std::printf("%-36s engine %8.2f s   %-16s %8.2f s   ratio %.2f\n", what.c_str(), engine, peer, theirs,
              theirs / engine);
}

bool ok(const std::optional<json>& reply, const char* what) {
  if (reply && (!reply->contains("error") || (*reply)["error"].value("warning", false))) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, reply ? reply->dump().c_str() : "no reply");
  return false;
}

// One server setting: the engine and lftp, each up and down.
void measure(int n, int maxChannels, const std::string& tree) {
  testing::proftpdSFTP server({.maxChannels = maxChannels});
  const std::string setting = maxChannels ? "SFTPMaxChannels " + std::to_string(maxChannels) : "default settings";
  if (!server.started()) {
    std::printf("ProFTPD (%s) did not start: no figures\n", setting.c_str());
    return;
  }
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const profile p = server.keyProfile();
  const json profileJSON = json_fields::encodeValue(p);
  json connected = testing::connectReviewed(engine, profileJSON);
  if (connected.contains("error")) {
    std::printf("connect to ProFTPD (%s) failed: %s\n", setting.c_str(), connected.dump().c_str());
    return;
  }
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(maxChannels);
  shmFolder remote("corvidel-bench-proftpd-" + tag), back("corvidel-bench-proftpd-back-" + tag);
  auto folder = [&](const std::string& direction, const std::string& source, const std::string& path) {
    return ok(bench::longAPI(engine, {{"action", "transfer"}, {"kind", "folder"}, {"direction", direction},
                                      {"profile", profileJSON}, {"source", source}, {"path", path}}),
              "folder transfer");
  };
  // lftp signs in with the key through its own ssh, trusting the pins the
  // engine's connect wrote.
  const std::string knownHosts = *knownHostsOption(trustPath(data.path(), checked(p).value));
  std::string connectProgram = "ssh -a -x -F none -o BatchMode=yes -o '" + knownHosts + "' -o IdentitiesOnly=yes -i '" +
                               p.key + "'";
  auto lftp = [&](const std::string& mirror) {
    return run({"lftp", "-c",
                "set sftp:connect-program \"" + connectProgram + "\"; open -u corvkey, sftp://127.0.0.1:" +
                    std::to_string(server.port()) + "; " + mirror});
  };
  auto fresh = [](const shmFolder& f) { return [&f] { f.empty(); }; };

  const double up = bench::medianSeconds(n, fresh(remote), [&] { return folder("upload", tree, remote.path); });
  const double lftpUp =
      bench::medianSeconds(n, fresh(remote), [&] { return lftp("mirror -R " + tree + " " + remote.path + "/tree"); });
  remote.empty();
  (void)folder("upload", tree, remote.path);
  const double down =
      bench::medianSeconds(n, fresh(back), [&] { return folder("download", remote.path + "/tree", back.path); });
  const double lftpDown =
      bench::medianSeconds(n, fresh(back), [&] { return lftp("mirror " + remote.path + "/tree " + back.path + "/tree"); });
  row("300 files, 30 folders up (" + setting + ")", up, "lftp mirror -R", lftpUp);
  row("300 files, 30 folders down (" + setting + ")", down, "lftp mirror", lftpDown);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!testing::proftpdSFTP::available()) {
    std::fprintf(stderr, "the ProFTPD folder benchmark needs root and ProFTPD's mod_sftp; skipped\n");
    return 0;
  }
  ::setenv("TMPDIR", bench::tmpfs, 1);  // every temporary folder on tmpfs
  const int n = runs();
  const std::string tag = std::to_string(::getpid());
  shmFolder local("corvidel-bench-proftpd-local-" + tag);
  const std::string tree = local.path + "/tree";
  ::mkdir(tree.c_str(), 0755);
  testing::foldersOfFiles(tree, 30, 1, 10, 64 * 1024);

  std::printf("Folder transfers to ProFTPD mod_sftp on loopback, files on tmpfs, median of %d runs\n", n);
  (void)std::system("uptime");  // the machine's load beside the figures
  std::fflush(stdout);
  measure(n, 0, tree);
  measure(n, 1, tree);
  (void)std::system("uptime");
  std::printf("goal: every ratio above 1\n");
  return 0;
}
