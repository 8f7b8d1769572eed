// Building the engine configuration for a large subscription with every option on: 200
// servers over all protocols, transports and security kinds, every catalogue service excluded,
// user sites, a proxy list and ad blocking. The builder runs on every connect and reconnect.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bypass/bypass.h"
#include "engineconf/engineconf.h"
#include "engineconf/internal.h"
#include "model/model.h"

namespace {

using namespace borvanek;

// Servers cycles each index through three fixed tables of sizes 4, 7 and 3. These sizes share no
// factor, so every protocol, network and security combination recurs every 84 indices, and 200
// servers cover all 84. For example, i = 6 gives trojan (6 % 4 = 2), tcp (6 % 7 = 6) and reality
// (6 % 3 = 0).
std::vector<model::ProxyNode> Servers(int count) {
  static const char* kProtos[] = {"vless", "vmess", "trojan", "shadowsocks"};
  static const char* kNetworks[] = {"raw", "ws", "grpc", "xhttp", "httpupgrade", "kcp", "tcp"};
  static const char* kSecurity[] = {"reality", "tls", "none"};
  std::vector<model::ProxyNode> nodes;
  for (int i = 0; i < count; ++i) {
    model::ProxyNode n;
    n.ID = std::to_string(i);
    n.Name = "Сервер " + std::to_string(i);
    n.Proto = kProtos[i % 4];
    n.Host = "s" + std::to_string(i) + ".example.net";
    n.Port = 443;
    n.Credential = "00000000-0000-4000-8000-000000000000";
    // Flow is set only when i % 4 == 0, which is exactly the vless entries.
    n.Flow = i % 4 == 0 ? "xtls-rprx-vision" : "";
    n.Transport.Network = kNetworks[i % 7];
    n.Transport.Path = "/path";
    n.Transport.Host = "cdn.example.net,edge.example.net";
    // The http header type goes only with network index 6, the "tcp" entry, so no other network
    // carries it.
    n.Transport.HeaderType = i % 7 == 6 ? "http" : "";
    n.Transport.XHTTPMode = "auto";
    // Every node gets the same extra JSON, whatever its network, so the builder sees it on
    // non-xhttp nodes too.
    n.Transport.XHTTPExtra =
        R"({"scMaxEachPostBytes": 1000000, "noGRPCHeader": false, "headers": {"X-A": "b"}})";
    n.Security.Kind = kSecurity[i % 3];
    n.Security.ServerName = "sni.example.com";
    n.Security.Fingerprint = "chrome";
    n.Security.ALPN = {"h2", "http/1.1"};
    n.Security.PublicKey = "Zx9kT3tQm0vQyX1pB7cN4rS8aL2dF6gH5jK0wE3uI1o";
    n.Security.ShortID = "6ba85179e30d4fc2";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

model::Options EveryOption() {
  model::Options o;
  o.BlockAds = true;
  std::vector<std::string> services, direct, proxied;
  for (const auto& s : bypass::Services()) services.push_back(s.ID);
  for (int i = 0; i < 20; ++i) {
    direct.push_back("site" + std::to_string(i) + ".example.com");
    direct.push_back("192.0.2." + std::to_string(i));
    proxied.push_back("proxied" + std::to_string(i) + ".example.org");
  }
  o.ExcludedServices = services;
  o.DirectDomains = direct;
  o.ProxyDomains = proxied;
  return o;
}

// BM_JSON200 measures the whole path, building plus writing text. Nodes, options and the tun
// settings are made once, outside the timed loop.
void BM_JSON200(benchmark::State& state) {
  auto nodes = Servers(200);
  auto options = EveryOption();
  auto tun = engineconf::WindowsTun("C:\\Users\\user\\AppData\\Roaming\\Borvanek\\engine.log");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = engineconf::JSON(nodes, options, tun);
    if (!text) state.SkipWithError(text.error().what().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // doc_bytes holds the size of the last iteration's text, which is the same on every iteration
  // because the inputs never change.
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JSON200)->Unit(benchmark::kMillisecond);

// The two halves: building the tree and writing it out.
void BM_Config200(benchmark::State& state) {
  auto nodes = Servers(200);
  auto options = EveryOption();
  auto tun = engineconf::WindowsTun("engine.log");
  // Only the tree is built here; the result is discarded after each iteration.
  for (auto _ : state) benchmark::DoNotOptimize(engineconf::Config(nodes, options, tun));
}
BENCHMARK(BM_Config200)->Unit(benchmark::kMillisecond);

void BM_Serialize200(benchmark::State& state) {
  // The document is built once before timing, so only serialize is measured; the dereference
  // expects Config to have succeeded.
  auto doc = engineconf::Config(Servers(200), EveryOption(), engineconf::WindowsTun("engine.log"));
  for (auto _ : state) benchmark::DoNotOptimize(engineconf::serialize(*doc));
}
BENCHMARK(BM_Serialize200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
