// XHTTP throughput of the engine against xray run as a client, side by side in one run, in the
// test network of the end-to-end tests (two network namespaces; needs root). The server is
// xray with VLESS over TLS and XHTTP; each client reaches it in "stream-one" and in
// "packet-up":
//
//   direct               curl in the client namespace straight to the web server
//   xray/stream-one      curl through xray's SOCKS inbound, VLESS+TLS+XHTTP stream-one
//   engine/stream-one    curl through the engine's adapter, the same server and mode
//   xray/packet-up       the same with packet-up
//   engine/packet-up
//   xray/reality-...     the same two modes over REALITY (xray's second inbound, its target
//   engine/reality-...   the web peer's HTTPS server)
//
// The downloads come from nginx (webserver.h), so that the web server takes little of the two
// cores.
//
// Counters: MB/s of the download, CPU seconds the relaying client spent per GB (the engine's
// own process, or xray's), and its peak resident memory (the engine's rows run in this one
// process, so a row's peak includes the rows before it). Each row runs three times in random
// order unless --benchmark_repetitions says otherwise (repeats.h); the ratios printed at the
// end are of the medians, with every run's MB/s beside.
//
//   xray/first-byte      time from curl's connect to the first byte of a small answer, with
//   engine/first-byte    "cMaxReuseTimes" 1 on both clients so that every request pays for a
//                        new TCP+TLS+HTTP/2 connection (stream-one)
//   xray/reality-first-byte   the same over REALITY: a new REALITY handshake per request
//   engine/reality-first-byte
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

// Large enough that a row takes seconds at several hundred MB/s.
constexpr long long kBytes = 256LL << 20;
constexpr int kPort = 10007, kRealityPort = 10008;
const std::string kShortId = "c3d4";
std::string realityPub;  // the REALITY inbound's public key, Base64url
Namespaces* net = nullptr;

constexpr int kFirstBytes = 10;                               // requests per first-byte row
std::map<std::string, std::vector<DownloadFigures>> results;  // a row's repetitions

std::string shareLink(const std::string& mode, const std::string& query = "") {
  return "vless://" + kUuid + "@10.200.1.2:" + std::to_string(kPort) +
         "?type=xhttp&security=tls&sni=proxy.test&path=%2Fvxh&mode=" + mode + "&encryption=none" +
         query + "#xhttp";
}

std::string realityLink(const std::string& mode, const std::string& query = "") {
  return "vless://" + kUuid + "@10.200.1.2:" + std::to_string(kRealityPort) +
         "?type=xhttp&security=reality&sni=trojan.test&fp=chrome&pbk=" + realityPub +
         "&sid=" + kShortId + "&path=%2Fvxh&mode=" + mode + "&encryption=none" + query +
         "#xhttp-reality";
}

void measure(benchmark::State& state, const std::string& name, const std::string& curlArgs,
             const std::function<double()>& cpu, const std::function<double()>& peak) {
  auto get = [&] {
    return Download(*net, "--max-time 120 " + curlArgs, StaticURL("http"), kBytes);
  };
  if (auto f = MeasureDownloads(state, kBytes, get, cpu, peak)) results[name].push_back(*f);
}

// Time to the first byte of a small answer, averaged over kFirstBytes fresh connections.
void firstByte(benchmark::State& state, const std::string& name, const std::string& curlArgs) {
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFirstBytes; ++i) {
      auto r = net->InClient(
          "curl -sS --max-time 20 -o /dev/null -w '%{http_code} %{time_connect} "
          "%{time_starttransfer}' " +
          curlArgs + " http://" + kWeb + "/big/64");
      std::istringstream in(r.out);
      int code = 0;
      double connect = 0, start = -1;
      in >> code >> connect >> start;
      if (code != 200 || start < 0) {
        state.SkipWithError("request failed");
        return;
      }
      total += start - connect;
      ++n;
    }
    state.SetIterationTime(total / n);
  }
  DownloadFigures f;
  f.firstByteMs = total / n * 1000;
  results[name].push_back(f);
  state.counters["first_byte_ms"] = f.firstByteMs;
}

