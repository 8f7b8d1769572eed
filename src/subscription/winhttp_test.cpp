// The WinHTTP client against real HTTPS servers on the loopback interface (winhttp_test.sh
// starts them and names them in the environment), and its address work.
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "subscription/http.h"
#include "subscription/internal.h"
#include "testsupport/within.h"

namespace borvanek::subscription {
namespace {

using namespace std::chrono_literals;

// An unset variable reads as "", which is what the tests check for.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The test CA among the machine's trusted roots, as an administrator would add it.
void trustTestCA() {
  // done is set only after every step succeeds, so an ASSERT that returns early leaves the next
  // test to try again.
  static bool done = false;
  if (done) return;
  std::ifstream in(env("BORVANEK_TEST_CA"), std::ios::binary);
  ASSERT_TRUE(in) << "no test CA file";
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  DWORD size = 0;
  // The first call, with a null buffer, only reports the decoded size; the second call decodes
  // into a buffer of that size.
  ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                   nullptr, nullptr));
  std::string der(size, '\0');
  ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                                   reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr));
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(root, nullptr);
  // CERT_STORE_ADD_REPLACE_EXISTING lets a repeated run succeed when the CA is already in the
  // store.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                               reinterpret_cast<const BYTE*>(der.data()), size,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(root, 0);
  done = true;
}

class WinHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variables set by the script there is no server to reach, so the test is skipped
    // instead of failing.
    if (env("BORVANEK_TEST_BASE").empty()) GTEST_SKIP() << "run through winhttp_test.sh";
    trustTestCA();
  }
  // Each call uses a new client and sends kUserAgent, with a default overall limit of 60 s.
  std::expected<http::Response, http::Failure> get(const std::string& url, http::Limits limits = {},
                                                   Limit limit = Limit::After(60s)) {
    http::Request r;
    r.url = url;
    r.headers = {{"User-Agent", kUserAgent}};
    r.limits = limits;
    return http::NewClient()->Get(r, limit);
  }
  std::string base = env("BORVANEK_TEST_BASE");
};

TEST_F(WinHTTP, FetchesBodyAndHeaders) {
  auto r = get(base + "/ok");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "vless://a@b:1#x\n");
  ASSERT_NE(http::Find(r->headers, "profile-title"), nullptr);
  // Header lookup ignores case: "PROFILE-TITLE" finds "profile-title". x-agent carries back the
  // User-Agent that was sent.
  EXPECT_EQ(*http::Find(r->headers, "PROFILE-TITLE"), "x");
  EXPECT_EQ(*http::Find(r->headers, "x-agent"), kUserAgent);
  // HTTP/2 was asked for; this server (and Wine) speak HTTP/1.1, which is normal.
  EXPECT_EQ(r->protocol, "HTTP/1.1");
}

TEST_F(WinHTTP, FollowsRedirectsWithinTheLimit) {
  auto r = get(base + "/redirect");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "vless://a@b:1#x\n");
  r = get(base + "/relative/a/b");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  http::Limits few;
  few.maxRedirects = 3;
  // /loop keeps redirecting, so with maxRedirects at 3 the fetch fails with a message naming that
  // count.
  r = get(base + "/loop", few);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stopped after 3 redirects");
}

// A 404 is returned as a response, not a failure, with its body left empty.
TEST_F(WinHTTP, StatusOutsideSuccessHasNoBody) {
  auto r = get(base + "/missing");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "");
}

TEST_F(WinHTTP, BodyIsCutAtTheCap) {
  http::Limits small;
  small.maxBody = 1000;
  // With maxBody at 1000 the body is exactly 1000 bytes and marked truncated; with the default
  // limits all 100000 bytes arrive.
  auto r = get(base + "/big", small);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  r = get(base + "/big");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_FALSE(r->truncated);
}

TEST_F(WinHTTP, FailuresAreClassified) {
  // The stranger server's self-signed certificate gives kTLS, a closed port gives kConnect and an
  // ftp address gives kBadRequest.
  auto r = get(env("BORVANEK_TEST_STRANGER") + "/ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::FailureKind::kTLS) << r.error().text;
  r = get(env("BORVANEK_TEST_CLOSED") + "/ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::FailureKind::kConnect) << r.error().text;
  r = get("ftp://127.0.0.1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::FailureKind::kBadRequest);
}

TEST_F(WinHTTP, LimitsEndTheWaitForHeaders) {
  http::Limits quick;
  quick.responseHeaders = 1000ms;
  auto r = get(base + "/slow", quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::FailureKind::kTimeout);
  // The message reports the configured wait in milliseconds.
  EXPECT_EQ(r.error().text, "timed out awaiting response headers after 1000 ms");

  // The caller's cancellation ends the exchange in flight.
  std::stop_source stop;
  // Cancels after 500 ms, while /slow is still holding back its headers and long before the 60 s
  // limit; the jthread joins when it goes out of scope.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  r = get(base + "/slow", {}, Limit::After(60s, stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::FailureKind::kCanceled);
  EXPECT_EQ(r.error().text, "загрузка отменена");
}

// A server that takes the request and never answers: the fetch still ends at its limit, even
// where closing the request does not abort the call in progress (Wine).
TEST_F(WinHTTP, AServerThatNeverAnswersIsGivenUp) {
  http::Limits quick;
  quick.tlsHandshake = 1000ms;
  quick.responseHeaders = 1000ms;
  // The 60 s given to testsupport::Within is far above the 1000 ms limits expected to end this
  // call.
  auto r = testsupport::Within(60s, [&] { return get(base + "/never", quick); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::FailureKind::kTimeout);
  EXPECT_EQ(r.error().text, "timed out awaiting response headers after 1000 ms");
}

// Only the host is converted; the path and query keep their non-ASCII text, and the host's case
// and the port are unchanged.
TEST(Address, NonAsciiHostBecomesItsAsciiForm) {
  EXPECT_EQ(asciiHostURL("https://пример.рф/sub/ключ?x=1"),
            "https://xn--e1afmkfd.xn--p1ai/sub/ключ?x=1");
  EXPECT_EQ(asciiHostURL("https://Example.COM:8443/a"), "https://Example.COM:8443/a");
  EXPECT_FALSE(asciiHostURL("not an address"));
}

TEST(Address, LocationIsResolvedAgainstTheRequest) {
  struct Case {
    const char* base;
    const char* location;
    const char* want;
  } cases[] = {
      {"https://a.example/x/y?q", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y?q", "//b.example/z", "https://b.example/z"},
      {"https://a.example/x/y?q", "/z?w", "https://a.example/z?w"},
      {"https://a.example/x/y?q", "z", "https://a.example/x/z"},
      {"https://a.example/x/y/", "../z", "https://a.example/x/z"},
      {"https://a.example:8443/x", "?n", "https://a.example:8443/x?n"},
      {"https://a.example/x", "/a b#frag", "https://a.example/a%20b"},
  };
  // The cases cover an absolute location, a scheme-relative one, an absolute path, a merge with
  // the base's directory, "..", a query alone keeping the base path, and a space escaped with the
  // fragment dropped.
  for (const Case& c : cases) {
    EXPECT_EQ(resolveReference(c.base, c.location), c.want) << c.base << " + " << c.location;
  }
  // A non-HTTP location is rejected rather than followed.
  EXPECT_FALSE(resolveReference("https://a.example/", "mailto:x@y"));
}

}  // namespace
}  // namespace borvanek::subscription
