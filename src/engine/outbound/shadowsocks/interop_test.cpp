// Shadowsocks 2022 and XChaCha20 against the reference servers (xray and sing-box built by
// scripts/peers), on loopback: the server relays to an echo server of this test, and the
// outbound must carry a megabyte over TCP and datagrams over UDP intact. Skips with the reason
// where a server binary is missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/e2e/refserver.h"
#include "engine/outbound/outbound.h"

namespace borvanek::engine::outbound {
namespace {

using asio::use_awaitable;
using namespace e2e;

// Result of one run. error is empty on success, echoed counts the bytes read back, same is true
// only if every byte matches in order, and udp holds the first reply from the echo target (empty
// if none arrived).
struct Outcome {
  std::string error;
  size_t echoed = 0;
  bool same = false;
  std::string udp;
};

// Runs the outbound against the server: a megabyte through TCP and back, one datagram.
Outcome exercise(const std::string& method, const std::string& password, std::uint16_t port,
                 bool udp) {
  // One io_context carries the echo servers, the outbound and the test coroutine; run_for below
  // bounds the whole run to 20 seconds.
  asio::io_context io;
  // Port 0 lets the system pick a free port; the chosen ports are read back into the targets.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket echo(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, echoTcp(acceptor), asio::detached);
  asio::co_spawn(io, echoUdp(echo), asio::detached);
  Target tcpTarget{"127.0.0.1", acceptor.local_endpoint().port()};
  Target udpTarget{"127.0.0.1", echo.local_endpoint().port()};

  // The method and password are spliced in unescaped, so they must not contain quotes or
  // backslashes; the cases here use base64 and plain characters only.
  std::string doc = R"({"outbounds": [{"tag": "proxy", "protocol": "shadowsocks", "settings":
      {"servers": [{"address": "127.0.0.1", "port": )" +
                    std::to_string(port) + R"(, "method": ")" + method + R"(", "password": ")" +
                    password + R"("}]}}]})";
  Outcome out;
  auto cfg = config::Load(doc);
  if (!cfg) {
    out.error = "load: " + cfg.error().message;
    return out;
  }
  Environment env;
  // Bounds the dial, so a server that does not answer yields an error well within the 20 s run.
  env.connectTimeout = std::chrono::milliseconds(3000);
  auto ob = Make(cfg->outbounds.at(0), env);
  if (!ob) {
    out.error = "make: " + ob.error().message;
    return out;
  }
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          auto stream = co_await (*ob)->Dial(tcpTarget);
          // i*7 alone repeats every 256 bytes (i=0 and i=256 both give 0); the i/997 term changes
          // the pattern every 997 bytes, so data shifted by 256 bytes no longer matches
          // everywhere.
          Bytes data(1 << 20);
          for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 7 + i / 997);
          Bytes got;
          // The writer is its own coroutine, so reading the echo goes on while writing instead of
          // after it.
          asio::co_spawn(
              io,
              [&]() -> Task<void> {
                // 1048576 = 34*30000 + 28576, so the last write carries 28576 bytes.
                for (size_t at = 0; at < data.size(); at += 30000)
                  co_await stream->Write(
                      std::span(data).subspan(at, std::min<size_t>(30000, data.size() - at)));
              },
              asio::detached);
          Bytes buf(65536);
          // Until everything came back: sing-box ends the whole connection on a half-close, so
          // the test sends none.
          while (got.size() < data.size()) {
            size_t n = co_await stream->ReadSome(buf);
            // End of stream: leave with fewer bytes, which echoed reports.
            if (n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
          }
          out.echoed = got.size();
          out.same = got == data;
          if (udp) {
            auto pc = co_await (*ob)->ListenPacket(udpTarget);
            // Up to three tries of 2 s each, since UDP may lose datagrams; the loop stops as soon
            // as a reply is stored.
            for (int attempt = 0; attempt < 3 && out.udp.empty(); ++attempt) {
              const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
              co_await pc->Send(udpTarget, ping);
              asio::steady_timer t(io, std::chrono::seconds(2));
              // Closing the connection ends a Receive still pending; a cancelled timer passes an
              // error, so Close is skipped.
              t.async_wait([&](asio::error_code ec) {
                if (!ec) pc->Close();
              });
              Target from;
              // Because of kNoThrow, the result arrives as an error and a size instead of an
              // exception, so a Close by the timer shows up in ec.
              auto [ec, n] = co_await asio::co_spawn(
                  io, [&]() -> Task<size_t> { co_return co_await pc->Receive(buf, from); },
                  transport::kNoThrow);
              t.cancel();
              // A reply counts only if it names the echo target as its source.
              if (!ec && from == udpTarget) out.udp.assign(buf.begin(), buf.begin() + n);
              // An error, such as the one the timer's Close causes, ends the tries.
              if (ec) break;
            }
          }
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        // Stops io so run_for returns at once; the detached echo servers would otherwise keep it
        // busy.
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  // A run that was not stopped never reached the end of the coroutine within 20 s.
  if (out.error.empty() && !io.stopped()) out.error = "timed out";
  return out;
}

