// XHTTP: the HTTP/1.1 answer reader against byte vectors, the settings the reference client
// derives, and the transport through the dialer against xray in every mode over HTTP/2 and
// HTTP/1.1, and against servers that misbehave.
#include "engine/transport/xhttp.h"

#include <gtest/gtest.h>

#ifndef _WIN32  // the reference servers are Linux programs (scripts/peers)
#include "engine/e2e/refserver.h"
#endif
#include "engine/outbound/trojan/request.h"
#include "engine/transport/dialer.h"
#include "engine/transport/http2.h"

namespace borvanek::engine::transport::xhttp {
namespace {

using asio::use_awaitable;
#ifndef _WIN32
using namespace e2e;
#endif

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each good case is fed twice, whole and one byte per call, and must give the same status, body,
// completeness and leftover both ways; each bad case must fail within a single Feed call; each cut
// case must pass Feed but fail Finish.
TEST(Xhttp, ResponseParser) {
  // For "length, then the next answer", Content-Length 3 takes "abc" and the parser must stop
  // there, so the 8 bytes of "HTTP/1.1" stay untaken as leftover. The "to the end" case has
  // neither a length nor chunking, so its body stays open and done is false. In "interim answer
  // first" the 100 answer is passed over and the 404 is the status reported.
  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string body;
    bool done;        // the whole answer is in
    size_t leftover;  // bytes after the answer that belong to the next one
  } cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "6;ext=1\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello world", true, 0},
      {"length, then the next answer", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1",
       200, "abc", true, 8},
      {"empty with length 0", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 200, "", true, 0},
      {"to the end", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\nstreaming", 200,
       "streaming", false, 0},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404,
       "no", true, 0},
      {"upper-case chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "A\r\n0123456789\r\n0\r\n\r\n",
       200, "0123456789", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and byte by byte: the answer may arrive cut anywhere.
    for (bool pieces : {false, true}) {
      ResponseParser p;
      Bytes body;
      size_t taken = 0;
      auto wire = bytes(c.wire);
      if (!pieces) {
        auto n = p.Feed(wire, body);
        ASSERT_TRUE(n) << n.error().message;
        taken = *n;
      } else {
        // Feeding stops as soon as the answer is complete, so bytes after it are never offered;
        // taken sums what each one-byte call reports as used.
        for (size_t i = 0; i < wire.size() && !p.Done(); ++i) {
          auto n = p.Feed({&wire[i], 1}, body);
          ASSERT_TRUE(n) << n.error().message;
          taken += *n;
        }
      }
      EXPECT_EQ(p.Status(), c.status);
      EXPECT_EQ(std::string(body.begin(), body.end()), c.body);
      EXPECT_EQ(p.Done(), c.done);
      // In the whole-buffer run, the parser must itself stop at the end of the answer, so its
      // returned count alone yields the leftover.
      EXPECT_EQ(wire.size() - taken, c.leftover);
      // Finish must succeed even for "to the end": when the body runs to the end of the
      // connection, the connection closing ends that body instead of cutting it short.
      EXPECT_TRUE(p.Finish());
    }
  }

  struct Bad {
    const char* name;
    std::string wire;
  } bad[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"huge chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"},
      {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc"},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')},
  };
  // "huge chunk size" has 18 hex digits, 72 bits, more than the 64-bit count of remaining bytes
  // can hold. "chunk without its end" gives a one-byte chunk followed by "bc" where the line end
  // belongs. "endless head" sends 70000 bytes with no blank line and must be refused, not
  // buffered.
  for (const auto& b : bad) {
    ResponseParser p;
    Bytes body;
    auto n = p.Feed(bytes(b.wire), body);
    EXPECT_FALSE(n) << b.name;
  }
  // Cut short: the end of the connection inside an answer is an error, not an end.
  for (std::string cut : {"HTTP/1.1 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"}) {
    // Every cut wire is a valid prefix, so Feed accepts it and only Finish reports it: the first
    // ends inside the head, the second has 2 of 5 body bytes, the third 2 of a 3-byte chunk.
    ResponseParser p;
    Bytes body;
    ASSERT_TRUE(p.Feed(bytes(cut), body));
    EXPECT_FALSE(p.Finish()) << cut;
  }
}

