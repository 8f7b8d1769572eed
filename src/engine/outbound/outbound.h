// Outbounds: where the engine sends a connection or datagram once the router has chosen.
// Each protocol's I/O lives beside its pure wire format (shadowsocks/, trojan/).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"
#include "engine/outbound/address.h"
#include "engine/transport/dialer.h"
#include "engine/transport/log.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::outbound {

using transport::Stream;
using transport::Task;

// What outbounds need from the engine around them (the same the stream pipeline needs).
using transport::Environment;

// PacketConn carries the datagrams of one UDP session.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) = 0;
  // Sends at once when that needs no waiting; false when nothing was sent (Send then must be
  // used). Spares each datagram a trip through the event loop where the outbound can.
  virtual bool TrySend(const Target& to, std::span<const std::uint8_t> payload) {
    (void)to;
    (void)payload;
    return false;
  }
  // Waits for one datagram, as a view of the connection's own storage that stays valid until
  // the next receive: a session then needs no buffer of its own for the largest datagram. from
  // is its source as the outbound reports it.
  virtual Task<std::span<const std::uint8_t>> ReceiveView(Target& from) = 0;
  // The same, copied into buf (cut to its size).
  virtual Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) {
    auto d = co_await ReceiveView(from);
    size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.data(), n, buf.data());
    co_return n;
  }
  virtual void Close() = 0;
  // True when Send takes any destination and Receive reports each datagram's true source, so
  // every flow from one application socket can share this connection (full cone).
  virtual bool ManyDestinations() const { return false; }
};

// A connection that receives into the caller's buffer (datagrams framed on a stream): its view
// is a buffer of the largest datagram, taken at the first call. Receive is its own to define,
// so neither receive can end up calling the other forever.
class BufferedPacketConn : public PacketConn {
 public:
  Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) override = 0;
  Task<std::span<const std::uint8_t>> ReceiveView(Target& from) final {
    constexpr size_t kLargest = 65535;
    if (!received_) received_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLargest);
    size_t n = co_await Receive(std::span<std::uint8_t>(received_.get(), kLargest), from);
    co_return std::span<const std::uint8_t>(received_.get(), n);
  }

 private:
  std::unique_ptr<std::uint8_t[]> received_;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual Task<std::unique_ptr<Stream>> Dial(const Target& target) = 0;
  // Opens a UDP session whose first datagram goes to target.
  virtual Task<std::unique_ptr<PacketConn>> ListenPacket(const Target& target) = 0;
  // True when ListenPacket(first) would give a connection for many destinations: flows of one
  // application socket that start together then wait for one connection instead of each
  // opening their own.
  virtual bool ManyDestinations(const Target& first) const {
    (void)first;
    return false;
  }
};

// Make builds the outbound for a configuration entry (freedom, blackhole, shadowsocks, trojan,
// vless, vmess); proxy protocols dial through the stream pipeline its "streamSettings" name.
// Whatever the engine cannot honour (a protocol, transport, security or setting) fails here
// with a message naming it. The engine's start and `borvanek-cli engine-check` both judge an
// outbound by this one function. The "dns" outbound is built by the
// engine itself, since it needs the resolver.
base::Result<std::unique_ptr<Outbound>> Make(const config::Outbound& cfg, Environment& env);

// Resolve is the common step of the outbounds: addresses for a host, literal or by name.
using transport::Resolve;

}  // namespace borvanek::engine::outbound
