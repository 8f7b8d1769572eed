// The cost of counting on the relay path: the same relay with and without the meter, in one
// run. The streams are in memory (no kernel in between), so the relay's own work per read is
// all there is to compare; small reads (a packet's worth) make the per-read counting weigh most.
//
//   relay_bench --benchmark_filter=Relay
// Compare BM_Relay/<read size>/0 (no meter) with BM_Relay/<read size>/1 (meter): bytes_per_second.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include "engine/transport/stream.h"

namespace {

using borvanek::engine::transport::Meter;
using borvanek::engine::transport::Relay;
using borvanek::engine::transport::Stream;
using borvanek::engine::transport::Task;

// Hands out `left` bytes in reads of at most `chunk`, and takes whatever is written.
class Pipe final : public Stream {
 public:
  Pipe(std::size_t total, std::size_t chunk) : left_(total), chunk_(chunk) {}
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    size_t n = std::min({left_, chunk_, buf.size()});
    left_ -= n;
    co_return n;
  }
  Task<void> Write(std::span<const std::uint8_t> data) override {
    written_ += data.size();
    benchmark::DoNotOptimize(written_);
    co_return;
  }
  Task<void> CloseWrite() override { co_return; }
  void Close() override {}

 private:
  std::size_t left_, chunk_, written_ = 0;
};

constexpr std::size_t kEachWay = 32 << 20;

void BM_Relay(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const bool counted = state.range(1) != 0;
  asio::io_context io;
  Meter meter;
  for (auto _ : state) {
    Pipe app(kEachWay, chunk), server(kEachWay, chunk);
    asio::co_spawn(io, Relay(app, server, std::chrono::minutes(1), counted ? &meter : nullptr),
                   asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kEachWay));
  if (counted) benchmark::DoNotOptimize(meter.down.load());
}
BENCHMARK(BM_Relay)
    ->ArgsProduct({{1400, 16384}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
