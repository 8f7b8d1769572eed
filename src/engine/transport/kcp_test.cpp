// mKCP: segments and packets against byte vectors (computed with Python's cryptography package
// and a few lines of FNV-1a), and the connection against xray's mKCP server on loopback, with
// every header type, with and without a seed, and through a relay that drops 5 % of the
// packets both ways and reorders others.
#include "engine/transport/kcp.h"

#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#endif

#ifndef _WIN32  // the reference servers are Linux programs (scripts/peers)
#include "engine/e2e/refserver.h"
#endif
#include "engine/outbound/trojan/request.h"
#include "engine/transport/dialer.h"

namespace borvanek::engine::transport::kcp {
namespace {

using asio::use_awaitable;
#ifndef _WIN32
using namespace e2e;
#endif

// Reads two hex digits at a time; a trailing odd digit is ignored.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Random bytes for tests: every call counts up from zero.
void counting(std::span<std::uint8_t> b) {
  // Each call restarts at 0, so a nonce or header seed drawn from it is the same in every run,
  // which keeps the expected packets fixed.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
}

// The three segments are laid end to end: the ping takes bytes 0 to 15 (4 header bytes plus three
// 4-byte fields), the data 16 to 35 (4 + 12 + a 2-byte length + 2 payload bytes), and the ack 36
// to 60 (4 + 12 + a count byte + two 4-byte numbers).
TEST(Kcp, Segments) {
  Segment ping;
  ping.conv = 0x1234;
  ping.cmd = Command::kPing;
  ping.sendingNext = 1;
  ping.receivingNext = 2;
  ping.peerRto = 100;
  Segment data;
  data.conv = 0x1234;
  data.cmd = Command::kData;
  data.option = kOptionClose;
  data.timestamp = 7;
  data.number = 9;
  data.sendingNext = 3;
  data.payload = {'h', 'i'};
  Segment ack;
  ack.conv = 0x1234;
  ack.cmd = Command::kAck;
  ack.receivingWindow = 800;
  ack.receivingNext = 10;
  ack.timestamp = 5;
  ack.numbers = {10, 12};
  Bytes wire;
  AppendSegment(ping, wire);
  EXPECT_EQ(wire, unhex("12340300000000010000000200000064"));
  AppendSegment(data, wire);
  AppendSegment(ack, wire);
  // Bytes 16 through 35 are exactly the data segment, checked apart from the other two.
  EXPECT_EQ(Bytes(wire.begin() + 16, wire.begin() + 36),
            unhex("1234010100000007000000090000000300026869"));
  std::vector<Segment> parsed;
  ASSERT_TRUE(ParseSegments(wire, parsed));
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].peerRto, 100u);
  EXPECT_EQ(parsed[1].payload, data.payload);
  EXPECT_EQ(parsed[1].option, kOptionClose);
  EXPECT_EQ(parsed[2].numbers, ack.numbers);
  EXPECT_EQ(parsed[2].receivingWindow, 800u);
  // Cut anywhere inside a segment: malformed.
  for (size_t cut : {3u, 10u, 20u, 35u, 40u, 52u}) {
    std::vector<Segment> out;
    EXPECT_FALSE(ParseSegments(std::span(wire).first(cut), out)) << cut;
  }
}