struct Case {
  std::string method, serverKey, userKey;  // userKey: a second user key (identity headers)
};

// The fourth case adds a user key, which makes the server key an identity key. The last case uses
// a plain password with a method that is not a 2022 one.
const Case kCases[] = {
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""},
    {"2022-blake3-aes-256-gcm", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", ""},
    {"2022-blake3-chacha20-poly1305", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", ""},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", "EBESExQVFhcYGRobHB0eHw=="},
    {"xchacha20-ietf-poly1305", "a-password", ""},
};

// The server listens on loopback for TCP and UDP, and relays with a freedom outbound to the echo
// servers. With a user key, that key is the only client.
nlohmann::json xrayConfig(const Case& c, std::uint16_t port) {
  nlohmann::json settings = {
      {"method", c.method}, {"password", c.serverKey}, {"network", "tcp,udp"}};
  if (!c.userKey.empty()) settings["clients"] = {{{"password", c.userKey}, {"email", "user@test"}}};
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", port},
             {"protocol", "shadowsocks"},
             {"settings", settings}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

// The same server setup in the other config format, with a direct outbound.
nlohmann::json singboxConfig(const Case& c, std::uint16_t port) {
  nlohmann::json in = {{"type", "shadowsocks"},
                       {"listen", "127.0.0.1"},
                       {"listen_port", port},
                       {"method", c.method},
                       {"password", c.serverKey}};
  if (!c.userKey.empty()) in["users"] = {{{"name", "user"}, {"password", c.userKey}}};
  return {{"log", {{"level", "warn"}}}, {"inbounds", {in}}, {"outbounds", {{{"type", "direct"}}}}};
}

void runAgainst(const std::string& name, const std::string& args,
                nlohmann::json (*configFor)(const Case&, std::uint16_t)) {
  auto binary = peerPath(name);
  // GTEST_SKIP returns only from this helper; the TEST bodies do nothing after the call, so the
  // test ends skipped.
  if (binary.empty()) GTEST_SKIP() << name << " is not built (scripts/peers builds it)";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + (c.userKey.empty() ? "" : " with an identity key"));
    // Each case gets a new port and a new server process.
    std::uint16_t port = freePort();
    RefServer server(binary, configFor(c, port), args);
    // A failed ASSERT returns from runAgainst, so the remaining cases do not run.
    ASSERT_TRUE(waitListening(port)) << server.Log();
    // "server:user" is the form ParseKeys splits on the colon.
    std::string password = c.userKey.empty() ? c.serverKey : c.serverKey + ":" + c.userKey;
    auto out = exercise(c.method, password, port, true);
    EXPECT_EQ(out.error, "") << server.Log();
    EXPECT_EQ(out.echoed, size_t{1} << 20);
    EXPECT_TRUE(out.same);
    EXPECT_EQ(out.udp, "ping") << server.Log();

    // A wrong key: the server drops the connection, and the client says so without hanging.
    std::string wrong = c.method.starts_with("2022-blake3-aes-128") ? "MDEyMzQ1Njc4OWFiY2RlZg=="
                        : c.method.starts_with("2022")
                            ? "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="
                            : "wrong-password";
    auto bad = exercise(c.method, wrong, port, false);
    // Any error passes, as long as the data did not come back intact and the run did not time out.
    EXPECT_FALSE(bad.same);
    EXPECT_NE(bad.error, "timed out");
  }
}

TEST(ShadowsocksInterop, Xray) { runAgainst("xray", "run -c", xrayConfig); }
TEST(ShadowsocksInterop, SingBox) { runAgainst("sing-box", "run -c", singboxConfig); }

}  // namespace
}  // namespace borvanek::engine::outbound
