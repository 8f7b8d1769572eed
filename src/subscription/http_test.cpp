// The HTTP client against a real HTTPS server on the loopback interface.
#include "subscription/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stop_token>

#include "subscription/testserver/failing_alloc.h"
#include "subscription/testserver/helpers.h"
#include "testsupport/within.h"

namespace borvanek::subscription::http {
namespace {

using namespace std::chrono_literals;
using testserver::Mode;
using TestResponse = testserver::Response;

// One mebibyte, 1,048,576 bytes; the cap and the body sizes below are counted in it.
constexpr std::size_t kMiB = 1 << 20;

// Builds a GET carrying the two headers the server-side checks look for, trust in the test
// servers' CA file, and the given limits; default Limits leave each limit at the client's own
// default.
Request Get(const std::string& url, Limits limits = {}) {
  Request r;
  r.url = url;
  r.headers = {{"User-Agent", "BorvanekVPN/1.0 (Windows)"}, {"Cache-Control", "no-cache"}};
  r.caFile = testserver::TestPKI().caFile;
  r.limits = limits;
  return r;
}

// A canned reply for a handler; headers are only those given, the test server adds whatever else
// its reply needs.
TestResponse Body(std::string body, int status = 200, testserver::HeaderList headers = {}) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Runs each TEST_P once per server mode; the lambda turns the mode into the suffix in test names,
// so a failure reads as, say, Protocols.Redirects/HTTP1.
class Protocols : public ::testing::TestWithParam<Mode> {};
INSTANTIATE_TEST_SUITE_P(, Protocols, ::testing::Values(Mode::kHTTP2, Mode::kHTTP1, Mode::kPlain),
                         [](const auto& info) {
                           return info.param == Mode::kHTTP2   ? "HTTP2"
                                  : info.param == Mode::kHTTP1 ? "HTTP1"
                                                               : "Plain";
                         });

// One plain and one gzip exchange against the same server; the checks cover both what came back
// and what the server saw in the first request.
TEST_P(Protocols, RequestHeadersProtocolAndGzip) {
  auto server = testserver::Start(GetParam());
  server->Handle("/plain", Body("hello", 200, {{"Profile-Title", "x"}}));
  TestResponse zipped = Body("compressed body");
  zipped.gzip = true;
  server->Handle("/gz", zipped);
  auto client = NewClient();

  auto plain = client->Get(Get(server->URL("/plain")), Limit{});
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "hello");
  // Header lookup must ignore case: the server sent "Profile-Title", and the test asks for it in
  // lower and in upper case.
  ASSERT_NE(Find(plain->headers, "profile-title"), nullptr);
  EXPECT_EQ(*Find(plain->headers, "PROFILE-TITLE"), "x");
  // Plain mode speaks HTTP/1.1 as well, so only the HTTP2 mode expects "HTTP/2".
  std::string want = GetParam() == Mode::kHTTP2 ? "HTTP/2" : "HTTP/1.1";
  EXPECT_EQ(plain->protocol, want);

  auto gz = client->Get(Get(server->URL("/gz")), Limit{});
  ASSERT_TRUE(gz) << gz.error().text;
  // The body must come back decoded, which shows the client both asked for gzip and undid it.
  EXPECT_EQ(gz->body, "compressed body");

  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& req = requests[0];
  EXPECT_EQ(req.protocol, want);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("user-agent"), "BorvanekVPN/1.0 (Windows)");
  EXPECT_EQ(req.Header("cache-control"), "no-cache");
  // The request built by Get never sets Accept-Encoding, so this value comes from the client
  // itself.
  EXPECT_EQ(req.Header("accept-encoding"), "gzip");
  // An empty value means the client sent no Accept header at all.
  EXPECT_EQ(req.Header("accept"), "");
  // Every exchange has a connection of its own.
  EXPECT_EQ(server->Connections(), 2);
}

