// TUN device layer: creates the virtual adapter, gives it its addresses and routes, and removes
// everything again on Close. Platform code lives in linux.cpp (and later windows.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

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
};

// Device is one open adapter. Packets are read from and written to fd() (one IPv4 or IPv6
// packet per read/write, no extra header). The destructor removes routes and adapter.
class Device {
 public:
  virtual ~Device() = default;
  virtual int fd() const = 0;
  virtual const std::string& name() const = 0;
  // Size of the virtio-net header in front of every packet read or written (0 without
  // offload).
  virtual size_t offloadHeader() const = 0;
  // Removes the routes and the adapter; idempotent. Errors are reported but everything is
  // attempted.
  virtual base::Status Close() = 0;
  // What became of the DNS address: empty when announced (or none was given), else why not.
  virtual const std::string& dnsNote() const = 0;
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
// says, so the engine's own connections never loop back into its adapter.
base::Status BindToInterface(int fd, const std::string& interface);

}  // namespace borvanek::engine::tun
