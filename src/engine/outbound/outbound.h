// Outbounds: where the engine sends a connection or datagram once the router has chosen.
// Each protocol's I/O lives beside its pure wire format (shadowsocks/, trojan/).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/outbound/address.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::outbound {

using transport::Stream;
using transport::Task;

// What outbounds need from the engine around them.
struct Environment {
  // The machine's physical interface: every socket of the engine is bound to it so that
  // nothing loops back into the adapter. Empty = no binding.
  std::string interface;
  // Turns a host name or address text into addresses (throws when there are none).
  std::function<Task<std::vector<asio::ip::address>>(const std::string& host)> resolve;
  transport::Log* log = nullptr;
  std::chrono::milliseconds connectTimeout{10'000};
};

// PacketConn carries the datagrams of one UDP session.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) = 0;
  // Waits for one datagram; from is its source as the outbound reports it.
  virtual Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) = 0;
  virtual void Close() = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual Task<std::unique_ptr<Stream>> Dial(const Target& target) = 0;
  // Opens a UDP session whose first datagram goes to target.
  virtual Task<std::unique_ptr<PacketConn>> ListenPacket(const Target& target) = 0;
};

// Make builds the outbound for a configuration entry of a protocol that carries traffic here
// (freedom, blackhole, shadowsocks, trojan). Anything else fails with a message naming the
// protocol, transport or setting the engine cannot honour. The "dns" outbound is built by the
// engine itself, since it needs the resolver.
base::Result<std::unique_ptr<Outbound>> Make(const config::Outbound& cfg, Environment& env);

// Resolve is the common step of the outbounds: addresses for a host, literal or by name.
Task<std::vector<asio::ip::address>> Resolve(Environment& env, const std::string& host);

}  // namespace borvanek::engine::outbound
