// Local folder listing: folders of 1,000, 10,000 and 100,000 entries (1% of
// them symbolic links) listed through the engine's API, against `ls -f -l`
// and `find -printf` reading the same folder in the same run. Each figure is
// the median of several runs with a warm cache; the ratios are the API's time
// over the peer's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/request.hpp"
#include "api/response.hpp"
#include "local/local_listing.hpp"
#include "measure.hpp"
#include "test_support.hpp"

using namespace corvidel;
using bench::makeFolder;

namespace {

constexpr int sizes[] = {1000, 10000, 100000};
constexpr int linkEvery = 100;  // 1% links

int runsFor(int entries) { return entries >= 100000 ? 5 : 9; }

// The median of `runs` timed runs after one untimed run that warms the cache
// and the engine.
double medianMs(int runs, const std::function<bool()>& once) {
  if (!once()) return -1;
  return bench::medianMs(runs, nullptr, once);
}

bool runs(const std::vector<std::string>& argv) {
  auto r = testing::runProgram(argv, {}, {}, std::chrono::seconds(120));
  return r.status == 0 && !r.out.empty();
}

}  // namespace

int main() {
  testing::tempFolder root;
  testing::engineProcess engine(root / "data");
  if (!engine.started()) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  std::printf("%-8s %10s %10s %10s %9s %9s   %10s %10s\n", "entries", "api ms", "ls ms", "find ms",
              "api/ls", "api/find", "list ms", "encode ms");
  for (int entries : sizes) {
    const std::string folder = root / ("f" + std::to_string(entries));
    makeFolder(folder, entries, linkEvery);
    const int n = runsFor(entries);
    const std::string body = json{{"action", "local"}, {"path", folder}}.dump();

    double api = medianMs(n, [&] {
      auto reply = engine.apiRaw(body);
      return reply && reply->status == 200 && reply->body.size() > static_cast<std::size_t>(entries);
    });
    double ls = medianMs(n, [&] { return runs({"ls", "-f", "-l", folder}); });
    double find = medianMs(n, [&] {
      return runs({"find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%y %Y %s %T@ %p %l\n"});
    });
    // Where the engine's time goes: reading the folder, then writing the JSON.
    std::optional<listing> kept;
    double list = medianMs(n, [&] {
      auto l = listLocal(folder);
      if (l) kept = std::move(*l);
      return l.ok();
    });
    response r;
    r.list = kept;
    double encode = medianMs(n, [&] { return !encodeResponse(r).empty(); });

    std::printf("%-8d %10.2f %10.2f %10.2f %9.2f %9.2f   %10.2f %10.2f\n", entries, api, ls, find,
                api / ls, api / find, list, encode);
  }
  return 0;
}