TEST(Kcp, Packets) {
  auto seg = unhex("12340300000000010000000200000064");
  // With no header and no seed, the packet is the plain form only.
  PacketCodec plain(HeaderType::kNone, "", counting);
  EXPECT_EQ(plain.Seal(seg), unhex("acca5aadacda4899afda4899afdb4899afd94899afbd"));
  PacketCodec sealed(HeaderType::kNone, "kcp-seed", counting);
  // With a seed the nonce comes from the counting source, so the first 12 bytes of the packet are
  // the bytes 0 through 11 and the whole packet is reproducible.
  auto packet = sealed.Seal(seg);
  EXPECT_EQ(packet, unhex("000102030405060708090a0be1cd942761203bfaa9622eb67980705a991804b50b0a90"
                          "2287933ff59f9fc7cb"));
  EXPECT_EQ(sealed.Open(packet), seg);
  PacketCodec otherSeed(HeaderType::kNone, "other", counting);
  // A different seed gives a different AES key, so the GCM tag fails and Open yields nothing.
  EXPECT_FALSE(otherSeed.Open(packet));

  struct Header {
    HeaderType type;
    const char* bytes;  // with the counting random source
  } headers[] = {
      {HeaderType::kSrtp, "b5e80002"},
      {HeaderType::kUtp, "00010100"},
      {HeaderType::kWechatVideo, "a10800000002001011183022 30"},
      {HeaderType::kDtls, "17fefd00010000000000000011"},
      {HeaderType::kWireguard, "04000000"},
  };
  for (const auto& h : headers) {
    PacketCodec c(h.type, "", counting);
    auto p = c.Seal(seg);
    std::string want;
    // Spaces in the expected bytes are only for reading; they are stripped before decoding.
    for (const char* x = h.bytes; *x; ++x)
      if (*x != ' ') want += *x;
    auto header = unhex(want);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
    // Overhead must cover the header plus the plain form's extra bytes exactly.
    EXPECT_EQ(p.size(), seg.size() + c.Overhead());
    EXPECT_EQ(c.Open(p), seg);
    // Any damaged byte after the header fails the checksum.
    for (size_t i = header.size(); i < p.size(); ++i) {
      auto bad = p;
      bad[i] ^= 0x10;
      EXPECT_FALSE(c.Open(bad)) << i;
    }
  }
  EXPECT_FALSE(ParseHeaderType("quic"));
  EXPECT_EQ(*ParseHeaderType("wechat-video"), HeaderType::kWechatVideo);
}

#ifndef _WIN32  // against the reference servers (Linux programs)

// The next packet on a blocking socket, or nothing once the deadline passes.
std::optional<Bytes> receiveBefore(asio::ip::udp::socket& s, asio::ip::udp::endpoint& from,
                                   std::chrono::steady_clock::time_point deadline) {
  // A poll that times out or fails falls through to another pass, which recomputes the time left
  // and stops once it is zero or below.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // 65536 bytes holds any UDP datagram, so nothing is truncated.
    Bytes buf(65536);
    asio::error_code ec;
    size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    buf.resize(n);
    return buf;
  }
}