// The default cap is expected to be 8 MiB: an exact 8 MiB body comes whole and untruncated, while
// anything longer, plain or gzip, stops at 8 MiB with truncated set.
TEST_P(Protocols, BodyCapAfterDecompression) {
  auto server = testserver::Start(GetParam());
  std::string exact(8 * kMiB, 'a');
  std::string over = exact + "tail that is never read";
  server->Handle("/exact", Body(exact));
  server->Handle("/over", Body(over));
  TestResponse zipped = Body(over);
  zipped.gzip = true;
  server->Handle("/over-gz", zipped);
  // Inflates to 64 GiB: reading it whole would exhaust the machine.
  TestResponse bomb;
  bomb.gzip = true;
  // 64 KiB repeated 1 << 20 times is 65,536 × 1,048,576 = 2^36 bytes once inflated, the 64 GiB
  // above; only the cap keeps the client from reading it all.
  bomb.stream = testserver::GzipRepeat(std::string(64 * 1024, 'b'), 1 << 20);
  server->Handle("/bomb", bomb);
  auto client = NewClient();

  struct Case {
    std::string path;
    bool truncated;
    char fill;
  } cases[] = {
      {"/exact", false, 'a'}, {"/over", true, 'a'}, {"/over-gz", true, 'a'}, {"/bomb", true, 'b'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client->Get(Get(server->URL(c.path)), Limit{});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body.size(), 8 * kMiB);
    EXPECT_EQ(got->truncated, c.truncated);
    // No byte other than the fill character means the kept prefix is the body's own start.
    EXPECT_EQ(got->body.find_first_not_of(c.fill), std::string::npos);
  }
}

// For statuses outside 2xx the client returns status and headers only, with an empty body, even
// when the body is huge or never arrives.
TEST_P(Protocols, StatusOutsideSuccessLeavesBodyUnread) {
  auto server = testserver::Start(GetParam());
  server->Handle("/missing", Body("explanation", 404));
  server->Handle("/big-error", Body(std::string(32 * kMiB, 'e'), 500));
  TestResponse hangsInBody = Body("x", 503);
  hangsInBody.cutAfter = 0;  // announces a body and never sends it
  server->Handle("/unavailable", hangsInBody);
  auto client = NewClient();
  // "/nowhere" has no handler, so the server's own 404 is expected.
  for (auto [path, status] : {std::pair{"/missing", 404}, std::pair{"/big-error", 500},
                              std::pair{"/unavailable", 503}, std::pair{"/nowhere", 404}}) {
    SCOPED_TRACE(path);
    auto got = client->Get(Get(server->URL(path)), Limit{});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, "");
  }
  // Had the client drained the 32 MiB error body, the server's sent count would reach this bound.
  EXPECT_LT(server->BodyBytesSent(), 32 * kMiB);
}

