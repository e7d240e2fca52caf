// The secret scanner on 8 MiB inputs against ripgrep with the same patterns.
//
//   cmake --build build --target bench_secrets_scan && build/bench/bench_secrets_scan
//
// Six inputs of 8 MiB (a minified one-line script, YAML, a package lock
// file, a token-heavy log, 100,000 "key=" lines, unclosed key-block begin
// markers), each scanned whole by scanSecrets, and each searched by `rg
// --count-matches` once per detector pattern (the scanner makes one pass per
// detector; rg's passes are summed). Figures: the scanner's median time and
// MB/s, its peak memory above the input, rg's summed median time and its
// largest peak memory, and the ratio scanner / rg (goal: at most 2). Two
// inputs are also scanned at 16 MiB: the time should about double. Needs
// Debian's ripgrep (scripts/setup installs it).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/secrets_scan.hpp"
#include "measure.hpp"
#include "test_support.hpp"

using namespace corvidel;

namespace {

constexpr std::size_t inputBytes = 8u << 20;
constexpr int runs = 3;

// The scanner's patterns, as it compiles them, for rg.
const std::vector<std::string> rgPatterns = {
    R"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)",
    R"(-----END (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)",
    R"((?m)^Private-Lines: *([0-9]{1,4})\r?$)",
    R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
    R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,})",
    R"(\bwhsec_[A-Za-z0-9+/=]{16,})",
    R"(\bgh[pousr]_[A-Za-z0-9]{30,})",
    R"(\bgithub_pat_[A-Za-z0-9_]{20,})",
    R"(\bglpat-[A-Za-z0-9_\-]{20,})",
    R"(\bxox[abposre]-[A-Za-z0-9-]{10,})",
    R"(https://hooks\.slack\.com/services/[A-Za-z0-9/_\-]+)",
    R"(\bAIza[A-Za-z0-9_\-]{35})",
    R"(\bnpm_[A-Za-z0-9]{36})",
    R"(\bSG\.[A-Za-z0-9_\-]{16,32}\.[A-Za-z0-9_\-]{30,64})",
    R"(\bsk-(?:proj-|svcacct-|ant-(?:api[0-9]{2}-)?)?[A-Za-z0-9_\-]{32,})",
    R"(\beyJ[A-Za-z0-9_\-]{5,}\.eyJ[A-Za-z0-9_\-]{5,}\.[A-Za-z0-9_\-]{10,})",
    R"(\b[a-zA-Z][a-zA-Z0-9+.-]{1,15}://[^\s:/?#@"'<>]+:([^\s/?#@"'<>]+)@)",
    R"((?i)\b(?:proxy-)?authorization\b["']?[ \t]*[:=][ \t]*["'\x60]?(?:(?:bearer|basic|token|digest|negotiate|apikey|key)[ \t]+)?([^\s"'\x60,;]{4,}))",
    R"((?i)\bbearer[ \t]+([A-Za-z0-9._~+/=-]{16,}))",
    R"((["']?)([A-Za-z_][A-Za-z0-9_.\-]*)(["']?)[ \t]*(:=|=>|=|:)[ \t]*)",
    R"((?i)\bdefine\([ \t]*['"]([A-Za-z0-9_]+)['"][ \t]*,[ \t]*)",
    R"(<([A-Za-z_][A-Za-z0-9_.\-]*)>([^<\n]{1,256})</)",
    R"((?i)\blogin[ \t]+\S+[ \t]+password[ \t]+(\S+))",
    R"((?i)\b(?:key|token|secret|password|passwd|apikey)\b[^\n]{0,24}?([A-Za-z0-9+/_\-]{32,}={0,2}))",
};

struct input {
  const char* what;
  std::string name;
  std::string (*make)(std::size_t bytes);
};

