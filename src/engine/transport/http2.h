// An HTTP/2 client connection (nghttp2) for the transports that carry their streams as HTTP/2
// requests: gRPC and XHTTP. One connection carries many exchanges; each exchange is a
// request whose body the caller writes and whose response body the caller reads, as a Stream.
//
// Everything runs on the engine's one I/O thread. A fault of the connection (a malformed
// frame, a GOAWAY with an error, the server closing) ends the connection and every exchange on
// it with the reason, which goes to the log once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::transport::h2 {

using Bytes = std::vector<std::uint8_t>;

struct Request {
  std::string method = "POST";
  std::string scheme = "https";
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool body = true;  // false: the request ends with its headers
  // Turns response body bytes into data (gRPC messages); null = the bytes as they are.
  std::function<base::Status(std::span<const std::uint8_t>, Bytes&)> decode;
  // gRPC: a "grpc-status" other than 0 fails the exchange.
  bool grpcStatus = false;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // New requests may go on this connection.
  virtual bool Usable() const = 0;
  // The connection has ended.
  virtual bool Dead() const = 0;
  // Exchanges open on it now.
  virtual size_t Open() const = 0;
  // Starts a request; its headers are on their way when this returns.
  virtual Task<std::unique_ptr<Stream>> Exchange(Request request) = 0;
  virtual void Shutdown() = 0;
};

// Starts HTTP/2 over inner (TLS with ALPN "h2", normally). label names the transport in
// messages ("grpc", "xhttp"). keepAlive > 0: a PING goes out after that long without a frame
// from the server, and the connection ends when 15 s more pass without one.
std::shared_ptr<Connection> Start(std::unique_ptr<Stream> inner, Log* log, asio::any_io_executor ex,
                                  std::string label, std::chrono::seconds keepAlive = {});

// The status of an exchange's response (waits for its head); throws when the exchange fails
// first. Only for streams that Exchange returned.
Task<int> Status(Stream& exchange);

}  // namespace borvanek::engine::transport::h2
