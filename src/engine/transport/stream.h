// Byte streams the engine relays between: the application's side (a socket the kernel
// accepted for the adapter) and the outbound side (the layers the dialer composes, and a
// protocol layer on top).
// Operations are Asio coroutines on the engine's one I/O thread; failures throw
// asio::system_error or std::runtime_error, which the connection's coroutine catches.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace borvanek::engine::transport {

template <class T>
using Task = asio::awaitable<T>;

// Completion token that yields (error_code, result...) instead of throwing.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; 0 means the peer finished sending.
  virtual Task<size_t> ReadSome(std::span<std::uint8_t> buf) = 0;
  virtual Task<void> Write(std::span<const std::uint8_t> data) = 0;
  // Tells the peer that nothing more will be sent (where the layer can say so).
  virtual Task<void> CloseWrite() = 0;
  // Aborts the stream; pending operations fail.
  virtual void Close() = 0;
  // Bytes a read would return at once (0 when unknown): lets a layer above gather data that
  // has already arrived into one larger write.
  virtual size_t Available() { return 0; }
  // Waits until a read would not block (or the stream failed or ended), so that a relay takes
  // a buffer only once there is data for it: an idle connection then holds none. A layer that
  // cannot tell returns at once, and the relay's read waits with the buffer instead.
  virtual Task<void> WaitReadable() { co_return; }
  // The kernel socket under a layer that has stopped changing the bytes (Vision after its
  // direct switch, with nothing left in its buffers), for reading or for writing; nullptr
  // otherwise. The relay then moves the bytes between it and the plain socket on the other side
  // inside the kernel, as the reference client does.
  virtual asio::ip::tcp::socket* RawReader() { return nullptr; }
  virtual asio::ip::tcp::socket* RawWriter() { return nullptr; }
};

// Relay buffers come from a small free list of the I/O thread (each engine has its own thread,
// so engines share nothing): a connection holds one only while data passes through it, and a
// burst's buffers are reused by the next burst instead of growing the heap. The blocks are not
// zero-filled, so memory is touched only as far as data was read into it.
class PooledBuffer {
 public:
  static constexpr size_t kSize = 64 * 1024;
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::span<std::uint8_t> span() { return {block_.get(), kSize}; }
  std::uint8_t* data() { return block_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> block_;
};

// WriteGate keeps one write in flight per stream: a protocol layer that may write from its
// read side (to flush a pending header) must not overlap the writer's own write. All users run
// on one I/O thread.
class WriteGate {
 public:
  Task<void> Enter();
  void Leave();

 private:
  bool busy_ = false;
  std::unique_ptr<asio::steady_timer> wake_;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  asio::ip::tcp::socket& socket() { return socket_; }
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override;
  Task<void> Write(std::span<const std::uint8_t> data) override;
  Task<void> CloseWrite() override;
  void Close() override;
  size_t Available() override {
    asio::error_code ec;
    size_t n = socket_.available(ec);
    return ec ? 0 : n;
  }
  Task<void> WaitReadable() override;

 private:
  asio::ip::tcp::socket socket_;
  // The socket may be empty (the last read did not fill its buffer, or nothing was read yet):
  // the next read waits for data before a buffer is taken. Otherwise (after a full read, or a
  // wait that found data) the read is one direct call, and a wait would only cost calls.
  bool drained_ = true;
};

// The socket of a plain TCP stream; nullptr for any other stream.
inline asio::ip::tcp::socket* PlainSocket(Stream& s) {
  auto* t = dynamic_cast<TcpStream*>(&s);
  return t ? &t->socket() : nullptr;
}

// DialTCP connects to the first address that answers, within the time-out. A non-empty
// interface binds the socket to that network interface first.
Task<std::unique_ptr<TcpStream>> DialTCP(const std::vector<asio::ip::address>& addresses,
                                         std::uint16_t port, const std::string& interface,
                                         std::chrono::milliseconds timeout);

// Waits until the socket is ready for `what` or the timer expires (then timed_out). The timer
// ends the wait through a plain handler that cancels it: no group of coroutines per wait. The
// timer's expiry is the caller's (it may serve several waits); other operations on the socket
// must not be pending.
Task<asio::error_code> WaitOrExpire(asio::ip::tcp::socket& socket,
                                    asio::socket_base::wait_type what, asio::steady_timer& timer);

// Bounded runs task and fails with "<what>: no answer within the time-out" once limit passes
// (a failure of the task itself is passed on as it is).
Task<void> Bounded(Task<void> task, std::chrono::milliseconds limit, std::string what);

// Meter adds up what relays through proxy servers move, for the figures the user sees. Only the
// I/O thread writes (a plain load and store each, no locked instruction on the relay path); any
// thread may read.
struct Meter {
  std::atomic<std::int64_t> up{0}, down{0};
  // When bytes last came back from the server (steady clock, in its ticks); 0: never.
  std::atomic<std::int64_t> answered{0};

  void Count(bool fromServer, std::size_t n, std::chrono::steady_clock::time_point at) {
    auto& c = fromServer ? down : up;
    c.store(c.load(std::memory_order_relaxed) + static_cast<std::int64_t>(n),
            std::memory_order_relaxed);
    if (fromServer) answered.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// Relay copies both directions until both have ended, or until nothing moved for idle. With a
// meter, what a → b carries counts as up and b → a as down.
Task<void> Relay(Stream& a, Stream& b, std::chrono::milliseconds idle, Meter* meter = nullptr);

}  // namespace borvanek::engine::transport