// As the cases show: no security gives HTTP/1.1; under TLS, "http/1.1" as the only ALPN gives
// HTTP/1.1, "h3" gives HTTP/3, and anything else HTTP/2; REALITY gives HTTP/2 whatever the ALPN
// says.
TEST(Xhttp, VersionModeAndPath) {
  config::StreamSettings s;
  s.network = config::Network::kXhttp;
  struct Case {
    config::Security security;
    std::vector<std::string> alpn;
    HttpVersion version;
  } versions[] = {
      {config::Security::kNone, {}, HttpVersion::k11},
      {config::Security::kTls, {}, HttpVersion::k2},
      {config::Security::kTls, {"h2", "http/1.1"}, HttpVersion::k2},
      {config::Security::kTls, {"http/1.1"}, HttpVersion::k11},
      {config::Security::kTls, {"h3"}, HttpVersion::k3},
      {config::Security::kReality, {"http/1.1"}, HttpVersion::k2},
  };
  for (const auto& c : versions) {
    s.security = c.security;
    s.tls.alpn = c.alpn;
    EXPECT_EQ(Version(s), c.version);
  }
  // With the mode left as constructed, Mode answers packet-up, just as it does for "auto" under
  // TLS.
  s.security = config::Security::kTls;
  EXPECT_EQ(Mode(s), "packet-up");
  s.xhttp.mode = "auto";
  EXPECT_EQ(Mode(s), "packet-up");
  s.security = config::Security::kReality;
  EXPECT_EQ(Mode(s), "stream-one");
  // A download section turns REALITY's "auto" into stream-up; a mode named explicitly is returned
  // unchanged even then.
  s.xhttp.download = std::make_shared<config::XhttpDownload>();
  EXPECT_EQ(Mode(s), "stream-up");
  s.xhttp.mode = "packet-up";
  EXPECT_EQ(Mode(s), "packet-up");

  // An empty path becomes "/", a missing leading or trailing slash is added, and everything from
  // "?" on is dropped.
  EXPECT_EQ(NormalizedPath(""), "/");
  EXPECT_EQ(NormalizedPath("x"), "/x/");
  EXPECT_EQ(NormalizedPath("/a/b?ed=1"), "/a/b/");
}

// The h3 ALPN selects HTTP/3, which Dialer::Make rejects when it is called, before any dial; the
// message must mention HTTP/3.
TEST(Xhttp, Http3IsRefused) {
  config::StreamSettings s;
  s.network = config::Network::kXhttp;
  s.security = config::Security::kTls;
  s.tls.alpn = {"h3"};
  Environment env;
  auto d = Dialer::Make(s, {"127.0.0.1", 443}, env);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("HTTP/3"), std::string::npos) << d.error().message;
}

#ifndef _WIN32  // against the reference servers (Linux programs)

// Runs openssl to write a self-signed P-256 key and certificate for xhttp.test into a temporary
// directory named after this process's id; returns that directory, or an empty string when the
// command fails, which callers assert against.
std::string makeCert() {
  auto dir = fs::temp_directory_path() / ("borvanek-xhttp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=xhttp.test -addext subjectAltName=DNS:xhttp.test -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? dir.string() : "";
}

// A Trojan server over XHTTP (TLS offering h2 and http/1.1, or plain) relaying to the test's
// echo server; its "mode" is left open so that every mode reaches it.
nlohmann::json xrayConfig(std::uint16_t port, const std::string& dir, bool tls) {
  // "/xh" must match the ss.xhttp.path the tests set, or the server will not answer the requests.
  nlohmann::json stream = {{"network", "xhttp"}, {"xhttpSettings", {{"path", "/xh"}}}};
  if (tls) {
    stream["security"] = "tls";
    stream["tlsSettings"] = {
        {"alpn", {"h2", "http/1.1"}},
        {"certificates",
         {{{"certificateFile", dir + "/cert.pem"}, {"keyFile", dir + "/key.pem"}}}}};
  }
  // The password "xhttp-secret" is the one the tests encode into their Trojan requests; the
  // freedom outbound connects on to whatever target a request names.
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds",
           {{{"listen", "127.0.0.1"},
             {"port", port},
             {"protocol", "trojan"},
             {"settings", {{"clients", {{{"password", "xhttp-secret"}}}}}},
             {"streamSettings", stream}}}},
          {"outbounds", {{{"protocol", "freedom"}}}}};
}

