// Reading the destination host name from a connection's first bytes: the server name of a TLS
// ClientHello, or the Host header of an HTTP/1 request. Used for routing only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace borvanek::engine::sniff {

enum class Status {
  kFound,     // `host` holds the name
  kNeedMore,  // the bytes so far begin a message of this kind that is not complete yet
  kNotThis,   // not this protocol, or no name in it
};

enum class Protocol { kTLS, kHTTP };

struct Result {
  Status status = Status::kNotThis;
  Protocol protocol = Protocol::kTLS;
  std::string host;  // lower case, without a port or a trailing dot
};

// The server name indication of a TLS ClientHello (which may span several records).
Result SniffTLS(std::span<const std::uint8_t> data);
// The Host header of an HTTP/1.x request.
Result SniffHTTP(std::span<const std::uint8_t> data);
// Tries the enabled protocols: kFound from either, else kNeedMore when either waits for
// more, else kNotThis.
Result Sniff(std::span<const std::uint8_t> data, bool http, bool tls);

// The host name from whatever the first bytes hold, if any.
std::optional<std::string> Host(std::span<const std::uint8_t> data);

}  // namespace borvanek::engine::sniff