TEST_P(Protocols, Redirects) {
  auto server = testserver::Start(GetParam());
  // A second server on another port with a fixed HTTP/1.1 mode, so "/absolute" crosses to another
  // origin and protocol.
  auto other = testserver::Start(Mode::kHTTP1);
  other->Handle("/final", Body("moved here", 200, {{"profile-title", "other"}}));
  // Each redirect also carries profile-title "hop", which must not survive into the final
  // response.
  auto to = [](std::string location, int status = 302) {
    return Body("", status, {{"Location", std::move(location)}, {"profile-title", "hop"}});
  };
  server->Handle("/absolute", to(other->URL("/final"), 301));
  server->Handle("/relative", to("final?q=1", 307));
  server->Handle("/final", Body("same server"));
  server->Handle("/see-other", to("/final", 303));
  server->Handle("/no-location", Body("", 302));
  server->Handle("/ftp", to("ftp://127.0.0.1/file"));
  // Handlers /chain0 to /chain10 each redirect to the next; /chain10 is then registered again as a
  // plain body, so a walk from /chain0 ends there after ten redirects.
  for (int i = 0; i < 11; ++i) {
    server->Handle("/chain" + std::to_string(i), to("/chain" + std::to_string(i + 1), 308));
  }
  server->Handle("/chain10", Body("after ten"));
  server->Handle("/chain11", Body("after eleven"));
  // /loop0 puts one more hop in front of the chain, so eleven redirects would be needed and the
  // client must give up.
  server->Handle("/loop0", to("/chain0"));

  auto client = NewClient();
  // An empty error expects success; "?" accepts any error text, as for the ftp Location, which
  // only has to fail with kOther.
  struct Case {
    std::string path;
    int status;
    std::string body, title, error;
  } cases[] = {
      {"/absolute", 200, "moved here", "other", ""},
      {"/relative", 200, "same server", "", ""},
      {"/see-other", 200, "same server", "", ""},
      {"/no-location", 302, "", "", ""},
      {"/chain0", 200, "after ten", "", ""},  // ten redirects are followed
      {"/loop0", 0, "", "", "stopped after 10 redirects"},
      {"/ftp", 0, "", "", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client->Get(Get(server->URL(c.path)), Limit{});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, FailureKind::kOther);
      if (c.error != "?") {
        EXPECT_EQ(got.error().text, c.error);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    const std::string* title = Find(got->headers, "profile-title");
    EXPECT_EQ(title ? *title : "", c.title) << "headers come from the final response";
  }
  // The relative Location "final?q=1", resolved against "/relative", must reach the server exactly
  // once with its query intact.
  EXPECT_EQ(server->Attempts("/final?q=1"), 1);
}

// Each limit must end its own kind of stall: the header wait for /hang, the whole-exchange limit
// for /dribble, which sends 16 bytes every 50 ms and never finishes.
TEST_P(Protocols, EachLimitEndsTheExchange) {
  auto server = testserver::Start(GetParam());
  TestResponse hang;
  hang.hang = true;
  server->Handle("/hang", hang);
  TestResponse slow = Body("late but in time");
  slow.delay = 100ms;
  server->Handle("/slow", slow);
  TestResponse dribble;
  dribble.stream = [] {
    std::this_thread::sleep_for(50ms);
    return std::string(16, 'x');
  };
  server->Handle("/dribble", dribble);

  // 500 ms for the headers and 1 s for the whole exchange; /slow answers after 100 ms, well inside
  // both.
  Limits limits;
  limits.responseHeaders = 500ms;
  limits.exchange = 1s;
  auto client = NewClient();
  auto slowGot = client->Get(Get(server->URL("/slow"), limits), Limit{});
  ASSERT_TRUE(slowGot) << slowGot.error().text;
  EXPECT_EQ(slowGot->body, "late but in time");

  // Within bounds the call at 30 s, so a limit the client ignores fails the test instead of
  // hanging it.
  auto hangGot = testsupport::Within(
      30s, [&] { return client->Get(Get(server->URL("/hang"), limits), Limit{}); });
  ASSERT_FALSE(hangGot);
  EXPECT_EQ(hangGot.error().kind, FailureKind::kTimeout);
  EXPECT_NE(hangGot.error().text.find("response headers"), std::string::npos)
      << hangGot.error().text;

  auto dribbleGot = testsupport::Within(
      30s, [&] { return client->Get(Get(server->URL("/dribble"), limits), Limit{}); });
  ASSERT_FALSE(dribbleGot);
  EXPECT_EQ(dribbleGot.error().kind, FailureKind::kTimeout) << dribbleGot.error().text;
}

// The callbacks run inside libcurl: an allocation that fails there must end the
// exchange with an error, not unwind through C frames into std::terminate.
TEST_P(Protocols, AnAllocationFailureInACallbackFailsTheExchange) {
  auto server = testserver::Start(GetParam());
  server->Handle("/big", Body(std::string(4 * kMiB, 'x')));
  auto client = NewClient();
  Limits limits;
  // A cap of 8 MiB, twice the body, so only the failing allocation can stop the read.
  limits.maxBody = 8 * kMiB;
  testserver::FailAllocationsFrom(256 * 1024);  // the growing body trips it
  auto got = client->Get(Get(server->URL("/big"), limits), Limit{});
  // Reset before any assertion, since an ASSERT that returns early would otherwise leave
  // allocations failing for the tests after it.
  testserver::FailAllocationsFrom(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "out of memory while reading the response");
  // The client works again once memory is there.
  auto again = client->Get(Get(server->URL("/big"), limits), Limit{});
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->body.size(), 4 * kMiB);
}

// The stalling server takes the connection but the handshake never completes, so only the 400 ms
// handshake limit can end the call.
TEST(Client, TLSHandshakeLimit) {
  auto server = testserver::StartStalling();
  Limits limits;
  limits.tlsHandshake = 400ms;
  auto got = testsupport::Within(30s, [&] {
    return NewClient()->Get(
        Get("https://127.0.0.1:" + std::to_string(server->Port()) + "/", limits), Limit{});
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FailureKind::kTimeout);
  EXPECT_NE(got.error().text.find("TLS handshake"), std::string::npos) << got.error().text;
  // A single connection shows the client made no second attempt after the time-out.
  EXPECT_EQ(server->Connections(), 1);
}

// Connections to the blackhole port never complete, so the 400 ms connect limit is what fails the
// call.
TEST(Client, ConnectLimit) {
  testserver::BlackholePort blackhole;
  Limits limits;
  limits.connect = 400ms;
  auto got = testsupport::Within(
      30s, [&] { return NewClient()->Get(Get(blackhole.URL("/"), limits), Limit{}); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FailureKind::kTimeout);
  EXPECT_NE(got.error().text.find("connection timed out"), std::string::npos) << got.error().text;
}

TEST(Client, CallerLimitAndCancellation) {
  auto server = testserver::Start(Mode::kHTTP2);
  TestResponse hang;
  hang.hang = true;
  server->Handle("/hang", hang);
  auto client = NewClient();

  // The caller's own 300 ms deadline ends a hang while every per-request limit stays at its
  // default.
  auto expired = testsupport::Within(
      30s, [&] { return client->Get(Get(server->URL("/hang")), Limit::After(300ms)); });
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, FailureKind::kTimeout);

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // With a deadline of time_point::max only the stop requested after 200 ms can end this call, and
  // it must come back as kCanceled, not kTimeout.
  auto canceled = testsupport::Within(30s, [&] {
    return client->Get(Get(server->URL("/hang")),
                       Limit{Clock::time_point::max(), stop.get_token()});
  });
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind, FailureKind::kCanceled);
}

