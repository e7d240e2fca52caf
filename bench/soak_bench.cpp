// A long run of mixed work in one engine, as a user's day brings it, and
// what the engine holds while it runs. Run it as root:
//
//     cmake --build build --target bench_soak && build/bench/bench_soak
//
// (SOAK_ROUNDS=n runs n rounds; 500 by default.)
//
// Every round goes through the engine's API as the page sends it, against a
// private sshd: a small upload and its download, a stop in the middle of a
// transfer (a download or an upload in turn, held still by a relay in front
// of sshd so the stop always lands midway) while the page polls its
// progress, a folder comparison and the update plan built from its answer,
// a small folder transfer (up or down in turn), and listings of both sides;
// every tenth round an FTP listing, download and upload on the built-in demo
// server. Every answer is checked, so a figure never comes from a run that
// went wrong.
//
// Printed: the engine's resident memory and the part of it no file backs
// (the heaps and stacks: a loaded machine drops pages of the program file
// and reads them again, so the whole figure wanders where this one does
// not), its open descriptors, threads and ssh processes (the sessions and
// masters that carry this run's port) at the start, every 50 rounds, at
// their peak and at the end, and the growth per round after the warm-up (a
// least-squares line through the samples from round 50 on). The engine's
// process id is printed first, for `heaptrack -p PID` or `gdb -p PID` beside
// the run.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

using namespace corvidel;

namespace {

constexpr const char* cipher = "aes128-gcm@openssh.com";
constexpr int sampleEvery = 50;
constexpr int warmUp = 50;      // rounds before the growth is measured
constexpr int ftpEvery = 10;    // rounds between two FTP rounds
constexpr std::size_t smallSize = 64 << 10;
// The transfer that is stopped, and the bytes the relay lets through before
// it holds still: more than the 2 MiB an upload keeps in flight, so some
// writes were acknowledged and the page sees bytes move before the stop.
constexpr std::size_t heldSize = 8 << 20;
constexpr std::size_t heldAfter = 3 << 20;
constexpr auto answerLimit = std::chrono::seconds(120);
constexpr auto pollPeriod = std::chrono::milliseconds(300);  // the page's progress poll

int rounds() {
  const char* r = std::getenv("SOAK_ROUNDS");
  const int n = r ? std::atoi(r) : 500;
  return n > 0 ? n : 500;
}

// What the engine holds at one moment.
struct sample {
  int round = 0;
  long rssKiB = 0;
  long anonKiB = 0;  // of it, memory no file backs: the heaps, stacks
  int fds = 0;
  int threads = 0;
  int ssh = 0;      // ssh processes of this run: sessions and masters
  int masters = 0;  // of them, masters
};

long statusField(const std::string& status, const char* name) {
  const auto at = status.find(name);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::string(name).size());
}

int entriesIn(const std::string& folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The ssh processes whose arguments name one of the ports: the engine's
// sessions are its children, its masters have left it (ControlPersist puts
// them in the background), so both are found by what they connect to.
void countSSH(const std::vector<std::uint16_t>& ports, sample& s) {
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::readFile("/proc/" + pid + "/comm") != "ssh\n") continue;
    std::vector<std::string> args;
    const std::string line = testing::readFile("/proc/" + pid + "/cmdline");
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = line.find('\0', at);
      args.push_back(line.substr(at, end - at));
      at = end == std::string::npos ? line.size() : end + 1;
    }
    bool ours = false, master = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-p" && i + 1 < args.size())
        for (std::uint16_t port : ports) ours = ours || args[i + 1] == std::to_string(port);
      master = master || args[i] == "ControlMaster=yes";
    }
    if (!ours) continue;
    ++s.ssh;
    if (master) ++s.masters;
  }
  if (d) ::closedir(d);
}

