// The TCP session over loopback sockets: sniffing must never lose the application's bytes, not
// even those that arrive in the very moment the sniffing deadline passes.
#include "engine/session/session.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace borvanek::engine::session {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// The bytes of round i: recognisable, so that bytes of one round read as another's fail.
std::vector<std::uint8_t> chunk(size_t round, size_t size) {
  std::vector<std::uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(round * 31 + i);
  return out;
}

std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(server), std::move(client)};
}

// The client writes each round's bytes from another thread exactly when the server's deadline
// for that round passes, so that the bytes and the deadline often become ready together.
// Whatever ReadBefore returned plus what the socket holds afterwards must be exactly that
// round's bytes. Returns how many rounds did not come through whole (the first loss ends the run).
//
// A read raced against a timer loses bytes only where the read can complete before its
// completion is handed out: on one Linux thread Asio performs a pending read only when it
// delivers it, and a cancelled read that was not performed took nothing, so one thread cannot
// show the fault. Completion-based backends (IOCP on Windows, io_uring) and an io_context run
// by several threads can: there the timer's handler may run while the read has already taken
// the bytes. Two threads here stand in for those.
size_t RoundsAtTheDeadline(int threads, size_t rounds, std::string& note) {
  static constexpr size_t kSize = 700;
  static constexpr auto kStep = std::chrono::milliseconds(3);
  const size_t kRounds = rounds;
  asio::io_context io;
  auto [server, client] = connectedPair(io);
  auto start = Clock::now() + std::chrono::milliseconds(20);

  std::thread writer([&client = client, start, kRounds] {
    for (size_t r = 0; r < kRounds; ++r) {
      std::this_thread::sleep_until(start + r * kStep);
      auto bytes = chunk(r, kSize);
      asio::write(client, asio::buffer(bytes));
    }
  });

  std::atomic<size_t> early = 0, late = 0, whole = 0;
  // The session's handlers run one at a time (a strand), as a coroutine's must; the reactor
  // still performs a read on whichever thread polls, ahead of its handler.
  asio::co_spawn(
      asio::make_strand(io),
      [&, &server = server]() -> Task<void> {
        std::vector<std::uint8_t> buf(kSize);
        std::mt19937 random(1);
        std::uniform_int_distribution<int> jitter(-400, 400);
        for (size_t r = 0; r < kRounds; ++r) {
          auto at = start + r * kStep;
          asio::steady_timer deadline(io, at);
          // The I/O thread is busy elsewhere around the deadline (as the engine's thread is
          // with other connections): bytes and deadline then reach it in one turn, in either
          // order.
          std::this_thread::sleep_until(at + std::chrono::microseconds(jitter(random)));
          size_t n = co_await ReadBefore(server, deadline, buf);
          (n > 0 ? early : late)++;
          // The rest of this round must still be in the socket; a guard ends the wait if the
          // bytes were lost.
          asio::steady_timer guard(io, std::chrono::seconds(2));
          auto rest = co_await (asio::async_read(server, asio::buffer(buf.data() + n, kSize - n),
                                                 transport::kNoThrow) ||
                                guard.async_wait(transport::kNoThrow));
          if (rest.index() != 0 || std::get<0>(std::get<0>(rest)) || buf != chunk(r, kSize)) {
            co_return;
          }
          ++whole;
        }
      },
      asio::detached);
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  writer.join();
  note = "after " + std::to_string(early) + " rounds read before the deadline and " +
         std::to_string(late) + " after it";
  return kRounds - whole;
}

TEST(ReadBefore, BytesArrivingAtTheDeadlineStayWithTheConnection) {
  // The engine's own loop: one thread, and the thread busy around the deadline.
  std::string note;
  EXPECT_EQ(RoundsAtTheDeadline(1, 150, note), 0u) << note;
  // A read performed on one thread while the timer's handler runs: the raced read lost bytes
  // here within a few dozen rounds in every run.
  EXPECT_EQ(RoundsAtTheDeadline(2, 500, note), 0u) << note;
}

