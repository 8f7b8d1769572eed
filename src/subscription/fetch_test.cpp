// Fetch end to end: keys through two key servers, links, own pages, retries, limits and every
// Russian text, against real HTTPS servers on the loopback interface.
#include <gtest/gtest.h>

#include <stop_token>

#include "base/text.h"
#include "subscription/internal.h"
#include "subscription/testserver/helpers.h"
#include "testsupport/within.h"

namespace borvanek::subscription {
namespace {

using namespace std::chrono_literals;
using testserver::Mode;
using TestResponse = testserver::Response;

const std::string kKey = "Ab0123456789cdEF-_xyz";
const std::string kA = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?security=tls#A";
const std::string kB = "trojan://pw@b.example:443#B";
const std::string kC = "ss://" + base::EncodeBase64("aes-128-gcm:pw") + "@c.example:8388#C";
// Mixed CRLF and LF endings, a comment line and a blank line around three links; every successful
// fetch below must still yield exactly A, B and C in that order.
const std::string kBody = kA + "\r\n# comment\r\n\r\n" + kB + "\n" + kC + "\n";

// The error texts are compared byte for byte, so any change to a message in the fetch code must be
// made here too.
const std::string kNotFound =
    "Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка».";
const std::string kInvalid = "Ссылка на подписку некорректна.";
const std::string kNoServers = "В подписке не нашлось ни одного сервера.";
const std::string kNoAnswer = "Сервер подписки не ответил. Попробуйте ещё раз через минуту.";
const std::string kNoHost =
    "Не удалось найти сервер подписки. Проверьте ключ или ссылку и интернет.";
const std::string kCanceled = "Не удалось загрузить подписку: загрузка отменена";

TestResponse Reply(int status, std::string body = "", testserver::HeaderList headers = {}) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
// A response with the hang flag: the server takes the request and never sends headers, so only the
// header limit or the caller's limit ends the exchange.
TestResponse Hangs() {
  TestResponse r;
  r.hang = true;
  return r;
}
// The server closes the connection before a complete response, which the fetch treats as a network
// failure worth another attempt.
TestResponse ClosesEarly() {
  TestResponse r;
  r.closeEarly = true;
  return r;
}

std::vector<std::string> Names(const Result& r) {
  std::vector<std::string> out;
  for (const auto& n : r.Nodes) out.push_back(n.Name);
  return out;
}

// Each test gets one HTTP/2 and one HTTP/1.1 server as the two key servers and a recording client
// that notes every exchange the fetch starts, with its address and start time.
class Fetching : public ::testing::Test {
 protected:
  void SetUp() override {
    first = testserver::Start(Mode::kHTTP2);
    second = testserver::Start(Mode::kHTTP1);
    recorder = std::make_shared<testserver::RecordingClient>();
    config.keyServers = {first->URL("/sub/"), second->URL("/sub/")};
    config.ownHost = "sub.borvanek.test";
    config.caFile = testserver::TestPKI().caFile;
    // A 50 ms unit keeps the retry waits short; WaitsBetweenAttempts shows the wait grows by one
    // unit per attempt.
    config.retryWaitUnit = 50ms;
    config.limits.connect = 2s;
    config.limits.tlsHandshake = 2s;
    config.limits.responseHeaders = 2s;
    config.limits.exchange = 10s;
    // Handing the recorder in as the client is what lets the tests count attempts, including ones
    // that never reach a server.
    config.client = recorder;
  }

  Outcome<Result> Run(const std::string& text, Limit limit = Limit::After(60s)) {
    return testsupport::Within(120s, [&] { return Fetch(limit, text, config); });
  }

