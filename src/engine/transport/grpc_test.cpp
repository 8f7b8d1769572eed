// The gRPC transport: framing against byte vectors, and the HTTP/2 client against the
// reference servers (xray and sing-box, Trojan over gRPC with TLS on loopback) and against
// servers that misbehave.
#include "engine/transport/grpc.h"

#include <gtest/gtest.h>

#ifndef _WIN32  // the reference servers are Linux programs (scripts/peers)
#include "engine/e2e/refserver.h"
#endif
#include "engine/outbound/trojan/request.h"
#include "engine/transport/dialer.h"
#include "engine/transport/tls.h"

namespace borvanek::engine::transport::grpc {
namespace {

using asio::use_awaitable;
#ifndef _WIN32
using namespace e2e;
#endif

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Plain service names become "/<name>/Tun" or "/<name>/TunMulti" with "%" escapes (a space becomes
// %20, "/" becomes %2F). A name starting with "/" is used as a path: a last segment "Tun|TunMulti"
// picks the side matching the mode, and any other last segment stays as it is in both modes.
TEST(Grpc, Path) {
  struct Case {
    std::string service;
    bool multi;
    std::string path;
  } cases[] = {
      {"svc", false, "/svc/Tun"},
      {"svc", true, "/svc/TunMulti"},
      {"my service/x", false, "/my%20service%2Fx/Tun"},
      {"/my/sample/path/Tun|TunMulti", false, "/my/sample/path/Tun"},
      {"/my/sample/path/Tun|TunMulti", true, "/my/sample/path/TunMulti"},
      {"/my/sample/path/Custom", true, "/my/sample/path/Custom"},
      {"/svc/Tun", false, "/svc/Tun"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path(c.service, c.multi), c.path) << c.service;
}

// Checks the framing bytes for a short and a long message, then decodes a MultiHunk byte by byte
// and rejects each bad input named in the table.
TEST(Grpc, Framing) {
  Bytes out;
  AppendMessage(bytes("abc"), out);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 5, 0x0A, 3, 'a', 'b', 'c'}));
  Bytes big(300, 'x');
  out.clear();
  // 300 bytes of data make a protobuf of 1 tag byte, 2 length bytes (300 as a varint is 0xAC 0x02)
  // and the data, 303 bytes in all, so the 4-byte length reads 0x0000012F.
  AppendMessage(big, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0, 0, 0, 1, 0x2F, 0x0A, 0xAC, 0x02}));

  // MultiHunk: field 1 repeated, with an unknown varint field and fixed fields between them.
  Bytes multi = {0,    0, 0, 0, 21, 0x0A, 2, 'h', 'i', 0x10, 0x96, 0x01, 0x0A, 1, '!',
                 0x1D, 1, 2, 3, 4,  0x19, 0, 0,   0,   0,    0,    0,    0,    0};
  // The length byte is set from the vector itself, so the header covers every byte after the
  // 5-byte prefix (29 - 5 = 24 here) whatever the placeholder says.
  multi[4] = static_cast<std::uint8_t>(multi.size() - 5);
  Decoder d;
  Bytes data;
  // One byte per Feed call splits the prefix, each tag and each length across calls, so the
  // decoder must keep partial input between calls.
  for (auto b : multi) ASSERT_TRUE(d.Feed({&b, 1}, data));
  EXPECT_EQ(data, bytes("hi!"));

  struct Bad {
    const char* name;
    Bytes wire;
  } bad[] = {
      {"compressed", {1, 0, 0, 0, 0}},
      {"huge", {0, 0x7F, 0, 0, 0}},
      {"length past the end", {0, 0, 0, 0, 3, 0x0A, 5, 'a'}},
      {"truncated varint", {0, 0, 0, 0, 2, 0x08, 0x80}},
      {"group", {0, 0, 0, 0, 1, 0x0B}},
  };
  // A fresh decoder per case, because an error from Feed is final and would taint the next case.
  for (const auto& b : bad) {
    Decoder dec;
    Bytes o;
    EXPECT_FALSE(dec.Feed(b.wire, o)) << b.name;
  }
}