// The reference server sends everything its window holds (about 1,550 segments with its default
// 2 MB write buffer) in one burst per tick, and keeps sending past a lost segment. Here a burst
// of that size arrives while the client is busy, its first segment last, as after a loss: every
// segment must be taken and acknowledged. A segment the client drops (a socket buffer too small
// for the burst, or a receiving window no wider than the one it announces) is only sent again
// after the server's retransmission timeout, which is what made mKCP downloads slow.
TEST(Kcp, AWholeBurstBehindAHoleIsTakenAtOnce) {
  std::ifstream cap("/proc/sys/net/core/rmem_max");
  long long rmemMax = 0;
  cap >> rmemMax;
  // Only root may raise a socket's receive buffer above net.core.rmem_max; below 4 MiB the burst
  // of about 2 MB could not all be queued.
  if (::geteuid() != 0 && rmemMax < (4 << 20))
    GTEST_SKIP() << "net.core.rmem_max is " << rmemMax
                 << " bytes and only root may give a UDP socket more: the burst would not fit";
  // 1600 segments are more than the roughly 1,550 the server's window holds, and with segment 0
  // the client receives 1601 × 1300 = 2,081,300 bytes.
  constexpr std::uint32_t kBurst = 1600;
  constexpr size_t kPayload = 1300;
  asio::io_context io, serverIo;
  asio::ip::udp::socket server(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  // No header and no seed, matching the Options defaults the client dials with, so the test can
  // open its packets and seal its own.
  PacketCodec codec(HeaderType::kNone, "", counting);
  size_t total = size_t{kBurst + 1} * kPayload;
  Bytes got;
  std::string error;
  std::atomic<bool> done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          Options defaults;  // a named object: GCC 12 frees a temporary in co_await twice
          auto s = co_await Dial(server.local_endpoint(), "", defaults, nullptr);
          // Writing one byte makes the client send its first data segment, from which the test
          // learns its conversation and address.
          const std::uint8_t hello[] = {'?'};
          co_await s->Write(hello);
          Bytes buf(65536);
          while (got.size() < total) {
            size_t n = co_await s->ReadSome(buf);
            if (n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        done = true;
      },
      asio::detached);
  // The client runs on its own thread for at most 30 seconds, while this thread plays the server
  // with blocking calls.
  std::thread client([&] { io.run_for(std::chrono::seconds(30)); });
  struct Joiner {  // also when an assertion returns early
    asio::io_context& io;
    std::thread& thread;
    ~Joiner() {
      io.stop();
      if (thread.joinable()) thread.join();
    }
  } joiner{io, client};

  // The client's first segment gives its conversation and address.
  asio::ip::udp::endpoint peer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::uint16_t conv = 0;
  bool heard = false;
  // Packets that fail to open or to parse are skipped until one yields a segment or the five
  // seconds pass.
  while (!heard) {
    auto packet = receiveBefore(server, peer, deadline);
    if (!packet) break;
    std::vector<Segment> segs;
    auto plain = codec.Open(*packet);
    if (plain && ParseSegments(*plain, segs) && !segs.empty()) {
      conv = segs[0].conv;
      heard = true;
    }
  }
  ASSERT_TRUE(heard) << "the client sent nothing";

  // Keep the client busy while the burst arrives.
  std::promise<void> blocked, release;
  auto released = release.get_future().share();
  // This handler holds the client's only thread, so it cannot read the socket while the burst is
  // sent; everything waits in the socket buffer.
  asio::post(io, [&blocked, released] {
    blocked.set_value();
    released.wait();
  });
  // Waiting here ensures the client is really blocked before the first segment goes out.
  blocked.get_future().wait();
  auto send = [&](std::uint32_t number) {
    Segment d;
    d.conv = conv;
    d.cmd = Command::kData;
    d.number = number;
    // Each payload byte is the number times 7, truncated to 8 bits, which the final check reads
    // back per segment.
    d.payload.assign(kPayload, static_cast<std::uint8_t>(number * 7));
    Bytes wire;
    AppendSegment(d, wire);
    server.send_to(asio::buffer(codec.Seal(wire)), peer);
  };
  for (std::uint32_t n = 1; n <= kBurst; ++n) send(n);
  // Segment 0 goes last, so every earlier segment arrives behind a hole and must be buffered until
  // it is filled.
  send(0);
  release.set_value();

  // Collect the acknowledgements: every number listed, and all before the receiving next.
  std::vector<bool> acked(kBurst + 1);
  size_t count = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (count <= kBurst) {
    auto packet = receiveBefore(server, peer, deadline);
    if (!packet) break;
    std::vector<Segment> segs;
    auto plain = codec.Open(*packet);
    if (!plain) continue;
    ParseSegments(*plain, segs);
    for (const auto& seg : segs) {
      if (seg.cmd != Command::kAck) continue;
      std::vector<std::uint32_t> numbers = seg.numbers;
      // Receiving next acknowledges every number below it at once; the minimum keeps it within the
      // 1601 numbers the test sent.
      for (std::uint32_t n = 0; n < std::min(seg.receivingNext, kBurst + 1); ++n)
        numbers.push_back(n);
      for (auto n : numbers)
        if (n <= kBurst && !acked[n]) {
          acked[n] = true;
          ++count;
        }
    }
  }
  EXPECT_EQ(count, kBurst + 1u) << "segments the client dropped and the server must send again";
  // Allows the client up to 3 seconds (300 × 10 ms) to finish reading before the thread is
  // stopped.
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  io.stop();
  client.join();
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), total);
  // Segments are delivered in order, so segment n's payload starts at n × 1300 in what was read.
  for (std::uint32_t n = 0; n <= kBurst; ++n)
    ASSERT_EQ(got[n * kPayload], static_cast<std::uint8_t>(n * 7)) << "segment " << n;
}

