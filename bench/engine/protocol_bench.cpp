// The engine against xray run as a client, same xray server, same run, for the protocols and
// transports users meet most (needs root: the two namespaces of the end-to-end tests):
//
//   <row>/xray     curl through xray's SOCKS inbound in the client namespace (one xray client
//                  process per row)
//   <row>/engine   curl through the engine's adapter, the row's share link through links::Parse
//                  and the configuration builder
//
// Rows: VLESS+TLS (raw), VMess+WebSocket+TLS, VLESS+gRPC+TLS, Shadowsocks 2022
// (2022-blake3-aes-128-gcm), VLESS over mKCP, and VLESS over mKCP again with 5 % of the packets
// lost each way between client and server (a smaller download: 16 MB at most). Counters: MB/s of
// one download, CPU seconds the relaying process spent per GB, its peak resident memory. The engine
// runs in this process, so its peak is the highest of every engine row so far (rows run in the
// order above). The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "downloads.h"
#include "engine/e2e/netns.h"
#include "engine/e2e/reference.h"
#include "engine/e2e/start.h"
#include "engine/engine.h"
#include "engineconf/engineconf.h"
#include "links/links.h"
#include "measure.h"

namespace borvanek::engine {
namespace {

using namespace e2e;

long long bytesPerDownload = 128LL << 20;
Namespaces* net = nullptr;

std::map<std::string, DownloadFigures> results;

const std::string kSsKey = "AAECAwQFBgcICQoLDA0ODw==";

struct Row {
  std::string name;
  Inbound in;         // protocol "shadowsocks" is the 2022 server below
  int socks;          // the xray client's SOCKS port in the client namespace
  bool loss = false;  // 5 % of the packets dropped each way while this row downloads
};

const std::vector<Row> kRows = {
    {"vless-tls", {Peer::kXray, 10101, "vless", "raw", true}, 1101},
    {"vmess-ws-tls", {Peer::kXray, 10102, "vmess", "ws", true, false, "/mws"}, 1102},
    {"vless-grpc-tls", {Peer::kXray, 10103, "vless", "grpc", true, false, "vg"}, 1103},
    {"ss2022", {Peer::kXray, 10104, "shadowsocks", "raw"}, 1104},
    {"vless-kcp", {Peer::kXray, 10105, "vless", "kcp"}, 1105},
    {"vless-kcp-loss", {Peer::kXray, 10106, "vless", "kcp"}, 1106, true},
};

// A random 5 % drop of what arrives in each namespace over the veth pair. The drop is on the
// way in, not out: a packet dropped on the way out fails the sender's sendto() with EPERM, which
// a real network never does, and xray answers that error by retrying the same packet 100 ms
// later while it holds the connection, so the row would measure those pauses rather than loss.
bool setLoss(bool on) {
  bool ok = true;
  for (const std::string& ns : {net->client, net->server}) {
    std::string nft = "ip netns exec " + ns + " nft ";
    if (!on) {
      ok = sh(nft + "delete table inet bvloss").rc == 0 && ok;
      continue;
    }
    ok =
        sh(nft + "add table inet bvloss").rc == 0 &&
        sh(nft + "'add chain inet bvloss in { type filter hook input priority 0; }'").rc == 0 &&
        sh(nft + "add rule inet bvloss in iifname eth0 numgen random mod 100 '<' 5 drop").rc == 0 &&
        ok;
  }
  return ok;
}

// The xray process behind `ip netns exec` and `sh -c exec`: the newest xray in the namespace.
pid_t xrayPid(int socks) {
  // The last digit in brackets: the pattern must not match the shell that runs pgrep.
  std::string n = std::to_string(socks);
  auto r = sh("pgrep -nf 'xray-client-" + n.substr(0, n.size() - 1) + "[" + n.back() + "]'");
  return static_cast<pid_t>(std::atol(r.out.c_str()));
}

std::string shareLink(const Row& row) {
  const Inbound& in = row.in;
  std::string host = "@10.200.1.2:" + std::to_string(in.port);
  if (in.protocol == "shadowsocks")
    return "ss://" + base::EncodeBase64("2022-blake3-aes-128-gcm:" + kSsKey) + host + "#ss";
  if (in.protocol == "vmess") {
    nlohmann::json j = {{"v", "2"},        {"ps", row.name},      {"add", "10.200.1.2"},
                        {"port", in.port}, {"id", kUuid},         {"aid", 0},
                        {"scy", "auto"},   {"net", in.network},   {"path", in.path},
                        {"tls", "tls"},    {"sni", "proxy.test"}, {"type", "none"}};
    return "vmess://" + base::EncodeBase64(j.dump());
  }
  std::string q = "type=" + std::string(in.network == "raw" ? "tcp" : in.network) +
                  "&encryption=none&security=" + (in.tls ? "tls&sni=proxy.test" : "none");
  if (in.network == "grpc") q += "&serviceName=" + in.path;
  return "vless://" + kUuid + host + "?" + q + "#" + row.name;
}

// The same server as an xray client's outbound.
nlohmann::json xrayOutbound(const Row& row) {
  const Inbound& in = row.in;
  nlohmann::json server = {{"address", "10.200.1.2"}, {"port", in.port}};
  nlohmann::json settings;
  if (in.protocol == "shadowsocks") {
    server["method"] = "2022-blake3-aes-128-gcm";
    server["password"] = kSsKey;
    settings = {{"servers", {server}}};
  } else {
    nlohmann::json user = {{"id", kUuid}};
    if (in.protocol == "vless") user["encryption"] = "none";
    if (in.protocol == "vmess") user["security"] = "auto";
    server["users"] = {user};
    settings = {{"vnext", {server}}};
  }
  nlohmann::json stream = {{"network", in.network}};
  if (in.network == "ws") stream["wsSettings"] = {{"path", in.path}};
  if (in.network == "grpc") stream["grpcSettings"] = {{"serviceName", in.path}};
  // The same UDP mask as the server's inbound (plain mKCP: checksum and XOR chain).
  if (in.network == "kcp") stream["finalmask"] = {{"udp", {{{"type", "mkcp-original"}}}}};
  if (in.tls) {
    stream["security"] = "tls";
    // The test CA through SSL_CERT_FILE, as for the engine.
    stream["tlsSettings"] = {{"serverName", "proxy.test"}};
  }
  return {{"protocol", in.protocol}, {"settings", settings}, {"streamSettings", stream}};
}

void measure(benchmark::State& state, const std::string& name, bool loss,
             const std::string& curlArgs, const std::function<double()>& cpu,
             const std::function<double()>& peak) {
  long long bytes = loss ? std::min(bytesPerDownload, 16LL << 20) : bytesPerDownload;
  auto get = [&] {
    return Download(*net, curlArgs, "http://" + kWeb + "/big/" + std::to_string(bytes), bytes);
  };
  if (loss && !setLoss(true)) {
    setLoss(false);
    state.SkipWithError("nftables is not usable");
    for (auto _ : state) {
    }
    return;
  }
  auto f = MeasureDownloads(state, bytes, get, cpu, peak);
  if (loss) setLoss(false);
  if (f) results[name] = *f;
}

}  // namespace
}  // namespace borvanek::engine

