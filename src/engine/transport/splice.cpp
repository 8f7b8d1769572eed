#include "engine/transport/splice.h"

#ifdef __linux__
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#endif

namespace borvanek::engine::transport {

#ifdef __linux__
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

[[noreturn]] void fail() {
  throw asio::system_error(asio::error_code(errno, asio::system_category()));
}

// Splicing into a socket whose peer has gone raises SIGPIPE (it cannot say MSG_NOSIGNAL), which
// would end the program: the signal is held back on the I/O thread while any splice runs there,
// and one that came is taken away before it is let through again.
thread_local int holding = 0;
thread_local sigset_t before;  // the thread's mask when the first splice began
struct HoldSigpipe {
  HoldSigpipe() {
    if (holding++ > 0) return;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &s, &before);
  }
  ~HoldSigpipe() {
    // A frame destroyed with its io_context after the I/O thread ended: that thread is gone.
    if (owner != std::this_thread::get_id()) return;
    if (--holding > 0 || sigismember(&before, SIGPIPE)) return;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    timespec none{};
    while (::sigtimedwait(&s, nullptr, &none) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  std::thread::id owner = std::this_thread::get_id();
};

}  // namespace

Task<bool> Splice(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                  std::function<void(size_t)> moved) {
  Pipe pipe;
  if (::pipe2(pipe.fd, O_NONBLOCK | O_CLOEXEC) != 0) co_return false;
  // A pipe the size of one splice call: the default 64 KiB pipe moves a sixteenth of it per
  // call and wakes the loop up to sixteen times as often. Refused above the system's limit:
  // the default stays.
  (void)::fcntl(pipe.fd[1], F_SETPIPE_SZ, 1 << 20);
  HoldSigpipe hold;
  // Both sockets must not block the I/O thread: readiness is awaited through Asio instead.
  from.non_blocking(true);
  to.non_blocking(true);
  constexpr size_t kChunk = 1 << 20;  // as much as the pipe takes
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe.fd[1], nullptr, kChunk, kFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) fail();
      co_await from.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
      continue;
    }
    if (n == 0) co_return true;
    moved(static_cast<size_t>(n));
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      ssize_t m = ::splice(pipe.fd[0], nullptr, to.native_handle(), nullptr, left, kFlags);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fail();
        co_await to.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
        continue;
      }
      left -= static_cast<size_t>(m);
    }
  }
}
#else
Task<bool> Splice(asio::ip::tcp::socket&, asio::ip::tcp::socket&, std::function<void(size_t)>) {
  co_return false;
}
#endif

}  // namespace borvanek::engine::transport
