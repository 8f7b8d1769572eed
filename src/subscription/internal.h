// The fetch's building blocks, exposed for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "subscription/subscription.h"

namespace borvanek::subscription {

// An absolute or relative address split into its parts, with the rules of a strict URL parser:
// no control characters, a valid scheme, a valid port, a host of allowed characters and
// well-formed percent escapes in the host, path and fragment.
struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  std::string opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  bool hasAuthority = false;
  std::string userinfo;  // as written
  std::string host;      // as written, port included ("[::1]:443")
  std::string rawPath;   // as written
  std::string path;      // percent-decoded
  std::string rawQuery;
  bool hasQuery = false;
  std::string fragment;  // percent-decoded

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host's ":", or empty.
  std::string Port() const;
};
std::optional<URL> parseURL(std::string_view text);

// The address as sent: no fragment, and the bytes a request line cannot carry in the path and
// query percent-encoded. Nothing when the address is not an absolute http(s) address.
std::optional<std::string> requestURL(std::string_view text);

// The key in an own subscription page ("https://OWN-HOST/sub/KEY"), or the empty text.
std::string ownKey(std::string_view text, const Config& config);

struct Loaded {
  std::string body;
  http::Headers headers;
};

Outcome<Result> fetchKey(const Limit& limit, std::string_view key, const Config& config);
Outcome<Result> fetchURL(const Limit& limit, std::string_view url, int attempts,
                         const Config& config);
Outcome<Loaded> load(const Limit& limit, std::string_view url, int attempts, const Config& config);
Outcome<Loaded> loadOnce(const Limit& limit, std::string_view url, const Config& config);

model::SubscriptionInfo infoFromHeaders(const http::Headers& headers);

#ifdef _WIN32
// The WinHTTP client's address work (http_winhttp.cpp): the address with a non-ASCII host name
// in its ASCII form (IdnToAscii), and a Location value made absolute against the address it
// came from. Nothing when the address or host name is not valid.
std::optional<std::string> asciiHostURL(std::string_view url);
std::optional<std::string> resolveReference(std::string_view base, std::string_view location);
#endif

bool isTimeout(const http::Failure& f);
bool isTLS(const http::Failure& f);

// The request headers every exchange carries.
inline constexpr char kUserAgent[] = "BorvanekVPN/1.0 (Windows)";
inline constexpr int kLinkAttempts = 3;
inline constexpr int kKeyServerAttempts = 2;

}  // namespace borvanek::subscription