// good counts the streams that got back exactly what they sent; error holds the last exception
// message, or "timed out".
struct Outcome {
  std::string error;
  int good = 0;
};

// Dials `streams` streams at once through the dialer; each sends a Trojan request and `size`
// bytes and expects them back.
Outcome exercise(const config::StreamSettings& ss, std::uint16_t port, int streams, size_t size) {
  // Everything runs on this one io_context and run_for drives it on the calling thread, so r, done
  // and data are shared between coroutines without any locking.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, echoTcp(acceptor), asio::detached);
  outbound::Target target{"127.0.0.1", acceptor.local_endpoint().port()};
  Outcome r;
  Environment env;
  auto dialer = Dialer::Make(ss, {"127.0.0.1", port}, env);
  if (!dialer) return {dialer.error().message, 0};
  // done counts finished streams, whether or not they succeeded; the last one stops io so run_for
  // returns early.
  int done = 0;
  for (int i = 0; i < streams; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          try {
            std::shared_ptr<Stream> s = co_await (*dialer)->Dial();
            auto header = *outbound::trojan::EncodeRequest(
                "xhttp-secret", outbound::trojan::Command::kConnect, target);
            // The pattern k * 13 + i differs for each stream, so data crossed between streams
            // fails the comparison.
            Bytes data(size);
            for (size_t k = 0; k < data.size(); ++k)
              data[k] = static_cast<std::uint8_t>(k * 13 + i);
            // Writing runs in its own coroutine, so the echo is read back while the upload is
            // still going; write errors are swallowed here and surface as a short or mismatched
            // read.
            asio::co_spawn(
                io,
                [s, header, &data]() mutable -> Task<void> {
                  try {
                    co_await s->Write(header);
                    // 300000 bytes go out as 15 writes of 20000.
                    for (size_t at = 0; at < data.size(); at += 20000)
                      co_await s->Write(
                          std::span(data).subspan(at, std::min<size_t>(20000, data.size() - at)));
                  } catch (const std::exception&) {
                  }
                },
                asio::detached);
            Bytes got, buf(65536);
            while (got.size() < data.size()) {
              size_t n = co_await s->ReadSome(buf);
              // A read of 0 ends the stream; a stream that ends short counts as not good instead
              // of raising an error.
              if (n == 0) break;
              got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (got == data) ++r.good;
            s->Close();
          } catch (const std::exception& e) {
            r.error = e.what();
          }
          if (++done == streams) io.stop();
        },
        asio::detached);
  }
  // Bounds the run at 30 seconds; if some stream is still unfinished and none recorded an
  // exception, the outcome reports a timeout.
  io.run_for(std::chrono::seconds(30));
  if (done < streams && r.error.empty()) r.error = "timed out";
  return r;
}

