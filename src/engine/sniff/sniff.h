// Reading the destination host name from a connection's first bytes: the server name of a TLS
// ClientHello, or the Host header of an HTTP/1 request. Used for routing only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace borvanek::engine::sniff {

enum class Status {
  kFound,     // `host` holds the name
  kNeedMore,  // the bytes so far begin a message of this kind that is not complete yet
  kNotThis,   // not this protocol, or no name in it
};

enum class Protocol { kTLS, kHTTP, kQUIC };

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

// The server name of a QUIC (version 1) connection, from the ClientHello its Initial packets
// carry. The hello often spans several datagrams, so the sniffer keeps what it has decrypted:
// feed it the client's datagrams in order until it says kFound or kNotThis.
class QuicSniffer {
 public:
  Result Add(std::span<const std::uint8_t> datagram);

 private:
  std::vector<std::uint8_t> dcid_;  // of the first Initial: the Initial keys come from it
  std::map<std::uint64_t, std::vector<std::uint8_t>> crypto_;  // CRYPTO data by offset
  std::size_t cryptoBytes_ = 0;
  int datagrams_ = 0;
};

// The host name from whatever the first bytes hold, if any.
std::optional<std::string> Host(std::span<const std::uint8_t> data);

}  // namespace borvanek::engine::sniff