sample measure(pid_t engine, int round, const std::vector<std::uint16_t>& ports) {
  const std::string proc = "/proc/" + std::to_string(engine);
  const std::string status = testing::readFile(proc + "/status");
  sample s;
  s.round = round;
  s.rssKiB = statusField(status, "VmRSS:");
  s.anonKiB = statusField(status, "RssAnon:");
  s.threads = static_cast<int>(statusField(status, "Threads:"));
  s.fds = entriesIn(proc + "/fd");
  countSSH(ports, s);
  return s;
}

void print(const char* label, const sample& s) {
  std::printf("%-10s round %4d  RSS %6.1f MB (anonymous %5.1f MB)  fds %4d  threads %3d  ssh %2d (masters %d)\n",
              label, s.round, s.rssKiB / 1024.0, s.anonKiB / 1024.0, s.fds, s.threads, s.ssh, s.masters);
  std::fflush(stdout);
}

// The slope of the least-squares line through (round, value).
template <class Value>
double slope(const std::vector<sample>& samples, Value value) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const sample& s : samples) {
    if (s.round < warmUp) continue;
    const double x = s.round, y = value(s);
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// A transfer id as the queue makes them: 32 lower-case hexadecimal characters.
std::string idOf(const char* kind, int round) {
  char id[33];
  std::snprintf(id, sizeof id, "%s%028x", kind, round);
  return id;
}

// A failed step ends the run (figures of a run that went wrong mean nothing),
// through main, so the engine, the server and the folders still go.
struct soakFailure {
  std::string text;
};
[[noreturn]] void stop(const std::string& what, const std::string& seen) { throw soakFailure{what + " failed: " + seen}; }

void expectNoError(const std::string& what, const json& answer) {
  if (answer.contains("error") && !answer["error"].value("warning", false)) stop(what, answer.dump());
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the soak needs root and sshd; skipped\n");
    return 0;
  }
  const int n = rounds();
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  testing::tcpRelay relay(server.port());
  testing::tempFolder data, here, down, back;
  testing::serverFolder there;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 1;
  app pins(data.path());
  const json held = json_fields::encodeValue(testing::relayedProfile(pins, server, relay));
  const json direct = connected->profileJSON;
  const std::vector<std::uint16_t> ports{server.port(), relay.port()};

  // The files: one small file each way, one that a stop catches midway
  // each way, a folder of small files, and a server folder to compare with.
  testing::writeFile(here / "small.bin", testing::pattern(smallSize));
  testing::writeFile(here / "held-up.bin", testing::pattern(heldSize, 1));
  testing::writeFile(there / "held.bin", testing::pattern(heldSize, 2));
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  const std::string folder = here / "folder";
  ::mkdir(folder.c_str(), 0755);
  testing::manyFiles(folder, 10, 4096);
  testing::writeFile(folder + "/only-here.txt", "here");
  const std::string compared = there / "compared";
  ::mkdir(compared.c_str(), 0755);
  testing::manyFiles(compared, 10, 4096);
  testing::writeFile(compared + "/only-there.txt", "server");
  testing::giveTree(compared, testing::sshdServer::keyUser);

  auto api = [&](const json& rq) {
    auto answer = bench::longAPI(engine, rq);
    if (!answer) stop(rq.value("action", "?"), "no answer");
    return *answer;
  };
  auto transfer = [&](const std::string& id, const char* direction, const char* kind, const json& profile,
                      const std::string& source, const std::string& path) {
    return api({{"action", "transfer"}, {"transferId", id},      {"direction", direction}, {"kind", kind},
                {"profile", profile},   {"source", source},      {"path", path},           {"overwrite", true}});
  };
  auto clear = [](const std::string& folderPath) {
    for (const std::string& name : testing::namesIn(folderPath))
      (void)testing::runProgram({"rm", "-rf", "--", folderPath + "/" + name});
  };

  // A transfer held still midway, its progress polled as the page polls it,
  // then stopped; what was left is cleared for the next round.
  auto stopped = [&](int round) {
    const bool upload = round % 2 == 1;
    const std::string id = idOf("c", round);
    relay.pauseAfter(heldAfter);
    auto running = std::async(std::launch::async, [&] {
      return upload ? transfer(id, "upload", "file", held, here / "held-up.bin", there.path())
                    : transfer(id, "download", "file", held, there / "held.bin", down.path());
    });
    // The page polls every 300 ms; the transfer waits at the relay meanwhile.
    json seen;
    bool moving = false;
    const auto until = std::chrono::steady_clock::now() + answerLimit;
    while (!moving && std::chrono::steady_clock::now() < until &&
           running.wait_for(pollPeriod) != std::future_status::ready) {
      seen = engine.api({{"action", "transfer-progress"}, {"transferId", id}});
      moving = seen.contains("progress") && seen["progress"].value("bytes", 0) > 0;
    }
    json cancel = engine.api({{"action", "cancel-transfer"}, {"transferId", id}});
    relay.resume();  // the stop's clean-up may need the server
    if (running.wait_for(answerLimit) != std::future_status::ready) {
      // The request ends with the engine, so the wait for it does too.
      ::kill(engine.pid(), SIGTERM);
      stop("a stopped transfer", "no answer within " + std::to_string(answerLimit.count()) + " s");
    }
    json answer = running.get();
    if (!moving) stop("a held transfer", "never moved: " + seen.dump() + ", answered " + answer.dump());
    // A stop that comes after the last byte finds nothing to stop: the
    // transfer then answers complete, which is just as good for the soak.
    if (testing::errorCode(cancel) != "none" && testing::errorCode(cancel) != "TRANSFER_NOT_ACTIVE")
      stop("cancel-transfer", cancel.dump());
    const std::string code = testing::errorCode(answer);
    if (code != "TRANSFER_CANCELLED" && code != "none") stop("a stopped transfer", answer.dump());
    clear(down.path());
    (void)::unlink((there / "held-up.bin").c_str());
  };

  auto round = [&](int r) {
    // One small file up, then down.
    expectNoError("upload", transfer(idOf("a", r), "upload", "file", direct, here / "small.bin", there.path()));
    expectNoError("download",
                  transfer(idOf("b", r), "download", "file", direct, there / "small.bin", down.path()));
    stopped(r);
    // A comparison (every other one with the content check), and the plan
    // the page builds from its answer: the file only this side has goes up.
    json scan{{"action", "compare-tree"}, {"comparisonId", idOf("d", r)}, {"profile", direct},
              {"path", folder}, {"source", compared}};
    if (r % 2 == 1) scan["verifyContents"] = true;
    json c = api(scan);
    expectNoError("compare-tree", c);
    json only;
    for (const json& e : c["comparison"]["local"]["entries"])
      if (e.value("name", "") == "only-here.txt") only = e;
    if (only.is_null()) stop("compare-tree", "no only-here.txt in " + c.dump());
    const json item{{"name", "only-here.txt"},
                    {"action", "create-file"},
                    {"source", {{"kind", "file"}, {"size", only["size"]}, {"sizeKnown", true}, {"modified", only["modified"]}}}};
    json plan = api({{"action", "execute-plan"}, {"planId", idOf("p", r)}, {"profile", direct},
                     {"plan", {{"direction", "upload"}, {"localRoot", folder}, {"remoteRoot", compared}, {"items", {item}}}}});
    expectNoError("execute-plan", plan);
    if (plan["planResult"]["items"][0].value("state", "") != "done") stop("execute-plan", plan.dump());
    (void)::unlink((compared + "/only-here.txt").c_str());
    // A small folder, up or down.
    if (r % 2 == 0) {
      (void)testing::runProgram({"rm", "-rf", "--", there / "folder"});
      expectNoError("folder upload", transfer(idOf("e", r), "upload", "folder", direct, folder, there.path()));
    } else {
      clear(back.path());
      expectNoError("folder download", transfer(idOf("e", r), "download", "folder", direct, compared, back.path()));
    }
    // Both panels listed again.
    json remote = api({{"action", "remote"}, {"profile", direct}, {"path", there.path()}});
    expectNoError("remote listing", remote);
    json local = api({{"action", "local"}, {"path", here.path()}});
    expectNoError("local listing", local);
    clear(down.path());
  };

  // The demo server on a tab of its own.
  const json demo{{"protocol", "ftp"}, {"host", "demo.corvidel.invalid"}, {"user", "kiwi"}, {"port", 21}};
  auto ftpRound = [&](int r) {
    json listing = api({{"action", "remote"}, {"connectionId", "demo"}, {"profile", demo}, {"path", "/"}});
    expectNoError("demo listing", listing);
    std::string file;
    for (const json& e : listing["list"]["entries"])
      if (e.value("kind", "") == "file") {
        file = e.value("path", "");
        break;
      }
    if (file.empty()) stop("demo listing", "no file: " + listing.dump());
    json got = api({{"action", "transfer"}, {"transferId", idOf("f", r)}, {"direction", "download"},
                    {"kind", "file"}, {"connectionId", "demo"}, {"profile", demo}, {"source", file},
                    {"path", down.path()}, {"overwrite", true}});
    expectNoError("demo download", got);
    json put = api({{"action", "transfer"}, {"transferId", idOf("g", r)}, {"direction", "upload"},
                    {"kind", "file"}, {"connectionId", "demo"}, {"profile", demo}, {"source", here / "small.bin"},
                    {"path", "/"}});
    expectNoError("demo upload", put);
    // FTP never replaces a server file, so the upload goes again next time.
    (void)::unlink((data / (std::string(demoFolderName) + "/small.bin")).c_str());
    clear(down.path());
  };

  std::printf("Soak: %d rounds of mixed work in one engine (pid %d) against a private sshd\n", n,
              static_cast<int>(engine.pid()));
  std::fflush(stdout);
  (void)std::system("uptime");  // the machine's load beside the figures
  std::vector<sample> samples;
  sample peak;
  auto began = std::chrono::steady_clock::now();
  try {
    expectNoError("demo connect",
                  api({{"action", "connect"}, {"connectionId", "demo"}, {"profile", demo}, {"password", "kiwi"}}));
    // The start: both servers connected, no work done yet.
    samples.push_back(measure(engine.pid(), 0, ports));
    print("start", samples.back());
    peak = samples.back();
    began = std::chrono::steady_clock::now();
    for (int r = 1; r <= n; ++r) {
      round(r);
      if (r % ftpEvery == 0) ftpRound(r);
      const sample s = measure(engine.pid(), r, ports);
      samples.push_back(s);
      peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
      peak.anonKiB = std::max(peak.anonKiB, s.anonKiB);
      peak.fds = std::max(peak.fds, s.fds);
      peak.threads = std::max(peak.threads, s.threads);
      peak.ssh = std::max(peak.ssh, s.ssh);
      peak.masters = std::max(peak.masters, s.masters);
      if (r % sampleEvery == 0 || r == 1) print("", s);
    }
  } catch (const soakFailure& f) {
    std::fprintf(stderr, "%s\n", f.text.c_str());
    return 1;
  }
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
  const sample last = samples.back();
  peak.round = n;
  print("peak", peak);
  print("end", last);
  std::printf("growth per round from round %d: RSS %+.2f KB (anonymous %+.2f KB), fds %+.4f, threads %+.4f, ssh %+.4f\n",
              warmUp, slope(samples, [](const sample& s) { return static_cast<double>(s.rssKiB); }),
              slope(samples, [](const sample& s) { return static_cast<double>(s.anonKiB); }),
              slope(samples, [](const sample& s) { return static_cast<double>(s.fds); }),
              slope(samples, [](const sample& s) { return static_cast<double>(s.threads); }),
              slope(samples, [](const sample& s) { return static_cast<double>(s.ssh); }));
  std::printf("%d rounds in %.1f minutes\n", n, minutes);
  std::fflush(stdout);
  (void)std::system("uptime");
  std::printf("goal: flat after the warm-up (RSS within a few KB per round of 0; fds, threads, ssh 0)\n");
  return 0;
}
