// Building the whole view, as every event and every State call does while holding the
// application lock, and its JSON text, for large server lists.
#include <benchmark/benchmark.h>

#include "app/view.h"
#include "base/time.h"

namespace {

using namespace borvanek;

// Builds a state of `servers` nodes whose names cycle through six entries, with flags, arrows and
// Cyrillic among them, each followed by its index.
model::AppState State(int servers) {
  const char* names[] = {"🇳🇱 Amsterdam", "🇷🇺 → 🇩🇪 Frankfurt",  "Helsinki #3",
                         "US 2",         "Москва – Амстердам", "Office"};
  model::AppState st = model::NewAppState();
  for (int i = 0; i < servers; ++i) {
    model::ProxyNode n;
    n.ID = std::to_string(1000000 + i);
    n.Name = std::string(names[i % 6]) + " " + std::to_string(i);
    // Every tenth node (i = 9, 19, …) is hysteria2; all others are vless.
    n.Proto = i % 10 == 9 ? "hysteria2" : "vless";
    n.Host = "node" + std::to_string(i) + ".example.com";
    n.Port = 443;
    n.Credential = "b831381d-6324-4d53-ad4f-8cda48b30811";
    st.Nodes.push_back(std::move(n));
  }
  // Selects the middle node: with 10 servers ID 1000005, with 1000 servers ID 1001500.
  st.SelectedNodeID = std::to_string(1000000 + servers / 2);
  st.SubscriptionURL = "Ab0123456789cdEF-_xyz";
  st.Subscription.emplace();
  st.Subscription->UsedBytes = 123456789;
  st.Subscription->TotalBytes = 107374182400;
  st.Subscription->ExpiresAt = base::FromUnix(1800000000);
  st.LastUpdated = base::FromUnix(1741154820);
  st.Options.ExcludedServices = std::vector<std::string>{"steam", "twitch"};
  st.Options.DirectDomains = std::vector<std::string>{"example.com", "10.0.0.0/8"};
  return st;
}

void BM_BuildView(benchmark::State& s) {
  // The state is built once, outside the timed loop, so only BuildView is measured.
  model::AppState st = State(static_cast<int>(s.range(0)));
  base::Time now = base::FromUnix(1741154820);
  for (auto _ : s) {
    app::View v = app::BuildView({.state = st, .status = app::kConnected, .now = now});
    benchmark::DoNotOptimize(v);
  }
  // Items are iterations times servers, so the rate is per node.
  s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_BuildView)->Arg(10)->Arg(1000);

// What an emit does outside the lock: the view's JSON text.
void BM_ViewText(benchmark::State& s) {
  model::AppState st = State(static_cast<int>(s.range(0)));
  // The view is built once, without a `now`; each iteration times only ToJSON plus Dump.
  app::View v = app::BuildView({.state = st, .status = app::kConnected});
  std::size_t bytes = 0;
  for (auto _ : s) {
    std::string text = app::Dump(app::ToJSON(v));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Reports the text size of the last iteration as the bytes counter.
  s.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewText)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
