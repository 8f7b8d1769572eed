// The download rows the engine benchmarks share: one large download through curl in the client
// namespace, timed by curl itself, and a row's figures over the benchmark's iterations.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "engine/e2e/netns.h"

namespace borvanek::engine {

struct DownloadFigures {
  double mbps = 0, cpuPerGB = 0, peakMB = 0, firstByteMs = 0;
};

// One download of `bytes` from url (curlArgs go before it); its seconds, or a negative number
// when it failed or came short.
inline double Download(e2e::Namespaces& net, const std::string& curlArgs, const std::string& url,
                       long long bytes) {
  auto r = net.InClient("curl -sS -o /dev/null -w '%{size_download} %{time_total}' " + curlArgs +
                        " " + url);
  std::istringstream in(r.out);
  long long size = 0;
  double seconds = -1;
  in >> size >> seconds;
  return size == bytes ? seconds : -1;
}

// Runs the state's iterations, each one download of `bytes` by get() (its seconds, negative on
// failure); cpu() reads the relaying process's CPU seconds, peak() its peak memory in MB. The
// figures, also set as the state's counters; nothing when a download failed (the state says so).
inline std::optional<DownloadFigures> MeasureDownloads(benchmark::State& state, long long bytes,
                                                       const std::function<double()>& get,
                                                       const std::function<double()>& cpu,
                                                       const std::function<double()>& peak) {
  double seconds = 0, used = 0;
  long long total = 0;
  for (auto _ : state) {
    double before = cpu();
    double s = get();
    if (s <= 0) {
      state.SkipWithError("download failed");
      return std::nullopt;
    }
    used += cpu() - before;
    seconds += s;
    total += bytes;
    state.SetIterationTime(s);
  }
  DownloadFigures f;
  f.mbps = total / seconds / 1e6;
  f.cpuPerGB = used / (total / 1e9);
  f.peakMB = peak();
  state.SetBytesProcessed(total);
  state.counters["MB/s"] = f.mbps;
  state.counters["cpu_s_per_GB"] = f.cpuPerGB;
  state.counters["peak_MB"] = f.peakMB;
  return f;
}

}  // namespace borvanek::engine
