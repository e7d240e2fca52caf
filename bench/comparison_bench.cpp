// Folder comparison scans through the engine's API against the peers reading
// the same two trees, one loopback run against a private sshd (needs root):
//
//     cmake --build build --target bench_comparison && build/bench/bench_comparison
//
// (BENCH_RUNS=n takes the median of n runs per figure; 3 by default.
// BENCH_PART=scan or BENCH_PART=plan runs only that half.)
//
// Two pairs of equal trees of 50,000 entries on each side (100,000 together,
// the scan's limit): one flat folder of 50,000 files, and 5,000 folders of 9
// files. Each is scanned by `compare-tree` (metadata only, no filters), by
// `rclone check --size-only` (goal: the engine at most 1.0x rclone's time) and
// by `rsync -rn --size-only` over ssh (the floor: rsync lists the server
// tree in one stream of its own). A ratio is the peer's time over the
// engine's: above 1 the engine is ahead. Files lie on tmpfs; the private sshd
// offers one cipher, which every client uses. The machine's load (uptime) is
// printed beside the figures.
//
// Then an update plan of 10,000 create-file items of 1 KiB (the plan built
// from a scan of the local folder against an empty server folder) applied by
// `execute-plan`, against `rclone copy --sftp-disable-hashcheck` (goal: the
// engine within 1.25x rclone's time) and plain `rclone copy`, which hashes
// each copied file over ssh. The server folder is emptied before every run.
#include <sys/stat.h>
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
#include "tree_testing.hpp"

using namespace corvidel;
using bench::run;
using bench::shmFolder;

namespace {

constexpr const char* cipher = "aes128-gcm@openssh.com";

// Whether this half of the benchmark runs (BENCH_PART unset: both).
bool part(const char* name) {
  const char* p = std::getenv("BENCH_PART");
  return !p || !*p || std::string(p) == name;
}

int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 3;
}

void row(const char* what, double engine, const char* peer, double theirs) {
  if (engine < 0 || theirs < 0) {
    std::printf("%-30s engine %7.2f s   %-26s %7.2f s   (a run failed)\n", what, engine, peer, theirs);
    return;
  }
  std::printf("%-30s engine %7.2f s   %-26s %7.2f s   ratio %.2f\n", what, engine, peer, theirs, theirs / engine);
}

