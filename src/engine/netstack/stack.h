// Stack runs the adapter's packets on the engine's I/O thread: TCP goes through TcpNat to a
// kernel listener on the adapter's address (each accepted socket is one application
// connection), UDP datagrams are handed over as they are, replies are written back as packets.
// IPv6 and everything other than TCP and UDP is dropped.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "engine/netstack/device.h"
#include "engine/netstack/nat.h"

namespace borvanek::engine::netstack {

class Stack {
 public:
  struct Handler {
    virtual ~Handler() = default;
    // A new application connection to flow.destination; port identifies it in the table (0:
    // handed off by the kernel, in no table).
    virtual void OnTCP(asio::ip::tcp::socket socket, Flow flow, std::uint16_t port) = 0;
    virtual void OnUDP(Endpoint src, Endpoint dst, std::span<const std::uint8_t> payload) = 0;
    // Something the owner should log: the stack keeps going.
    virtual void OnWarning(std::string_view) {}
  };

  // device: the adapter's packets (it outlives the stack); local: the adapter's address;
  // spare: an unused address of its network.
  Stack(asio::io_context& io, PacketDevice& device, std::uint32_t local, std::uint32_t spare,
        Handler& handler);
  ~Stack();

  // Binds the listener and starts reading packets (call on the I/O thread or before it runs).
  // Should the packet loop or the accept loop end by an exception while the stack runs (the
  // adapter failed, a handler threw), the exception leaves io.run(): the owner learns that the
  // stack is dead instead of carrying on without traffic.
  base::Status Start();
  // Stops reading and closes the listener; the device stays open with its owner.
  void Stop();

  // Writes a UDP datagram to the application as coming from `from`.
  void SendUDP(Endpoint from, Endpoint to, std::span<const std::uint8_t> payload);
  // The engine finished the connection behind port.
  void Closed(std::uint16_t port);

  const TcpNat& nat() const { return nat_; }
  // Where the kernel listener for the applications' connections is bound (after Start).
  asio::ip::tcp::endpoint listener() const {
    asio::error_code ec;
    return acceptor_.local_endpoint(ec);
  }
  // Accepts that failed so far (each one is retried after a pause).
  std::uint64_t acceptFailures() const { return acceptFailures_; }
  // Whether this machine's own TCP connections come handed off by the kernel (see
  // PacketDevice::HandOffTcp) rather than as packets.
  bool handingOff() const { return handOff_; }

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> expireLoop();
  void handle(std::span<std::byte> frame);
  // The destination of a connection the kernel handed to the listener; nullopt for any other.
  std::optional<Endpoint> handedOff(asio::ip::tcp::socket& socket) const;
  void write(std::span<const std::byte> packet);
  std::uint64_t nowMs() const;

  asio::io_context& io_;
  PacketDevice& device_;
  size_t header_;
  std::uint32_t local_;
  Handler& handler_;
  bool attached_ = false;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer expiry_;
  asio::steady_timer acceptPause_;
  TcpNat nat_;
  std::uint64_t acceptFailures_ = 0;
  bool handOff_ = false;
  bool stopped_ = false;
};

}  // namespace borvanek::engine::netstack
