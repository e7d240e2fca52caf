// Timing and fixtures shared by the benchmarks: medians of timed runs and a
// folder of many small files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvidel::bench {

using clockType = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  auto start = clockType::now();
  f();
  return std::chrono::duration<double>(clockType::now() - start).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median seconds of `runs` runs of `once`, with `before` run untimed
// ahead of each; -1 when a run fails, so a broken peer never reads as fast.
inline double medianSeconds(int runs, const std::function<void()>& before,
                            const std::function<bool()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    bool ok = true;
    times.push_back(seconds([&] { ok = once(); }));
    if (!ok) return -1;
  }
  return median(std::move(times));
}

inline double medianMs(int runs, const std::function<void()>& before,
                       const std::function<bool()>& once) {
  const double s = medianSeconds(runs, before, once);
  return s < 0 ? s : s * 1000;
}

// `entries` files entry-NNNNNN.dat of 0 to 96 bytes; with `linkEvery`, every
// linkEvery-th entry is instead a symbolic link to the entry before it.
inline void makeFolder(const std::string& folder, int entries, int linkEvery = 0) {
  ::mkdir(folder.c_str(), 0755);
  char name[64];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(name, sizeof name, "/entry-%06d.dat", i);
    const std::string path = folder + name;
    if (linkEvery > 0 && i % linkEvery == linkEvery - 1) {
      std::snprintf(name, sizeof name, "entry-%06d.dat", i - 1);
      if (::symlink(name, path.c_str()) != 0) std::perror("symlink");
    } else {
      testing::writeFile(path, std::string(static_cast<std::size_t>(i % 97), 'x'));
    }
  }
}

}  // namespace corvidel::bench