// One xray serves TLS offering h2 and http/1.1, another plain HTTP; each of the three layers runs
// each of the four modes with three streams of 300000 bytes.
TEST(XhttpInterop, XrayEveryModeOverHttp2AndHttp1) {
  auto binary = peerPath("xray");
  if (binary.empty()) GTEST_SKIP() << "xray is not built (scripts/peers builds it)";
  auto dir = makeCert();
  ASSERT_FALSE(dir.empty()) << "openssl could not make a certificate";
  std::uint16_t tlsPort = freePort();
  RefServer tlsServer(binary, xrayConfig(tlsPort, dir, true), "run -c");
  std::uint16_t plainPort = freePort();
  RefServer plainServer(binary, xrayConfig(plainPort, dir, false), "run -c");
  ASSERT_TRUE(waitListening(tlsPort)) << tlsServer.Log();
  ASSERT_TRUE(waitListening(plainPort)) << plainServer.Log();

  struct Layer {
    const char* name;
    bool tls;
    std::vector<std::string> alpn;
  } layers[] = {
      {"TLS, HTTP/2", true, {}},
      {"TLS, HTTP/1.1", true, {"http/1.1"}},
      {"plain HTTP/1.1", false, {}},
  };
  for (const auto& layer : layers) {
    for (std::string mode : {"auto", "packet-up", "stream-up", "stream-one"}) {
      SCOPED_TRACE(std::string(layer.name) + ", " + mode);
      config::StreamSettings ss;
      ss.network = config::Network::kXhttp;
      ss.xhttp.path = "/xh";
      ss.xhttp.mode = mode;
      // Small posts and a short interval: many packets, quickly.
      ss.xhttp.scMaxEachPostBytes = {40000, 60000};
      ss.xhttp.scMinPostsIntervalMs = {1, 5};
      // Low xmux limits, so that three streams and many posts reach them during the HTTP/2 runs.
      ss.xhttp.xmux.maxConcurrency = {2, 2};
      ss.xhttp.xmux.hMaxRequestTimes = {5, 8};
      ss.xhttp.headers = {{"x-test", "1"}};
      if (layer.tls) {
        ss.security = config::Security::kTls;
        // The name matches the CN and subjectAltName that makeCert writes; allowInsecure is needed
        // because the certificate is self-signed.
        ss.tls.serverName = "xhttp.test";
        ss.tls.allowInsecure = true;
        // Empty ALPN means HTTP/2 under TLS, and "http/1.1" alone means HTTP/1.1, as
        // VersionModeAndPath checks.
        ss.tls.alpn = layer.alpn;
      }
      auto r = exercise(ss, layer.tls ? tlsPort : plainPort, 3, 300000);
      EXPECT_EQ(r.error, "") << (layer.tls ? tlsServer.Log() : plainServer.Log());
      EXPECT_EQ(r.good, 3);
    }
  }
  fs::remove_all(dir);
}

// A reader that stops taking data holds at most one HTTP/2 stream window of it (the server
// may not send more until the reader takes some), and everything still arrives once it reads
// again: the window goes back as the data is read.
TEST(XhttpInterop, PausedReaderHoldsOneWindow) {
  auto binary = peerPath("xray");
  if (binary.empty()) GTEST_SKIP() << "xray is not built (scripts/peers builds it)";
  auto dir = makeCert();
  ASSERT_FALSE(dir.empty()) << "openssl could not make a certificate";
  std::uint16_t port = freePort();
  RefServer server(binary, xrayConfig(port, dir, true), "run -c");
  ASSERT_TRUE(waitListening(port)) << server.Log();

  // 24 MiB in total; at most 4 MiB may be held while the reader is paused, the bound this test
  // takes for one stream window.
  constexpr size_t kTotal = 24 << 20, kWindow = 4 << 20;
  asio::io_context io;
  // The far end: sends kTotal bytes to whoever connects.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Sends 384 chunks of 64 KiB, which is exactly kTotal, then half-closes and waits for the other
  // side to close.
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto s = co_await acceptor.async_accept(use_awaitable);
        Bytes chunk(1 << 16, 0x5a);
        for (size_t sent = 0; sent < kTotal; sent += chunk.size())
          co_await asio::async_write(s, asio::buffer(chunk), use_awaitable);
        s.shutdown(asio::socket_base::shutdown_send);
        std::uint8_t b[1];
        co_await s.async_read_some(asio::buffer(b), kNoThrow);
      },
      asio::detached);
  config::StreamSettings ss;
  ss.network = config::Network::kXhttp;
  ss.xhttp.path = "/xh";
  ss.xhttp.mode = "stream-one";
  ss.security = config::Security::kTls;
  ss.tls.serverName = "xhttp.test";
  ss.tls.allowInsecure = true;
  Environment env;
  auto dialer = Dialer::Make(ss, {"127.0.0.1", port}, env);
  ASSERT_TRUE(dialer);
  outbound::Target target{"127.0.0.1", acceptor.local_endpoint().port()};
  size_t held = 0, got = 0;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          auto s = co_await (*dialer)->Dial();
          co_await s->Write(*outbound::trojan::EncodeRequest(
              "xhttp-secret", outbound::trojan::Command::kConnect, target));
          Bytes buf(1 << 16);
          // One read before the pause shows that data is flowing before the reader stops taking
          // it.
          got = co_await s->ReadSome(buf);
          // Paused: wait until nothing more comes in.
          asio::steady_timer t(io);
          // Checks Available every 300 ms and stops once two readings match, meaning nothing
          // arrived during the last interval; starting from SIZE_MAX forces at least one wait.
          for (size_t last = SIZE_MAX; s->Available() != last;) {
            last = s->Available();
            t.expires_after(std::chrono::milliseconds(300));
            co_await t.async_wait(use_awaitable);
          }
          held = s->Available();
          // Every byte of the 24 MiB must still arrive, which can only happen if the window
          // reopens as the held data is read.
          while (got < kTotal) {
            size_t n = co_await s->ReadSome(buf);
            if (n == 0) break;
            got += n;
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(60));
  EXPECT_EQ(error, "") << server.Log();
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, kWindow);
  EXPECT_EQ(got, kTotal);
  fs::remove_all(dir);
}