TEST(Client, FailureKinds) {
  // The stranger server's certificate is not one the test CA vouches for, so the client must
  // refuse it during the handshake.
  auto stranger = testserver::Start(Mode::kHTTP2, /*stranger=*/true);
  stranger->Handle("/", Body("should not be read"));
  auto h2 = testserver::Start(Mode::kHTTP2);
  auto h1 = testserver::Start(Mode::kHTTP1);
  TestResponse closes;
  closes.closeEarly = true;
  h1->Handle("/close", closes);
  TestResponse cut = Body(std::string(4096, 'c'));
  cut.cutAfter = 100;
  h1->Handle("/cut", cut);
  h2->Handle("/cut", cut);
  h2->Handle("/close", closes);
  testserver::RefusedPort refused;

  // The space in "exa mple.com" makes the address unusable before any network step, hence
  // kBadRequest rather than a resolve failure.
  struct Case {
    std::string name, url;
    FailureKind kind;
  } cases[] = {
      {"untrusted certificate", stranger->URL("/"), FailureKind::kTLS},
      {"refused", refused.URL("/"), FailureKind::kConnect},
      {"closed before answering", h1->URL("/close"), FailureKind::kEndOfStream},
      {"closed inside the body", h1->URL("/cut"), FailureKind::kEndOfStream},
      {"closed inside the body (HTTP/2)", h2->URL("/cut"), FailureKind::kEndOfStream},
      {"closed before answering (HTTP/2)", h2->URL("/close"), FailureKind::kEndOfStream},
      {"not an address", "https://exa mple.com/", FailureKind::kBadRequest},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client->Get(Get(c.url), Limit{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    EXPECT_FALSE(got.error().text.empty());
  }
  // No request reached the stranger's handler, so the client stopped before sending anything.
  EXPECT_EQ(stranger->Attempts("/"), 0);
}

TEST(Client, UnresolvableName) {
  std::string why;
  std::expected<Response, Failure> got;
  // RunWithoutNetwork returns false with a reason in why when it cannot set up its conditions, and
  // the test is then skipped; the .invalid name never resolves in any case.
  bool ran = testserver::RunWithoutNetwork(
      [&] { got = NewClient()->Get(Get("https://keys.borvanek-test.invalid/sub/x"), Limit{}); },
      why);
  if (!ran) GTEST_SKIP() << why << " (run as root to check name-resolution failures)";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FailureKind::kResolve) << got.error().text;
}

TEST(Client, IgnoresProxyEnvironment) {
  auto server = testserver::Start(Mode::kHTTP2);
  server->Handle("/", Body("direct"));
  auto plain = testserver::Start(Mode::kPlain);
  plain->Handle("/", Body("direct plain"));
  // Every proxy variable points at this plain server; any connection it receives means the client
  // went through a proxy.
  auto proxy = testserver::Start(Mode::kPlain);  // would see CONNECT or absolute requests
  std::string proxyURL = proxy->URL("");
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxyURL.c_str(), 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto client = NewClient();
  auto a = client->Get(Get(server->URL("/")), Limit{});
  auto b = client->Get(Get(plain->URL("/")), Limit{});
  // Cleared before the assertions, so an early return cannot leave the variables set for later
  // tests.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(a->body, "direct");
  EXPECT_EQ(b->body, "direct plain");
  EXPECT_EQ(proxy->Connections(), 0);
}

}  // namespace
}  // namespace borvanek::subscription::http
