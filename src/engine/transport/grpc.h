// gRPC "gun" transport: byte streams carried as gRPC messages over HTTP/2 (nghttp2), one
// HTTP/2 connection per outbound with a new HTTP/2 stream per dial.
//
// Each direction is a series of gRPC messages (flag byte 0, 4-byte big-endian length, then a
// protobuf message whose field 1, bytes, holds data: "Hunk"; "MultiHunk" repeats field 1).
// The request is POST to "/<serviceName>/Tun", or "/<serviceName>/TunMulti" in multi mode;
// a service name that starts with "/" is a custom path whose last segment names the method.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/transport/http2.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::transport::grpc {

using Bytes = std::vector<std::uint8_t>;

// The request path for a service name.
std::string Path(const std::string& serviceName, bool multiMode);

// AppendMessage frames data as one gRPC message (the same bytes serve Hunk and MultiHunk).
void AppendMessage(std::span<const std::uint8_t> data, Bytes& out);

// Decoder turns the bytes of a response body, fed in pieces of any size, into data.
class Decoder {
 public:
  // Appends the data of every complete message to out. Errors (a compressed message, a message
  // over 16 MiB, a malformed protobuf) are final.
  base::Status Feed(std::span<const std::uint8_t> in, Bytes& out);

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

struct Options {
  std::string serviceName;
  bool multiMode = false;
  std::string authority;  // the :authority header (the server name or host when empty)
  std::string userAgent;  // empty: none
};

// Client owns the shared HTTP/2 connection of one outbound. connect opens the stream below
// HTTP/2 (TLS with ALPN "h2" over TCP, normally); it runs again when the connection has
// ended. Must be used on one I/O thread.
class Client {
 public:
  using Connect = std::function<Task<std::unique_ptr<Stream>>()>;
  Client(Options options, Connect connect, Log* log);
  ~Client();
  // A new HTTP/2 stream on the live connection (a new connection when there is none).
  Task<std::unique_ptr<Stream>> Dial();

 private:
  Options options_;
  Connect connect_;
  Log* log_;
  std::shared_ptr<h2::Connection> conn_;
  std::shared_ptr<asio::steady_timer> connecting_;  // set while a connection is being made
};

}  // namespace borvanek::engine::transport::grpc
