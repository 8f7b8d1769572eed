// Parse over a few thousand mixed share links, as a large subscription would bring them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "links/links.h"

namespace {

namespace base = borvanek::base;

// MixedLinks rotates i % 6 through six link forms, so 3000 links give 500 of each. They are vless
// reality/xhttp with a percent-encoded name, vmess with Base64 JSON, trojan to a bracketed IPv6
// host, ss with a URL-safe Base64 method:password, hy2, and vless gRPC without a name fragment.
std::vector<std::string> MixedLinks(int count) {
  std::vector<std::string> links;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        links.push_back("vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl" + n +
                        ".example.com:443?type=xhttp&security=reality&pbk=Z3x0cHVibGlja2V5&sid="
                        "ab12&fp=chrome&sni=www.example.org&mode=auto&path=%2Fx#%F0%9F%87%B3%F0"
                        "%9F%87%B1%20Amsterdam%20" +
                        n);
        break;
      case 1:
        links.push_back("vmess://" +
                        base::EncodeBase64(
                            R"({"v":"2","ps":"DE )" + n + R"(","add":"de)" + n +
                            R"(.example.com","port":443,"id":"u-)" + n +
                            R"(","net":"ws","path":"/v","tls":"tls","host":"cdn.example.com"})"));
        break;
      case 2:
        // i % 9999 is at most four decimal digits, so the last IPv6 group stays four hex digits or
        // fewer.
        links.push_back("trojan://secret" + n + "@[2001:db8::" + std::to_string(i % 9999) +
                        "]:443?security=tls&sni=t.example.com&alpn=h2,http/1.1#Trojan%20" + n);
        break;
      case 3:
        links.push_back("ss://" + base::EncodeBase64URL("chacha20-ietf-poly1305:pw" + n) + "@ss" +
                        n + ".example.com:8388#SS%20" + n);
        break;
      case 4:
        links.push_back("hy2://pw" + n + "@hy" + n + ".example.com:443?insecure=1#HY%20" + n);
        break;
      default:
        links.push_back("vless://id" + n + "@grpc" + n +
                        ".example.com:443?type=grpc&serviceName=svc&mode=multi&security=tls");
    }
  }
  return links;
}

void BM_ParseMixedLinks(benchmark::State& state) {
  // The link count comes from the benchmark argument, 3000 as registered below; the list is built
  // before timing.
  std::vector<std::string> links = MixedLinks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& link : links) {
      // The result is kept from being optimised away but never checked, so links that fail to
      // parse are timed the same as good ones.
      auto node = borvanek::links::Parse(link);
      benchmark::DoNotOptimize(node);
    }
  }
  // Items are iterations times links, so the reported rate is links parsed per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(links.size()));
}
BENCHMARK(BM_ParseMixedLinks)->Arg(3000);

}  // namespace

BENCHMARK_MAIN();
