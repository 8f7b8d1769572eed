// VLESS + REALITY + Vision: our engine (through its adapter) against xray run as a client with
// a SOCKS inbound, both to the same xray server, side by side in one run, in the test network
// of the end-to-end tests (two network namespaces; needs root). REALITY's target is the web
// peer's HTTPS server; the large downloads come from nginx (webserver.h), which leaves the two
// cores to the clients.
//
//   xray-client/http   curl through xray's SOCKS inbound, a plain HTTP download
//   engine/http        curl through the engine's adapter, the same download
//   xray-client/https  the download over HTTPS: the inner TLS lets Vision copy records directly
//   engine/https       the same through the engine
//
// Counters: MB/s, CPU seconds the relaying client spent per GB (the engine's own process or
// xray's), its peak resident memory, and the time from connect to the first byte of a small
// page (the median of twenty new connections, so new REALITY handshakes). The ratios are
// printed at the end.
//
// Each row runs three times in random order unless --benchmark_repetitions says otherwise
// (repeats.h); the ratios are of the medians, with every run's MB/s beside.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <vector>

#include "downloads.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/reference.h"
#include "engine/e2e/start.h"
#include "engine/engine.h"
#include "engine/tls/testpeers.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "measure.h"
#include "repeats.h"
#include "webserver.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

// Large enough that a row takes seconds, not a fraction of one, at several hundred MB/s.
constexpr long long kBytes = 1LL << 30;
constexpr int kHandshakes = 20;
Namespaces* net = nullptr;
std::string shareLink;

std::map<std::string, std::vector<DownloadFigures>> results;  // a row's repetitions

// Milliseconds from the start of the connection to the first byte of a small page: the median
// of kHandshakes connections. On a shared machine one handshake in twenty that waits for a core
// (tens of milliseconds) moved a mean by more than the clients differ, for either client.
double firstByte(const std::string& curlArgs) {
  std::vector<double> ms;
  for (int i = 0; i < kHandshakes; ++i) {
    auto r = net->InClient("curl -sS -o /dev/null -w '%{time_starttransfer}' " + curlArgs +
                           " http://" + kWeb + "/");
    ms.push_back(std::atof(r.out.c_str()) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return (ms[kHandshakes / 2 - 1] + ms[kHandshakes / 2]) / 2;
}

// The large download's seconds, or a negative number when it failed or came short. A small
// page goes first on the same connection, as a browser's first requests do. Over HTTPS that
// page is where the server's Vision leaves the outer TLS: it does so only with a read from the
// target that ends on a record's end, which a small answer does; a large body read under load
// seldom does, and the whole download would then stay inside the outer TLS by chance, for
// either client (both costs triple). The large body then measures the direct copy every time.
double download(const std::string& curlArgs, const std::string& scheme) {
  auto r = net->InClient(
      "curl -sS -k --max-time 120 -o /dev/null -o /dev/null -w "
      "'%{size_download} %{time_total}\\n' " +
      curlArgs + " " + StaticURL(scheme, "small") + " " + StaticURL(scheme));
  std::istringstream in(r.out);
  long long smallSize = 0, size = 0;
  double smallSeconds = 0, seconds = -1;
  in >> smallSize >> smallSeconds >> size >> seconds;
  return size == kBytes ? seconds : -1;
}

void measure(benchmark::State& state, const std::string& name, const std::string& curlArgs,
             const std::string& scheme, const std::function<double()>& cpu,
             const std::function<double()>& peak) {
  auto get = [&] { return download(curlArgs, scheme); };
  auto f = MeasureDownloads(state, kBytes, get, cpu, peak);
  if (!f) return;
  if (scheme == "http") {
    f->firstByteMs = firstByte(curlArgs);
    state.counters["first_byte_ms"] = f->firstByteMs;
  }
  results[name].push_back(*f);
}

void XrayClient(benchmark::State& state, const std::string& scheme) {
  pid_t pid = net->peers["xray-client"];
  measure(
      state, "xray-client/" + scheme, "--socks5 127.0.0.1:1082", scheme,
      [pid] { return processCPU(pid); }, [pid] { return peakMB(pid); });
}

void Engine(benchmark::State& state, const std::string& scheme) {
  auto inst = StartEngineFor(shareLink);
  if (!inst) {
    state.SkipWithError("engine did not start");
    for (auto _ : state) {
    }
    return;
  }
  measure(state, "engine/" + scheme, "", scheme, selfCPU, [] { return peakMB(::getpid()); });
  (void)inst->Close();
}

void ratio(const std::string& a, const std::string& b) {
  if (!results.contains(a) || !results.contains(b)) return;
  const auto &x = results[a], &y = results[b];
  using F = DownloadFigures;
  std::printf("%-12s vs %-17s throughput %.2fx, CPU per GB %.2fx, peak memory %.1f MB vs %.1f MB",
              a.c_str(), b.c_str(), Median(x, &F::mbps) / Median(y, &F::mbps),
              Median(x, &F::cpuPerGB) / Median(y, &F::cpuPerGB), Median(x, &F::peakMB),
              Median(y, &F::peakMB));
  if (Median(x, &F::firstByteMs) > 0 && Median(y, &F::firstByteMs) > 0)
    std::printf(", first byte %.1f ms vs %.1f ms", Median(x, &F::firstByteMs),
                Median(y, &F::firstByteMs));
  std::printf("\n    MB/s of each run: %s vs %s\n", EachRun(x).c_str(), EachRun(y).c_str());
}

}  // namespace
}  // namespace borvanek::engine

