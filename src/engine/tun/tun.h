// TUN device layer: creates the virtual adapter, gives it its addresses and routes, and removes
// everything again on Close. Platform code lives in linux.cpp and windows.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/netstack/device.h"

namespace borvanek::engine::tun {

struct Settings {
  std::string name;                  // adapter name; empty lets the system choose
  int mtu = 0;                       // 0 keeps the system default
  std::vector<std::string> gateway;  // addresses with prefix length, e.g. "198.18.0.1/24"
  std::vector<std::string> routes;   // networks routed into the adapter, e.g. "0.0.0.0/1"
  std::string dns;                   // the DNS address the adapter announces (inside its network)
  // Ask for segmentation and checksum offload: the kernel then hands over TCP segments of up
  // to 64 KiB with a virtio-net header in front of each packet (see Device::offloadHeader).
  bool offload = false;
  // Keep DNS (port 53, UDP and TCP) from leaving outside the adapter while it is open: queries
  // that would go out another interface are sent to the adapter's DNS address instead, and what
  // cannot be redirected is refused. Only the engine's own (marked) sockets are exempt. Open
  // fails when the filters cannot be installed.
  bool blockDnsLeak = false;
};

// Every socket the engine opens for its own traffic carries this mark (Linux SO_MARK), and the
// adapter is put into this interface group: the packet filters that keep traffic inside the
// tunnel recognise both without naming an interface or an address.
inline constexpr unsigned kSocketMark = 0x62766e6b;
inline constexpr unsigned kAdapterGroup = 0x62766e6b;

// Device is one open adapter; the user-space stack reads and writes its packets through the
// PacketDevice side (one IPv4 or IPv6 packet each, behind offloadHeader() bytes of header).
// The destructor removes routes and adapter.
class Device : public netstack::PacketDevice {
 public:
  virtual const std::string& name() const = 0;
  // Removes the routes and the adapter; idempotent. Errors are reported but everything is
  // attempted.
  virtual base::Status Close() = 0;
  // What became of the DNS address: empty when announced (or none was given), else why not.
  virtual const std::string& dnsNote() const = 0;
  // Why the adapter has no IPv6 address although one was asked for (IPv6 disabled on the
  // machine); empty otherwise.
  virtual const std::string& ipv6Note() const {
    static const std::string none;
    return none;
  }
};

// Open creates the adapter, sets it up and installs its addresses and routes. A failure for
// lack of rights carries "access is denied" in its text. The DNS address is announced where the
// system has a per-adapter resolver setting (Linux: systemd-resolved, when it runs); the
// adapter's removal withdraws it.
base::Result<std::unique_ptr<Device>> Open(const Settings& settings);

// PhysicalInterface names the interface that carries the IPv4 default route (the one with the
// lowest metric), or an empty text when there is none. It is looked up before the adapter's
// routes exist, so that the engine's own sockets can be bound to it.
base::Result<std::string> PhysicalInterface();

// BindToInterface keeps a socket's traffic on the named interface whatever the routing table
// says, so the engine's own connections never loop back into its adapter. On Linux it also
// marks the socket as the engine's own (kSocketMark), whether or not an interface is named.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif
base::Status BindToInterface(NativeSocket socket, const std::string& iface);

#ifdef __linux__
// HoldTraffic installs a filter that lets nothing leave this machine but loopback traffic, the
// adapter's traffic and the engine's own sockets, until ReleaseTraffic removes it. Held across
// the swap of one engine instance for another, it keeps every packet inside the tunnel while
// no adapter exists. Both replace or remove the one filter of their own; ReleaseTraffic of a
// filter that does not exist succeeds.
base::Status HoldTraffic();
base::Status ReleaseTraffic();
// Removes every filter of ours, also those a killed process left behind.
base::Status RemoveFilters();
#endif

}  // namespace borvanek::engine::tun