#ifndef _WIN32  // against the reference servers (Linux programs)

// A Trojan server over gRPC+TLS that relays to the test's echo server.
struct Peer {
  // The name peerPath looks up to find the server binary.
  std::string name;
  // Builds the server's JSON configuration from its listening port and the directory holding
  // cert.pem and key.pem.
  nlohmann::json (*config)(std::uint16_t port, const std::string& dir);
  bool multiMode;  // sing-box serves only "Tun"
};

// xray: Trojan inbound with password "grpc-secret", gRPC service "svc", TLS offering only "h2",
// and a direct outbound so the relay reaches the echo server.
nlohmann::json xrayConfig(std::uint16_t port, const std::string& dir) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", port},
             {"protocol", "trojan"},
             {"settings", {{"clients", {{{"password", "grpc-secret"}}}}}},
             {"streamSettings",
              {{"network", "grpc"},
               {"grpcSettings", {{"serviceName", "svc"}}},
               {"security", "tls"},
               {"tlsSettings",
                {{"alpn", {"h2"}},
                 {"certificates",
                  {{{"certificateFile", dir + "/cert.pem"}, {"keyFile", dir + "/key.pem"}}}}}}}}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

// sing-box with the same password, service name, ALPN and certificate as the xray configuration,
// so one client setup serves both.
nlohmann::json singboxConfig(std::uint16_t port, const std::string& dir) {
  return {{"log", {{"level", "warn"}}},
          {"inbounds",
           {{{"type", "trojan"},
             {"listen", "127.0.0.1"},
             {"listen_port", port},
             {"users", {{{"password", "grpc-secret"}}}},
             {"transport", {{"type", "grpc"}, {"service_name", "svc"}}},
             {"tls",
              {{"enabled", true},
               {"alpn", {"h2"}},
               {"certificate_path", dir + "/cert.pem"},
               {"key_path", dir + "/key.pem"}}}}}},
          {"outbounds", {{{"type", "direct"}}}}};
}