// Many connections share one deadline and their bytes come in a burst right at it, while the
// I/O thread is busy with the others: whatever each ReadBefore returned plus what its socket
// still holds must be exactly what its client sent.
TEST(ReadBefore, ABurstAtTheDeadlineLosesNothing) {
  static constexpr size_t kConnections = 200, kRounds = 5, kSize = 300;
  asio::io_context io;
  std::vector<tcp::socket> servers, clients;
  for (size_t i = 0; i < kConnections; ++i) {
    auto [s, c] = connectedPair(io);
    servers.push_back(std::move(s));
    clients.push_back(std::move(c));
  }
  auto start = Clock::now() + std::chrono::milliseconds(30);
  static constexpr auto kStep = std::chrono::milliseconds(20);
  std::thread writer([&] {
    for (size_t r = 0; r < kRounds; ++r) {
      std::this_thread::sleep_until(start + r * kStep);
      for (size_t i = 0; i < kConnections; ++i) {
        auto bytes = chunk(r * kConnections + i, kSize);
        asio::write(clients[i], asio::buffer(bytes));
      }
    }
  });
  size_t early = 0, failures = 0;
  for (size_t i = 0; i < kConnections; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          std::vector<std::uint8_t> buf(kSize);
          for (size_t r = 0; r < kRounds; ++r) {
            asio::steady_timer deadline(io, start + r * kStep);
            size_t n = co_await ReadBefore(servers[i], deadline, buf);
            if (n > 0) ++early;
            asio::steady_timer guard(io, std::chrono::seconds(2));
            auto rest =
                co_await (asio::async_read(servers[i], asio::buffer(buf.data() + n, kSize - n),
                                           transport::kNoThrow) ||
                          guard.async_wait(transport::kNoThrow));
            if (rest.index() != 0 || std::get<0>(std::get<0>(rest)) ||
                buf != chunk(r * kConnections + i, kSize)) {
              ++failures;
              co_return;
            }
          }
        },
        asio::detached);
  }
  io.run();
  writer.join();
  EXPECT_EQ(failures, 0u) << early << " of " << kConnections * kRounds
                          << " reads came before the deadline";
}

TEST(ReadBefore, EndOfStreamAndDeadlineBothReadAsZero) {
  asio::io_context io;
  auto [server, client] = connectedPair(io);
  std::vector<size_t> got;
  asio::co_spawn(
      io,
      [&, &server = server, &client = client]() -> Task<void> {
        std::vector<std::uint8_t> buf(16);
        asio::steady_timer deadline(io, std::chrono::milliseconds(20));
        got.push_back(co_await ReadBefore(server, deadline, buf));  // nothing sent: deadline
        asio::steady_timer later(io, std::chrono::seconds(5));
        const std::uint8_t hello[] = {'h', 'i'};
        asio::write(client, asio::buffer(hello));
        got.push_back(co_await ReadBefore(server, later, buf));
        client.shutdown(tcp::socket::shutdown_send);
        got.push_back(co_await ReadBefore(server, later, buf));  // end of stream
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<size_t>{0, 2, 0}));
}

// A host with one outbound that dials a loopback server; the server keeps what each
// connection delivered.
class FakeHost final : public Host, public outbound::Outbound {
 public:
  explicit FakeHost(asio::io_context& io)
      : io_(io), server_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    inbound_.tag = "tun-in";
    inbound_.sniffing.enabled = true;
    inbound_.sniffing.http = inbound_.sniffing.tls = true;
    asio::co_spawn(io, serve(), asio::detached);
  }

  const config::Inbound& tun() const override { return inbound_; }
  Task<std::string> Route(router::Metadata meta) override {
    domains.push_back(meta.domain);
    co_return "proxy";
  }
  outbound::Outbound* FindOutbound(const std::string& tag) override {
    return tag == "proxy" ? this : nullptr;
  }
  dns::DnsOutbound* FindDns(const std::string&) override { return nullptr; }
  void Closed(std::uint16_t port) override { closed.push_back(port); }
  void SendUDP(netstack::Endpoint, netstack::Endpoint, std::span<const std::uint8_t>) override {}
  transport::Log& log() override { return log_; }

  Task<std::unique_ptr<transport::Stream>> Dial(const outbound::Target& target) override {
    targets.push_back(target);
    tcp::socket s(io_);
    co_await s.async_connect(server_.local_endpoint(), asio::use_awaitable);
    co_return std::make_unique<transport::TcpStream>(std::move(s));
  }
  Task<std::unique_ptr<outbound::PacketConn>> ListenPacket(const outbound::Target&) override {
    throw std::runtime_error("no UDP here");
  }

  std::vector<std::string> domains;
  std::vector<outbound::Target> targets;
  std::vector<std::uint16_t> closed;
  std::vector<std::vector<std::uint8_t>> delivered;  // per connection, at its end

 private:
  Task<void> serve() {
    for (;;) {
      auto [ec, s] = co_await server_.async_accept(transport::kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, collect(std::move(s)), asio::detached);
    }
  }
  Task<void> collect(tcp::socket s) {
    std::vector<std::uint8_t> all, buf(4096);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), transport::kNoThrow);
      if (ec) break;
      all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    delivered.push_back(std::move(all));
  }

  asio::io_context& io_;
  tcp::acceptor server_;
  config::Inbound inbound_;
  transport::Log log_;
};

