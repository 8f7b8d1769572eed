// The stack's loops under faults: a packet loop that dies is reported through io.run(), and an
// accept that fails for want of descriptors pauses (no busy loop) and recovers.
#include "engine/netstack/stack.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/netstack/packet.h"

namespace borvanek::engine::netstack {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;

// The adapter: packets queued in memory, a wait that a timer stands in for.
struct FakeAdapter : PacketDevice {
  std::deque<std::vector<std::byte>> queued;
  std::optional<asio::steady_timer> wake;
  void Send(std::span<const std::byte> packet) {
    queued.emplace_back(packet.begin(), packet.end());
    if (wake) wake->cancel();
  }
  size_t offloadHeader() const override { return 0; }
  base::Status Attach(asio::io_context& io) override {
    wake.emplace(io);
    return {};
  }
  void Detach() override {
    if (wake) wake->cancel();
  }
  asio::awaitable<void> Wait() override {
    if (!queued.empty()) co_return;
    wake->expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (queued.empty()) throw asio::system_error(asio::error::operation_aborted);
  }
  size_t Read(std::span<std::byte> buf) override {
    if (queued.empty()) return 0;
    auto p = std::move(queued.front());
    queued.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  void Write(std::span<const std::byte> packet) override {
    written.emplace_back(packet.begin(), packet.end());
  }
  std::vector<std::vector<std::byte>> written;
};

struct Recorder : Stack::Handler {
  void OnTCP(asio::ip::tcp::socket, Flow, std::uint16_t) override {}
  void OnUDP(Endpoint, Endpoint, std::span<const std::uint8_t>) override {
    if (throwOnUDP) throw std::runtime_error("handler broke");
  }
  void OnWarning(std::string_view text) override { warnings.emplace_back(text); }
  bool throwOnUDP = false;
  std::vector<std::string> warnings;
};

TEST(Stack, APacketLoopThatDiesIsReportedAndAStoppedOneEndsQuietly) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "died");
    asio::io_context io;
    FakeAdapter adapter;
    Recorder handler;
    handler.throwOnUDP = true;
    Stack stack(io, adapter, kLoopback, kLoopback + 1, handler);
    ASSERT_TRUE(stack.Start());
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    if (stop) {
      // Stopped while its loops wait: they end by an abort, which is no failure.
      later.async_wait([&](asio::error_code) { stack.Stop(); });
    } else {
      const std::byte payload[] = {std::byte{1}};
      adapter.Send(BuildUDP({0x0a000001, 5000}, {0x0a000002, 53}, payload));
    }
    std::string escaped;
    try {
      io.run();
    } catch (const std::exception& e) {
      escaped = e.what();
    }
    EXPECT_EQ(escaped, stop ? "" : "handler broke");
  }
}

#ifndef _WIN32
// Out of descriptors, a queued connection makes every accept fail at once. The stack must
// pause between attempts (a handful in the time a busy loop makes thousands), say so once,
// and take the connection once descriptors are free again.
TEST(Stack, AcceptOutOfDescriptorsPausesAndRecovers) {
  asio::io_context io;
  FakeAdapter adapter;
  Recorder handler;
  // The spare address is not the client's: the accepted connection is closed again, which the
  // client sees.
  Stack stack(io, adapter, kLoopback, kLoopback + 1, handler);
  ASSERT_TRUE(stack.Start());
  asio::ip::tcp::socket client(io);
  client.connect(stack.listener());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::dup(0);  // every descriptor below it is taken
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  io.run_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_GE(stack.acceptFailures(), 1u);
  EXPECT_LE(stack.acceptFailures(), 10u) << "accept is retried without a pause";
  ASSERT_EQ(handler.warnings.size(), 1u);
  EXPECT_NE(handler.warnings[0].find("Too many open files"), std::string::npos)
      << handler.warnings[0];

  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handler.warnings.size() < 2 && std::chrono::steady_clock::now() < giveUp)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_EQ(handler.warnings.size(), 2u);
  EXPECT_EQ(handler.warnings[1].rfind("accepting works again after ", 0), 0u)
      << handler.warnings[1];
  std::uint8_t byte;
  asio::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}
#endif

}  // namespace
}  // namespace borvanek::engine::netstack
