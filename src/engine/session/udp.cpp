// The applications' UDP flows: QUIC sniffing, routing, one outbound packet connection per
// flow, DNS answered by a dns outbound, and the idle sweep.
#include <algorithm>

#include "engine/session/session.h"
#include "engine/sniff/sniff.h"

namespace borvanek::engine::session {
namespace {

using outbound::Target;

std::string ipText(std::uint32_t addr) { return asio::ip::address_v4(addr).to_string(); }

}  // namespace

UdpSessions::UdpSessions(asio::io_context& io, Host& host, UdpIdle idle, size_t limit)
    : io_(io), host_(host), limit_(std::max<size_t>(limit, 1)), idle_(idle), sweeper_(io) {}

UdpSessions::~UdpSessions() = default;

void UdpSessions::Start() { asio::co_spawn(io_, sweepLoop(), asio::detached); }

void UdpSessions::OnPacket(netstack::Endpoint src, netstack::Endpoint dst,
                           std::span<const std::uint8_t> payload) {
  Key key{src.addr, dst.addr, src.port, dst.port};
  auto it = sessions_.find(key);
  bool fresh = it == sessions_.end();
  if (fresh) {
    if (sessions_.size() >= limit_) evictOldest();
    it = sessions_.emplace(key, std::make_shared<Session>()).first;
    Session& made = *it->second;
    made.src = src;
    made.dst = dst;
    made.recentAt = recent_.insert(recent_.end(), &made);
    made.listed = true;
  }
  auto s = it->second;
  if (!fresh) touch(*s);
  if (s->blocked) return;
  if (s->dns) {
    asio::co_spawn(io_, answerDns(s, {payload.begin(), payload.end()}), asio::detached);
    return;
  }
  // Nothing waiting before it: straight out when the connection can take it without waiting.
  if (s->ready && !s->sending && s->queue.empty() && s->conn) {
    bool sent = false;
    try {
      sent = s->conn->TrySend(s->target, payload);
    } catch (const std::exception&) {
      // The queued path below sends it again and reports what fails.
    }
    if (sent) {
      if (s->meter) s->meter->Count(false, payload.size(), s->last);
      return;
    }
  }
  size_t cost = payload.size() + kUdpQueueOverhead;
  if (s->queued + cost > kUdpQueueBytes) return;  // a flooded session drops, like a full link
  s->queue.emplace_back(payload.begin(), payload.end());
  s->queued += cost;
  if (s->waitMore) s->waitMore->cancel();
  if (fresh) {
    asio::co_spawn(io_, start(s), asio::detached);
  } else if (s->ready && !s->sending) {
    asio::co_spawn(io_, drain(s), asio::detached);
  }
}

// GCC 12 pairs Asio's frame allocation (its recycling operator new) with the wrong delete once
// it inlines both into this coroutine, and warns of a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<void> UdpSessions::start(std::shared_ptr<Session> s) {
  transport::Log& log = host_.log();
  // Text once per flow, not once per datagram.
  s->target = Target{ipText(s->dst.addr), s->dst.port};
  // Made only for a line that is written: at the usual level a flow writes none.
  std::string sniffed;
  auto what = [&] {
    std::string w = "udp " + s->target.host + ":" + std::to_string(s->dst.port);
    if (!sniffed.empty()) w += " (" + sniffed + ")";
    return w;
  };
  bool info = log.Enabled(transport::Log::Level::kInfo);
  try {
    const config::Inbound& tun = host_.tun();
    router::Metadata meta;
    meta.inboundTag = tun.tag;
    meta.network = router::Network::kUdp;
    meta.ip = config::Address::V4(s->dst.addr);
    meta.port = s->dst.port;
    // QUIC: the server name from the client's Initial packets, which may take a few
    // datagrams; wait for them briefly.
    const auto& sn = tun.sniffing;
    if (sn.enabled && sn.quic) {
      sniff::QuicSniffer quic;
      sniff::Result found;
      found.status = sniff::Status::kNeedMore;
      size_t fed = 0;
      auto deadline = std::chrono::steady_clock::now() + kSniffWait;
      while (found.status == sniff::Status::kNeedMore &&
             std::chrono::steady_clock::now() < deadline) {
        while (fed < s->queue.size() && found.status == sniff::Status::kNeedMore)
          found = quic.Add(s->queue[fed++]);
        if (found.status != sniff::Status::kNeedMore) break;
        s->waitMore = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
        s->waitMore->expires_at(deadline);
        co_await s->waitMore->async_wait(transport::kNoThrow);
      }
      s->waitMore.reset();
      if (found.status == sniff::Status::kFound) {
        meta.domain = found.host;
        sniffed = found.host;
      }
    }
    s->tag = co_await host_.Route(meta);
    s->meter = host_.MeterFor(s->tag);
    if (auto* dns = host_.FindDns(s->tag)) {
      if (info) log.Info(what() + " -> " + s->tag);
      s->dns = dns;
      auto queued = std::move(s->queue);
      s->queue.clear();
      s->queued = 0;
      for (auto& q : queued) asio::co_spawn(io_, answerDns(s, std::move(q)), asio::detached);
      co_return;
    }
    auto* out = host_.FindOutbound(s->tag);
    if (!out) {
      if (info) log.Info(what() + " -> " + s->tag + ": dropped");
      s->blocked = true;
      s->queue.clear();
      s->queued = 0;
      co_return;
    }
    if (info) log.Info(what() + " -> " + s->tag);
    const Target& target = s->target;
    SharedKey sharedKey{s->src.addr, s->src.port, s->tag};
    bool many = out->ManyDestinations(target);
    while (many) {
      if (auto it = shared_.find(sharedKey); it != shared_.end()) {
        if (auto conn = it->second.lock()) {
          // Another flow of the same socket already has a connection for any destination:
          // its receive loop hands the replies to the socket.
          s->conn = std::move(conn);
          s->ready = true;
          co_await drain(s);
          co_return;
        }
        shared_.erase(it);
      }
      auto it = opening_.find(sharedKey);
      if (it == opening_.end()) break;
      // Another flow of the socket is opening it right now: wait for that one.
      auto opened = it->second;
      co_await opened->async_wait(transport::kNoThrow);
    }
    if (many) {
      auto opened =
          std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
      opening_[sharedKey] = opened;
      // However the opening ends, the flows waiting for it go on. (Not from a destructor: a
      // frame destroyed at teardown outlives this object.)
      std::exception_ptr failed;
      try {
        s->conn = co_await out->ListenPacket(target);
        if (s->conn->ManyDestinations()) shared_[sharedKey] = s->conn;
      } catch (...) {
        failed = std::current_exception();
      }
      if (auto it = opening_.find(sharedKey); it != opening_.end() && it->second == opened)
        opening_.erase(it);
      opened->cancel();
      if (failed) std::rethrow_exception(failed);
    } else {
      s->conn = co_await out->ListenPacket(target);
    }
    // Ended meanwhile to make room for newer flows (unless others of its socket took the
    // connection up: they need its receive loop).
    if (s->blocked && s->conn.use_count() == 1) {
      release(*s);
      co_return;
    }
    s->ready = true;
    // The first datagrams go out before the receive loop is set up (its buffer, its first
    // read): that work then overlaps the trip to the server instead of delaying the send. A
    // reply that comes first waits in the socket.
    co_await drain(s);
    asio::co_spawn(io_, receive(s), asio::detached);
  } catch (const std::exception& e) {
    log.Warning(what() + ": " + e.what());
    s->blocked = true;
    s->queue.clear();
    s->queued = 0;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Task<void> UdpSessions::drain(std::shared_ptr<Session> s) {
  if (s->sending || !s->conn) co_return;
  s->sending = true;
  const Target& target = s->target;
  try {
    while (!s->queue.empty() && s->conn) {
      auto datagram = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued -= datagram.size() + kUdpQueueOverhead;
      if (!s->conn->TrySend(target, datagram)) co_await s->conn->Send(target, datagram);
      if (s->meter) s->meter->Count(false, datagram.size(), std::chrono::steady_clock::now());
    }
  } catch (const std::exception& e) {
    host_.log().Warning("udp " + target.host + ":" + std::to_string(target.port) + ": " + e.what());
    s->queue.clear();
    s->queued = 0;
  }
  s->sending = false;
}

Task<void> UdpSessions::receive(std::shared_ptr<Session> s) {
  // The loop keeps its own reference: the flows sharing the connection may go before it.
  std::shared_ptr<outbound::PacketConn> conn = s->conn;
  if (!conn) co_return;
  try {
    for (;;) {
      Target from;
      // A view of the connection's own storage, sized to the datagram where it can be.
      auto datagram = co_await conn->ReceiveView(from);
      size_t n = datagram.size();
      touch(*s);
      if (s->meter) s->meter->Count(true, n, s->last);
      // Replies come back from their true source where the outbound tells it (full cone),
      // else as from the address the application sent to.
      netstack::Endpoint source = s->dst;
      if (from.port != 0 && (from.port != s->dst.port || from.host != s->target.host)) {
        asio::error_code ec;
        auto addr = asio::ip::make_address_v4(from.host, ec);
        if (!ec) source = {addr.to_uint(), from.port};
      }
      host_.SendUDP(source, s->src, datagram);
    }
  } catch (const std::exception&) {
  }
  // Every flow on this connection ends with it; the next datagram opens a fresh one.
  // Only a connection for many destinations is shared: the others need no search.
  std::vector<std::shared_ptr<Session>> on;
  if (conn->ManyDestinations())
    for (auto& [key, other] : sessions_)
      if (other->conn == conn) on.push_back(other);
  conn.reset();
  if (std::find(on.begin(), on.end(), s) == on.end()) on.push_back(s);
  for (auto& other : on) drop(other);
}

Task<void> UdpSessions::answerDns(std::shared_ptr<Session> s, std::vector<std::uint8_t> query) {
  auto reply = co_await s->dns->Handle(query);
  if (reply) host_.SendUDP(s->dst, s->src, *reply);
}

void UdpSessions::release(Session& s) {
  if (!s.conn) return;
  // Each flow that shares the connection holds one reference, its receive loop one more.
  if (s.conn.use_count() <= 2) {
    s.conn->Close();
    for (auto it = shared_.begin(); it != shared_.end(); ++it) {
      if (it->second.lock() == s.conn) {
        shared_.erase(it);
        break;
      }
    }
  }
  s.conn.reset();
}

void UdpSessions::drop(const std::shared_ptr<Session>& s) {
  release(*s);
  auto it = sessions_.find(keyOf(*s));
  if (it != sessions_.end() && it->second == s) forget(it);
}

void UdpSessions::touch(Session& s) {
  s.last = std::chrono::steady_clock::now();
  // A session already ended (its receive loop may still deliver a last reply) is not listed.
  if (s.listed) {
    recent_.splice(recent_.end(), recent_, s.recentAt);
  } else if (auto it = sessions_.find(keyOf(s)); it != sessions_.end() && it->second.get() == &s) {
    s.recentAt = recent_.insert(recent_.end(), &s);
    s.listed = true;
  }
}

void UdpSessions::forget(Table::iterator it) {
  Session& s = *it->second;
  if (s.listed) {
    recent_.erase(s.recentAt);
    s.listed = false;
  }
  sessions_.erase(it);
}

void UdpSessions::evictOldest() {
  if (recent_.empty()) return;
  Session& oldest = *recent_.front();
  auto it = sessions_.find(keyOf(oldest));
  // Every listed session is in the table; the check keeps a slip from ending the wrong one.
  if (it == sessions_.end() || it->second.get() != &oldest) {
    recent_.pop_front();
    oldest.listed = false;
    return;
  }
  // Its coroutines hold the session and end once the connection is closed.
  oldest.blocked = true;
  release(oldest);
  forget(it);
}

Task<void> UdpSessions::sweepLoop() {
  for (;;) {
    sweeper_.expires_after(idle_.sweep);
    auto [ec] = co_await sweeper_.async_wait(transport::kNoThrow);
    if (ec) co_return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Session>> idle;
    for (auto& [key, s] : sessions_) {
      auto limit = s->dns || s->dst.port == 53 ? idle_.dns : idle_.flow;
      if (now - s->last > limit) idle.push_back(s);
    }
    for (auto& s : idle) {
      release(*s);
      if (auto it = sessions_.find(keyOf(*s)); it != sessions_.end() && it->second == s) forget(it);
    }
  }
}

}  // namespace borvanek::engine::session