// 5,000 folders of 9 small files each.
void foldersOfNine(const std::string& root) {
  for (int d = 0; d < 5000; ++d) {
    char name[16];
    std::snprintf(name, sizeof name, "/d%04d", d);
    const std::string folder = root + name;
    ::mkdir(folder.c_str(), 0755);
    testing::manyFiles(folder, 9, 16);
  }
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the comparison benchmark needs root and sshd; skipped\n");
    return 0;
  }
  ::setenv("TMPDIR", bench::tmpfs, 1);
  const int n = runs();
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 1;

  const std::string tag = std::to_string(::getpid());
  shmFolder local("corvidel-bench-local-" + tag), remote("corvidel-bench-server-" + tag);
  struct pair {
    const char* what;
    std::string name;
  };
  const pair pairs[] = {{"flat, 50,000 + 50,000 files", "flat"}, {"5,000 folders x 9, both sides", "nested"}};
  for (const std::string& side : {local.path, remote.path}) {
    ::mkdir((side + "/flat").c_str(), 0755);
    testing::manyFiles(side + "/flat", 50'000, 16);
    ::mkdir((side + "/nested").c_str(), 0755);
    foldersOfNine(side + "/nested");
  }

  const std::string knownHosts = *knownHostsOption(trustPath(data.path(), checked(connected->p).value));
  const std::vector<std::string> ssh = bench::peerSSHOptions(knownHosts, server, cipher);
  std::string rsh = "ssh -p " + std::to_string(server.port());
  for (const std::string& a : ssh) rsh += " '" + a + "'";
  const std::vector<std::string> rcloneEnv{
      "RCLONE_CONFIG_BENCH_TYPE=sftp", "RCLONE_CONFIG_BENCH_HOST=127.0.0.1",
      "RCLONE_CONFIG_BENCH_PORT=" + std::to_string(server.port()), "RCLONE_CONFIG_BENCH_USER=corvkey",
      "RCLONE_CONFIG_BENCH_KEY_FILE=" + server.clientKey(), "RCLONE_CONFIG_BENCH_DISABLE_HASHCHECK=true",
      "RCLONE_CONFIG=/dev/null"};

  std::printf("Folder comparison scans on loopback, private sshd with %s, files on tmpfs, median of %d runs\n", cipher,
              n);
  std::fflush(stdout);
  (void)std::system("uptime");
  int scanId = 0;
  for (const pair& p : pairs) {
    if (!part("scan")) break;
    const std::string here = local.path + "/" + p.name, there = remote.path + "/" + p.name;
    const double engineTime = bench::medianSeconds(n, nullptr, [&] {
      // The answer is checked by its first key, not parsed: parsing 100,000
      // entries here would time this program's JSON library, not the scan.
      auto reply = bench::longAPIText(engine, {{"action", "compare-tree"}, {"path", here}, {"source", there},
                                               {"profile", connected->profileJSON}, {"noFilters", true},
                                               {"comparisonId", "bench-" + std::to_string(++scanId)}});
      const bool ok = reply && reply->starts_with("{\"comparison\":{");
      if (!ok) std::fprintf(stderr, "compare-tree failed: %s\n", reply ? reply->substr(0, 400).c_str() : "no reply");
      return ok;
    });
    const double rcloneTime = bench::medianSeconds(n, nullptr, [&] {
      return run({"rclone", "check", "--size-only", "--quiet", here, "bench:" + there}, -1, rcloneEnv);
    });
    const double rsyncTime = bench::medianSeconds(n, nullptr, [&] {
      return run({"rsync", "-rn", "--size-only", "-e", rsh, here + "/", "corvkey@127.0.0.1:" + there + "/"});
    });
    row(p.what, engineTime, "rclone check --size-only", rcloneTime);
    row(p.what, engineTime, "rsync -rn --size-only", rsyncTime);
    std::fflush(stdout);
  }

  if (!part("plan")) {
    (void)std::system("uptime");
    return 0;
  }
  // 10,000 new files of 1 KiB through an update plan.
  const std::string upFrom = local.path + "/plan", upTo = remote.path + "/plan";
  ::mkdir(upFrom.c_str(), 0755);
  testing::manyFiles(upFrom, 10'000, 1024);
  ::mkdir(upTo.c_str(), 0755);
  shmFolder::own(upTo);
  auto emptyServer = [&] { (void)testing::runProgram({"find", upTo, "-mindepth", "1", "-delete"}); };
  auto scanned = bench::longAPI(engine, {{"action", "compare-tree"}, {"path", upFrom}, {"source", upTo},
                                         {"profile", connected->profileJSON}, {"noFilters", true},
                                         {"comparisonId", "bench-plan"}});
  if (!scanned || !scanned->contains("comparison")) {
    std::fprintf(stderr, "the plan's scan failed: %s\n", scanned ? scanned->dump().substr(0, 400).c_str() : "no reply");
    return 1;
  }
  json items = json::array();
  for (const json& e : (*scanned)["comparison"]["local"]["entries"])
    items.push_back({{"name", e["name"]}, {"action", "create-file"},
                     {"source", {{"kind", "file"}, {"size", e["size"]}, {"sizeKnown", true}, {"modified", e["modified"]}}}});
  const json plan{{"direction", "upload"}, {"localRoot", upFrom}, {"remoteRoot", upTo}, {"items", items}};
  int planId = 0;
  const double planTime = bench::medianSeconds(n, emptyServer, [&] {
    auto reply = bench::longAPI(engine, {{"action", "execute-plan"}, {"planId", "bench-plan-" + std::to_string(++planId)},
                                         {"profile", connected->profileJSON}, {"plan", plan}});
    bool ok = reply && !reply->contains("error") && reply->contains("planResult");
    if (ok)
      for (const json& r : (*reply)["planResult"]["items"]) ok = ok && r["state"] == "done";
    if (!ok) std::fprintf(stderr, "execute-plan failed: %s\n", reply ? reply->dump().substr(0, 400).c_str() : "no reply");
    return ok;
  });
  std::printf("%-30s engine %7.2f s\n", "plan of 10,000 x 1 KiB files", planTime);
  std::fflush(stdout);
  std::vector<std::string> hashing(rcloneEnv.begin(), rcloneEnv.end());
  std::erase(hashing, std::string("RCLONE_CONFIG_BENCH_DISABLE_HASHCHECK=true"));
  const double copyTime = bench::medianSeconds(n, emptyServer, [&] {
    return run({"rclone", "copy", "--sftp-disable-hashcheck", "--quiet", upFrom, "bench:" + upTo}, -1, rcloneEnv);
  });
  const char* what = "plan of 10,000 x 1 KiB files";
  row(what, planTime, "rclone copy, no hash check", copyTime);
  std::fflush(stdout);
  const double hashedTime = bench::medianSeconds(n, emptyServer, [&] {
    return run({"rclone", "copy", "--quiet", upFrom, "bench:" + upTo}, -1, hashing);
  });
  row(what, planTime, "rclone copy", hashedTime);
  std::fflush(stdout);
  (void)std::system("uptime");
  return 0;
}
