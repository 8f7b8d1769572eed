// The HTTP client the subscription fetch needs, behind an interface of our own: libcurl serves
// it here (http_curl.cpp); a WinHTTP layer can take its place on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace borvanek::subscription {

using Clock = std::chrono::steady_clock;

// The caller's limit on a whole fetch: a deadline and a cancellation. Both end an exchange in
// flight and the waits between attempts.
struct Limit {
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;

  static Limit After(Clock::duration d, std::stop_token stop = {}) {
    return Limit{Clock::now() + d, std::move(stop)};
  }
  bool Canceled() const { return stop.stop_requested(); }
  bool Expired() const { return Clock::now() >= deadline; }
};

namespace http {

struct Header {
  std::string name, value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (compared without regard to case), or nothing.
const std::string* Find(const Headers& headers, std::string_view name);

// Limits of one exchange.
struct Limits {
  std::chrono::milliseconds connect{12'000};          // name resolution and TCP connection
  std::chrono::milliseconds tlsHandshake{12'000};     // after the connection
  std::chrono::milliseconds responseHeaders{12'000};  // from the request until the headers
  std::chrono::milliseconds exchange{40'000};         // everything, redirects and body included
  int maxRedirects = 10;
  std::size_t maxBody = 8 << 20;  // after decompression; the rest is left unread
};

struct Request {
  std::string url;     // absolute http or https address
  Headers headers;     // besides Host and Accept-Encoding
  std::string caFile;  // trusted roots; empty: the system's
  Limits limits;
};

// The final response after redirects. The body is read only for a status from 200 to 299.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body went on past maxBody
  std::string protocol;    // "HTTP/2" or "HTTP/1.1", for diagnostics
};

// Why an exchange failed, as far as the caller needs to tell.
enum class FailureKind {
  kResolve,      // the host name does not resolve
  kConnect,      // the connection attempt itself failed (refused, unreachable)
  kTimeout,      // a limit of the exchange, or the caller's deadline, ran out
  kTLS,          // handshake or certificate failure
  kEndOfStream,  // the peer closed before the response was complete
  kCanceled,     // the caller canceled
  kBadRequest,   // no request can be built from the address
  kOther,
};

struct Failure {
  FailureKind kind = FailureKind::kOther;
  std::string text;  // the client's own description
  bool operator==(const Failure&) const = default;
};

class Client {
 public:
  virtual ~Client() = default;
  // One GET exchange on a connection of its own: never reused, no proxy, certificates checked,
  // gzip asked for and decoded, redirects followed. Ends early when `limit` runs out.
  virtual std::expected<Response, Failure> Get(const Request& request, const Limit& limit) = 0;
};

// The platform's client.
std::shared_ptr<Client> NewClient();

}  // namespace http
}  // namespace borvanek::subscription