// Repeats `piece(i)` until the text holds `bytes`, cut there.
template <class F>
std::string filled(std::size_t bytes, F piece) {
  std::string s;
  s.reserve(bytes + 256);
  for (std::size_t i = 0; s.size() < bytes; ++i) s += piece(i);
  s.resize(bytes);
  return s;
}

std::string minifiedJS(std::size_t bytes) {
  return filled(bytes, [](std::size_t i) {
    std::string s = "var a" + std::to_string(i) + "=function(b,c){return b.map(function(d){return{id:d.id,name:\"n" +
                    std::to_string(i % 97) + "\",v:c[d.k]||0}})},";
    if (i % 500 == 0) s += "apiKey:\"AIzaSyA1234567890abcdefghijklmnopqrstuv\",";
    return s;
  });
}

std::string yaml(std::size_t bytes) {
  return filled(bytes, [](std::size_t i) {
    std::string n = std::to_string(i);
    std::string s = "service" + n + ":\n  image: registry.example.com/app:" + n + "\n  replicas: 3\n  env:\n    - name: LOG_LEVEL\n      value: info\n";
    if (i % 50 == 0) s += "  password: hunter" + n + "\n  token: ghp_abcdefghijklmnopqrstuvwxyz0123456789\n";
    return s;
  });
}

std::string lockfile(std::size_t bytes) {
  return filled(bytes, [](std::size_t i) {
    std::string n = std::to_string(i);
    return "    \"node_modules/pkg-" + n + "\": {\n      \"version\": \"1.0." + n +
           "\",\n      \"resolved\": \"https://registry.npmjs.org/pkg-" + n + "/-/pkg-" + n +
           "-1.0.0.tgz\",\n      \"integrity\": \"sha512-3Xk9pQ2sLmZx8fK2mQ9vL4nR7tY1wB3cD6gH0jP5sEu8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8dKLzd==\",\n      \"dev\": true\n    },\n";
  });
}

std::string tokenLog(std::size_t bytes) {
  return filled(bytes, [](std::size_t i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: return "2024-05-01T10:00:" + n + "Z INFO request GET /api/items Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx" + n + "In0.dozjgNryP4J3jVmNHl0w5N_XgL0n\n";
      case 1: return "2024-05-01T10:00:" + n + "Z DEBUG aws key AKIAIOSFODNN7EXAMPLE used by job " + n + "\n";
      case 2: return "2024-05-01T10:00:" + n + "Z WARN token=ghp_abcdefghijklmnopqrstuvwxyz0123456789 url=https://u:p" + n + "@db.example.com/x\n";
      default: return "2024-05-01T10:00:" + n + "Z INFO done in 12 ms, 200 OK, bytes=" + n + "\n";
    }
  });
}

std::string keyLines(std::size_t bytes) {
  // 100,000 lines fill 8 MiB.
  const std::size_t width = bytes / 100000;
  return filled(bytes, [width](std::size_t i) {
    std::string s = "key" + std::to_string(i) + "=";
    while (s.size() + 1 < width) s += static_cast<char>('a' + (s.size() * 7 + i) % 26);
    return s + "\n";
  });
}

std::string beginMarkers(std::size_t bytes) {
  return filled(bytes, [](std::size_t) { return std::string("-----BEGIN RSA PRIVATE KEY-----\n"); });
}

const std::vector<input> inputs = {
    {"minified one-line JS", "app.min.js", minifiedJS},
    {"YAML", "compose.yaml", yaml},
    {"lock file", "package-lock.json", lockfile},
    {"token-heavy log", "app.log", tokenLog},
    {"100,000 key= lines", "settings.ini", keyLines},
    {"unclosed begin markers", "keys.txt", beginMarkers},
};

long hwmKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs this program again with the arguments and reads the number it
// prints. A fresh program image has a peak memory of its own; a forked copy
// of this one would carry the copy's size into every figure.
long again(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv{const_cast<char*>("bench_secrets_scan")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? std::atol(text.c_str()) : -1;
}

// The scanner's peak memory on input `which`, in MiB: a program that makes
// the input and scans it against one that only makes it.
double scanPeakMiB(std::size_t which) {
  const long scan = again({"--scan", std::to_string(which)}), make = again({"--make", std::to_string(which)});
  return scan < 0 || make < 0 ? -1 : static_cast<double>(scan - make) / 1024.0;
}

// rg's peak memory for one pass, in MiB.
double rgPeakMiB(const std::string& pattern, const std::string& file) {
  const long kib = again({"--peak-of", "rg", "--no-config", "--count-matches", "-e", pattern, file});
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

// The time of one rg pass, -1 when it failed.
double rgPass(const std::string& pattern, const std::string& file) {
  const auto start = bench::clockType::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("rg", "rg", "--no-config", "--count-matches", "-e", pattern.c_str(), file.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // rg exits 1 when nothing matched; 2 is an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return std::chrono::duration<double>(bench::clockType::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Children measured for their peak memory (see `again`).
  if (argc == 3 && (std::string_view(argv[1]) == "--scan" || std::string_view(argv[1]) == "--make")) {
    const input& in = inputs.at(std::stoul(argv[2]));
    const std::string text = in.make(inputBytes);
    if (std::string_view(argv[1]) == "--scan") {
      volatile std::size_t kept = scanSecrets(in.name, text).masked.size();
      (void)kept;
    }
    std::printf("%ld\n", hwmKiB());
    return 0;
  }
  if (argc > 2 && std::string_view(argv[1]) == "--peak-of") {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp(argv[2], argv + 2);
      ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return 1;  // rg: 1 is "no match"
    std::printf("%ld\n", ru.ru_maxrss);
    return 0;
  }

  std::printf("Secret scanner against rg, %zu MiB inputs, median of %d runs\n", inputBytes >> 20, runs);
  std::fflush(stdout);
  (void)std::system("uptime");
  (void)scanSecrets("warm.txt", "password = x");  // patterns compiled before timing

  testing::tempFolder dir;
  std::printf("\n%-24s %9s %8s %9s %9s %9s %7s\n", "input", "scan s", "MB/s", "scan MiB", "rg s", "rg MiB", "ratio");
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const input& in = inputs[k];
    const std::string text = in.make(inputBytes);
    const std::string file = dir / in.name;
    testing::writeFile(file, text);

    std::size_t sink = 0;
    const double scan = bench::medianSeconds(runs, nullptr, [&] {
      sink += scanSecrets(in.name, text).masked.size();
      return true;
    });
    const double peak = scanPeakMiB(k);

    double rgTotal = 0, rgPeak = 0;
    for (const std::string& p : rgPatterns) {
      std::vector<double> times;
      for (int r = 0; r < runs; ++r) {
        const double one = rgPass(p, file);
        if (one < 0) {
          rgTotal = -1;
          break;
        }
        times.push_back(one);
      }
      rgPeak = std::max(rgPeak, rgPeakMiB(p, file));
      if (rgTotal < 0) break;
      rgTotal += bench::median(times);
    }
    const double mbps = static_cast<double>(text.size()) / 1e6 / scan;
    std::printf("%-24s %9.3f %8.1f %9.1f %9.3f %9.1f %7.2f%s\n", in.what, scan, mbps, peak, rgTotal, rgPeak,
                rgTotal > 0 ? scan / rgTotal : -1.0, sink == 0 ? " (no output)" : "");
    std::fflush(stdout);
  }

  std::printf("\nScaling, 16 MiB against 8 MiB:\n");
  for (const input& in : {inputs[0], inputs[3]}) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      const std::string text = in.make(inputBytes << k);
      t[k] = bench::medianSeconds(runs, nullptr, [&] { return !scanSecrets(in.name, text).masked.empty(); });
    }
    std::printf("%-24s 8 MiB %.3f s, 16 MiB %.3f s, ratio %.2f\n", in.what, t[0], t[1], t[1] / t[0]);
  }
  return 0;
}
