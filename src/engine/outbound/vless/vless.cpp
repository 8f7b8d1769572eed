// VLESS (encryption "none") over the stream the dialer composes: TCP streams, and UDP through
// XUDP (or, without a flow, the length-prefixed datagrams of the UDP command for DNS and QUIC).
// With the Vision flow a TCP stream, and the XUDP stream of UDP, runs through
// vision::VisionStream over our own TLS client (padding first, then the inner TLS records
// unchanged on the connection below).
#include <openssl/rand.h>

#include "engine/outbound/framed_packets.h"
#include "engine/outbound/header_stream.h"
#include "engine/outbound/internal.h"
#include "engine/outbound/vless/header.h"
#include "engine/outbound/vless/xudp.h"
#include "engine/tls/client.h"
#include "engine/vision/vision.h"

namespace borvanek::engine::outbound {
namespace {

// The request header goes out with the first data; the response header is taken off the
// front of what the server sends. For UDP, each write is one datagram and gets its length.
class VlessStream final : public HeaderThenData {
 public:
  VlessStream(std::unique_ptr<Stream> inner, Bytes header, bool packets)
      : HeaderThenData(std::move(inner)), header_(std::move(header)), packets_(packets) {}

 protected:
  void EncodeFirst(std::span<const std::uint8_t> data, Bytes& out) override {
    out = std::move(header_);
    if (!data.empty() && !Encode(data, out)) out.insert(out.end(), data.begin(), data.end());
  }
  bool Encode(std::span<const std::uint8_t> data, Bytes& out) override {
    if (!packets_) return false;
    if (auto st = vless::AppendPacket(out, data); !st) throw std::runtime_error(st.error().message);
    return true;
  }

  Task<size_t> Receive(std::span<std::uint8_t> buf) override {
    if (!answered_) {
      // The response header may come in pieces, and the first data behind it.
      for (;;) {
        auto size = vless::ParseResponse(head_);
        if (!size) throw std::runtime_error(size.error().message);
        if (*size) {
          head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(*size));
          answered_ = true;
          break;
        }
        std::uint8_t chunk[512];
        size_t n = co_await inner().ReadSome(chunk);
        if (n == 0) {
          // A wrong user or a refused destination: the server just closes.
          throw std::runtime_error(
              "vless: the server closed the connection without answering (wrong UUID?)");
        }
        head_.insert(head_.end(), chunk, chunk + n);
      }
    }
    if (!head_.empty()) {
      size_t n = std::min(buf.size(), head_.size());
      std::copy_n(head_.begin(), n, buf.begin());
      head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    }
    co_return co_await inner().ReadSome(buf);
  }

 private:
  Bytes header_;
  bool packets_;
  bool answered_ = false;
  Bytes head_;
};

// UDP through the UDP command: one destination per stream, datagrams with their lengths.
class VlessPacketConn final : public FramedPacketConn {
 public:
  VlessPacketConn(std::unique_ptr<Stream> s, Target target)
      : FramedPacketConn(std::move(s), "vless: the server closed the UDP session"),
        target_(std::move(target)) {}
  Task<void> Send(const Target&, std::span<const std::uint8_t> payload) override {
    co_await stream().Write(payload);
  }

 private:
  Frame Decode(std::span<const std::uint8_t> bytes) override {
    auto p = vless::DecodePacket(bytes);
    return {target_, p.payload, p.size};
  }

  Target target_;
};

// UDP through XUDP: one stream for every destination the application's socket sends to, and
// replies from any source (full cone).
class XudpPacketConn final : public FramedPacketConn {
 public:
  // refuseQuic: datagrams to port 443 are refused (plain Vision), whichever flow of the socket
  // sends them.
  explicit XudpPacketConn(std::unique_ptr<Stream> s, std::string refuseQuic = "")
      : FramedPacketConn(std::move(s), "vless: the server closed the UDP session"),
        refuseQuic_(std::move(refuseQuic)) {
    if (RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1)
      throw std::runtime_error("xudp: no random numbers");
  }
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    if (!refuseQuic_.empty() && to.port == 443) {
      // Said once; later datagrams to that port go nowhere, as a refused flow's would.
      if (quicRefused_) co_return;
      quicRefused_ = true;
      throw std::runtime_error(refuseQuic_);
    }
    Bytes frame;
    if (auto st = vless::AppendXudp(frame, first_, to, id_, payload); !st)
      throw std::runtime_error(st.error().message);
    if (first_) firstTarget_ = to;
    first_ = false;
    // Every flow of the socket sends on this one stream, each from its own coroutine: two
    // writes at once would interleave their bytes and break the stream for all of them. One
    // write runs at a time; frames sent meanwhile go with the next one, and a stream that
    // cannot keep up drops datagrams, as a full link would.
    if (pending_.size() + frame.size() > kPendingLimit) co_return;
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    if (writing_) co_return;
    writing_ = true;
    try {
      while (!pending_.empty()) {
        Bytes out;
        out.swap(pending_);
        co_await stream().Write(out);
      }
    } catch (...) {
      writing_ = false;
      pending_.clear();
      throw;
    }
    writing_ = false;
  }
  bool ManyDestinations() const override { return true; }

