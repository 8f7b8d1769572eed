// PacketDevice is where the stack's packets come from and go to: the platform's TUN adapter
// (a descriptor on Linux, a Wintun session on Windows) or a test's stand-in. The stack waits,
// then reads what is queued one packet at a time until nothing is left, and writes replies.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace borvanek::engine::netstack {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Size of the header in front of every packet read or written (the virtio-net header of a
  // Linux adapter with offload; 0 without).
  virtual size_t offloadHeader() const = 0;

  // Ties the device's wait to io; called once before the first Wait. Detach cancels a pending
  // Wait (it ends with operation_aborted) and unties the device again; the device stays open.
  virtual base::Status Attach(asio::io_context& io) = 0;
  virtual void Detach() = 0;

  // Completes when a packet may be queued. It may complete with nothing to read (Read then
  // returns 0), but never stays waiting while packets are queued: a caller that stops reading
  // before Read returned 0 gets its next Wait completed at once. Throws on a failed device.
  virtual asio::awaitable<void> Wait() = 0;

  // Reads one queued packet (header included) into buf and returns its size; 0 when nothing is
  // queued. A packet longer than buf is cut (buf of 64 KiB plus the header holds any). Throws on
  // a failed device (the stack's loop then ends as failed).
  virtual size_t Read(std::span<std::byte> buf) = 0;

  // The next packet (as Read), waiting for one when none is queued. A device may do both in one
  // step: the wait of a Linux adapter is the read itself, so a quiet adapter costs no extra
  // system call to wait on.
  virtual asio::awaitable<size_t> WaitRead(std::span<std::byte> buf) {
    for (;;) {
      if (size_t n = Read(buf)) co_return n;
      co_await Wait();
    }
  }

  // Writes one packet (header included). A full queue drops it, as a busy link would.
  virtual void Write(std::span<const std::byte> packet) = 0;

  // Asks the system to hand TCP connections that this machine's own programs open into the
  // adapter straight to the listener at local:port (IPv4, host order), so that none of their
  // packets passes through the device; the listener learns each one's destination from the
  // system. true: done (undone when the device closes); false: not offered here, the
  // connections come as packets; an error: offered but failed, the connections come as packets.
  // Connections from elsewhere (routed through this machine) come as packets in any case.
  virtual base::Result<bool> HandOffTcp(std::uint32_t local, std::uint16_t port) {
    (void)local;
    (void)port;
    return false;
  }
};

}  // namespace borvanek::engine::netstack
