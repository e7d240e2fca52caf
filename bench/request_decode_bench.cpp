// Decoding of API request bodies against Python's json module. One command:
//
//   cmake --build build --target bench_request_decode && build/bench/bench_request_decode
//
// Bodies of 25,000, 100,000 and 200,000 keys that `request` does not know,
// once at the top level (refused at the first key) and once inside a record
// (`profile`, refused by the record's decoder after the whole body is read),
// and the largest such body the 4 MiB limit lets through. Each is decoded by
// `decodeRequest` in this process and posted to a real loopback server up to
// its 400 answer; the peer is `json.loads` of the same text in Python, timed
// inside Python. Figures: median wall time of 5 runs and the ratio peer time ÷
// engine time (above 1: the engine is faster).
#include <cstdio>
#include <string>
#include <vector>

#include "api/request.hpp"
#include "api/routes.hpp"
#include "measure.hpp"
#include "served_app.hpp"

using namespace corvidel;

namespace {

constexpr int runs = 5;

std::string body(std::size_t keys, bool nested) {
  std::string b = nested ? R"({"action":"heartbeat","profile":{)" : "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) b += ',';
    b += "\"k" + std::to_string(i) + "\":0";
  }
  b += nested ? "}}" : "}";
  return b;
}

// The keys of the largest body of that shape within the API's limit.
std::size_t keysWithin(std::size_t limit, bool nested) {
  std::size_t lo = 1, hi = limit / 4;
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (body(mid, nested).size() <= limit) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

double pythonSeconds(const std::string& file) {
  auto r = testing::runProgram({"/usr/bin/python3", "-c",
                                "import json,sys,time\n"
                                "d=open(sys.argv[1]).read()\n"
                                "t=time.perf_counter(); json.loads(d); print(time.perf_counter()-t)\n",
                                file},
                               {}, {}, std::chrono::seconds(600));
  if (r.status != 0) return -1;
  return std::stod(r.out);
}

}  // namespace

int main() {
  testing::tempFolder scratch;
  testing::served server;
  std::printf("%-34s %12s %12s %12s %8s\n", "body", "decode ms", "HTTP 400 ms", "python ms", "ratio");
  struct shape {
    const char* where;
    bool nested;
  };
  for (const shape& s : {shape{"top level", false}, shape{"in a record", true}}) {
    std::vector<std::size_t> sizes = {25000, 100000, 200000, keysWithin(apiBodyLimit, s.nested)};
    for (std::size_t keys : sizes) {
      const std::string text = body(keys, s.nested);
      const std::string file = scratch / "body.json";
      testing::writeFile(file, text);
      std::vector<double> peer;
      for (int i = 0; i < runs; ++i) peer.push_back(pythonSeconds(file));
      const double python = bench::median(peer) * 1000;
      const double decode = bench::medianMs(runs, nullptr, [&] { return !decodeRequest(text); });
      const double http = bench::medianMs(runs, nullptr, [&] {
        testing::httpClient c(server.server->port());
        auto reply = c.exchange("POST", "/api", server.goodHeaders(), text);
        return reply && reply->status == 400;
      });
      char label[64];
      std::snprintf(label, sizeof label, "%zu keys %s (%.1f MiB)", keys, s.where,
                    static_cast<double>(text.size()) / (1024 * 1024));
      std::printf("%-34s %12.1f %12.1f %12.1f %8.2f\n", label, decode, http, python,
                  decode > 0 ? python / decode : -1);
    }
  }
  auto up = testing::runProgram({"uptime"});
  std::printf("load:%s", up.out.c_str());
  return 0;
}
