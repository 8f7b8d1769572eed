// Trojan over the stream the dialer composes (normally TLS over TCP).
#include "engine/outbound/framed_packets.h"
#include "engine/outbound/header_stream.h"
#include "engine/outbound/internal.h"
#include "engine/outbound/trojan/request.h"

namespace borvanek::engine::outbound {
namespace {

namespace tj = trojan;

// The request header goes out in front of the first data; the rest passes unchanged.
class TrojanStream final : public HeaderThenData {
 public:
  TrojanStream(std::unique_ptr<Stream> inner, Bytes header)
      : HeaderThenData(std::move(inner)), header_(std::move(header)) {}

 protected:
  void EncodeFirst(std::span<const std::uint8_t> data, Bytes& out) override {
    out = std::move(header_);
    out.insert(out.end(), data.begin(), data.end());
  }
  // Trojan has no answer of its own: a server that refuses the password just closes. Say so
  // when the first thing that comes back is the end.
  Task<size_t> Receive(std::span<std::uint8_t> buf) override {
    size_t n = co_await inner().ReadSome(buf);
    if (n == 0 && !answered_)
      throw std::runtime_error(
          "trojan: the server closed the connection without answering (wrong password?)");
    answered_ = true;
    co_return n;
  }

 private:
  Bytes header_;
  bool answered_ = false;
};

// UDP in the stream: frames of address, length, CRLF, payload.
class TrojanPacketConn final : public FramedPacketConn {
 public:
  explicit TrojanPacketConn(std::unique_ptr<Stream> s)
      : FramedPacketConn(std::move(s), "trojan: server closed the UDP session") {}
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    Bytes frame;
    if (auto st = tj::AppendUDP(frame, to, payload); !st)
      throw std::runtime_error(st.error().message);
    co_await stream().Write(frame);
  }

 private:
  Frame Decode(std::span<const std::uint8_t> bytes) override {
    auto f = tj::DecodeUDP(bytes);
    if (!f) throw std::runtime_error(f.error().message);
    return {f->from, f->payload, f->size};
  }
};

class Trojan final : public Outbound {
 public:
  Trojan(std::unique_ptr<transport::Dialer> dialer, std::string password)
      : dialer_(std::move(dialer)), password_(std::move(password)) {}

  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    auto header = tj::EncodeRequest(password_, tj::Command::kConnect, target);
    if (!header) throw std::runtime_error(header.error().message);
    co_return std::make_unique<TrojanStream>(co_await dialer_->Dial(), std::move(*header));
  }

  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target& target) override {
    auto header = tj::EncodeRequest(password_, tj::Command::kUDPAssociate, target);
    if (!header) throw std::runtime_error(header.error().message);
    auto s = std::make_unique<TrojanStream>(co_await dialer_->Dial(), std::move(*header));
    co_return std::make_unique<TrojanPacketConn>(std::move(s));
  }

 private:
  std::unique_ptr<transport::Dialer> dialer_;
  std::string password_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> MakeTrojan(const config::TrojanSettings& s,
                                                   std::unique_ptr<transport::Dialer> dialer) {
  if (!s.flow.empty()) return base::Fail("flow \"" + s.flow + "\" is not supported");
  return std::make_unique<Trojan>(std::move(dialer), s.password);
}

}  // namespace borvanek::engine::outbound