void Xray(benchmark::State& state, const std::string& name, const std::string& peer,
          const std::string& port) {
  pid_t pid = net->peers[peer];
  measure(
      state, name, "--socks5-hostname 127.0.0.1:" + port, [pid] { return processCPU(pid); },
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
  using F = DownloadFigures;
  std::printf(
      "%-26s vs %-24s throughput %.2fx, CPU per GB %.2fx, peak memory %.1f MB vs %.1f MB\n"
      "    MB/s of each run: %s vs %s\n",
      a.c_str(), b.c_str(), Median(x, &F::mbps) / Median(y, &F::mbps),
      Median(x, &F::cpuPerGB) / Median(y, &F::cpuPerGB), Median(x, &F::peakMB),
      Median(y, &F::peakMB), EachRun(x).c_str(), EachRun(y).c_str());
}

// xray as a client: a SOCKS inbound on the client namespace's loopback, VLESS+TLS+XHTTP out.
nlohmann::json xrayClient(int socksPort, const std::string& mode,
                          const nlohmann::json& extra = nullptr, bool reality = false) {
  nlohmann::json stream = {{"network", "xhttp"},
                           {"security", "tls"},
                           {"tlsSettings", {{"serverName", "proxy.test"}}},
                           {"xhttpSettings", {{"path", "/vxh"}, {"mode", mode}, {"extra", extra}}}};
  if (reality) {
    stream.erase("tlsSettings");
    stream["security"] = "reality";
    stream["realitySettings"] = {{"serverName", "trojan.test"},
                                 {"fingerprint", "chrome"},
                                 {"publicKey", realityPub},
                                 {"shortId", kShortId}};
  }
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", socksPort},
             {"protocol", "socks"},
             {"settings", {{"udp", false}}}}}},
          {"outbounds",
           {{{"protocol", "vless"},
             {"settings",
              {{"vnext",
                {{{"address", "10.200.1.2"},
                  {"port", reality ? kRealityPort : kPort},
                  {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}},
             {"streamSettings", stream}}}}};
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
  auto bin = sh("bash " + SourceDir() + "/scripts/peers --path xray");
  while (!bin.out.empty() && (bin.out.back() == '\n' || bin.out.back() == ' ')) bin.out.pop_back();
  if (bin.rc != 0 || bin.out.empty()) {
    std::printf("xhttp_bench skipped: xray is not built (scripts/peers)\n");
    return 0;
  }
  Namespaces n;
  std::string why;
  if (!n.Setup(why) || !MakeCertificates(n.dir)) {
    std::printf("xhttp_bench skipped: %s\n", why.empty() ? "no certificates" : why.c_str());
    n.Teardown();
    return 0;
  }
  if (!StartStaticWeb(n, kBytes, why)) {
    std::printf("xhttp_bench skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  net = &n;
  // The server: xray with VLESS+TLS+XHTTP and VLESS+REALITY+XHTTP, every mode.
  Inbound in{Peer::kXray, kPort, "vless", "xhttp", true, false, "/vxh"};
  auto keys = tls::testing::x25519();
  realityPub = tls::testing::b64url(keys.pub);
  nlohmann::json reality = {{"listen", "10.200.1.2"},
                            {"port", kRealityPort},
                            {"protocol", "vless"},
                            {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
                            {"streamSettings",
                             {{"network", "xhttp"},
                              {"security", "reality"},
                              {"realitySettings",
                               {{"target", kWeb + ":443"},
                                {"serverNames", {"trojan.test"}},
                                {"privateKey", tls::testing::b64url(keys.priv)},
                                {"shortIds", {kShortId}}}},
                              {"xhttpSettings", {{"path", "/vxh"}}}}}};
  nlohmann::json server = {{"log", {{"loglevel", "warning"}}},
                           {"inbounds", {V2flyInbound(in, n.dir), reality}},
                           {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(n.dir + "/xray-server.json") << server.dump();
  n.Spawn("xray-server", bin.out + " run -c " + n.dir + "/xray-server.json");
  // Both clients trust the test CA, as the engine does below.
  std::ofstream(n.dir + "/xray-one.json") << xrayClient(1090, "stream-one").dump();
  std::ofstream(n.dir + "/xray-packet.json") << xrayClient(1091, "packet-up").dump();
  nlohmann::json fresh = {{"xmux", {{"cMaxReuseTimes", 1}}}};
  std::ofstream(n.dir + "/xray-fresh.json") << xrayClient(1092, "stream-one", fresh).dump();
  std::ofstream(n.dir + "/xray-r-one.json") << xrayClient(1093, "stream-one", nullptr, true).dump();
  std::ofstream(n.dir + "/xray-r-packet.json")
      << xrayClient(1094, "packet-up", nullptr, true).dump();
  std::ofstream(n.dir + "/xray-r-fresh.json") << xrayClient(1095, "stream-one", fresh, true).dump();
  std::string envCA = "env SSL_CERT_FILE=" + n.dir + "/ca.pem ";
  n.Spawn("xray-one", envCA + bin.out + " run -c " + n.dir + "/xray-one.json", n.client);
  n.Spawn("xray-packet", envCA + bin.out + " run -c " + n.dir + "/xray-packet.json", n.client);
  n.Spawn("xray-fresh", envCA + bin.out + " run -c " + n.dir + "/xray-fresh.json", n.client);
  n.Spawn("xray-r-one", bin.out + " run -c " + n.dir + "/xray-r-one.json", n.client);
  n.Spawn("xray-r-packet", bin.out + " run -c " + n.dir + "/xray-r-packet.json", n.client);
  n.Spawn("xray-r-fresh", bin.out + " run -c " + n.dir + "/xray-r-fresh.json", n.client);
  ::setenv("SSL_CERT_FILE", (n.dir + "/ca.pem").c_str(), 1);
  eventually(
      [&] {
        return n.InClient("ss -Hltn | grep -q 127.0.0.1:1090").rc == 0 &&
               n.InClient("ss -Hltn | grep -q 127.0.0.1:1091").rc == 0 &&
               n.InClient("ss -Hltn | grep -q 127.0.0.1:1092").rc == 0 &&
               n.InClient("ss -Hltn | grep -q 127.0.0.1:1094").rc == 0 &&
               n.InClient("ss -Hltn | grep -q 127.0.0.1:1095").rc == 0 &&
               n.Listening("10.200.1.2:" + std::to_string(kPort));
      },
      std::chrono::seconds(10));
  // The REALITY server holds its first connections until it has learned its target.
  eventually(
      [&] {
        return n.InClient("curl -sS --max-time 20 --socks5 127.0.0.1:1093 http://" + kWeb + "/")
            .out.starts_with("from ");
      },
      std::chrono::seconds(60));
  auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(2)->Unit(
        benchmark::kMillisecond);
  };
  reg("direct", [](benchmark::State& s) {
    measure(
        s, "direct", "", [] { return 0.0; }, [] { return 0.0; });
  });
  reg("xray/stream-one",
      [](benchmark::State& s) { Xray(s, "xray/stream-one", "xray-one", "1090"); });
  reg("engine/stream-one",
      [](benchmark::State& s) { Engine(s, "engine/stream-one", shareLink("stream-one")); });
  reg("xray/packet-up",
      [](benchmark::State& s) { Xray(s, "xray/packet-up", "xray-packet", "1091"); });
  reg("engine/packet-up",
      [](benchmark::State& s) { Engine(s, "engine/packet-up", shareLink("packet-up")); });
  reg("xray/reality-stream-one",
      [](benchmark::State& s) { Xray(s, "xray/reality-stream-one", "xray-r-one", "1093"); });
  reg("engine/reality-stream-one", [](benchmark::State& s) {
    Engine(s, "engine/reality-stream-one", realityLink("stream-one"));
  });
  reg("xray/reality-packet-up",
      [](benchmark::State& s) { Xray(s, "xray/reality-packet-up", "xray-r-packet", "1094"); });
  reg("engine/reality-packet-up",
      [](benchmark::State& s) { Engine(s, "engine/reality-packet-up", realityLink("packet-up")); });
  auto regOnce = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(1)->Unit(
        benchmark::kMillisecond);
  };
  regOnce("xray/first-byte", [](benchmark::State& s) {
    firstByte(s, "xray/first-byte", "--socks5-hostname 127.0.0.1:1092");
  });
  regOnce("engine/first-byte", [](benchmark::State& s) {
    auto inst = StartEngineFor(
        shareLink("stream-one", "&extra=%7B%22xmux%22%3A%7B%22cMaxReuseTimes%22%3A1%7D%7D"));
    if (!inst) {
      s.SkipWithError("engine did not start");
      for (auto _ : s) {
      }
      return;
    }
    firstByte(s, "engine/first-byte", "");
    (void)inst->Close();
  });
  regOnce("xray/reality-first-byte", [](benchmark::State& s) {
    firstByte(s, "xray/reality-first-byte", "--socks5-hostname 127.0.0.1:1095");
  });
  regOnce("engine/reality-first-byte", [](benchmark::State& s) {
    auto inst = StartEngineFor(
        realityLink("stream-one", "&extra=%7B%22xmux%22%3A%7B%22cMaxReuseTimes%22%3A1%7D%7D"));
    if (!inst) {
      s.SkipWithError("engine did not start");
      for (auto _ : s) {
      }
      return;
    }
    firstByte(s, "engine/reality-first-byte", "");
    (void)inst->Close();
  });
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  ratio("engine/stream-one", "xray/stream-one");
  ratio("engine/packet-up", "xray/packet-up");
  ratio("engine/reality-stream-one", "xray/reality-stream-one");
  ratio("engine/reality-packet-up", "xray/reality-packet-up");
  for (std::string row : {"first-byte", "reality-first-byte"}) {
    const std::string a = "engine/" + row, b = "xray/" + row;
    if (!results.contains(a) || !results.contains(b)) continue;
    double x = Median(results[a], &DownloadFigures::firstByteMs),
           y = Median(results[b], &DownloadFigures::firstByteMs);
    std::printf("%-26s vs %-24s first byte %.2fx (%.1f ms vs %.1f ms)\n", a.c_str(), b.c_str(),
                x / y, x, y);
  }
  ::unsetenv("SSL_CERT_FILE");
  n.Teardown();
  benchmark::Shutdown();
  return 0;
}
