// The batch receive of a UDP session on real loopback sockets: every datagram comes out once,
// in order, with its source, whether it arrived alone, in a burst larger than a batch, or
// after the queue had been emptied (the wait that follows an emptied queue must still wake).
#include "engine/outbound/datagrams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace borvanek::engine::outbound {
namespace {

using asio::ip::udp;

struct Received {
  std::string data;
  udp::endpoint from;
};

TEST(DatagramSocket, BurstsAndLoneDatagramsAllArriveInOrderWithTheirSource) {
  asio::io_context io;
  udp::socket plain(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  DatagramSocket socket(std::move(plain));
  udp::socket a(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp::socket b(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const udp::endpoint to = socket.local_endpoint();

  // A burst of several batches, queued before the first receive; then one datagram at a time,
  // each sent only once the queue is empty and the receive waits; then one far larger than a
  // network packet (whole, not cut to some smaller slot).
  std::vector<std::pair<udp::socket*, std::string>> burst;
  for (int i = 0; i < 2 * static_cast<int>(DatagramSocket::kSlots) + 1; ++i)
    burst.push_back({i % 2 ? &b : &a, "burst " + std::to_string(i)});
  for (auto& [from, text] : burst) from->send_to(asio::buffer(text), to);
  const std::vector<std::string> lone = {"lone 0", "lone 1", "lone 2"};
  const std::string large(60000, 'L');

  std::vector<Received> got;
  bool failed = false;
  auto expectLater = [&](std::string text) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    a.send_to(asio::buffer(text), to);
  };
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        size_t total = burst.size() + lone.size() + 1;
        while (got.size() < total) {
          // Once the burst is taken, the next datagram is sent only while this one waits.
          size_t after = got.size() - std::min(got.size(), burst.size());
          if (got.size() >= burst.size() && after < lone.size())
            asio::co_spawn(io, expectLater(lone[after]), asio::detached);
          else if (got.size() == burst.size() + lone.size())
            asio::co_spawn(io, expectLater(large), asio::detached);
          udp::endpoint from;
          auto d = co_await socket.Next(from);
          got.push_back({std::string(d.begin(), d.end()), from});
        }
      },
      [&](std::exception_ptr e) { failed = e != nullptr; });
  io.run_for(std::chrono::seconds(10));

  ASSERT_FALSE(failed);
  ASSERT_EQ(got.size(), burst.size() + lone.size() + 1) << "a datagram was left in the queue";
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_EQ(got[i].data, burst[i].second);
    EXPECT_EQ(got[i].from, burst[i].first->local_endpoint());
  }
  for (size_t i = 0; i < lone.size(); ++i) {
    EXPECT_EQ(got[burst.size() + i].data, lone[i]);
    EXPECT_EQ(got[burst.size() + i].from, a.local_endpoint());
  }
  EXPECT_EQ(got.back().data, large);
}

TEST(DatagramSocket, ClosingEndsAWaitingReceive) {
  asio::io_context io;
  DatagramSocket socket(udp::socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)));
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        udp::endpoint from;
        co_await socket.Next(from);
      },
      [&](std::exception_ptr e) {
        ended = e;
        done = true;
      });
  asio::post(io, [&] {
    asio::error_code ec;
    socket.close(ec);
  });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(done) << "the receive still waits on a closed socket";
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace borvanek::engine::outbound
