// Compress and extract against Info-ZIP. One command:
//
//   cmake --build build --target bench_zip && build/bench/bench_zip
//
// On tmpfs (/dev/shm): a 1 GiB tree of 4,096 files of 256 KiB in 64 folders,
// half of them random bytes and half text. `compressLocal` (what zip-local
// runs) against `zip -r -6 -q` (the same deflate level, zip's default), then
// `unzipLocal` (what unzip-local runs) against `unzip -q`, each on its own
// archive. Figures: wall time of one run each, the speed ratio peer time ÷
// engine time (goal: at least 0.9), and the archive sizes with their ratio
// (goal: within 2% of zip's). The machine's load (uptime) is printed beside
// them; rerun on a quiet machine for figures that mean something.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "measure.hpp"
#include "test_support.hpp"
#include "zip/archive_zip.hpp"

using namespace corvidel;

namespace {

constexpr int folders = 64, filesPerFolder = 64;
constexpr std::size_t fileBytes = 256 * 1024;

void makeTree(const std::string& root) {
  std::mt19937_64 gen(42);
  std::string text;
  const char* words[] = {"archive ", "folder ", "transfer ", "corvidel ", "zip ", "deflate ", "server\n", "file "};
  while (text.size() < fileBytes) text += words[gen() % 8];
  text.resize(fileBytes);
  std::string random(fileBytes, '\0');
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < folders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    ::mkdir(folder.c_str(), 0755);
    for (int f = 0; f < filesPerFolder; ++f) {
      const bool noise = (d * filesPerFolder + f) % 2 == 0;
      if (noise) {
        for (std::size_t i = 0; i < fileBytes; i += 8) {
          std::uint64_t v = gen();
          std::memcpy(random.data() + i, &v, 8);
        }
      }
      testing::writeFile(folder + "/f" + std::to_string(f) + (noise ? ".bin" : ".txt"), noise ? random : text);
    }
  }
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main() {
  char pattern[] = "/dev/shm/corvidel-zip-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string base = pattern;
  makeTree(base + "/tree");
  auto uptime = testing::runProgram({"uptime"});
  archiveOperation op;

  const double ours = bench::seconds([&] {
    auto r = compressLocal(op, base, {"tree"}, "ours.zip");
    if (!r) std::fprintf(stderr, "zip-local: %s\n", r.failure().code.c_str());
  });
  const double peer = bench::seconds([&] {
    testing::runProgram({"zip", "-r", "-6", "-q", base + "/peer.zip", "tree"}, {}, base, std::chrono::minutes(10));
  });
  const std::int64_t oursSize = sizeOf(base + "/ours.zip"), peerSize = sizeOf(base + "/peer.zip");

  ::mkdir((base + "/x-ours").c_str(), 0755);
  ::mkdir((base + "/x-peer").c_str(), 0755);
  const double oursOut = bench::seconds([&] {
    auto r = unzipLocal(op, base, "ours.zip", base + "/x-ours");
    if (!r) std::fprintf(stderr, "unzip-local: %s\n", r.failure().code.c_str());
  });
  const double peerOut = bench::seconds([&] {
    testing::runProgram({"unzip", "-q", base + "/peer.zip", "-d", base + "/x-peer"}, {}, {}, std::chrono::minutes(10));
  });

  std::printf("load: %s", uptime.out.c_str());
  std::printf("compress 1 GiB (4,096 files): zip-local %.2f s, zip -r -6 %.2f s, ratio %.2f\n", ours, peer, peer / ours);
  std::printf("archive size: zip-local %lld bytes, zip %lld bytes, ratio %.4f\n", static_cast<long long>(oursSize),
              static_cast<long long>(peerSize), static_cast<double>(oursSize) / static_cast<double>(peerSize));
  std::printf("extract: unzip-local %.2f s, unzip %.2f s, ratio %.2f\n", oursOut, peerOut, peerOut / oursOut);
  testing::runProgram({"rm", "-rf", base});
  return 0;
}
