// Keys, links, own pages, response headers and error texts: everything decided without a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "base/text.h"
#include "model/json.h"
#include "subscription/internal.h"

namespace borvanek::subscription {
namespace {

using http::FailureKind;
using http::Headers;

// Each row pairs an input with whether IsKey accepts it. The rows sit on both sides of the 16 and
// 64 length limits, and they probe the trimming of outer white space, a space inside the key, and
// characters outside the allowed set. One row has the right byte count but a Cyrillic letter, so a
// plain length check alone would not reject it.
TEST(IsKey, Table) {
  struct Case {
    std::string text;
    bool key;
  } cases[] = {
      {std::string(16, 'a'), true},
      {std::string(64, 'Z'), true},
      {std::string(15, 'a'), false},
      {std::string(65, 'a'), false},
      {"  abcDEF0123456789-_ \n", true},
      {"abcdef0123456789+", false},
      {"abcdef0123456789.", false},
      {"abcdef012345678ж", false},  // 17 bytes, but a Cyrillic letter
      {"abcdef 0123456789", false},
      {"", false},
  };
  // The input is streamed into the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(IsKey(c.text), c.key) << c.text;
}

// Accepted rows show that the scheme matches in any case, outer spaces are trimmed, and a
// bracketed IPv6 host may carry a port. Rejected rows cover a non-http scheme, a missing scheme,
// an empty host, a missing "//", a port that is not a number, a space in the host, a bad percent
// escape and a control byte.
TEST(IsLink, Table) {
  struct Case {
    std::string text;
    bool link;
  } cases[] = {
      {"https://sub.example.org/path?x=1#y", true},
      {"HTTP://sub.example.org", true},
      {"  http://127.0.0.1:8080/s  ", true},
      {"https://[2001:db8::1]:443/", true},
      {"ftp://sub.example.org/list", false},
      {"sub.example.org/list", false},
      {"https:///path", false},
      {"https://", false},
      {"https:sub.example.org", false},
      {"https://sub.example.org:port/", false},
      {"https://sub example.org/", false},
      {"https://sub.example.org/%zz", false},
      {"https://sub.example.org/\x01", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLink(c.text), c.link) << c.text;
}

// The scheme comes out lowercased, while the host keeps its case and its port. Hostname and Port
// split the host into those two parts. path and fragment are percent-decoded, while rawPath and
// rawQuery keep their escapes: "%41b" becomes "Ab" and "%20" becomes a space.
TEST(ParseURL, Parts) {
  auto u = parseURL("HTTPS://user:pw@Sub.Example.org:2096/sub/%41b?q=1&r#frag%20x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Sub.Example.org:2096");
  EXPECT_EQ(u->Hostname(), "Sub.Example.org");
  EXPECT_EQ(u->Port(), "2096");
  EXPECT_EQ(u->rawPath, "/sub/%41b");
  EXPECT_EQ(u->path, "/sub/Ab");
  EXPECT_EQ(u->rawQuery, "q=1&r");
  EXPECT_EQ(u->fragment, "frag x");

  // For a bracketed IPv6 host, Hostname drops the brackets and Port is still taken from after the
  // closing bracket.
  auto v6 = parseURL("https://[2001:db8::1]:8443/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "2001:db8::1");
  EXPECT_EQ(v6->Port(), "8443");

  // Each of these fails to parse: an unclosed bracket, a non-digit port, a truncated or invalid
  // escape in the path or fragment, a space or escape in the host, an empty scheme, and a scheme
  // that starts with a digit.
  for (const char* bad :
       {"https://[::1/x", "https://h:12a/", "https://h/%2", "https://h/#%zz", "https://a b/",
        "https://h%41/", ":no-scheme", "https://h/x%", "1a:b/c"}) {
    EXPECT_FALSE(parseURL(bad)) << bad;
  }
  // With no "//" after the scheme, the rest is kept as opaque and the host is empty, which is why
  // IsLink rejects the same text.
  auto opaque = parseURL("https:sub.example.org/x");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "sub.example.org/x");
  EXPECT_EQ(opaque->Hostname(), "");
}

// requestURL gives the address that is actually sent. The fragment is dropped and an empty path
// becomes "/". Spaces and non-ASCII bytes in the path and query are percent-encoded, so é becomes
// its two UTF-8 bytes %C3%A9. An empty port is removed, userinfo is kept, the scheme is
// lowercased, and an existing escape such as %2F is left untouched.
TEST(RequestURL, WhatGoesOnTheWire) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://h.example/sub/KEY#name", "https://h.example/sub/KEY"},
      {"https://h.example", "https://h.example/"},
      {"http://h.example:8080/a b?c d=é", "http://h.example:8080/a%20b?c%20d=%C3%A9"},
      {"https://[::1]:443/x?y", "https://[::1]:443/x?y"},
      {"https://h.example:/x", "https://h.example/x"},
      {"https://u:p@h.example/x", "https://u:p@h.example/x"},
      {"HTTPS://H.example/%2F", "https://H.example/%2F"},
  };
  // value_or("-") turns a failed parse into a visible mismatch instead of reading an empty result.
  for (const Case& c : cases) EXPECT_EQ(requestURL(c.in).value_or("-"), c.out) << c.in;
  for (const char* bad : {"ftp://h/x", "https:///x", "not a url"}) {
    EXPECT_FALSE(requestURL(bad)) << bad;
  }
}

// ownKey accepts a host equal to ownHost or to a key server's host, compared without case and
// ignoring scheme and port. The path must be "sub" then a valid key, with doubled slashes and one
// trailing slash tolerated; query and fragment are ignored. A mismatched or merely prefixed host,
// extra segments, "SUB" in upper case, a short key or an unparsable address all give the empty
// string.
TEST(OwnKey, Table) {
  Config config;
  config.keyServers = {"https://keys.example.com/sub/", "https://keys2.example.com:2096/sub/"};
  config.ownHost = "sub.example.com";
  const std::string key = "AbCdEf0123456789_-xy";
  struct Case {
    std::string text, key;
  } cases[] = {
      {"https://sub.example.com/sub/" + key, key},
      {"https://sub.example.com/sub/" + key + "/", key},
      {"https://SUB.Example.com:8443/sub/" + key + "?lang=ru#top", key},
      {"http://keys.example.com/sub/" + key, key},
      {"https://keys2.example.com/sub/" + key, key},  // host without port
      {"ftp://keys2.example.com:2096//sub//" + key, key},
      {"https://other.example.com/sub/" + key, ""},
      {"https://sub.example.com/sub/" + key + "/more", ""},
      {"https://sub.example.com/SUB/" + key, ""},
      {"https://sub.example.com/sub/short", ""},
      {"https://sub.example.com/" + key, ""},
      {"https://sub.example.com.evil.example/sub/" + key, ""},
      {"sub.example.com/sub/" + key, ""},
      {"https://sub.example.com/sub/%zz", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ownKey(c.text, config), c.key) << c.text;
}

TEST(InfoFromHeaders, Userinfo) {
  // kMin is what the rows expect as the used amount when a download value is infinite, NaN or
  // beyond the int64 range.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string value;
    // std::nullopt means the field stays unset; a number is the value the field must hold.
    std::optional<std::int64_t> used, total;
    std::optional<std::int64_t> expire;
  } cases[] = {
      {"upload=100; download=200; total=0; expire=0", 300, std::nullopt, std::nullopt},
      {"download=200", 200, std::nullopt, std::nullopt},
      {"upload=5", 5, std::nullopt, std::nullopt},
      {"total=1000; expire=1700000000", std::nullopt, 1000, 1700000000},
      {"Upload=1;DOWNLOAD=2;Total=3", 3, 3, std::nullopt},
      {"upload=1; upload=7", 7, std::nullopt, std::nullopt},  // a later piece replaces
      {"upload=abc; download=10", 10, std::nullopt, std::nullopt},
      {"upload; download=10; =5", 10, std::nullopt, std::nullopt},
      {" total = 1.5e9 ; expire = 1700000000.9 ", std::nullopt, 1500000000, 1700000000},
      {"total=-5; expire=-1", std::nullopt, std::nullopt, std::nullopt},
      {"download=99.99", 99, std::nullopt, std::nullopt},
      {"total=1e19", std::nullopt, std::nullopt, std::nullopt},  // outside int64: never positive
      {"download=1e19", kMin, std::nullopt, std::nullopt},
      {"download=inf; total=Infinity", kMin, std::nullopt, std::nullopt},
      {"download=NaN", kMin, std::nullopt, std::nullopt},
      {"download=1e400", std::nullopt, std::nullopt, std::nullopt},  // no number: skipped
      {"download=1e-400", 0, std::nullopt, std::nullopt},
      {"download=0x10", std::nullopt, std::nullopt, std::nullopt},
      {"download=.5", 0, std::nullopt, std::nullopt},
      {"download=5.", 5, std::nullopt, std::nullopt},
      {"download=+7", 7, std::nullopt, std::nullopt},
      {"download=1e", std::nullopt, std::nullopt, std::nullopt},
      {"upload=9e18; download=9e18", std::numeric_limits<std::int64_t>::max(), std::nullopt,
       std::nullopt},
      {"other=5", std::nullopt, std::nullopt, std::nullopt},
      // Past the year 9999 a date cannot be stored: no end.
      {"expire=1e15", std::nullopt, std::nullopt, std::nullopt},
      {"expire=9e18", std::nullopt, std::nullopt, std::nullopt},
      {"expire=253402300800", std::nullopt, std::nullopt, std::nullopt},
      {"expire=4102444800", std::nullopt, std::nullopt, 4102444800},  // 2100-01-01
  };
  // Pieces are name=value pairs split by ";", with names in any case. upload and download are
  // summed into UsedBytes, and a later piece replaces an earlier one. Values may carry a sign, a
  // fraction or an exponent and are truncated toward zero: 1.5e9 gives 1500000000 and 99.99 gives
  // 99. total and expire are kept only when positive, and 9e18 plus 9e18 saturates at the int64
  // maximum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each row sends its header alone, so every field it does not name must stay unset.
    auto info = infoFromHeaders({{"Subscription-Userinfo", c.value}});
    EXPECT_EQ(info.UsedBytes, c.used);
    EXPECT_EQ(info.TotalBytes, c.total);
    ASSERT_EQ(info.ExpiresAt.has_value(), c.expire.has_value());
    if (c.expire) {
      // The expiry must have whole seconds only, and it must equal what base::FromUnix makes of
      // the same number.
      EXPECT_EQ(info.ExpiresAt->seconds, *c.expire);
      EXPECT_EQ(info.ExpiresAt->nanos, 0);
      EXPECT_EQ(*info.ExpiresAt, base::FromUnix(*c.expire)) << "held in the local zone";
    }
  }
}

