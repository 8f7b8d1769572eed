// TcpNat hands the adapter's TCP connections to the kernel's own TCP stack: a packet from an
// application to some destination is rewritten to come from a spare address of the adapter's
// network (one port per connection) and to go to a local listener on the adapter's address;
// the listener's replies are rewritten back. The kernel then does all the TCP work (loss,
// reordering, windows) on both sides, and the engine reads plain byte streams from the accepted
// sockets. The table recovers each connection's original endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>

#include "engine/netstack/packet.h"

namespace borvanek::engine::netstack {

struct Flow {
  Endpoint client;       // the application's side
  Endpoint destination;  // where the application meant to connect
};

class TcpNat {
 public:
  // local: the adapter's own address, where the listener is bound at listenPort. spare: an
  // unused address of the adapter's network that stands for every application connection.
  TcpNat(uint32_t local, uint16_t listenPort, uint32_t spare);

  // Translate rewrites one TCP packet read from the adapter in place. It returns true when the
  // packet should be written back to the adapter, false when it is to be dropped (a segment of
  // a connection the table does not know, other than an opening SYN).
  // partial: the packet's checksum is left to offload (see Rewrite).
  bool Translate(std::span<std::byte> packet, const Packet& parsed, uint64_t nowMs,
                 bool partial = false);

  // Original returns the connection behind a socket accepted from spare:port.
  std::optional<Flow> Original(uint16_t port) const;

  // Closed marks the connection finished by the engine; its entry goes after a short grace
  // period that lets the last segments through.
  void Closed(uint16_t port, uint64_t nowMs);

  // Expire removes entries idle for too long (and closed ones past their grace).
  void Expire(uint64_t nowMs);

  size_t size() const { return byPort_.size(); }
  uint32_t spare() const { return spare_; }
  uint16_t listenPort() const { return listenPort_; }

  static constexpr uint64_t kIdleMs = 15 * 60 * 1000;
  static constexpr uint64_t kGraceMs = 30 * 1000;

 private:
  struct Entry {
    Flow flow;
    uint64_t lastMs = 0;
    bool closed = false;
  };
  using Key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
  std::optional<uint16_t> allocate();

  uint32_t local_;
  uint16_t listenPort_;
  uint32_t spare_;
  uint16_t next_ = kFirstPort;
  std::map<Key, uint16_t> byFlow_;
  std::unordered_map<uint16_t, Entry> byPort_;

  static constexpr uint16_t kFirstPort = 10000;
};

}  // namespace borvanek::engine::netstack
