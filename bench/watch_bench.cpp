// Watch and upload against rclone and find. Run it as root, on a quiet
// machine for figures that mean something:
//
//     cmake --build build --target bench_watch && build/bench/bench_watch
//
// (BENCH_RUNS=n takes the median of n runs per figure; 3 by default.)
//
// Rows: 1,000 files of 4 KiB, all changed at once in a watched folder: the
// time from the last change until the engine's watcher has them all on the
// server, against `rclone copy` of the same folder to the same sshd started
// at that moment (goal: at most 3 times its time; the watcher polls every
// 2 s and lets a file rest 1.5 s, then sends one file at a time). Then the
// CPU time of one watcher cycle over 20,000 unchanged files against `find
// -printf '%s %T@ %i\n'` over the same tree. Every file lies on tmpfs. A
// ratio is the engine's figure over the peer's: below 1 the engine is ahead.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "measure.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "sync/watch.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

using namespace corvidel;
using bench::shmFolder;

namespace {

constexpr const char* cipher = "aes128-gcm@openssh.com";
constexpr int changedFiles = 1000;
constexpr int scannedFiles = 20000;

int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 3;
}

double cpuSeconds(int who) {
  rusage u {};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void writeAll(const std::string& folder, int seed) {
  for (int i = 0; i < changedFiles; ++i)
    testing::writeFile(folder + "/f" + std::to_string(i) + ".dat", testing::pattern(4096, seed + i));
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the watch benchmark needs root and sshd; skipped\n");
    return 0;
  }
  const int n = runs();
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 1;

  const std::string tag = std::to_string(::getpid());
  shmFolder here("corvidel-bench-watch-here-" + tag), there("corvidel-bench-watch-there-" + tag),
      peer("corvidel-bench-watch-peer-" + tag), tree("corvidel-bench-watch-tree-" + tag);
  const std::string knownHosts = data.path() + "/rclone_known_hosts";
  testing::writeFile(knownHosts, server.hostKeyLine() + "\n", 0600);
  const std::string remote = ":sftp,host=127.0.0.1,port=" + std::to_string(server.port()) +
                             ",user=corvkey,key_file=" + server.clientKey() + ",known_hosts_file=" + knownHosts +
                             ",ciphers=" + cipher + ":";

  std::printf("Watch and upload on tmpfs and the loopback sshd with %s, median of %d runs\n", cipher, n);
  std::fflush(stdout);
  (void)std::system("uptime");  // the machine's load beside the figures

  // --- 1,000 changed files -----------------------------------------------------
  std::vector<double> watchTimes, rcloneTimes;
  for (int run = 0; run < n; ++run) {
    there.empty();
    peer.empty();
    here.empty();
    writeAll(here.path, 0);
    json started = engine.api({{"action", "watch-start"}, {"localPath", here.path}, {"remotePath", there.path},
                               {"profile", connected->profileJSON}});
    if (started.contains("error")) {
      std::fprintf(stderr, "watch-start: %s\n", started.dump().c_str());
      return 1;
    }
    const std::string id = started["watch"]["id"];
    writeAll(here.path, 7 + run);
    const auto lastChange = std::chrono::steady_clock::now();
    bool done = testing::waitFor(
        [&] {
          json s = engine.api({{"action", "watch-status"}});
          for (const auto& w : s.value("watches", json::array()))
            if (w["id"] == id) return w.value("uploaded", 0) >= changedFiles;
          return false;
        },
        std::chrono::minutes(10));
    const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastChange).count();
    engine.api({{"action", "watch-stop"}, {"id", id}});
    if (!done || testing::namesIn(there.path).size() != changedFiles) {
      std::fprintf(stderr, "the watcher did not send every file\n");
      return 1;
    }
    watchTimes.push_back(watched);
    rcloneTimes.push_back(bench::seconds([&] {
      if (!bench::run({"rclone", "copy", "--config", "/dev/null", "-q", here.path, remote + peer.path}))
        std::fprintf(stderr, "rclone copy failed\n");
    }));
    if (testing::namesIn(peer.path).size() != changedFiles) {
      std::fprintf(stderr, "rclone did not copy every file\n");
      return 1;
    }
  }
  const double watchMedian = bench::median(watchTimes), rcloneMedian = bench::median(rcloneTimes);
  std::printf("%-40s watcher %7.2f s   rclone copy %7.2f s   ratio %.2f (goal at most 3)\n",
              "1,000 files of 4 KiB changed at once", watchMedian, rcloneMedian, watchMedian / rcloneMedian);
  std::fflush(stdout);

  // --- One cycle over 20,000 files -----------------------------------------------
  for (int i = 0; i < 100; ++i) {
    const std::string folder = tree.path + "/d" + std::to_string(i);
    ::mkdir(folder.c_str(), 0755);
    testing::manyFiles(folder, scannedFiles / 100, 16);
  }
  watchRegistry reg;
  reg.interval = std::chrono::hours(24);  // only the cycles measured here
  reg.services.connected = [&](const std::string&) -> std::optional<profile> { return connected->p; };
  auto w = reg.start({tree.path, "/", connected->p, {}, ""});
  if (!w) {
    std::fprintf(stderr, "start: %s\n", w.failure().title.c_str());
    return 1;
  }
  auto watched = reg.get(w->id);
  std::vector<double> cycleCPU, findCPU;
  for (int run = 0; run < n; ++run) {
    const double before = cpuSeconds(RUSAGE_THREAD);
    watched->cycle();
    cycleCPU.push_back(cpuSeconds(RUSAGE_THREAD) - before);
    const double children = cpuSeconds(RUSAGE_CHILDREN);
    bench::run({"sh", "-c", "find '" + tree.path + "' -printf '%s %T@ %i\\n' >/dev/null"});
    findCPU.push_back(cpuSeconds(RUSAGE_CHILDREN) - children);
  }
  const double cycleMedian = bench::median(cycleCPU), findMedian = bench::median(findCPU);
  std::printf("%-40s cycle   %7.3f s   find        %7.3f s   ratio %.2f (CPU time)\n",
              "one cycle over 20,000 files", cycleMedian, findMedian, cycleMedian / findMedian);
  (void)std::system("uptime");
  return 0;
}
