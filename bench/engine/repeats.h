// Rows that run several times in random order, for the benchmarks that compare the engine with
// a reference client on a shared machine: a burst of other work then falls on both clients
// alike, and the comparison is of medians, with each run's figure beside them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "downloads.h"

namespace borvanek::engine {

// The command line with three repetitions in random order of rows added, unless it names its
// own repetitions. The strings are static; the result ends with a null as argv does.
inline std::vector<char*> RepeatedRunArgs(int argc, char** argv) {
  static char repeat[] = "--benchmark_repetitions=3";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_repetitions", 23) == 0;
      }))
    args.insert(args.begin() + 1, {repeat, interleave});
  args.push_back(nullptr);
  return args;
}

// The median of one figure over a row's runs.
inline double Median(const std::vector<DownloadFigures>& runs, double DownloadFigures::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each run's MB/s, rounded, in the order they ran.
inline std::string EachRun(const std::vector<DownloadFigures>& runs) {
  std::string out;
  for (const auto& r : runs) out += (out.empty() ? "" : " ") + std::to_string(std::lround(r.mbps));
  return out;
}

}  // namespace borvanek::engine