// A UDP relay between the client and the server that drops and reorders packets.
class LossyRelay {
 public:
  // front_ faces the client and back_ the server, each on its own ephemeral loopback port.
  LossyRelay(asio::io_context& io, std::uint16_t serverPort, int lossPercent)
      : io_(io),
        front_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        back_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        server_(asio::ip::make_address("127.0.0.1"), serverPort),
        loss_(lossPercent) {
    // One coroutine per direction: true carries client to server, false server to client.
    asio::co_spawn(io, forward(true), asio::detached);
    asio::co_spawn(io, forward(false), asio::detached);
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  int dropped = 0, passed = 0;

 private:
  Task<void> forward(bool up) {
    Bytes buf(65536);
    Bytes held;  // one packet kept back to arrive after the next: reordering
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] =
          co_await (up ? front_ : back_).async_receive_from(asio::buffer(buf), from, kNoThrow);
      if (ec) co_return;
      // Replies toward the client go to the address its latest packet came from.
      if (up) client_ = from;
      // With loss 5, each packet is dropped when the draw modulo 100 is 0 through 4, about one
      // packet in twenty.
      if (static_cast<int>(rng_() % 100) < loss_) {
        ++dropped;
        continue;
      }
      ++passed;
      auto& out = up ? back_ : front_;
      auto to = up ? server_ : client_;
      asio::error_code ignored;
      // One packet in ten, when none is held, is kept back and sent after the next packet that
      // passes, swapping their order.
      if (held.empty() && rng_() % 10 == 0) {
        held.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        continue;
      }
      out.send_to(asio::buffer(buf.data(), n), to, 0, ignored);
      if (!held.empty()) {
        out.send_to(asio::buffer(held), to, 0, ignored);
        held.clear();
      }
    }
  }
  asio::io_context& io_;
  asio::ip::udp::socket front_, back_;
  asio::ip::udp::endpoint server_, client_;
  int loss_;
  // A fixed seed makes the drop and reorder choices repeat for the same packet order.
  std::mt19937 rng_{12345};
};

struct Variant {
  const char* name;
  HeaderType header;
  const char* xrayHeader;  // the server's mask for the header, or nullptr
  std::string seed;
};

