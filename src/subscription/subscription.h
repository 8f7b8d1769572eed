// Fetching a subscription: a key goes to the provider's key servers, a link is downloaded as
// given; the body becomes the server list and the response headers the plan. Every error
// carries the finished Russian sentence the user is shown.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "subscription/http.h"

namespace borvanek::subscription {

// The time a caller gives a whole fetch, retries and waits included.
inline constexpr std::chrono::seconds kFetchTimeLimit{90};

struct Result {
  std::vector<model::ProxyNode> Nodes;  // never empty
  model::SubscriptionInfo Info;         // always present, possibly with every field empty
};

// The three failures with a fixed text.
enum class Plain { kInvalidInput, kKeyNotFound, kNoServers };

// The server answered with a status outside 200 to 299.
struct HTTPError {
  int Code = 0;
};

// The exchange failed below the HTTP status level; Err is the underlying failure.
struct NetworkError {
  http::Failure Err;
};

std::string Text(Plain e);
std::string Text(const HTTPError& e);
std::string Text(const NetworkError& e);

// A failed fetch: its cause, and in `message` the cause's Russian text.
struct Error : base::Error {
  std::variant<Plain, HTTPError, NetworkError> cause;

  explicit Error(Plain e) : base::Error(Text(e)), cause(e) {}
  explicit Error(HTTPError e) : base::Error(Text(e)), cause(e) {}
  explicit Error(NetworkError e) : base::Error(Text(e)), cause(std::move(e)) {}

  bool Is(Plain e) const {
    auto* p = std::get_if<Plain>(&cause);
    return p && *p == e;
  }
  const HTTPError* HTTP() const { return std::get_if<HTTPError>(&cause); }
  const NetworkError* Network() const { return std::get_if<NetworkError>(&cause); }
};

template <class T>
using Outcome = std::expected<T, Error>;

// Where keys go and how exchanges are limited. The program always uses DefaultConfig(), whose
// servers are fixed at build time; tests and the diagnostic command pass their own.
struct Config {
  // Base addresses ("https://HOST/sub/", "https://HOST:2096/sub/"); a key is appended.
  std::vector<std::string> keyServers;
  // The further host (besides the key servers' hosts) whose "/sub/KEY" pages are keys.
  std::string ownHost;
  std::string caFile;  // trusted roots; empty: the system's
  http::Limits limits;
  // Attempt n of a link or key server is followed by a wait of n units.
  std::chrono::milliseconds retryWaitUnit{1000};
  // Null: the platform's client.
  std::shared_ptr<http::Client> client;
};

const Config& DefaultConfig();

// 16 to 64 Latin letters, digits, "-" or "_" once surrounding white space is removed.
bool IsKey(std::string_view text);
// An absolute http or https address (scheme in any case) with a host.
bool IsLink(std::string_view text);

// Turns what the user typed (a key, an own subscription page, any http(s) subscription link)
// into servers and the plan. Safe to call from several threads at once.
Outcome<Result> Fetch(const Limit& limit, std::string_view text);
Outcome<Result> Fetch(const Limit& limit, std::string_view text, const Config& config);

}  // namespace borvanek::subscription