// Makes a self-signed certificate for grpc.test in a per-process temporary directory, the name the
// clients send as server name. It returns an empty string when openssl fails, which callers assert
// on.
std::string makeCert() {
  auto dir = fs::temp_directory_path() / ("borvanek-grpc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=grpc.test -addext subjectAltName=DNS:grpc.test -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? dir.string() : "";
}

// The connect function handed to Client: TCP to loopback with a 3-second limit, then TLS with the
// given options, so each call yields a fresh connection.
Task<std::unique_ptr<Stream>> connectTls(std::uint16_t port, std::shared_ptr<TlsContext> ctx,
                                         TlsOptions tls) {
  std::vector<asio::ip::address> loopback(1, asio::ip::make_address("127.0.0.1"));
  auto tcp = co_await DialTCP(loopback, port, "", std::chrono::seconds(3));
  co_return co_await WrapTLS(std::move(tcp), ctx, tls);
}

#endif  // _WIN32

// No TLS, so the bytes a misbehaving test server writes reach the HTTP/2 layer as they are.
Task<std::unique_ptr<Stream>> connectPlain(std::uint16_t port) {
  std::vector<asio::ip::address> loopback(1, asio::ip::make_address("127.0.0.1"));
  co_return co_await DialTCP(loopback, port, "", std::chrono::seconds(3));
}

#ifndef _WIN32

// What exercise reports back: the last exception message (empty when none), how many times the
// client's connect function ran, and how many streams got their data back intact.
struct Result {
  std::string error;
  int connects = 0;
  int good = 0;  // streams that echoed their data intact
};

// Dials `streams` streams at once through one client and sends each a Trojan request and
// 300 KB of data.
Result exercise(std::uint16_t port, bool multi, int streams) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, echoTcp(acceptor), asio::detached);
  // The Trojan header names the local echo server, so the reference server relays each stream's
  // data back to it.
  outbound::Target target{"127.0.0.1", acceptor.local_endpoint().port()};
  Result r;
  // The server name grpc.test matches the certificate made by makeCert.
  TlsOptions tls{"grpc.test", {"h2"}, true, ""};
  auto ctx = *MakeTlsContext(tls);
  Log log;
  // The connect function counts its calls, which lets runAgainst check that all the streams shared
  // one HTTP/2 connection.
  Client client(
      Options{"svc", multi, "grpc.test", ""},
      [&] {
        ++r.connects;
        return connectTls(port, ctx, tls);
      },
      &log);
  // Counts finished stream coroutines, with or without error; the last one to finish stops the
  // io_context early.
  int done = 0;
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          try {
            auto s = co_await client.Dial();
            auto header = *outbound::trojan::EncodeRequest(
                "grpc-secret", outbound::trojan::Command::kConnect, target);
            Bytes data(300000);
            // The pattern depends on i, so data crossed between two streams would fail the
            // comparison at the end.
            for (size_t k = 0; k < data.size(); ++k)
              data[k] = static_cast<std::uint8_t>(k * 13 + i);
            // Writing runs in its own coroutine so that reading drains the echo while the 300 KB
            // is still being sent.
            asio::co_spawn(
                io,
                [&, header]() mutable -> Task<void> {
                  co_await s->Write(header);
                  // 300000 is an exact multiple of 20000, so the 15 subspans never run past the
                  // end.
                  for (size_t at = 0; at < data.size(); at += 20000)
                    co_await s->Write(std::span(data).subspan(at, 20000));
                },
                asio::detached);
            Bytes got, buf(65536);
            while (got.size() < data.size()) {
              size_t n = co_await s->ReadSome(buf);
              // A zero read is the end of the stream; the loop then stops short and the comparison
              // below counts this stream as not good.
              if (n == 0) break;
              got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            if (got == data) ++r.good;
          } catch (const std::exception& e) {
            // Only the last failure is kept; the test asserts it is empty.
            r.error = e.what();
          }
          if (++done == streams) io.stop();
        },
        asio::detached);
  }
  // run_for bounds the test at 20 seconds even when a stream hangs.
  io.run_for(std::chrono::seconds(20));
  // Streams that never finished without throwing leave no error of their own, so the bound is
  // reported as a timeout.
  if (done < streams && r.error.empty()) r.error = "timed out";
  return r;
}

void runAgainst(const Peer& peer) {
  auto binary = peerPath(peer.name);
  // Without the reference binary the test is skipped, not failed.
  if (binary.empty()) GTEST_SKIP() << peer.name << " is not built (scripts/peers builds it)";
  auto dir = makeCert();
  ASSERT_FALSE(dir.empty()) << "openssl could not make a certificate";
  std::uint16_t port = freePort();
  RefServer server(binary, peer.config(port, dir), "run -c");
  ASSERT_TRUE(waitListening(port)) << server.Log();
  // Both modes run against one server process; a peer without multi mode runs only "Tun".
  for (bool multi : {false, true}) {
    if (multi && !peer.multiMode) continue;
    SCOPED_TRACE(multi ? "multiMode" : "Tun");
    // Each mode gets its own client, so the expected connect count is one per run.
    auto r = exercise(port, multi, 3);
    EXPECT_EQ(r.error, "") << server.Log();
    EXPECT_EQ(r.good, 3);
    EXPECT_EQ(r.connects, 1);  // three streams, one HTTP/2 connection
  }
  // The certificate directory is removed only when every assertion before it has passed, since a
  // failed ASSERT returns early.
  fs::remove_all(dir);
}