// Runs the loop until done() holds, or gives up after a while (the checks then show why).
template <class Done>
void runUntil(asio::io_context& io, Done done) {
  auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < giveUp) io.run_one_for(std::chrono::milliseconds(50));
}

const std::string kRequest = "GET /file HTTP/1.1\r\nHost: example.test\r\n\r\n";

netstack::Flow flowTo(std::uint32_t addr, std::uint16_t port) {
  netstack::Flow f;
  f.destination = {addr, port};
  return f;
}

TEST(RunTcp, SniffsTheHostAndDeliversEveryByte) {
  asio::io_context io;
  FakeHost host(io);
  auto [app, client] = connectedPair(io);
  std::string sent = kRequest + std::string(20000, 'x');
  asio::write(client, asio::buffer(sent));
  client.shutdown(tcp::socket::shutdown_send);
  asio::co_spawn(io, RunTcp(host, std::move(app), flowTo(0x0a000001, 80), 41000), asio::detached);
  runUntil(io, [&] { return !host.closed.empty(); });
  ASSERT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(std::string(host.delivered[0].begin(), host.delivered[0].end()), sent);
  EXPECT_EQ(host.domains, std::vector<std::string>{"example.test"});
  ASSERT_EQ(host.targets.size(), 1u);
  EXPECT_EQ(host.targets[0], (outbound::Target{"example.test", 80}));
}

// Many connections whose first bytes come around the sniffing deadline: each must reach the
// server whole, whichever side of the deadline its bytes fell on.
TEST(RunTcp, FirstBytesAtTheSniffingDeadlineAreDelivered) {
  constexpr size_t kConnections = 64;
  asio::io_context io;
  FakeHost host(io);
  std::vector<tcp::socket> clients;
  auto begun = Clock::now();
  for (size_t i = 0; i < kConnections; ++i) {
    auto [app, client] = connectedPair(io);
    clients.push_back(std::move(client));
    asio::co_spawn(
        io,
        RunTcp(host, std::move(app), flowTo(0x0a000001, 80), static_cast<std::uint16_t>(42000 + i)),
        asio::detached);
  }
  std::thread writer([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(-1500, 1500);
    std::vector<std::pair<Clock::time_point, size_t>> plan;
    for (size_t i = 0; i < kConnections; ++i)
      plan.push_back({begun + kSniffWait + std::chrono::microseconds(jitter(random)), i});
    std::sort(plan.begin(), plan.end());
    for (auto& [at, i] : plan) {
      std::this_thread::sleep_until(at);
      std::string sent = kRequest + std::to_string(i);
      asio::write(clients[i], asio::buffer(sent));
      clients[i].shutdown(tcp::socket::shutdown_send);
    }
  });
  runUntil(io, [&] { return host.closed.size() == kConnections; });
  writer.join();
  ASSERT_EQ(host.delivered.size(), kConnections);
  std::map<std::string, int> seen;
  for (const auto& d : host.delivered) seen[std::string(d.begin(), d.end())]++;
  for (size_t i = 0; i < kConnections; ++i)
    EXPECT_EQ(seen[kRequest + std::to_string(i)], 1) << "connection " << i;
  EXPECT_EQ(host.closed.size(), kConnections);
}