 private:
  Frame Decode(std::span<const std::uint8_t> bytes) override {
    auto f = vless::ReadXudp(bytes);
    if (!f) throw std::runtime_error(f.error().message);
    if (f->size && f->end) throw std::runtime_error("xudp: the server ended the UDP session");
    return {f->source ? *f->source : firstTarget_, f->payload, f->size, f->data};
  }

  static constexpr size_t kPendingLimit = 1 << 20;
  vless::GlobalId id_{};
  bool first_ = true;
  bool writing_ = false;
  Bytes pending_;
  Target firstTarget_;
  std::string refuseQuic_;
  bool quicRefused_ = false;
};

class Vless final : public Outbound {
 public:
  Vless(std::unique_ptr<transport::Dialer> dialer, vless::Uuid id, std::string flow)
      : dialer_(std::move(dialer)), id_(id), flow_(std::move(flow)) {}

  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    if (!flow_.empty()) co_return co_await dialVision(target);
    auto header = vless::EncodeRequest(id_, vless::Command::kTcp, target);
    if (!header) throw std::runtime_error(header.error().message);
    co_return std::make_unique<VlessStream>(co_await dialer_->Dial(), std::move(*header), false);
  }

  // Without a flow, DNS and QUIC keep the plain UDP command, one destination per stream, as
  // the reference clients do; everything else goes through XUDP. Under Vision every flow it
  // lets through goes through XUDP.
  bool ManyDestinations(const Target& first) const override {
    if (!flow_.empty()) return first.port != 443 || vision::AllowsUdp443(flow_);
    return first.port != 53 && first.port != 443;
  }

  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target& target) override {
    // Plain Vision keeps QUIC out, so that browsers fall back to TCP, which Vision can hide.
    std::string refuseQuic;
    if (!flow_.empty() && !vision::AllowsUdp443(flow_))
      refuseQuic = "vless: flow \"" + flow_ +
                   "\" refuses UDP to port 443 (QUIC); \"xtls-rprx-vision-udp443\" allows it";
    if (!refuseQuic.empty() && target.port == 443) throw std::runtime_error(refuseQuic);
    // Under Vision every UDP flow goes through XUDP on the Mux command, with the flow in the
    // header and the stream padded as Vision pads TCP: the reference client does so, and its
    // server refuses the UDP command from a Vision request.
    if (!flow_.empty()) {
      auto header =
          vless::EncodeRequest(id_, vless::Command::kMux, target, vision::FlowAddons(flow_));
      if (!header) throw std::runtime_error(header.error().message);
      co_return std::make_unique<XudpPacketConn>(co_await visionStream(std::move(*header)),
                                                 std::move(refuseQuic));
    }
    if (ManyDestinations(target)) {
      auto header = vless::EncodeRequest(id_, vless::Command::kMux, target);
      if (!header) throw std::runtime_error(header.error().message);
      auto s = std::make_unique<VlessStream>(co_await dialer_->Dial(), std::move(*header), false);
      co_return std::make_unique<XudpPacketConn>(std::move(s));
    }
    auto header = vless::EncodeRequest(id_, vless::Command::kUdp, target);
    if (!header) throw std::runtime_error(header.error().message);
    auto s = std::make_unique<VlessStream>(co_await dialer_->Dial(), std::move(*header), true);
    co_return std::make_unique<VlessPacketConn>(std::move(s), target);
  }

 private:
  Task<std::unique_ptr<Stream>> dialVision(const Target& target) {
    auto header =
        vless::EncodeRequest(id_, vless::Command::kTcp, target, vision::FlowAddons(flow_));
    if (!header) throw std::runtime_error(header.error().message);
    co_return co_await visionStream(std::move(*header));
  }

  Task<std::unique_ptr<Stream>> visionStream(Bytes header) {
    auto conn = co_await dialer_->Dial();
    auto* outer = dynamic_cast<tls::Client*>(conn.get());
    if (!outer)
      throw std::runtime_error("vless: flow \"" + flow_ +
                               "\" needs TLS 1.3, and the server answered with TLS 1.2");
    conn.release();
    co_return std::make_unique<vision::VisionStream>(std::unique_ptr<tls::Client>(outer), id_,
                                                     std::move(header));
  }

  std::unique_ptr<transport::Dialer> dialer_;
  vless::Uuid id_;
  std::string flow_;
};

}  // namespace

config::StreamSettings VlessStreamSettings(const config::VlessSettings& s,
                                           const config::StreamSettings& stream) {
  config::StreamSettings out = stream;
  if (!s.flow.empty() && out.security == config::Security::kTls && out.tls.fingerprint.empty())
    out.tls.fingerprint = "chrome";
  return out;
}

base::Result<std::unique_ptr<Outbound>> MakeVless(const config::VlessSettings& s,
                                                  const config::StreamSettings& stream,
                                                  std::unique_ptr<transport::Dialer> dialer) {
  if (!s.flow.empty()) {
    // Vision reaches under the TLS layer to the connection itself: only TLS or REALITY
    // directly over a plain TCP connection allows that.
    if (stream.security == config::Security::kNone)
      return base::Fail("flow \"" + s.flow + "\" needs the security \"tls\" or \"reality\"");
    if (stream.network != config::Network::kRaw || stream.raw.httpHeader)
      return base::Fail("flow \"" + s.flow +
                        "\" works only on the transport \"raw\" without a header");
  }
  return std::make_unique<Vless>(std::move(dialer), s.id, s.flow);
}

}  // namespace borvanek::engine::outbound