  std::unique_ptr<testserver::Server> first, second;
  std::shared_ptr<testserver::RecordingClient> recorder;
  Config config;
};

TEST_F(Fetching, KeyServers) {
  const std::string path = "/sub/" + kKey;
  testserver::RefusedPort refused;
  struct Case {
    std::string name;
    std::optional<TestResponse> first, second;  // nothing: the server is unreachable
    std::function<TestResponse(int)> flakyFirst;
    std::string error;  // empty: success with the three servers
    int firstCalls, secondCalls;
  } cases[] = {
      {"first answers", Reply(200, kBody), Reply(200, kA), {}, "", 1, 0},
      {"404 on the first: the second is never asked",
       Reply(404),
       Reply(200, kBody),
       {},
       kNotFound,
       1,
       0},
      {"5xx falls back, the last status is reported",
       Reply(503),
       Reply(502),
       {},
       "Сервер подписки ответил ошибкой (502).",
       1,
       1},
      {"5xx falls back to a good second", Reply(500), Reply(200, kBody), {}, "", 1, 1},
      {"404 on the second after a 5xx", Reply(502), Reply(404), {}, kNotFound, 1, 1},
      {"another status stops at once",
       Reply(403),
       Reply(200, kBody),
       {},
       "Сервер подписки ответил ошибкой (403).",
       1,
       0},
      {"no servers stops at once",
       Reply(200, "nothing here\n"),
       Reply(200, kBody),
       {},
       kNoServers,
       1,
       0},
      {"first unreachable, two attempts each", std::nullopt, Reply(200, kBody), {}, "", 2, 1},
      {"both unreachable", std::nullopt, std::nullopt, {}, kNoAnswer, 2, 2},
      {"first never answers", Hangs(), Reply(200, kBody), {}, "", 2, 1},
      {"first fails once, then answers", std::nullopt, Reply(200, kA),
       [](int attempt) { return attempt == 1 ? ClosesEarly() : Reply(200, kBody); }, "", 2, 0},
  };
  // SetUp runs again for each case: fresh servers and a fresh recorder, so the call counts of one
  // case never carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Short enough that "first never answers" gives up on the hanging server within a second and
    // falls back to the second.
    config.limits.responseHeaders = 500ms;
    if (c.flakyFirst) {
      first->Handle(path, [f = c.flakyFirst](const testserver::Request&, int n) { return f(n); });
    } else if (c.first) {
      first->Handle(path, *c.first);
    } else {
      // No handler for the first server: its address is replaced by a port that refuses
      // connections.
      config.keyServers[0] = refused.URL("/sub/");
    }
    if (c.second) {
      second->Handle(path, *c.second);
    } else {
      // A different path from the first refused address, so that when both are refused the
      // recorder's per-address counts stay apart.
      config.keyServers[1] = refused.URL("/x/sub/");
    }

    // Surrounding spaces and the newline must be trimmed before the text is taken as a key.
    auto got = Run("  " + kKey + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(Names(*got), (std::vector<std::string>{"A", "B", "C"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
    // The recorder counts exchanges started, including refused ones; the servers' own Attempts
    // count only requests that arrived, so both are checked where a server exists.
    EXPECT_EQ(recorder->Calls(config.keyServers[0] + kKey).size(), std::size_t(c.firstCalls));
    EXPECT_EQ(recorder->Calls(config.keyServers[1] + kKey).size(), std::size_t(c.secondCalls));
    if (c.first || c.flakyFirst) {
      EXPECT_EQ(first->Attempts(path), c.firstCalls);
    }
    if (c.second) {
      EXPECT_EQ(second->Attempts(path), c.secondCalls);
    }
  }
}

TEST_F(Fetching, RequestCarriesTheKeyAndTheHeaders) {
  first->Handle("/sub/" + kKey, Reply(200, kBody));
  ASSERT_TRUE(Run(kKey));
  auto requests = first->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/sub/" + kKey);
  EXPECT_EQ(requests[0].protocol, "HTTP/2");
  EXPECT_EQ(requests[0].Header("user-agent"), "BorvanekVPN/1.0 (Windows)");
  EXPECT_EQ(requests[0].Header("cache-control"), "no-cache");
  EXPECT_EQ(requests[0].Header("accept-encoding"), "gzip");
}

// The first key server answers with three nodes and the second with one, so the node count shows
// which server served the request.
TEST_F(Fetching, OwnPagesGoToTheKeyServers) {
  const std::string path = "/sub/" + kKey;
  first->Handle(path, Reply(200, kBody));
  second->Handle(path, Reply(200, kA));
  struct Case {
    std::string text;
    bool viaKeyServers;
  } cases[] = {
      {"https://sub.borvanek.test/sub/" + kKey, true},
      {"https://SUB.borvanek.test/sub/" + kKey + "/?lang=ru#x", true},
      {"https://127.0.0.1:1/sub/" + kKey, true},  // a key server's host, any port
      {"https://localhost:" + std::to_string(second->Port()) + path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls are measured as a difference because the recorder keeps every call since SetUp.
    auto before = recorder->Calls().size();
    auto got = Run(c.text);
    ASSERT_TRUE(got) << got.error().message;
    auto calls = recorder->Calls();
    ASSERT_EQ(calls.size(), before + 1);
    if (c.viaKeyServers) {
      EXPECT_EQ(calls.back().url, first->URL(path));
      EXPECT_EQ(got->Nodes.size(), 3u);
    } else {
      EXPECT_EQ(calls.back().url, "https://localhost:" + std::to_string(second->Port()) + path);
      EXPECT_EQ(got->Nodes.size(), 1u);
    }
  }
}

TEST_F(Fetching, InvalidInput) {
  for (const char* text :
       {"", "   ", "ftp://sub.example.org/list", "sub.example.org/list", "https:///list",
        "short-key", "https://sub.example.org:x/", "ключ1234567890123456"}) {
    auto got = Run(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, kInvalid) << text;
    EXPECT_TRUE(got.error().Is(Plain::kInvalidInput));
  }
  // Invalid text of every kind is rejected before any exchange is started.
  EXPECT_TRUE(recorder->Calls().empty());
}

TEST_F(Fetching, Links) {
  auto plain = testserver::Start(Mode::kPlain);
  auto stranger = testserver::Start(Mode::kHTTP2, /*stranger=*/true);
  auto stalling = testserver::StartStalling();
  testserver::RefusedPort refused;
  testserver::BlackholePort blackhole;
  first->Handle("/plain", Reply(200, kBody));
  // URL-safe Base64 without padding, with a trailing newline, must decode to the same three links.
  first->Handle("/base64", Reply(200, base::EncodeBase64RawURL(kBody) + "\n"));
  plain->Handle("/plain", Reply(200, kBody));
  first->Handle("/error", Reply(500, kBody));
  first->Handle("/empty", Reply(200, ""));
  // n counts from 1: attempts 1 and 2 close early and the third answers, matching three recorded
  // attempts.
  first->Handle("/flaky", [](const testserver::Request&, int n) {
    return n < 3 ? ClosesEarly() : Reply(200, kBody);
  });
  // The client follows the redirect inside one exchange, so it counts as a single attempt.
  first->Handle("/moved", Reply(302, "", {{"Location", second->URL("/target")}}));
  second->Handle("/target", Reply(200, kBody));
  first->Handle("/hang", Hangs());
  stranger->Handle("/plain", Reply(200, kBody));

  struct Case {
    std::string name, url, error;
    int attempts;  // exchanges the client started
  } cases[] = {
      {"plain body over HTTP/2", first->URL("/plain"), "", 1},
      {"Base64 body", first->URL("/base64"), "", 1},
      {"plain http", plain->URL("/plain"), "", 1},
      {"scheme in capitals", "HTTPS" + first->URL("/plain").substr(5), "", 1},
      {"redirect to another server", first->URL("/moved"), "", 1},
      {"status is not retried", first->URL("/error"), "Сервер подписки ответил ошибкой (500).", 1},
      {"empty body", first->URL("/empty"), kNoServers, 1},
      {"missing page", first->URL("/nowhere"), "Сервер подписки ответил ошибкой (404).", 1},
      {"two failures, then an answer", first->URL("/flaky"), "", 3},
      {"refused", refused.URL("/list"), kNoAnswer, 3},
      {"untrusted certificate", stranger->URL("/plain"), kNoAnswer, 3},
      {"connection never completes", blackhole.URL("/list"), kNoAnswer, 3},
      {"handshake never completes", "https://127.0.0.1:" + std::to_string(stalling->Port()) + "/",
       kNoAnswer, 3},
      {"headers never come", first->URL("/hang"), kNoAnswer, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Short limits where nothing will answer; generous ones where an answer is expected.
    auto limit = c.error == kNoAnswer ? std::chrono::milliseconds(300) : std::chrono::seconds(5);
    // All three phase limits take the same value; the exchange limit stays at its 10 s from SetUp.
    config.limits.connect = config.limits.tlsHandshake = config.limits.responseHeaders = limit;
    auto before = recorder->Calls().size();
    auto got = Run(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(Names(*got), (std::vector<std::string>{"A", "B", "C"}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_EQ(recorder->Calls().size() - before, std::size_t(c.attempts));
  }
  EXPECT_EQ(first->Attempts("/flaky"), 3);
  // The stranger's certificate is not trusted: three connections arrive, one per attempt, but no
  // request ever reaches it.
  EXPECT_EQ(stranger->Attempts("/plain"), 0);
  EXPECT_EQ(stranger->Connections(), 3);
  EXPECT_EQ(stalling->Connections(), 3);
}

// The waits grow by one unit per attempt: with a 200 ms unit, at least 200 ms before the second
// attempt and 400 ms before the third.
TEST_F(Fetching, WaitsBetweenAttempts) {
  testserver::RefusedPort refused;
  config.retryWaitUnit = 200ms;
  auto got = Run(refused.URL("/list"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoAnswer);
  auto calls = recorder->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // One unit after the first attempt, two after the second (lower bounds only).
  EXPECT_GE(calls[1].at - calls[0].at, 200ms);
  EXPECT_GE(calls[2].at - calls[1].at, 400ms);

  // The second half uses keys: each key server gets two attempts, one unit apart, and neither is
  // tried a third time.
  SetUp();
  config.retryWaitUnit = 200ms;
  first->Handle("/sub/" + kKey, ClosesEarly());
  second->Handle("/sub/" + kKey, ClosesEarly());
  got = Run(kKey);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNoAnswer);
  auto a = first->Requests(), b = second->Requests();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_GE(a[1].at - a[0].at, 200ms);
  EXPECT_GE(b[1].at - b[0].at, 200ms);
}

// Waits and exchange limits of an hour leave the caller's deadline or stop request as the only
// thing that can end the fetch within the test's time.
TEST_F(Fetching, CallersLimitEndsExchangesAndWaits) {
  testserver::RefusedPort refused;
  first->Handle("/hang", Hangs());
  config.retryWaitUnit = std::chrono::hours(1);  // only the limit can end a wait
  config.limits.responseHeaders = std::chrono::hours(1);
  config.limits.exchange = std::chrono::hours(1);

  struct Case {
    std::string name, url;
    bool cancel;
    std::string error;
    std::size_t attempts;
  } cases[] = {
      {"deadline during an exchange", first->URL("/hang"), false, kNoAnswer, 1},
      {"deadline during a wait", refused.URL("/"), false, kNoAnswer, 1},
      {"canceled during an exchange", first->URL("/hang"), true, kCanceled, 1},
      {"canceled during a wait", refused.URL("/"), true, kCanceled, 1},
      // The second key server is still tried, but with the limit gone it gets no connection.
      {"canceled during a wait between a key server's attempts", kKey, true, kCanceled, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = recorder->Calls().size();
    // Both key servers point at the refused port, so the fetch waits after the first failure and
    // the stop lands in that wait.
    if (c.url == kKey) config.keyServers = {refused.URL("/sub/"), refused.URL("/sub/")};
    std::stop_source stop;
    // A cancel case has no deadline at all, so only the stop request can end it.
    Limit limit =
        c.cancel ? Limit{Clock::time_point::max(), stop.get_token()} : Limit::After(300ms);
    // Declared inside the loop: the jthread joins at the end of each iteration, so a case never
    // leaks its stop request into the next one.
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    auto got = Run(c.url, limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    // Both a deadline and a cancellation are reported as network failures, whichever phase they
    // interrupt.
    EXPECT_NE(got.error().Network(), nullptr);
    EXPECT_EQ(recorder->Calls().size() - before, c.attempts);
  }
}

TEST_F(Fetching, UnresolvableName) {
  config.keyServers = {"https://keys.borvanek-test.invalid/sub/",
                       "https://keys2.borvanek-test.invalid:2096/sub/"};
  // Filled with an error in advance so the values are set even when the network cannot be removed
  // and the body never runs.
  Outcome<Result> viaKey = std::unexpected(Error(Plain::kInvalidInput));
  Outcome<Result> viaLink = viaKey, viaCyrillicName = viaKey;
  std::string why;
  bool ran = testserver::RunWithoutNetwork(
      [&] {
        viaKey = Fetch(Limit::After(60s), kKey, config);
        viaLink = Fetch(Limit::After(60s), "https://nothing.borvanek-test.invalid/list", config);
        // A name in Cyrillic is a name like any other (IDNA), not an invalid address.
        viaCyrillicName = Fetch(Limit::After(60s), "https://подписка.invalid/list", config);
      },
      why);
  // Without the rights to run without a network, name resolution cannot be made to fail reliably,
  // so the test is skipped instead of failed.
  if (!ran) GTEST_SKIP() << why << " (run as root to check name-resolution failures)";
  for (auto* got : {&viaKey, &viaLink, &viaCyrillicName}) {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message, kNoHost);
  }
  // Two attempts on each of the two key servers, then three attempts for each of the two links.
  EXPECT_EQ(recorder->Calls().size(), 2u + 2u + 3u + 3u);
}

// Header names in mixed case and a Base64-prefixed title must read the same over HTTP/2 and
// HTTP/1.1; used bytes are upload plus download, 100 + 200 = 300.
TEST_F(Fetching, PlanFromTheHeaders) {
  const std::string title = "Премиум 🚀";
  testserver::HeaderList headers = {
      {"Subscription-Userinfo", "upload=100; download=200; total=1073741824; expire=1893456000"},
      {"Profile-Title", "base64:" + base::EncodeBase64(title)},
      {"Support-Url", "https://t.me/borvanek_support"},
      {"Profile-Update-Interval", "6"},
  };
  for (Mode mode : {Mode::kHTTP2, Mode::kHTTP1}) {
    SCOPED_TRACE(testserver::ModeName(mode));
    auto server = testserver::Start(mode);
    server->Handle("/list", Reply(200, kBody, headers));
    auto got = Run(server->URL("/list"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Info.Title, title);
    EXPECT_EQ(got->Info.UsedBytes, 300);
    EXPECT_EQ(got->Info.TotalBytes, 1073741824);
    ASSERT_TRUE(got->Info.ExpiresAt);
    EXPECT_EQ(got->Info.ExpiresAt->seconds, 1893456000);
    EXPECT_EQ(got->Info.SupportURL, "https://t.me/borvanek_support");
    EXPECT_EQ(got->Info.UpdateIntervalHours, 6);
  }
  first->Handle("/bare", Reply(200, kBody));
  auto bare = Run(first->URL("/bare"));
  ASSERT_TRUE(bare);
  // A response with none of these headers leaves every field at its default.
  EXPECT_EQ(bare->Info, model::SubscriptionInfo{});
}

// 131072 lines of 64 bytes fill exactly 8 MiB; what follows must never be imported.
std::string Lines(std::size_t count, const std::string& host) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = "trojan://password@" + host + ":443#n" + std::to_string(i);
    // Pads with x to 63 characters (or cuts), so each line with its newline is exactly 64 bytes
    // and counts turn directly into sizes.
    line.resize(63, 'x');
    out += line + "\n";
  }
  return out;
}

// Comment lines of the same 64 bytes: they fill a body up to its cap without adding servers (the
// parse keeps at most the program's server limit, so servers alone cannot show where the cut is).
std::string Comments(std::size_t count) {
  std::string out;
  // A hash sign, 62 characters and a newline: again 64 bytes a line.
  for (std::size_t i = 0; i < count; ++i) out += "#" + std::string(62, 'c') + "\n";
  return out;
}

TEST_F(Fetching, BodyCappedAtEightMebibytes) {
  // 1 + 131071 lines of 64 bytes is 131072 × 64 = 8388608 bytes, exactly the cap; the 100 lines
  // appended after it must be cut off, leaving the one node.
  std::string body = Lines(1, "in.example") + Comments(131071);
  ASSERT_EQ(body.size(), 8u << 20);
  first->Handle("/big", Reply(200, body + Lines(100, "after.example")));
  auto got = Run(first->URL("/big"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Nodes.size(), 1u);
  EXPECT_EQ(got->Nodes.back().Host, "in.example");
}

// The same cut, counted after decompression, with the cap lowered to 64 KiB (1024 lines) to keep
// the parsing short; the client's own tests hold the full 8 MiB.
TEST_F(Fetching, CompressedBodyCappedAfterInflating) {
  // 64 << 10 = 65536 bytes, which is 1024 lines of 64 bytes: one link and 1023 comment lines reach
  // the cap exactly.
  config.limits.maxBody = 64 << 10;
  std::string body = Lines(1, "in.example") + Comments(1023) + Lines(100, "after.example");
  TestResponse zipped = Reply(200, body);
  zipped.gzip = true;
  second->Handle("/big", zipped);
  TestResponse bomb;
  bomb.gzip = true;
  // The compressed stream is built from the same 64 KiB block with a repeat count of 2^20, far
  // past the cap; reading must stop at the cap, leaving only the first node.
  bomb.stream =
      testserver::GzipRepeat(Lines(1, "in.example") + Comments(1023), std::size_t{1} << 20);
  first->Handle("/bomb", bomb);
  for (const std::string& url : {second->URL("/big"), first->URL("/bomb")}) {
    SCOPED_TRACE(url);
    auto got = Run(url);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Nodes.size(), 1u);
    EXPECT_EQ(got->Nodes.back().Host, "in.example");
  }
}

// Each response is delayed 100 ms so the four fetches overlap; four connections show that no two
// of them shared one.
TEST_F(Fetching, ConcurrentFetches) {
  first->Handle("/sub/" + kKey, [](const testserver::Request&, int) {
    TestResponse r = Reply(200, kBody);
    r.delay = 100ms;
    return r;
  });
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (auto got = Fetch(Limit::After(60s), kKey, config); got && got->Nodes.size() == 3) ++ok;
    });
  }
  // Clearing the vector joins every jthread, so all four fetches have finished before the count is
  // read.
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(first->Connections(), 4);
}

}  // namespace
}  // namespace borvanek::subscription