// A scan over many ports creates a flow per port; the table stays bounded, the newest flows in.
TEST(UdpSessions, TheNumberOfFlowsIsBounded) {
  asio::io_context io;
  FakeHost host(io);  // its outbound refuses UDP: every flow ends up blocked, and stays listed
  UdpSessions udp(io, host);
  const std::uint8_t payload[] = {1, 2, 3};
  for (std::uint16_t i = 0; i < kUdpSessionLimit + 50; ++i) {
    udp.OnPacket({0x0a000002, static_cast<std::uint16_t>(10000 + i)}, {0x0a000001, 53}, payload);
    io.poll();
  }
  EXPECT_EQ(udp.size(), kUdpSessionLimit);
}

// A host whose outbound carries UDP over real loopback sockets to an echo server: it counts the
// connections it opened, notes the destination port of each one closed, and counts the replies
// each application port got.
class UdpHost final : public Host, public outbound::Outbound {
 public:
  explicit UdpHost(asio::io_context& io)
      : io_(io), echo_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    inbound_.tag = "tun-in";
    asio::co_spawn(io, serveEcho(), asio::detached);
  }

  const config::Inbound& tun() const override { return inbound_; }
  Task<std::string> Route(router::Metadata) override { co_return "proxy"; }
  outbound::Outbound* FindOutbound(const std::string& tag) override {
    return tag == "proxy" ? this : nullptr;
  }
  dns::DnsOutbound* FindDns(const std::string&) override { return nullptr; }
  void Closed(std::uint16_t) override {}
  void SendUDP(netstack::Endpoint, netstack::Endpoint to, std::span<const std::uint8_t>) override {
    replies[to.port]++;
  }
  transport::Log& log() override { return log_; }

  Task<std::unique_ptr<transport::Stream>> Dial(const outbound::Target&) override {
    throw std::runtime_error("no TCP here");
  }
  Task<std::unique_ptr<outbound::PacketConn>> ListenPacket(
      const outbound::Target& target) override {
    udp::socket s(io_, udp::v4());
    s.connect(echo_.local_endpoint());
    ++opened;
    co_return std::make_unique<Conn>(std::move(s), target.port, closedPorts, sent);
  }

  int opened = 0, sent = 0;
  std::vector<std::uint16_t> closedPorts;
  std::map<std::uint16_t, int> replies;

 private:
  class Conn final : public outbound::BufferedPacketConn {
   public:
    Conn(udp::socket s, std::uint16_t port, std::vector<std::uint16_t>& closed, int& sent)
        : socket_(std::move(s)), port_(port), closed_(closed), sent_(sent) {}
    Task<void> Send(const outbound::Target&, std::span<const std::uint8_t> payload) override {
      ++sent_;
      co_await socket_.async_send(asio::buffer(payload.data(), payload.size()),
                                  asio::use_awaitable);
    }
    Task<size_t> Receive(std::span<std::uint8_t> buf, outbound::Target&) override {
      co_return co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()),
                                               asio::use_awaitable);
    }
    void Close() override {
      if (!socket_.is_open()) return;
      closed_.push_back(port_);
      socket_.close();
    }

   private:
    udp::socket socket_;
    std::uint16_t port_;
    std::vector<std::uint16_t>& closed_;
    int& sent_;
  };

  Task<void> serveEcho() {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await echo_.async_receive_from(asio::buffer(buf), from, transport::kNoThrow);
      if (ec) co_return;
      co_await echo_.async_send_to(asio::buffer(buf.data(), n), from, transport::kNoThrow);
    }
  }

  asio::io_context& io_;
  udp::socket echo_;
  config::Inbound inbound_;
  transport::Log log_;
};