// The pipeline as a configuration asks for it: network "grpc" with TLS whose ALPN the link left
// empty (the dialer must ask for "h2" all the same), two dials on one connection.
TEST(GrpcInterop, XrayThroughTheDialer) {
  auto binary = peerPath("xray");
  if (binary.empty()) GTEST_SKIP() << "xray is not built (scripts/peers builds it)";
  auto dir = makeCert();
  ASSERT_FALSE(dir.empty());
  std::uint16_t port = freePort();
  RefServer server(binary, xrayConfig(port, dir), "run -c");
  ASSERT_TRUE(waitListening(port)) << server.Log();
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, echoTcp(acceptor), asio::detached);
  outbound::Target target{"127.0.0.1", acceptor.local_endpoint().port()};
  // No ALPN is set in these settings, so the TLS handshake with the "h2"-only server succeeds only
  // if the dialer adds "h2" itself for network grpc.
  config::StreamSettings ss;
  ss.network = config::Network::kGrpc;
  ss.grpc.serviceName = "svc";
  ss.security = config::Security::kTls;
  ss.tls.serverName = "grpc.test";
  ss.tls.allowInsecure = true;
  Environment env;
  auto dialer = Dialer::Make(ss, {"127.0.0.1", port}, env);
  ASSERT_TRUE(dialer) << dialer.error().message;
  int good = 0;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          // Two dials in sequence through one dialer, each with its own Trojan request.
          for (int i = 0; i < 2; ++i) {
            auto s = co_await (*dialer)->Dial();
            auto header = *outbound::trojan::EncodeRequest(
                "grpc-secret", outbound::trojan::Command::kConnect, target);
            co_await s->Write(header);
            co_await s->Write(bytes("through the dialer"));
            Bytes got, buf(100);
            // 18 is the length of "through the dialer".
            while (got.size() < 18) {
              size_t n = co_await s->ReadSome(buf);
              if (n == 0) break;
              got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (got == bytes("through the dialer")) ++good;
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        // Stopping here ends run_for at once, whether the dials succeeded or threw.
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(error, "") << server.Log();
  EXPECT_EQ(good, 2);
  fs::remove_all(dir);
}

TEST(GrpcInterop, Xray) { runAgainst({"xray", xrayConfig, true}); }
TEST(GrpcInterop, SingBox) { runAgainst({"sing-box", singboxConfig, false}); }

#endif  // _WIN32

// Servers that answer with something other than HTTP/2, or stop in the middle of a frame:
// the stream fails with a reason, and the client stays usable.
TEST(Grpc, MalformedServerEndsTheConnectionOnly) {
  struct Case {
    const char* name;
    Bytes reply;
  } cases[] = {
      {"not HTTP/2", bytes("HTTP/1.1 400 Bad Request\r\n\r\n")},
      {"truncated frame", {0, 0, 18, 4, 0, 0, 0, 0, 0, 0, 3}},
      {"GOAWAY with an error", {0, 0, 0, 4, 0, 0, 0, 0, 0,  // SETTINGS
                                0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    // A fake server: each accepted socket gets the canned reply, then its sending half is shut
    // down and its input is drained until the client goes away, so the client sees the reply and
    // then an orderly end.
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (;;) {
            auto s = co_await acceptor.async_accept(use_awaitable);
            co_await asio::async_write(s, asio::buffer(c.reply), use_awaitable);
            s.shutdown(asio::socket_base::shutdown_send);
            std::vector<char> sink(65536);
            for (;;) {
              auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
              if (ec) break;
            }
          }
        },
        asio::detached);
    std::string error;
    int attempts = 0;
    Client client(
        Options{"svc", false, "x", ""}, [&] { return connectPlain(port); }, nullptr);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          // Two attempts: the second shows that after the first connection failed, Dial makes a
          // new one rather than reusing the dead one.
          for (; attempts < 2; ++attempts) {
            try {
              auto s = co_await client.Dial();
              co_await s->Write(bytes("hello"));
              Bytes buf(100);
              co_await s->ReadSome(buf);
              // A marker that makes the check below fail if an attempt did not throw.
              error = "no error";
            } catch (const std::exception& e) {
              error = e.what();
            }
          }
          io.stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(attempts, 2);
    // The kept message comes from the second attempt and must contain "grpc".
    EXPECT_NE(error.find("grpc"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace borvanek::engine::transport::grpc