// A title with the lowercase "base64:" prefix is decoded as standard base64 after trimming;
// URL-safe or invalid text leaves it empty. Any other title is percent-decoded once, so "%2520"
// becomes "%20", "+" stays as it is and a lone "%" is kept. A support URL is kept, trimmed, only
// for an http or https scheme with a valid host. The interval must be a positive decimal integer
// with an optional "+"; anything else gives 0.
TEST(InfoFromHeaders, TitleSupportAndInterval) {
  const std::string title = "Мой план 🚀";
  struct Case {
    std::string name, value;
    std::string title, support;
    std::int64_t hours;
  } cases[] = {
      {"profile-title", "base64:" + base::EncodeBase64(title), title, "", 0},
      {"profile-title", "  base64:" + base::EncodeBase64(title) + " ", title, "", 0},
      {"profile-title", "base64:" + base::EncodeBase64RawURL("ab?>"), "", "", 0},
      {"profile-title", "base64:!!!", "", "", 0},
      {"profile-title", "Base64:SGk=", "Base64:SGk=", "", 0},
      {"profile-title", "%D0%9F%D0%BB%D0%B0%D0%BD+1%2520", "План+1%20", "", 0},
      {"profile-title", "100%", "100%", "", 0},
      {"PROFILE-TITLE", "Plain", "Plain", "", 0},
      {"support-url", "https://t.me/support", "", "https://t.me/support", 0},
      {"support-url", " HTTPS://Help.example/x ", "", "HTTPS://Help.example/x", 0},
      {"support-url", "http://help.example", "", "http://help.example", 0},
      {"support-url", "help.example/x", "", "", 0},
      {"support-url", "mailto:help@example.com", "", "", 0},
      {"support-url", "tg://resolve?domain=help", "", "", 0},
      {"support-url", "https://bad host/", "", "", 0},
      {"support-url", "httpx://help.example", "", "", 0},
      {"support-url", "https+unix://help.example", "", "", 0},
      {"support-url", "http-evil://help.example", "", "", 0},
      {"profile-update-interval", "24", "", "", 24},
      {"profile-update-interval", " +6 ", "", "", 6},
      {"profile-update-interval", "0", "", "", 0},
      {"profile-update-interval", "-3", "", "", 0},
      {"profile-update-interval", "12.5", "", "", 0},
      {"profile-update-interval", "12h", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    auto info = infoFromHeaders({{c.name, c.value}});
    EXPECT_EQ(info.Title, c.title);
    EXPECT_EQ(info.SupportURL, c.support);
    EXPECT_EQ(info.UpdateIntervalHours, c.hours);
  }
}

// Whatever expiry the server names, the plan must survive the state file.
TEST(InfoFromHeaders, ExpiryStaysStorable) {
  // TZ is saved here so it can be restored at the end, and the fourteen-hour zone cannot leak into
  // later tests.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-14", 1);  // fourteen hours east: the last second of 9999 is already 10000
  tzset();
  // The middle value plus the fourteen-hour offset lands exactly on 253402300799 in local time and
  // is still kept. The last value passes that bound once shifted and must come out with no expiry.
  for (std::int64_t expire : {std::int64_t{1700000000}, std::int64_t{253402300799 - 14 * 3600},
                              std::int64_t{253402300799}}) {
    SCOPED_TRACE(expire);
    auto info = infoFromHeaders({{"subscription-userinfo", "expire=" + std::to_string(expire)}});
    model::SubscriptionInfo back;
    // A round trip through indented JSON text must give back an equal value, so any expiry that
    // was kept is storable.
    ASSERT_TRUE(model::ReadJSON(model::Indented(model::ToJSON(info)), back));
    EXPECT_EQ(back, info);
    EXPECT_EQ(info.ExpiresAt.has_value(), expire != 253402300799);
  }
  // tzset afterwards makes the C library read the restored zone again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(InfoFromHeaders, MissingEmptyAndRepeatedHeaders) {
  // With no headers or blank values, every field stays at its default, so the info compares equal
  // to a default-built one.
  EXPECT_EQ(infoFromHeaders({}), model::SubscriptionInfo{});
  EXPECT_EQ(infoFromHeaders({{"profile-title", "  "}, {"subscription-userinfo", ""}}),
            model::SubscriptionInfo{});
  // The first header of a name counts, as with any header lookup.
  auto info = infoFromHeaders({{"Profile-Title", "first"}, {"profile-title", "second"}});
  EXPECT_EQ(info.Title, "first");
}

// The three plain causes have fixed texts. An HTTP status is shown in parentheses, and HTTP()
// still exposes the numeric code.
TEST(Texts, FixedAndStatus) {
  EXPECT_EQ(Error(Plain::kInvalidInput).message, "Ссылка на подписку некорректна.");
  EXPECT_EQ(Error(Plain::kKeyNotFound).message,
            "Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка».");
  EXPECT_EQ(Error(Plain::kNoServers).message, "В подписке не нашлось ни одного сервера.");
  EXPECT_EQ(Error(HTTPError{502}).message, "Сервер подписки ответил ошибкой (502).");
  EXPECT_EQ(Error(HTTPError{403}).HTTP()->Code, 403);
}

// A resolve failure gets the "not found" text. Timeouts, refused connections, TLS failures, empty
// replies and the two kOther rows about TLS or an unexpected EOF get the "no answer" text.
// Everything else gets a generic prefix followed by the underlying text.
TEST(Texts, NetworkErrorClassification) {
  const std::string notFound =
      "Не удалось найти сервер подписки. Проверьте ключ или ссылку и интернет.";
  const std::string noAnswer = "Сервер подписки не ответил. Попробуйте ещё раз через минуту.";
  struct Case {
    FailureKind kind;
    std::string text, want;
  } cases[] = {
      {FailureKind::kResolve, "Could not resolve host: x.invalid", notFound},
      {FailureKind::kTimeout, "TLS handshake timed out", noAnswer},
      {FailureKind::kConnect, "Failed to connect: Connection refused", noAnswer},
      {FailureKind::kTLS, "SSL certificate problem: self-signed certificate", noAnswer},
      {FailureKind::kEndOfStream, "Empty reply from server", noAnswer},
      {FailureKind::kOther, "remote error: tls: handshake failure", noAnswer},
      {FailureKind::kOther, "unexpected EOF", noAnswer},
      {FailureKind::kOther, "stopped after 10 redirects",
       "Не удалось загрузить подписку: stopped after 10 redirects"},
      {FailureKind::kCanceled, "загрузка отменена",
       "Не удалось загрузить подписку: загрузка отменена"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The message is fixed when the Error is built, while the Failure it wraps stays reachable
    // through Network().
    Error e(NetworkError{{c.kind, c.text}});
    EXPECT_EQ(e.message, c.want);
    ASSERT_NE(e.Network(), nullptr);
    EXPECT_EQ(e.Network()->Err.text, c.text) << "the wrapped error stays reachable";
  }
  // isTimeout goes by the kind alone. isTLS also accepts a kOther failure whose text names TLS, as
  // the last check shows.
  EXPECT_TRUE(isTimeout({FailureKind::kTimeout, ""}));
  EXPECT_FALSE(isTimeout({FailureKind::kConnect, ""}));
  EXPECT_TRUE(isTLS({FailureKind::kTLS, ""}));
  EXPECT_TRUE(isTLS({FailureKind::kOther, "tls: bad record MAC"}));
}

// The program's own values: the limits, waits and attempts as they ship, and the key servers
// configured at build time in their fixed form.
TEST(DefaultConfig, ShippedValues) {
  // These are the values the shipped program runs with; changing any of them changes what users
  // see on a slow or failing network.
  const Config& c = DefaultConfig();
  EXPECT_EQ(c.limits.connect, std::chrono::seconds(12));
  EXPECT_EQ(c.limits.tlsHandshake, std::chrono::seconds(12));
  EXPECT_EQ(c.limits.responseHeaders, std::chrono::seconds(12));
  EXPECT_EQ(c.limits.exchange, std::chrono::seconds(40));
  EXPECT_EQ(c.limits.maxRedirects, 10);
  EXPECT_EQ(c.limits.maxBody, 8'388'608u);
  EXPECT_EQ(c.retryWaitUnit, std::chrono::seconds(1));
  EXPECT_EQ(kLinkAttempts, 3);
  EXPECT_EQ(kKeyServerAttempts, 2);
  EXPECT_EQ(kFetchTimeLimit, std::chrono::seconds(90));
  EXPECT_STREQ(kUserAgent, "BorvanekVPN/1.0 (Windows)");
  EXPECT_TRUE(c.caFile.empty()) << "the system's trusted roots";
  ASSERT_NE(c.client, nullptr);

  // Each key server is a lowercase https host ending in "/sub/": the first has no port and the
  // second uses 2096. ownHost must be a bare host with no port or path.
  ASSERT_EQ(c.keyServers.size(), 2u);
  EXPECT_TRUE(std::regex_match(c.keyServers[0], std::regex("https://[a-z0-9.-]+/sub/")))
      << c.keyServers[0];
  EXPECT_TRUE(std::regex_match(c.keyServers[1], std::regex("https://[a-z0-9.-]+:2096/sub/")))
      << c.keyServers[1];
  EXPECT_FALSE(c.ownHost.empty());
  EXPECT_EQ(c.ownHost.find_first_of(":/"), std::string::npos);
  // The key has 19 characters, inside the 16 to 64 range, so it must resolve both from the own
  // page and from each key server's base address.
  const std::string key = "0123456789abcdefXYZ";
  EXPECT_EQ(ownKey("https://" + c.ownHost + "/sub/" + key, c), key);
  for (const std::string& server : c.keyServers) EXPECT_EQ(ownKey(server + key, c), key);
}

}  // namespace
}  // namespace borvanek::subscription
