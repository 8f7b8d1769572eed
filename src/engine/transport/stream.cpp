#include "engine/transport/stream.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "engine/transport/splice.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::transport {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

Task<void> WriteGate::Enter() {
  while (busy_) {
    if (!wake_) wake_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    wake_->expires_at(asio::steady_timer::time_point::max());
    co_await wake_->async_wait(kNoThrow);
  }
  busy_ = true;
}

void WriteGate::Leave() {
  busy_ = false;
  if (wake_) wake_->cancel();
}

namespace {

// Blocks kept for reuse beyond those in use: enough for a burst of busy connections, small
// against the memory of the connections themselves.
constexpr size_t kKeptBlocks = 32;

// The one piece of state here that hangs off no instance, on purpose: a relay's streams are
// created deep inside outbounds and transports that know nothing of an engine, and threading a
// pool through every one of them would cost more than it saves. Per thread it is still private
// to one engine (an engine's streams live and die on its own I/O thread, and two engines never
// share a thread), needs no lock, and goes away with the thread.
struct FreeBlocks {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
};
thread_local FreeBlocks freeBlocks;

}  // namespace

PooledBuffer::PooledBuffer() {
  auto& free = freeBlocks.blocks;
  if (free.empty()) {
    block_.reset(new std::uint8_t[kSize]);  // uninitialised on purpose
  } else {
    block_ = std::move(free.back());
    free.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  auto& free = freeBlocks.blocks;
  if (block_ && free.size() < kKeptBlocks) free.push_back(std::move(block_));
}

Task<void> TcpStream::WaitReadable() {
  if (!drained_) co_return;
  (void)co_await socket_.async_wait(asio::socket_base::wait_read, kNoThrow);
  drained_ = false;
}

Task<size_t> TcpStream::ReadSome(std::span<std::uint8_t> buf) {
#if !defined(_WIN32)
  // Data is known to be there (a wait found it, or the last read filled its buffer): one call
  // that cannot block, instead of an operation that completes through the event loop.
  if (!drained_) {
    ssize_t got = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (got >= 0) {
      drained_ = static_cast<size_t>(got) < buf.size();
      co_return static_cast<size_t>(got);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      throw asio::system_error(asio::error_code(errno, asio::error::get_system_category()));
  }
#endif
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw asio::system_error(ec);
  drained_ = n < buf.size();
  co_return n;
}

Task<void> TcpStream::Write(std::span<const std::uint8_t> data) {
#if !defined(_WIN32)
  // A socket with room in its send buffer takes the write at once: one call, without a round
  // through the event loop; only what does not fit waits for room.
  ssize_t sent =
      ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      throw asio::system_error(asio::error_code(errno, asio::error::get_system_category()));
    sent = 0;
  }
  data = data.subspan(static_cast<size_t>(sent));
  if (data.empty()) co_return;
#endif
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_awaitable);
}

Task<void> TcpStream::CloseWrite() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::Close() {
  asio::error_code ec;
  socket_.close(ec);
}

Task<asio::error_code> WaitOrExpire(asio::ip::tcp::socket& socket,
                                    asio::socket_base::wait_type what, asio::steady_timer& timer) {
  // The timer's handler may already be queued when the wait ends first: it must then find no
  // socket to cancel, as the socket may be gone by the time it runs.
  struct Shared {
    asio::ip::tcp::socket* socket;
    bool expired = false;
  };
  auto shared = std::make_shared<Shared>(Shared{&socket});
  // The handler runs on this coroutine's executor: where that is a strand over several
  // threads, the handler and the coroutine's resumption never run at once. (The executor is
  // fetched in a statement of its own: GCC 12 mishandles temporaries such as the lambda in the
  // same expression as a co_await.)
  auto ex = co_await asio::this_coro::executor;
  timer.async_wait(asio::bind_executor(ex, [shared](const asio::error_code& ec) {
    if (ec || !shared->socket) return;
    shared->expired = true;
    asio::error_code ignored;
    shared->socket->cancel(ignored);
  }));
  auto [ec] = co_await socket.async_wait(what, kNoThrow);
  shared->socket = nullptr;
  if (!shared->expired) timer.cancel();
  co_return shared->expired ? asio::error_code(asio::error::timed_out) : ec;
}

