// The text comparison against GNU diff. One command:
//
//   cmake --build build --target bench_text_diff && build/bench/bench_text_diff
//
// 1. In process: `diffLines` and `buildHunks` on two 100,000-line files with
//    scattered edits (about 1 line in 100 changed, removed or added), in
//    this program started again as a process of its own, so that its memory
//    is its own; timed inside it from reading the files as snapshots to the
//    hunks, with the memory that took above what the process held before.
//    Against `diff --minimal` and plain `diff` on the same files, timed as
//    whole runs (their start is a small part of them). Figures: median wall
//    time of 5 runs, the ratio peer time ÷ engine time (above 1: the engine
//    is faster), the added and removed counts, and the peak resident memory.
// 2. Through the API: `text-diff` on a 50,000-line pair (the comparison's line
//    limit) with the server file on the private sshd, against `ssh host cat
//    file | diff --minimal local -`. Needs root, as the test server does.
//
// The machine's load (uptime) is printed beside the figures; other work on
// the machine slows every side alike but not evenly, so rerun on a quiet one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "core/profile.hpp"
#include "core/paths.hpp"
#include "files/snapshot.hpp"
#include "files/text_diff.hpp"
#include "measure.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

using namespace corvidel;

namespace {

constexpr int runs = 5;

struct measured {
  double seconds = -1;
  long peakKiB = 0;
  long added = -1, removed = -1;
  double inner = -1;      // the time a run reported of itself
  long baselineKiB = 0;   // what it held before its work
};

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Two texts of `lines` lines; the second with about one line in 100
// changed, removed or followed by a new one.
std::pair<std::string, std::string> sample(int lines, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string a, b;
  char line[96];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(line, sizeof line, "%06d the quick brown fox %u\n", i, static_cast<unsigned>(random() % 1000));
    a += line;
    switch (random() % 300) {
      case 0:  // changed
        b += std::string("edited ") + line;
        break;
      case 1:  // removed
        break;
      case 2:  // another line added after it
        b += line;
        b += "inserted line " + std::to_string(i) + "\n";
        break;
      default:
        b += line;
    }
  }
  return {a, b};
}

// Runs a program and counts its standard output: lines that begin with '>'
// (added) and '<' (removed), as diff's normal format writes them, and the
// "#" line of this program's own diff mode. Wall time and peak memory come
// from the outside.
measured program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const auto start = bench::clockType::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  measured m;
  m.added = m.removed = 0;
  bool lineStart = true, inReport = false;
  std::string report;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (lineStart) {
        m.added += buf[i] == '>';
        m.removed += buf[i] == '<';
        inReport = buf[i] == '#';
      }
      if (inReport) report += buf[i];
      lineStart = buf[i] == '\n';
    }
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(bench::clockType::now() - start).count();
  m.peakKiB = usage.ru_maxrss;
  if (!report.empty()) std::sscanf(report.c_str(), "# %lf %ld", &m.inner, &m.baselineKiB);
  // diff answers 1 when the files differ, as this program's diff mode does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) m.seconds = -1;
  return m;
}

// The run of median time; its time is the run's own report when it gave one.
measured medianOf(const std::function<measured()>& once) {
  std::vector<measured> all;
  for (int i = 0; i < runs; ++i) {
    measured m = once();
    if (m.seconds < 0) return m;
    if (m.inner >= 0) m.seconds = m.inner;
    all.push_back(m);
  }
  std::sort(all.begin(), all.end(), [](const measured& x, const measured& y) { return x.seconds < y.seconds; });
  measured out = all[all.size() / 2];
  for (const measured& m : all) out.peakKiB = std::max(out.peakKiB, m.peakKiB);
  return out;
}

void row(const char* what, const measured& m, const measured& engine) {
  std::printf("  %-28s %8.1f ms  peak %7.1f MiB  +%ld -%ld", what, m.seconds * 1000, m.peakKiB / 1024.0, m.added,
              m.removed);
  if (m.baselineKiB) std::printf(" (%.1f MiB of it for the diff)", (m.peakKiB - m.baselineKiB) / 1024.0);
  if (&m != &engine && engine.seconds > 0) std::printf("  ratio %.2f", m.seconds / engine.seconds);
  std::printf("\n");
}