#endif  // _WIN32

// Servers that answer with something other than a proper HTTP answer: the stream fails with a
// reason naming the transport, and the dialer stays usable.
TEST(Xhttp, MalformedServerEndsTheStreamOnly) {
  // Each case gets its own io_context and a fake server that sends the canned reply on every
  // connection, half-closes, then reads until the client closes.
  struct Case {
    const char* name;
    std::string reply;
    bool http2;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
       false},
      {"HTTP/1.1 where HTTP/2 was asked", "HTTP/1.1 400 Bad Request\r\n\r\n", true},
      {"truncated HTTP/2 frame", std::string("\0\0\x12\x04\0\0\0\0\0\0\x03", 11), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (;;) {
            auto s = std::make_shared<asio::ip::tcp::socket>(
                co_await acceptor.async_accept(use_awaitable));
            asio::co_spawn(
                io,
                [s, &c]() -> Task<void> {
                  co_await asio::async_write(*s, asio::buffer(c.reply), use_awaitable);
                  s->shutdown(asio::socket_base::shutdown_send);
                  std::vector<char> sink(65536);
                  for (;;) {
                    auto [ec, n] = co_await s->async_read_some(asio::buffer(sink), kNoThrow);
                    if (ec) break;
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
    // Plain HTTP/1.1 through the dialer; the HTTP/2 client directly over a plain connection
    // (the dialer asks for HTTP/2 only under TLS).
    config::StreamSettings ss;
    ss.network = config::Network::kXhttp;
    ss.xhttp.mode = "stream-one";
    Environment env;
    std::string error;
    // Two attempts per case: the second shows that a failed stream left the dialer, or a fresh
    // HTTP/2 connection, still able to fail in the same way rather than hang.
    int attempts = 0;
    // With no security set, this dialer speaks plain HTTP/1.1 in stream-one mode.
    auto dialer = Dialer::Make(ss, {"127.0.0.1", port}, env);
    ASSERT_TRUE(dialer);
    if (c.http2) {
      // Drive the HTTP/2 client directly over the plain connection.
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            for (; attempts < 2; ++attempts) {
              try {
                std::vector<asio::ip::address> lo{asio::ip::make_address("127.0.0.1")};
                auto tcp = co_await DialTCP(lo, port, "", std::chrono::seconds(3));
                auto conn = h2::Start(std::move(tcp), nullptr, io.get_executor(), "xhttp");
                h2::Request r;
                r.path = "/";
                r.authority = "x";
                auto ex = co_await conn->Exchange(r);
                co_await ex->Write(bytes("hello"));
                // Waits for the answer's status; "no error" is recorded only if every step passes,
                // and the check at the end then fails.
                co_await h2::Status(*ex);
                error = "no error";
              } catch (const std::exception& e) {
                error = e.what();
              }
            }
            io.stop();
          },
          asio::detached);
    } else {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            for (; attempts < 2; ++attempts) {
              try {
                auto s = co_await (*dialer)->Dial();
                co_await s->Write(bytes("hello"));
                Bytes buf(100);
                // Reads until the stream ends; a malformed reply must make some step throw before
                // "no error" is recorded.
                while (co_await s->ReadSome(buf) > 0) {
                }
                error = "no error";
              } catch (const std::exception& e) {
                error = e.what();
              }
            }
            io.stop();
          },
          asio::detached);
    }
    // Ten seconds bound the case; if an attempt hung, attempts stays below 2.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(attempts, 2);
    // The last attempt's error must contain "xhttp", so the failure names the transport.
    EXPECT_NE(error.find("xhttp"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace borvanek::engine::transport::xhttp