int main(int argc, char** argv) {
  using namespace borvanek::engine;
  // The peers' scripts and test data are found through this, as under ctest.
  ::setenv("BORVANEK_SOURCE_DIR", borvanek::engine::e2e::SourceDir().c_str(), 0);
  // BORVANEK_BENCH_MB: megabytes per download (default 128).
  if (const char* mb = std::getenv("BORVANEK_BENCH_MB")) bytesPerDownload = std::atoll(mb) << 20;
  benchmark::Initialize(&argc, argv);
  Namespaces n;
  std::string why;
  std::string xray = sh("bash " + SourceDir() + "/scripts/peers --path xray").out;
  while (!xray.empty() && xray.back() == '\n') xray.pop_back();
  if (xray.empty() || !std::filesystem::exists(xray)) why = "xray is not built (scripts/peers)";
  if (!why.empty() || !n.Setup(why) || !MakeCertificates(n.dir)) {
    std::printf("protocol_bench skipped: %s\n", why.c_str());
    n.Teardown();
    return 0;
  }
  net = &n;
  // The server: one xray with every row's inbound.
  nlohmann::json inbounds = nlohmann::json::array();
  for (const auto& row : kRows) {
    if (row.in.protocol == "shadowsocks") {
      inbounds.push_back({{"listen", "10.200.1.2"},
                          {"port", row.in.port},
                          {"protocol", "shadowsocks"},
                          {"settings",
                           {{"method", "2022-blake3-aes-128-gcm"},
                            {"password", kSsKey},
                            {"network", "tcp,udp"}}}});
    } else {
      inbounds.push_back(V2flyInbound(row.in, n.dir));
    }
  }
  nlohmann::json server = {{"log", {{"loglevel", "warning"}}},
                           {"inbounds", inbounds},
                           {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(n.dir + "/xray-server.json") << server.dump(2);
  n.Spawn("xray-server", xray + " run -c " + n.dir + "/xray-server.json");
  // The clients: one xray per row with a SOCKS inbound.
  for (const auto& row : kRows) {
    nlohmann::json client = {{"log", {{"loglevel", "warning"}}},
                             {"inbounds",
                              {{{"listen", "127.0.0.1"},
                                {"port", row.socks},
                                {"protocol", "socks"},
                                {"settings", {{"udp", false}}}}}},
                             {"outbounds", {xrayOutbound(row)}}};
    std::string file = n.dir + "/xray-client-" + std::to_string(row.socks) + ".json";
    std::ofstream(file) << client.dump(2);
    n.Spawn("xray-client-" + std::to_string(row.socks),
            "env SSL_CERT_FILE=" + n.dir + "/ca.pem " + xray + " run -c " + file, n.client);
  }
  bool up = eventually(
      [&] {
        for (const auto& row : kRows) {
          if (!n.Listening("10.200.1.2:" + std::to_string(row.in.port))) return false;
          if (n.InClient("ss -Hltn | grep -q 127.0.0.1:" + std::to_string(row.socks)).rc != 0)
            return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  if (!up) {
    std::printf("protocol_bench: xray did not come up:\n%s\n",
                sh("tail -n 5 " + n.dir + "/xray-*.log").out.c_str());
    n.Teardown();
    return 1;
  }
  for (const auto& row : kRows) {
    std::string xname = row.name + "/xray", ename = row.name + "/engine";
    int socks = row.socks;
    bool loss = row.loss;
    benchmark::RegisterBenchmark(
        xname.c_str(),
        [xname, socks, loss](benchmark::State& s) {
          pid_t pid = xrayPid(socks);
          measure(
              s, xname, loss, "--socks5 127.0.0.1:" + std::to_string(socks),
              [pid] { return processCPU(pid); }, [pid] { return peakMB(pid); });
        })
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    std::string link = shareLink(row);
    benchmark::RegisterBenchmark(ename.c_str(),
                                 [ename, link, loss](benchmark::State& s) {
                                   auto inst = StartEngineFor(link);
                                   if (!inst) {
                                     s.SkipWithError("engine did not start");
                                     for (auto _ : s) {
                                     }
                                     return;
                                   }
                                   measure(s, ename, loss, "", selfCPU,
                                           [] { return peakMB(::getpid()); });
                                   (void)inst->Close();
                                 })
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
  }
  ::setenv("SSL_CERT_FILE", (n.dir + "/ca.pem").c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-16s %12s %12s %12s %14s %14s\n", "row", "throughput", "CPU/GB", "xray MB/s",
              "peak MB engine", "peak MB xray");
  for (const auto& row : kRows) {
    auto e = results.find(row.name + "/engine"), x = results.find(row.name + "/xray");
    if (e == results.end() || x == results.end()) {
      std::printf("%-16s (a download failed)\n", row.name.c_str());
      continue;
    }
    std::printf("%-16s %11.2fx %11.2fx %12.1f %14.1f %14.1f\n", row.name.c_str(),
                e->second.mbps / x->second.mbps, e->second.cpuPerGB / x->second.cpuPerGB,
                x->second.mbps, e->second.peakMB, x->second.peakMB);
  }
  n.Teardown();
  benchmark::Shutdown();
  return 0;
}
