/*
 * Tests probe address parsing, the bytes a probe sends and the answers it accepts, and whole
 * Observatory rounds on an io_context with a stub dialer. One round checks that only the outbound
 * whose stream answered can be fastest. The other probes 100 subjects and checks that all get a
 * delay while exactly kMaxProbesAtOnce dials overlap at the peak.
 */
#include "engine/observatory/observatory.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace borvanek::engine::observatory {
namespace {

// The rejected rows cover a wrong scheme, an empty host, port 0 and a user part; for them only the
// failure itself is checked.
TEST(ProbeURL, Parse) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://probe.example.com/generate_204", true, true, "probe.example.com", 443,
       "/generate_204"},
      {"http://10.200.2.2:8080/check?x=1#frag", true, false, "10.200.2.2", 8080, "/check?x=1"},
      {"http://[2001:db8::1]/", true, false, "2001:db8::1", 80, "/"},
      {"https://host.test", true, true, "host.test", 443, "/"},
      {"ftp://host.test/", false, false, "", 0, ""},
      {"http://:80/", false, false, "", 0, ""},
      {"http://host.test:0/", false, false, "", 0, ""},
      {"http://user@host.test/", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto u = ParseProbeURL(c.text);
    // ASSERT ends the test at the first row whose success differs, so the field checks never read
    // a failed result.
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
  }
}

TEST(Probe, RequestAndAnswer) {
  ProbeURL http{false, "probe.test", 80, "/gen"};
  auto req = ProbeRequest(http);
  std::string text(req.begin(), req.end());
  EXPECT_TRUE(text.starts_with("GET /gen HTTP/1.1\r\nHost: probe.test\r\n")) << text;
  std::string status = "HTTP/1.1 204 No Content\r\n";
  EXPECT_TRUE(ProbeAnswered(
      http, std::span(reinterpret_cast<const std::uint8_t*>(status.data()), status.size())));
  EXPECT_FALSE(ProbeAnswered(http, std::span<const std::uint8_t>()));
  const std::uint8_t junk[] = {'S', 'S', 'H'};
  // "SSH" differs from "HTTP/" at its first byte, so a non-HTTP reply of any length is refused.
  EXPECT_FALSE(ProbeAnswered(http, junk));

  ProbeURL https{true, "probe.test", 443, "/"};
  auto hello = ProbeRequest(https);
  // A size above 50 shows OpenSSL wrote a whole ClientHello rather than nothing.
  ASSERT_GT(hello.size(), 50u);
  EXPECT_EQ(hello[0], 0x16);  // a TLS handshake record
  std::string raw(hello.begin(), hello.end());
  // The server name travels unencrypted in the ClientHello, so the host text is found in the raw
  // bytes.
  EXPECT_NE(raw.find("probe.test"), std::string::npos);  // the server name
  // Three bytes are enough, because only the record type byte is judged.
  const std::uint8_t serverHello[] = {0x16, 0x03, 0x03};
  EXPECT_TRUE(ProbeAnswered(https, serverHello));
}

// A stream that answers the probe like an HTTP server would.
class Answering : public transport::Stream {
 public:
  // Answers at once and truncates the reply to the buffer, so a probe through this stream ends in
  // the same turn of the loop.
  transport::Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    static const char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
    size_t n = std::min(buf.size(), sizeof kReply - 1);
    std::copy_n(kReply, n, buf.data());
    co_return n;
  }
  transport::Task<void> Write(std::span<const std::uint8_t>) override { co_return; }
  transport::Task<void> CloseWrite() override { co_return; }
  void Close() override {}
};

TEST(Observatory, FastestIsAnOutboundThatAnswered) {
  asio::io_context io;
  transport::Log log;
  std::vector<std::string> dialed;
  // proxy-0 and proxy-2 throw from the dialer coroutine, which the probe records as a failure;
  // only proxy-1 returns a stream.
  Observatory obs(
      {"proxy-0", "proxy-1", "proxy-2"}, ProbeURL{false, "probe.test", 80, "/"},
      std::chrono::minutes(1),
      [&](const std::string& tag,
          const outbound::Target& target) -> transport::Task<std::unique_ptr<transport::Stream>> {
        // Recording the target host shows that each dial goes to the probe host, not somewhere
        // else.
        dialed.push_back(tag + " " + target.host);
        if (tag == "proxy-1") co_return std::make_unique<Answering>();
        throw std::runtime_error("connection refused");
      },
      log);
  EXPECT_EQ(obs.Fastest({"proxy-0", "proxy-1"}), "");  // nothing measured yet
  asio::co_spawn(io, obs.Run(), asio::detached);
  // One round: every subject is probed, then the loop waits for the next interval.
  io.run_for(std::chrono::seconds(2));
  obs.Stop();
  // After Stop cancels the timer, run() returns once Run and any pending work have finished.
  io.run();
  // Three dials means each subject was probed exactly once.
  EXPECT_EQ(dialed.size(), 3u);
  EXPECT_EQ(obs.Fastest({"proxy-0", "proxy-1", "proxy-2"}), "proxy-1");
  // Members that only failed give an empty result, the same as members never measured.
  EXPECT_EQ(obs.Fastest({"proxy-0", "proxy-2"}), "");
  EXPECT_TRUE(obs.Delay("proxy-1"));
  EXPECT_FALSE(obs.Delay("proxy-0"));
}

// Thousands of servers once were probed all at once and took every descriptor: probes now run a
// few at a time, and every subject is still probed.
TEST(Observatory, ProbesAFewAtATime) {
  asio::io_context io;
  transport::Log log;
  std::vector<std::string> subjects;
  // 100 subjects are far more than the cap, so each worker probes several in turn.
  for (int i = 0; i < 100; ++i) subjects.push_back("proxy-" + std::to_string(i));
  std::size_t running = 0, most = 0, dialed = 0;
  Observatory obs(
      subjects, ProbeURL{false, "probe.test", 80, "/"}, std::chrono::minutes(1),
      [&](const std::string&,
          const outbound::Target&) -> transport::Task<std::unique_ptr<transport::Stream>> {
        ++dialed;
        // running counts dials in progress and most keeps the peak; each dial holds for 5 ms so
        // the workers overlap.
        most = std::max(most, ++running);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer wait(ex, std::chrono::milliseconds(5));
        co_await wait.async_wait(asio::use_awaitable);
        --running;
        co_return std::make_unique<Answering>();
      },
      log);
  asio::co_spawn(io, obs.Run(), asio::detached);
  // About seven batches of 5 ms fit well within three seconds.
  io.run_for(std::chrono::seconds(3));
  obs.Stop();
  io.run();
  EXPECT_EQ(dialed, subjects.size());
  // Equality shows both that the cap holds and that it is reached.
  EXPECT_EQ(most, Observatory::kMaxProbesAtOnce);
  for (const auto& s : subjects) EXPECT_TRUE(obs.Delay(s)) << s;
}

}  // namespace
}  // namespace borvanek::engine::observatory
