// Throughput of the engine against the peers' own clients, side by side in one run, in the
// test network of the end-to-end tests (two network namespaces; needs root):
//
//   direct         curl in the client namespace straight to the web server
//   ss-local       curl through ss-local (SOCKS) to ss-server, aes-256-gcm
//   engine/ss      curl through the engine's adapter to the same ss-server
//   trojan-client  curl through the trojan client (SOCKS) to the trojan server
//   engine/trojan  curl through the engine's adapter to the same trojan server
//
// Counters: MB/s of the download, CPU seconds the relaying client spent per GB (the engine's
// own process, or the peer client's process), and its peak resident memory. The ratios
// against ss-local and trojan-client are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <map>

#include "base/text.h"
#include "downloads.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/start.h"
#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "measure.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

constexpr long long kBytes = 256LL << 20;
Namespaces* net = nullptr;

std::map<std::string, DownloadFigures> results;

std::string ssLink() {
  return "ss://" + base::EncodeBase64("aes-256-gcm:ss1-secret") + "@10.200.1.2:8388#ss1";
}

// Runs the downloads; cpu() reads the relaying process's CPU seconds, peak() its memory.
void measure(benchmark::State& state, const std::string& name, const std::string& curlArgs,
             const std::function<double()>& cpu, const std::function<double()>& peak) {
  auto get = [&] {
    return Download(*net, curlArgs, "http://" + kWeb + "/big/" + std::to_string(kBytes), kBytes);
  };
  if (auto f = MeasureDownloads(state, kBytes, get, cpu, peak)) results[name] = *f;
}

void Direct(benchmark::State& state) {
  measure(
      state, "direct", "", [] { return 0.0; }, [] { return 0.0; });
}

void PeerClient(benchmark::State& state, const std::string& name, const std::string& port) {
  pid_t pid = net->peers[name];
  measure(
      state, name, "--socks5 127.0.0.1:" + port, [pid] { return processCPU(pid); },
      [pid] { return peakMB(pid); });
}

void Engine(benchmark::State& state, const std::string& name, const std::string& link) {
  auto inst = StartEngineFor(link);
  if (!inst) {
    state.SkipWithError("engine did not start");
    for (auto _ : state) {
    }
    return;
  }
  measure(state, name, "", selfCPU, [] { return peakMB(::getpid()); });
  (void)inst->Close();
}

void ratio(const std::string& a, const std::string& b) {
  if (!results.contains(a) || !results.contains(b)) return;
  const auto &x = results[a], &y = results[b];
  std::printf("%-14s vs %-14s throughput %.2fx, CPU per GB %.2fx, peak memory %.1f MB vs %.1f MB\n",
              a.c_str(), b.c_str(), x.mbps / y.mbps, x.cpuPerGB / y.cpuPerGB, x.peakMB, y.peakMB);
}

}  // namespace
}  // namespace borvanek::engine

int main(int argc, char** argv) {
  using namespace borvanek::engine;
  // The peers' scripts and test data are found through this, as under ctest.
  ::setenv("BORVANEK_SOURCE_DIR", borvanek::engine::e2e::SourceDir().c_str(), 0);
  benchmark::Initialize(&argc, argv);
  Namespaces n;
  std::string why;
  if (!n.Setup(why)) {
    std::printf("engine_bench skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  net = &n;
  n.Spawn("ss-local",
          "ss-local -s 10.200.1.2 -p 8388 -l 1080 -b 127.0.0.1 -k ss1-secret -m aes-256-gcm",
          n.client);
  nlohmann::json trojan = {
      {"run_type", "client"}, {"local_addr", "127.0.0.1"},
      {"local_port", 1081},   {"remote_addr", "10.200.1.2"},
      {"remote_port", 8443},  {"password", {"trojan-secret"}},
      {"log_level", 2},       {"ssl", {{"verify", false}, {"sni", "trojan.test"}}},
  };
  std::ofstream(n.dir + "/trojan-client.json") << trojan.dump();
  n.Spawn("trojan-client", "trojan -c " + n.dir + "/trojan-client.json", n.client);
  eventually(
      [&] {
        return n.InClient("ss -Hltn | grep -q 127.0.0.1:1081").rc == 0 &&
               n.InClient("ss -Hltn | grep -q 127.0.0.1:1080").rc == 0;
      },
      std::chrono::seconds(10));
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(3)->Unit(
        benchmark::kMillisecond);
  };
  reg("direct", Direct);
  reg("ss-local", [](benchmark::State& s) { PeerClient(s, "ss-local", "1080"); });
  reg("engine/ss", [](benchmark::State& s) { Engine(s, "engine/ss", ssLink()); });
  reg("trojan-client", [](benchmark::State& s) { PeerClient(s, "trojan-client", "1081"); });
  reg("engine/trojan", [](benchmark::State& s) {
    Engine(s, "engine/trojan",
           "trojan://trojan-secret@10.200.1.2:8443?security=tls&sni=trojan.test&allowInsecure=1");
  });
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  ratio("engine/ss", "ss-local");
  ratio("engine/trojan", "trojan-client");
  if (results.contains("direct") && results.contains("engine/ss"))
    std::printf("engine/ss      vs direct         throughput %.2fx\n",
                results["engine/ss"].mbps / results["direct"].mbps);
  n.Teardown();
  benchmark::Shutdown();
  return 0;
}
