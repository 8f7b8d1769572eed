// Fault injection at the random source: when OpenSSL cannot give random bytes, a Shadowsocks
// connection or datagram fails with the reason instead of going out with a predictable salt.
//
// OpenSSL 3 still honours a replaced RAND_METHOD (deprecated in favour of providers, but the
// simplest way to make RAND_bytes fail inside this process).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "engine/outbound/outbound.h"

namespace borvanek::engine::outbound {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

int noBytes(unsigned char*, int) { return 0; }
int notSeeded() { return 0; }
const RAND_METHOD kFailing = {nullptr, noBytes, nullptr, nullptr, noBytes, notSeeded};

// Replaces the random source while it lives.
class FailingRandom {
 public:
  FailingRandom() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }
  ~FailingRandom() { RAND_set_rand_method(saved_); }

 private:
  const RAND_METHOD* saved_;
};

config::Outbound shadowsocks(std::uint16_t port) {
  config::ShadowsocksSettings s;
  s.server.host = "127.0.0.1";
  s.server.ip = config::ParseAddress("127.0.0.1");
  s.server.port = port;
  s.method = config::ShadowsocksMethod::kAes256Gcm;
  s.methodName = "aes-256-gcm";
  s.password = "secret";
  config::Outbound o;
  o.tag = "proxy";
  o.protocol = config::Protocol::kShadowsocks;
  o.settings = s;
  return o;
}

TEST(Shadowsocks, NoRandomBytesNoSalt) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket udpServer(
      io, udp::endpoint(asio::ip::address_v4::loopback(), server.local_endpoint().port()));
  Environment env;
  auto out = Make(shadowsocks(server.local_endpoint().port()), env);
  ASSERT_TRUE(out) << out.error().message;
  const std::uint8_t payload[] = {'h', 'i'};
  Target target{"example.test", 80};

  // Each attempt: the error it ended with (empty: it went through) and what the server got.
  struct Attempt {
    std::string tcpError, udpError;
    size_t received = 0;
  };
  auto attempt = [&](bool failing) {
    Attempt a;
    std::optional<FailingRandom> broken;
    if (failing) broken.emplace();
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          try {
            auto stream = co_await (*out)->Dial(target);
            co_await stream->Write(payload);
            stream->Close();
          } catch (const std::exception& e) {
            a.tcpError = e.what();
          }
          try {
            auto conn = co_await (*out)->ListenPacket(target);
            co_await conn->Send(target, payload);
            conn->Close();
          } catch (const std::exception& e) {
            a.udpError = e.what();
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto peer = co_await server.async_accept(asio::use_awaitable);
          std::vector<std::uint8_t> buf(4096);
          for (;;) {
            auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), transport::kNoThrow);
            if (ec) break;
            a.received += n;
          }
        },
        asio::detached);
    io.restart();
    io.run();
    udpServer.non_blocking(true);
    std::vector<std::uint8_t> buf(4096);
    asio::error_code ec;
    for (;;) {
      size_t n = udpServer.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      a.received += n;
    }
    return a;
  };

  Attempt broken = attempt(true);
  const std::string kReason =
      "no random bytes for the Shadowsocks salt (the system's random source failed)";
  EXPECT_EQ(broken.tcpError, kReason);
  EXPECT_EQ(broken.udpError, kReason);
  EXPECT_EQ(broken.received, 0u);

  // The same rig with a working source carries both.
  Attempt working = attempt(false);
  EXPECT_EQ(working.tcpError, "");
  EXPECT_EQ(working.udpError, "");
  EXPECT_GT(working.received, 64u);
}

}  // namespace
}  // namespace borvanek::engine::outbound
