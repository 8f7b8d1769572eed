/*
 * Hands TCP connections to a local listener by rewriting packets in both directions. Outbound
 * segments are looked up by their four-tuple in byFlow_, which gives a port on the spare address.
 * Replies from the listener to spare:port are looked up in byPort_, which holds the original
 * endpoints. The two maps are filled together on a bare SYN and emptied together in Expire. Closed
 * only marks an entry, so it leaves sooner.
 */
#include "engine/netstack/nat.h"

namespace borvanek::engine::netstack {

TcpNat::TcpNat(uint32_t local, uint16_t listenPort, uint32_t spare)
    : local_(local), listenPort_(listenPort), spare_(spare) {}

std::optional<uint16_t> TcpNat::allocate() {
  // The try count, 65536 - 10000 = 55536, visits each port from kFirstPort to 65535 once. The
  // cursor wraps from 65535 back to 10000. The listener's port and ports in use are skipped, and
  // nullopt means all are taken.
  for (int tries = 0; tries < 65536 - kFirstPort; ++tries) {
    uint16_t port = next_;
    next_ = next_ == 65535 ? kFirstPort : static_cast<uint16_t>(next_ + 1);
    if (port != listenPort_ && !byPort_.contains(port)) return port;
  }
  return std::nullopt;
}

bool TcpNat::Translate(std::span<std::byte> packet, const Packet& p, uint64_t nowMs, bool partial) {
  // Only listener-to-spare traffic counts as a reply; every other packet is treated as coming from
  // an application.
  if (p.src.addr == local_ && p.src.port == listenPort_ && p.dst.addr == spare_) {
    // The kernel's reply: restore the application's view.
    auto it = byPort_.find(p.dst.port);
    if (it == byPort_.end()) return false;
    it->second.lastMs = nowMs;
    // The reply appears to come from the original destination and goes to the client.
    Rewrite(packet, p, it->second.flow.destination, it->second.flow.client, partial);
    return true;
  }
  Key key{p.src.addr, p.src.port, p.dst.addr, p.dst.port};
  auto it = byFlow_.find(key);
  uint16_t port;
  if (it != byFlow_.end()) {
    port = it->second;
  } else {
    // Only an opening SYN starts a connection; stray segments of forgotten ones are dropped
    // and the application's stack times them out.
    if ((p.tcpFlags & (kSYN | kACK | kRST)) != kSYN) return false;
    // The mask test lets only flags 0x02 through: SYN|ACK (0x12) fails it. With every port taken
    // the SYN is dropped and nothing is recorded.
    auto fresh = allocate();
    if (!fresh) return false;
    port = *fresh;
    byFlow_.emplace(key, port);
    // Both maps are written together so that Expire can erase each from the other.
    byPort_[port] = Entry{Flow{p.src, p.dst}, nowMs, false};
  }
  Entry& e = byPort_[port];
  e.lastMs = nowMs;
  // The accepted socket's peer port is this port, which is how Original finds the flow.
  Rewrite(packet, p, Endpoint{spare_, port}, Endpoint{local_, listenPort_}, partial);
  return true;
}

std::optional<Flow> TcpNat::Original(uint16_t port) const {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  return it->second.flow;
}

void TcpNat::Closed(uint16_t port, uint64_t nowMs) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  // The entry stays; Expire removes it once idle past kGraceMs.
  it->second.closed = true;
  it->second.lastMs = nowMs;
}

void TcpNat::Expire(uint64_t nowMs) {
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    const Entry& e = it->second;
    uint64_t idle = nowMs - e.lastMs;
    // Closed at 10 and expired at 30011: idle 30001 > 30000, so the entry is removed.
    if (idle > kIdleMs || (e.closed && idle > kGraceMs)) {
      const Flow& f = e.flow;
      byFlow_.erase(Key{f.client.addr, f.client.port, f.destination.addr, f.destination.port});
      it = byPort_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace borvanek::engine::netstack