// A flow quiet for longer than its idle time ends and closes its connection (DNS flows sooner);
// a flow that keeps talking stays; the next datagram of an ended flow opens it anew.
TEST(UdpSessions, QuietFlowsExpire) {
  using namespace std::chrono_literals;
  asio::io_context io;
  UdpHost host(io);
  UdpSessions flows(io, host, UdpIdle{.flow = 1s, .dns = 100ms, .sweep = 25ms});
  flows.Start();
  const std::uint8_t payload[] = {1, 2, 3};
  auto send = [&](std::uint16_t from, std::uint16_t to) {
    flows.OnPacket({0x0a000002, from}, {0x0a000001, to}, payload);
  };
  // Port 1001 keeps talking (every 40 ms) while the loop runs.
  auto runTalking = [&](auto done) {
    auto giveUp = Clock::now() + 10s;
    while (!done() && Clock::now() < giveUp) {
      send(1001, 5000);
      io.run_for(40ms);
    }
  };
  send(1000, 5000);
  send(1002, 53);
  runTalking([&] { return host.replies.size() == 3; });
  ASSERT_EQ(host.opened, 3);

  runTalking([&] { return host.closedPorts.size() == 1; });
  EXPECT_EQ(host.closedPorts, std::vector<std::uint16_t>{53});
  runTalking([&] { return host.closedPorts.size() == 2; });
  EXPECT_EQ(host.closedPorts, (std::vector<std::uint16_t>{53, 5000}));
  EXPECT_EQ(flows.size(), 1u);  // the talker

  send(1000, 5000);
  runTalking([&] { return host.replies[1000] == 2; });
  EXPECT_EQ(host.opened, 4);
  EXPECT_EQ(host.replies[1000], 2);
  EXPECT_EQ(flows.size(), 2u);
}

// With the table full, a new flow ends the one quiet the longest by its latest datagram either
// way, not the one opened first nor one that just sent.
TEST(UdpSessions, ANewFlowBeyondTheLimitEndsTheLeastRecentlyActive) {
  asio::io_context io;
  UdpHost host(io);
  UdpSessions flows(io, host, {}, 3);
  const std::uint8_t payload[] = {1, 2, 3};
  // Application port p talks to destination port 5000 + p, which names it in closedPorts.
  auto send = [&](std::uint16_t p) {
    flows.OnPacket({0x0a000002, p}, {0x0a000001, static_cast<std::uint16_t>(5000 + p)}, payload);
  };
  auto replied = [&](std::uint16_t p, int n) {
    runUntil(io, [&] { return host.replies[p] == n; });
    ASSERT_EQ(host.replies[p], n) << "port " << p;
  };
  for (std::uint16_t p : {1, 2, 3}) {
    send(p);
    replied(p, 1);
  }
  send(1);  // the first flow speaks again (and its reply comes): now 2 is the quietest
  replied(1, 2);
  send(4);
  replied(4, 1);
  EXPECT_EQ(host.closedPorts, std::vector<std::uint16_t>{5002});
  send(3);
  replied(3, 2);
  send(5);  // order now 1, 4, 3: the first goes
  replied(5, 1);
  EXPECT_EQ(host.closedPorts, (std::vector<std::uint16_t>{5002, 5001}));
  EXPECT_EQ(flows.size(), 3u);
  // The flows kept still carry traffic on their own connections.
  send(4);
  replied(4, 2);
  send(3);
  replied(3, 3);
  EXPECT_EQ(host.opened, 5);
  EXPECT_EQ(host.closedPorts.size(), 2u);
}

// Datagrams that come while a flow's connection opens, or in a burst after the engine was held
// up, wait for it and all go out; only a flood beyond what a socket's buffer would hold drops.
TEST(UdpSessions, ABurstWaitsForTheConnectionAndAFloodIsBounded) {
  asio::io_context io;
  UdpHost host(io);
  UdpSessions flows(io, host);
  const std::vector<std::uint8_t> payload(100, 7);
  struct Case {
    std::uint16_t port;
    int datagrams;
  };
  for (Case c : {Case{2000, 1000}, Case{2001, 20000}}) {
    int before = host.sent;
    // Nothing runs between them: the connection opens only once the loop runs.
    for (int i = 0; i < c.datagrams; ++i)
      flows.OnPacket({0x0a000002, c.port}, {0x0a000001, 9}, payload);
    int last = -1;
    auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (host.sent != last && Clock::now() < giveUp) {
      last = host.sent;
      io.run_for(std::chrono::milliseconds(100));
    }
    int sent = host.sent - before;
    if (c.datagrams == 1000) {
      EXPECT_EQ(sent, 1000);
    } else {
      EXPECT_GE(sent, 1000) << "flood";
      EXPECT_LT(sent, c.datagrams) << "flood";
    }
  }
}

}  // namespace
}  // namespace borvanek::engine::session