int main(int argc, char** argv) {
  using namespace borvanek::engine;
  // The peers' scripts and test data are found through this, as under ctest.
  ::setenv("BORVANEK_SOURCE_DIR", borvanek::engine::e2e::SourceDir().c_str(), 0);
  auto args = RepeatedRunArgs(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  std::string xray = tls::testing::peerPath("xray");
  if (xray.empty()) {
    std::printf("reality_bench skipped: xray is not available (scripts/peers builds it)\n");
    return 0;
  }
  Namespaces n;
  std::string why;
  if (!n.Setup(why)) {
    std::printf("reality_bench skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  if (!StartStaticWeb(n, kBytes, why)) {
    std::printf("reality_bench skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  net = &n;
  auto keys = tls::testing::x25519();
  const std::string pub = tls::testing::b64url(keys.pub), shortId = "b1e2";
  nlohmann::json user = {{"id", kUuid}, {"flow", "xtls-rprx-vision"}};
  nlohmann::json server = {{"log", {{"loglevel", "warning"}}},
                           {"inbounds",
                            {{{"listen", "10.200.1.2"},
                              {"port", 11002},
                              {"protocol", "vless"},
                              {"settings", {{"clients", {user}}, {"decryption", "none"}}},
                              {"streamSettings",
                               {{"network", "raw"},
                                {"security", "reality"},
                                {"realitySettings",
                                 {{"target", kWeb + ":443"},
                                  {"serverNames", {"trojan.test"}},
                                  {"privateKey", tls::testing::b64url(keys.priv)},
                                  {"shortIds", {shortId}}}}}}}}},
                           {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(n.dir + "/xray-server.json") << server.dump();
  n.Spawn("xray-server", xray + " run -c " + n.dir + "/xray-server.json");
  nlohmann::json client = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", 1082},
         {"protocol", "socks"},
         {"settings", {{"udp", false}}}}}},
      {"outbounds",
       {{{"protocol", "vless"},
         {"settings",
          {{"vnext",
            {{{"address", "10.200.1.2"},
              {"port", 11002},
              {"users",
               {{{"id", kUuid}, {"encryption", "none"}, {"flow", "xtls-rprx-vision"}}}}}}}}},
         {"streamSettings",
          {{"network", "raw"},
           {"security", "reality"},
           {"realitySettings",
            {{"serverName", "trojan.test"},
             {"fingerprint", "chrome"},
             {"publicKey", pub},
             {"shortId", shortId}}}}}}}}};
  std::ofstream(n.dir + "/xray-client.json") << client.dump();
  n.Spawn("xray-client", xray + " run -c " + n.dir + "/xray-client.json", n.client);
  shareLink =
      "vless://" + kUuid +
      "@10.200.1.2:11002?type=tcp&encryption=none&security=reality&sni=trojan.test&fp=chrome"
      "&pbk=" +
      pub + "&sid=" + shortId + "&flow=xtls-rprx-vision#bench";
  eventually(
      [&] {
        return n.InClient("ss -Hltn | grep -q 127.0.0.1:1082").rc == 0 &&
               n.Listening("10.200.1.2:11002");
      },
      std::chrono::seconds(10));
  // The server holds its first connections until it has learned its target: warm it up.
  eventually(
      [&] {
        return n.InClient("curl -sS --max-time 20 --socks5 127.0.0.1:1082 http://" + kWeb + "/")
            .out.starts_with("from ");
      },
      std::chrono::seconds(60));
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(2)->Unit(
        benchmark::kMillisecond);
  };
  reg("xray-client/http", [](benchmark::State& s) { XrayClient(s, "http"); });
  reg("engine/http", [](benchmark::State& s) { Engine(s, "http"); });
  reg("xray-client/https", [](benchmark::State& s) { XrayClient(s, "https"); });
  reg("engine/https", [](benchmark::State& s) { Engine(s, "https"); });
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  ratio("engine/http", "xray-client/http");
  ratio("engine/https", "xray-client/https");
  n.Teardown();
  benchmark::Shutdown();
  return 0;
}