// The server takes Trojan with the password "kcp-secret" over mKCP; its UDP masks list the header
// first, when there is one, then either the plain mKCP form or AES-128-GCM keyed by the seed.
nlohmann::json xrayConfig(std::uint16_t port, const Variant& v) {
  nlohmann::json masks = nlohmann::json::array();
  if (v.xrayHeader) masks.push_back({{"type", v.xrayHeader}});
  if (v.seed.empty())
    masks.push_back({{"type", "mkcp-original"}});
  else
    masks.push_back({{"type", "mkcp-aes128gcm"}, {"settings", {{"password", v.seed}}}});
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", port},
             {"protocol", "trojan"},
             {"settings", {{"clients", {{{"password", "kcp-secret"}}}}}},
             {"streamSettings",
              {{"network", "kcp"},
               {"kcpSettings", nlohmann::json::object()},
               {"finalmask", {{"udp", masks}}}}}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

struct Outcome {
  std::string error;
  size_t echoed = 0;
  bool same = false;
  int dropped = 0, passed = 0;  // by the relay
};

// Runs one echo round trip: a local TCP echo server as the Trojan target, an optional lossy relay
// in front of the server, then writes size bytes and reads back until as many have returned or the
// stream ends.
Outcome exercise(std::uint16_t serverPort, const Variant& v, size_t size, int loss,
                 bool viaDialer = false) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, echoTcp(acceptor), asio::detached);
  std::unique_ptr<LossyRelay> relay;
  std::uint16_t port = serverPort;
  // Only a nonzero loss puts the relay between client and server; otherwise the client dials the
  // server's port directly.
  if (loss > 0) {
    relay = std::make_unique<LossyRelay>(io, serverPort, loss);
    port = relay->port();
  }
  outbound::Target target{"127.0.0.1", acceptor.local_endpoint().port()};
  Outcome out;
  Options o;
  o.header = v.header;
  o.seed = v.seed;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          std::unique_ptr<Stream> s;
          Environment env;
          std::unique_ptr<transport::Dialer> dialer;
          if (viaDialer) {
            // The pipeline as a configuration asks for it: network "kcp" with its settings.
            config::StreamSettings ss;
            ss.network = config::Network::kKcp;
            ss.kcp.seed = v.seed;
            // The dialer path only passes srtp or none, which covers the one variant it is used
            // with.
            ss.kcp.headerType = v.header == HeaderType::kSrtp ? "srtp" : "none";
            auto d = transport::Dialer::Make(ss, {"127.0.0.1", port}, env);
            if (!d) throw std::runtime_error(d.error().message);
            dialer = std::move(*d);
            s = co_await dialer->Dial();
          } else {
            s = co_await Dial({asio::ip::make_address("127.0.0.1"), port}, "", o, nullptr);
          }
          auto header = *outbound::trojan::EncodeRequest(
              "kcp-secret", outbound::trojan::Command::kConnect, target);
          Bytes data(size);
          for (size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<std::uint8_t>(k * 31 + k / 1000);
          // Writing runs in its own coroutine so the echo is read while data is still going out,
          // keeping both directions moving.
          asio::co_spawn(
              io,
              [&, header]() -> Task<void> {
                co_await s->Write(header);
                for (size_t at = 0; at < data.size(); at += 16384)
                  co_await s->Write(
                      std::span(data).subspan(at, std::min<size_t>(16384, data.size() - at)));
              },
              asio::detached);
          Bytes got, buf(65536);
          while (got.size() < data.size()) {
            size_t n = co_await s->ReadSome(buf);
            if (n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
          }
          out.echoed = got.size();
          out.same = got == data;
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        // Stopping the context ends run_for early; without it the run would last the full 60
        // seconds.
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  // A context still running after 60 seconds with no error recorded means the transfer never
  // finished.
  if (!io.stopped() && out.error.empty()) out.error = "timed out";
  if (relay) {
    out.dropped = relay->dropped;
    out.passed = relay->passed;
  }
  return out;
}

TEST(KcpInterop, Xray) {
  auto binary = peerPath("xray");
  if (binary.empty()) GTEST_SKIP() << "xray is not built (scripts/peers builds it)";
  const Variant variants[] = {
      {"none", HeaderType::kNone, nullptr, ""},
      {"seed", HeaderType::kNone, nullptr, "kcp-seed"},
      {"srtp + seed", HeaderType::kSrtp, "header-srtp", "kcp-seed"},
      {"utp", HeaderType::kUtp, "header-utp", ""},
      {"wechat-video", HeaderType::kWechatVideo, "header-wechat", ""},
      {"dtls", HeaderType::kDtls, "header-dtls", ""},
      {"wireguard", HeaderType::kWireguard, "header-wireguard", ""},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    std::uint16_t port = freePort();
    RefServer server(binary, xrayConfig(port, v), "run -c");
    // UDP has no listening state to probe, so a fixed pause gives the server time to bind.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // UDP: nothing to poll
    auto out = exercise(port, v, 300000, 0);
    EXPECT_EQ(out.error, "") << server.Log();
    EXPECT_EQ(out.echoed, 300000u) << server.Log();
    EXPECT_TRUE(out.same);
  }
}

TEST(KcpInterop, XrayThroughTheDialer) {
  auto binary = peerPath("xray");
  if (binary.empty()) GTEST_SKIP() << "xray is not built (scripts/peers builds it)";
  Variant v{"srtp + seed", HeaderType::kSrtp, "header-srtp", "kcp-seed"};
  std::uint16_t port = freePort();
  RefServer server(binary, xrayConfig(port, v), "run -c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto out = exercise(port, v, 200000, 0, true);
  EXPECT_EQ(out.error, "") << server.Log();
  EXPECT_TRUE(out.same);
  config::KcpSettings bad;
  bad.headerType = "quic";
  Environment env;
  // A header type the parser does not know is refused when the connector is built, and the message
  // names it.
  auto refused = MakeKcpConnector(bad, {"127.0.0.1", port}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("quic"), std::string::npos);
}

TEST(KcpInterop, XrayUnderLossAndReordering) {
  auto binary = peerPath("xray");
  if (binary.empty()) GTEST_SKIP() << "xray is not built (scripts/peers builds it)";
  Variant v{"seed", HeaderType::kNone, nullptr, "kcp-seed"};
  std::uint16_t port = freePort();
  RefServer server(binary, xrayConfig(port, v), "run -c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 2 << 20 is 2 MiB, enough packets for the loss rate to show.
  auto out = exercise(port, v, 2 << 20, 5);
  EXPECT_EQ(out.error, "") << server.Log();
  // Requires more than 3 drops per 100 packets passed, e.g. over 30 drops for 1,000 passed, so the
  // relay really did lose packets.
  EXPECT_GT(out.dropped * 100, out.passed * 3) << out.dropped << " of " << out.passed;
  EXPECT_EQ(out.echoed, size_t{2} << 20);
  EXPECT_TRUE(out.same);
}

#endif  // _WIN32

}  // namespace
}  // namespace borvanek::engine::transport::kcp