// This program's own diff mode: the two files read as snapshots, diffed,
// grouped into hunks; one line ">" per added and "<" per removed line, as
// the counting reads diff's output.
int engineDiff(const std::string& a, const std::string& b) {
  const long baseline = residentKiB();
  const auto start = bench::clockType::now();
  snapshotRules rules;
  rules.stage = "Benchmark";
  rules.limit = std::int64_t{1} << 30;
  rules.notFile = rules.tooLarge = [] { return issue("Benchmark", "UNREADABLE", "", ""); };
  auto left = readLocalSnapshot(folderOf(a), baseName(a), rules);
  auto right = readLocalSnapshot(folderOf(b), baseName(b), rules);
  if (!left || !right) return 2;
  const auto x = splitLines(*left), y = splitLines(*right);
  auto flags = diffLines(context(), x, y, std::int64_t{1} << 40);
  if (flags.err) return 2;
  auto hunks = buildHunks(x, y, flags.removed, flags.added, diffContextLines);
  std::string out;
  for (std::int64_t i = 0; i < hunks.added; ++i) out += ">\n";
  for (std::int64_t i = 0; i < hunks.removed; ++i) out += "<\n";
  const double took = std::chrono::duration<double>(bench::clockType::now() - start).count();
  out += "# " + std::to_string(took) + " " + std::to_string(baseline) + "\n";
  (void)!::write(1, out.data(), out.size());
  return 1;
}

void load() {
  auto up = testing::runProgram({"uptime"});
  std::printf("machine: %s", up.out.c_str());
}

void inProcess(const std::string& self, const testing::tempFolder& dir) {
  auto [a, b] = sample(100'000, 7);
  testing::writeFile(dir / "a.txt", a);
  testing::writeFile(dir / "b.txt", b);
  std::printf("diffLines and buildHunks, two 100,000-line files (%zu and %zu bytes), median of %d:\n", a.size(),
              b.size(), runs);
  measured engine = medianOf([&] { return program({self, "--engine-diff", dir / "a.txt", dir / "b.txt"}); });
  measured minimal = medianOf([&] { return program({"diff", "--minimal", dir / "a.txt", dir / "b.txt"}); });
  measured plain = medianOf([&] { return program({"diff", dir / "a.txt", dir / "b.txt"}); });
  row("engine", engine, engine);
  row("diff --minimal", minimal, engine);
  row("diff", plain, engine);
  std::printf("  counts equal to diff --minimal: %s\n",
              engine.added == minimal.added && engine.removed == minimal.removed ? "yes" : "NO");
}

void throughTheAPI() {
  if (!testing::sshdServer::available()) {
    std::printf("text-diff through the API: needs root and sshd; skipped\n");
    return;
  }
  testing::sshdServer server;
  testing::serverFolder there;
  testing::tempFolder data, here;
  if (!server.started()) {
    std::printf("text-diff through the API: the test sshd did not start\n");
    return;
  }
  app local(data.path());
  profile p = testing::keyProfile(server);
  testing::pinHost(local, server, p);
  testing::engineProcess engine(data.path());
  auto [a, b] = sample(static_cast<int>(diffLineLimit), 11);
  // Insertions may take the server side past the limit: its last lines go.
  while (splitLines(b).size() > diffLineLimit) b.erase(b.rfind('\n', b.size() - 2) + 1);
  testing::writeFile(here / "pair.txt", a);
  testing::writeFile(there / "pair.txt", b);
  const json rq{{"action", "text-diff"}, {"path", here.path()}, {"name", "pair.txt"}, {"kind", "file"},
                {"remotePath", there.path()}, {"profile", json_fields::encodeValue(p)}};
  json answer = engine.api(rq);  // the first one also starts the shared connection
  if (answer.contains("error")) {
    std::printf("text-diff through the API failed: %s\n", answer.dump().c_str());
    return;
  }
  std::printf("text-diff through the API, a pair of %lld and %lld lines (%zu and %zu bytes), median of %d:\n",
              static_cast<long long>(answer["textDiff"]["localLines"].get<std::int64_t>()),
              static_cast<long long>(answer["textDiff"]["remoteLines"].get<std::int64_t>()), a.size(), b.size(), runs);
  measured api;
  api.added = answer["textDiff"]["added"].get<long>();
  api.removed = answer["textDiff"]["removed"].get<long>();
  api.seconds = bench::medianSeconds(runs, nullptr, [&] { return !engine.api(rq).contains("error"); });
  const std::string remote = "cat " + (there / "pair.txt");
  const std::string ssh = "ssh -i " + server.clientKey() + " -p " + std::to_string(server.port()) +
                          " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
                          testing::sshdServer::keyUser + "@127.0.0.1 " + remote;
  measured peer = medianOf([&] {
    return program({"sh", "-c", ssh + " | diff --minimal " + (here / "pair.txt") + " -"});
  });
  std::printf("  %-28s %8.1f ms  +%ld -%ld\n", "engine (text-diff)", api.seconds * 1000, api.added, api.removed);
  row("ssh cat | diff --minimal", peer, api);
  closeSharedConnections(local.ssh);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--engine-diff") return engineDiff(argv[2], argv[3]);
  load();
  testing::tempFolder dir;
  inProcess(argv[0], dir);
  throughTheAPI();
  load();
  return 0;
}
