// The router's cost per connection with the builder's several-server rules and the built-in
// data files, beside a plain linear scan of the Russian ranges for comparison (the ratio is what
// matters: bisection over merged ranges against trying every range).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/config/config.h"
#include "engine/geodata/builtin.h"
#include "engine/geodata/geodata.h"
#include "engine/router/router.h"

namespace {

using namespace borvanek::engine;

// Fixture reads the two-server test config from BORVANEK_SOURCE_DIR, or from the current directory
// when that is unset. A file that cannot be opened leaves the returned string empty.
std::string Fixture() {
  const char* root = std::getenv("BORVANEK_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/src/engine/config/testdata/two_servers.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixed seed gives the same 4096 addresses on every run, each built from one 32-bit generator
// output.
std::vector<config::Address> RandomV4(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<config::Address> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(config::Address::V4(rng()));
  return out;
}

// Each pick carries only an address, port and inbound tag, no domain, so only address-based rules
// can decide it.
void BM_RouterByAddress(benchmark::State& state) {
  auto c = config::Load(Fixture());
  if (!c) {
    state.SkipWithError(c.error().message.c_str());
    return;
  }
  auto r = router::Router::Create(*c, {geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()});
  auto addresses = RandomV4(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    router::Metadata m;
    m.inboundTag = "tun-in";
    // i wraps through the 4096 addresses, so successive iterations see different addresses instead
    // of one cached case.
    m.ip = addresses[i++ % addresses.size()];
    m.port = 443;
    benchmark::DoNotOptimize(r->Pick(m));
  }
}
BENCHMARK(BM_RouterByAddress);

void BM_RouterByName(benchmark::State& state) {
  auto c = config::Load(Fixture());
  auto r = router::Router::Create(*c, {geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()});
  // Five names are cycled against one fixed address, so each pick carries both a domain and an IP.
  const char* names[] = {"www.example.com", "rr3---sn-abc.googlevideo.com", "music.yandex.ru",
                         "cdn.jsdelivr.example.net", "stats.g.doubleclick.net"};
  auto ip = config::ParseAddress("8.8.4.4");
  std::size_t i = 0;
  for (auto _ : state) {
    router::Metadata m;
    m.inboundTag = "tun-in";
    m.ip = ip;
    m.domain = names[i++ % 5];
    m.port = 443;
    benchmark::DoNotOptimize(r->Pick(m));
  }
}
BENCHMARK(BM_RouterByName);

// This baseline tries each "ru" range in order and stops at the first match, so an address outside
// every range costs a full pass.
void BM_LinearScanOfRussianRanges(benchmark::State& state) {
  // The dereference expects the built-in data to hold an "ru" list.
  auto ranges = *geodata::ReadGeoIP(geodata::BuiltinGeoIP(), "ru");
  auto addresses = RandomV4(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = addresses[i++ % addresses.size()];
    bool found = false;
    for (const auto& p : ranges) {
      if (p.Contains(a)) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LinearScanOfRussianRanges);

// Each iteration creates a router from scratch, including reading both built-in data files, hence
// millisecond units.
void BM_CreateRouter(benchmark::State& state) {
  auto c = config::Load(Fixture());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        router::Router::Create(*c, {geodata::BuiltinGeoIP(), geodata::BuiltinGeoSite()}));
  }
}
BENCHMARK(BM_CreateRouter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
