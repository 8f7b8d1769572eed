// ParseSubscription over a full 8 MiB body (the most a fetch reads), plain and wrapped in
// Base64: time per body, and the peak of heap memory while parsing it, against the body size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/text.h"
#include "links/links.h"

namespace {

std::atomic<std::size_t> gLive{0}, gPeak{0};

void Count(void* p) {
  std::size_t now = gLive += malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replacing the global allocation functions is how the peak is seen; GCC takes the free() in
// the replacement delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLive -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace base = borvanek::base;
constexpr std::size_t kCap = 8 << 20;

// Lines of the kinds a provider's list holds, until the body reaches 8 MiB.
std::string Body() {
  std::string body;
  for (int i = 0; body.size() < kCap; ++i) {
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:
        body += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@nl" + n +
                ".example.com:443?type=tcp&security=reality&pbk=Z3x0cHVibGlja2V5&sid=ab12&fp="
                "chrome&sni=www.example.org&flow=xtls-rprx-vision#%F0%9F%87%B3%F0%9F%87%B1%20"
                "Amsterdam%20" +
                n;
        break;
      case 1:
        body += "vmess://" + base::EncodeBase64(R"({"v":"2","ps":"DE )" + n + R"(","add":"de)" + n +
                                                R"(.example.com","port":443,"id":"u-)" + n +
                                                R"(","net":"ws","path":"/v","tls":"tls"})");
        break;
      case 2:
        body += "trojan://secret" + n + "@t" + n +
                ".example.com:443?security=tls&sni=t.example.com&alpn=h2,http/1.1#Trojan%20" + n;
        break;
      case 3:
        body += "ss://" + base::EncodeBase64URL("chacha20-ietf-poly1305:pw" + n) + "@ss" + n +
                ".example.com:8388#SS%20" + n;
        break;
      default:
        body += "hy2://pw" + n + "@hy" + n + ".example.com:443?insecure=1#HY%20" + n;
    }
    body += "\n";
  }
  body.resize(kCap);
  return body;
}

void Run(benchmark::State& state, const std::string& body,
         std::size_t maxNodes = borvanek::links::kMaxServers) {
  std::size_t nodes = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    std::size_t before = gLive.load();
    gPeak = before;
    auto parsed = borvanek::links::ParseSubscription(body, maxNodes);
    nodes = parsed.nodes.size();
    benchmark::DoNotOptimize(parsed);
    peak = std::max(peak, gPeak.load() - before);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(kCap);
}

void BM_ParseSubscriptionPlain8MiB(benchmark::State& state) {
  static const std::string body = Body();
  Run(state, body);
}
BENCHMARK(BM_ParseSubscriptionPlain8MiB)->Unit(benchmark::kMillisecond);

void BM_ParseSubscriptionBase64_8MiB(benchmark::State& state) {
  // The Base64 form of a plain list, cut to the 8 MiB a fetch would read.
  static const std::string body = [] {
    std::string wrapped = base::EncodeBase64(Body().substr(0, kCap / 4 * 3));
    return wrapped;
  }();
  Run(state, body);
}
BENCHMARK(BM_ParseSubscriptionBase64_8MiB)->Unit(benchmark::kMillisecond);

// The same plain body with every server built (no bound): the reference the bound is
// measured against.
void BM_ParseSubscriptionPlain8MiBUnbounded(benchmark::State& state) {
  static const std::string body = Body();
  Run(state, body, SIZE_MAX);
}
BENCHMARK(BM_ParseSubscriptionPlain8MiBUnbounded)->Unit(benchmark::kMillisecond);

// Adversarial bodies: 8 MiB of blank lines (nothing may be sized from the separators), and
// 8 MiB of short lines that all fail to parse (the rejected list is bounded too).
void BM_ParseSubscriptionBlankLines8MiB(benchmark::State& state) {
  static const std::string body(kCap, '\n');
  Run(state, body);
}
BENCHMARK(BM_ParseSubscriptionBlankLines8MiB)->Unit(benchmark::kMillisecond);

void BM_ParseSubscriptionRejectedLines8MiB(benchmark::State& state) {
  static const std::string body = [] {
    std::string b;
    while (b.size() < kCap) b += "x://\n";
    b.resize(kCap);
    return b;
  }();
  Run(state, body);
}
BENCHMARK(BM_ParseSubscriptionRejectedLines8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
