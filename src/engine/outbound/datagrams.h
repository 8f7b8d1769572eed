// Receiving a UDP session's datagrams with as few system calls as the traffic allows.
//
// Asio's own receive costs two calls for each datagram that wakes the loop: the one that takes it,
// and a speculative one for the next that fails when nothing else is queued (the usual case
// for a request and its reply). On Linux a batch receive (recvmmsg) that returns fewer
// datagrams than it had room for has emptied the queue, so the next wait can go straight to
// the event loop, which keeps the descriptor registered: one call per wake-up, however many
// datagrams it brings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/transport/stream.h"

#if defined(__linux__)
#include <sys/socket.h>

#include <cerrno>
#endif

namespace borvanek::engine::outbound {

using transport::Task;

// A UDP socket that receives in batches; everything else is Asio's UDP socket.
class DatagramSocket : public asio::ip::udp::socket {
 public:
  explicit DatagramSocket(asio::ip::udp::socket&& s) : asio::ip::udp::socket(std::move(s)) {
#if !defined(__linux__)
    non_blocking(true);  // for TrySendTo
#endif
  }

  // Datagrams taken per call: two tell an emptied queue from a full batch.
  static constexpr size_t kSlots = 2;
  // The largest datagram UDP carries.
  static constexpr size_t kSlotSize = 65528;

  // The next datagram (its bytes stay valid until the next call) and its source. Waits when
  // none is left from the last batch.
  Task<std::span<const std::uint8_t>> Next(asio::ip::udp::endpoint& from) {
#if defined(__linux__)
    if (next_ >= count_) {
      next_ = count_ = 0;
      count_ = co_await receiveBatch();
    }
    size_t i = next_++;
    size_t len = std::min<size_t>(nameLen_[i], from.capacity());
    std::memcpy(from.data(), &names_[i], len);
    from.resize(len);
    co_return std::span<const std::uint8_t>(held_[i]);
#else
    if (held_[0].size() < kSlotSize) held_[0].resize(kSlotSize);
    size_t n = co_await async_receive_from(asio::buffer(held_[0].data(), kSlotSize), from,
                                           asio::use_awaitable);
    co_return std::span<const std::uint8_t>(held_[0].data(), n);
#endif
  }

  // Sends at once when the socket can take it without waiting; false when nothing was sent.
  bool TrySendTo(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& to) {
#if defined(__linux__)
    // Per call rather than a non-blocking descriptor: no system call to set the mode.
    return ::sendto(native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT, to.data(),
                    static_cast<socklen_t>(to.size())) >= 0;
#else
    asio::error_code ec;
    send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    return !ec;
#endif
  }

 private:
#if defined(__linux__)
  // One batch receive as an operation of Asio's reactor: tried at once only when the last one
  // may have left datagrams behind, otherwise run when the descriptor becomes readable.
  template <typename Handler, typename IoExecutor>
  class BatchOp : public asio::detail::reactor_op {
   public:
    ASIO_DEFINE_HANDLER_PTR(BatchOp);

    BatchOp(DatagramSocket& s, Handler& handler, const IoExecutor& ex)
        : reactor_op(asio::error_code(), &BatchOp::perform, &BatchOp::complete),
          socket_(s),
          handler_(std::move(handler)),
          work_(handler_, ex) {}

    static status perform(reactor_op* base) {
      auto* o = static_cast<BatchOp*>(base);
      DatagramSocket& s = o->socket_;
      // Received into room for the largest datagrams, shared by every socket of the thread
      // and used only within this call; the session keeps copies sized to what came.
      thread_local std::unique_ptr<std::uint8_t[]> area;
      if (!area) area = std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotSize);
      mmsghdr msgs[kSlots];
      iovec iov[kSlots];
      for (size_t i = 0; i < kSlots; ++i) {
        iov[i] = {area.get() + i * kSlotSize, kSlotSize};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &s.names_[i];
        msgs[i].msg_hdr.msg_namelen = sizeof s.names_[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      for (;;) {
        int n = ::recvmmsg(s.native_handle(), msgs, kSlots, MSG_DONTWAIT, nullptr);
        if (n >= 0) {
          for (int i = 0; i < n; ++i) {
            s.nameLen_[i] = msgs[i].msg_hdr.msg_namelen;
            s.held_[i].assign(area.get() + i * kSlotSize,
                              area.get() + i * kSlotSize + msgs[i].msg_len);
          }
          o->bytes_transferred_ = static_cast<size_t>(n);
          // Fewer than there was room for: the queue is empty, wait for the next one.
          return static_cast<size_t>(n) < kSlots ? done_and_exhausted : done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        o->ec_ = asio::error_code(errno, asio::error::get_system_category());
        return done;
      }
    }

    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t) {
      auto* o = static_cast<BatchOp*>(base);
      ptr p = {std::addressof(o->handler_), o, o};
      asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
      asio::detail::binder2<Handler, asio::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                            o->bytes_transferred_);
      p.h = std::addressof(handler.handler_);
      p.reset();
      if (owner) {
        asio::detail::fenced_block b(asio::detail::fenced_block::half);
        w.complete(handler, handler.handler_);
      }
    }

   private:
    DatagramSocket& socket_;
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
  };

  Task<size_t> receiveBatch() {
    if (!sized_) {
      // Room for the replies of a burst while the machine keeps the engine from running (the
      // system's default holds about 300 small datagrams). Beyond the system's cap only with
      // the right to manage the network, which the engine has when it drives the adapter;
      // without it the default stays. Set at the first receive, which a session starts after
      // its first send: the call is not on that datagram's way out.
      int size = 1 << 20;
      (void)::setsockopt(native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      sized_ = true;
    }
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(asio::error_code, std::size_t)>(
        [this](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          using Op = BatchOp<Handler, executor_type>;
          bool continuation = asio_handler_cont_helpers::is_continuation(handler);
          typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
          p.p = new (p.v) Op(*this, handler, get_executor());
          auto& impl = impl_.get_implementation();
          auto& reactor = asio::use_service<asio::detail::reactor>(
              asio::query(get_executor(), asio::execution::context));
          reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                           continuation, true);
          p.v = p.p = nullptr;
        },
        asio::use_awaitable);
  }

  socklen_t nameLen_[kSlots] = {};
  sockaddr_storage names_[kSlots];
  size_t count_ = 0, next_ = 0;
  bool sized_ = false;  // the receive buffer was enlarged
#endif
  std::vector<std::uint8_t> held_[kSlots];
};

}  // namespace borvanek::engine::outbound