Task<std::unique_ptr<TcpStream>> DialTCP(const std::vector<asio::ip::address>& addresses,
                                         std::uint16_t port, const std::string& interface,
                                         std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code last = asio::error::host_not_found;
  for (const auto& addr : addresses) {
    asio::ip::tcp::endpoint ep(addr, port);
    asio::ip::tcp::socket s(ex);
    s.open(ep.protocol());
    if (auto st = tun::BindToInterface(s.native_handle(), interface); !st)
      throw std::runtime_error(st.error().message);
    asio::steady_timer timer(ex, timeout);
#if defined(_WIN32)
    auto result = co_await (s.async_connect(ep, kNoThrow) || timer.async_wait(kNoThrow));
    if (result.index() == 1) {
      last = asio::error::timed_out;
      continue;
    }
    auto [ec] = std::get<0>(result);
#else
    // The connect's own calls: Asio's operation polls the socket once more after the wait
    // before it reads the result. Non-blocking mode is set through Asio so that it knows.
    asio::error_code ec;
    s.non_blocking(true, ec);
    if (!ec && ::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      if (errno != EINPROGRESS) {
        ec.assign(errno, asio::error::get_system_category());
      } else {
        ec = co_await WaitOrExpire(s, asio::socket_base::wait_write, timer);
        int err = 0;
        socklen_t len = sizeof err;
        if (!ec && ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
        if (!ec && err) ec.assign(err, asio::error::get_system_category());
      }
    }
#endif
    if (ec) {
      last = ec;
      continue;
    }
    s.set_option(asio::ip::tcp::no_delay(true));
    co_return std::make_unique<TcpStream>(std::move(s));
  }
  throw asio::system_error(last);
}

Task<void> Bounded(Task<void> task, std::chrono::milliseconds limit, std::string what) {
  // Asio's "||" waits for an operand that succeeds: a failure must end the attempt normally
  // and be rethrown here, or it would wait for the timer.
  std::exception_ptr failure;
  auto attempt = [](Task<void> t, std::exception_ptr& failure) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (attempt(std::move(task), failure) || timer.async_wait(kNoThrow));
  if (r.index() == 1) throw std::runtime_error(what + ": no answer within the time-out");
  if (failure) std::rethrow_exception(failure);
}

namespace {

struct Activity {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  int ended = 0;  // directions that reached their source's end
};

// Errors stay inside: Asio's "||" waits for an operand that succeeds, so a failing copy must
// end normally (closing both streams so that the other direction ends too).
Task<void> copy(Stream& from, Stream& to, Activity& act, std::exception_ptr& error, Meter* meter,
                bool fromServer) {
  try {
    for (;;) {
      // Once a layer on one side only passes bytes through (Vision's direct copy), they move
      // between the two kernel sockets without coming up here.
      auto *in = from.RawReader(), *out = to.RawWriter();
      if (in || out) {
        if (!in) in = PlainSocket(from);
        if (!out) out = PlainSocket(to);
      }
      if (in && out) {
        bool done = co_await Splice(*in, *out, [&](size_t n) {
          act.last = std::chrono::steady_clock::now();
          if (meter) meter->Count(fromServer, n, act.last);
        });
        if (done) break;
      }
      co_await from.WaitReadable();
      PooledBuffer buf;
      size_t n = co_await from.ReadSome(buf.span());
      act.last = std::chrono::steady_clock::now();
      if (n == 0) break;
      if (meter) meter->Count(fromServer, n, act.last);
      co_await to.Write(std::span<const std::uint8_t>(buf.data(), n));
    }
    // The direction that ends last need not half-close a plain socket: the relay closes both
    // at once, and the close sends the same FIN (one call less per connection). Other streams
    // may have a closing message of their own to send.
    if (++act.ended < 2 || !PlainSocket(to)) co_await to.CloseWrite();
  } catch (...) {
    if (!error) error = std::current_exception();
    from.Close();
    to.Close();
  }
}

}  // namespace

// The relay is written out by hand rather than as "(copy && copy) || watchdog": each of those
// operators adds frames of its own (about 3 KB a connection, held for its whole life). Here one
// copy runs in the relay's own frame, the other is spawned, and the idle watch is a timer with
// a plain handler. Everything they share lives in this frame, so the relay returns only after
// the spawned copy and the watch's handler have both finished.
Task<void> Relay(Stream& a, Stream& b, std::chrono::milliseconds idle, Meter* meter) {
  struct State {
    State(Stream& a, Stream& b, std::chrono::milliseconds idle, asio::any_io_executor ex)
        : a(a), b(b), idle(idle), ex(ex), watch(ex), wake(ex) {}
    Stream &a, &b;
    std::chrono::milliseconds idle;
    asio::any_io_executor ex;
    asio::steady_timer watch, wake;
    Activity act;
    std::exception_ptr error;
    bool spawned = true, watching = true, copying = true, idled = false;

    void arm() {
      watch.expires_at(act.last + idle);
      watch.async_wait(asio::bind_executor(ex, [this](asio::error_code ec) {
        if (!ec && copying) {
          if (std::chrono::steady_clock::now() < act.last + idle) return arm();
          // Nothing moved for the whole time: the close ends both copies' waits.
          idled = true;
          a.Close();
          b.Close();
        }
        watching = false;
        wake.cancel();
      }));
    }
    Task<void> waitWhile(bool& flag) {
      while (flag) {
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(kNoThrow);
      }
    }
  };
  // The executor is taken in a statement of its own (see WaitOrExpire).
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  State st(a, b, idle, ex);
  st.arm();
  asio::co_spawn(ex, copy(b, a, st.act, st.error, meter, true),
                 asio::bind_executor(ex, [&st](std::exception_ptr) {
                   st.spawned = false;
                   st.wake.cancel();
                 }));
  co_await copy(a, b, st.act, st.error, meter, false);
  co_await st.waitWhile(st.spawned);  // a half-closed connection goes on in the other direction
  st.copying = false;
  st.watch.cancel();
  co_await st.waitWhile(st.watching);
  a.Close();
  b.Close();
  // An idle connection ends normally; the copies' failures after the close are no failure.
  if (!st.idled && st.error) std::rethrow_exception(st.error);
}

}  // namespace borvanek::engine::transport
