// Trojan over TLS (or, when the configuration says so, over plain TCP).
#include "engine/outbound/internal.h"
#include "engine/outbound/trojan/request.h"

namespace borvanek::engine::outbound {
namespace {

namespace tj = trojan;

// Sends the request header in front of the first data.
class TrojanStream final : public Stream {
 public:
  TrojanStream(std::unique_ptr<Stream> inner, Bytes header)
      : inner_(std::move(inner)), header_(std::move(header)) {}
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    // A server that speaks first still needs the request: send it before the first read.
    if (!header_.empty()) co_await Write({});
    co_return co_await inner_->ReadSome(buf);
  }
  Task<void> Write(std::span<const std::uint8_t> data) override {
    co_await gate_.Enter();
    try {
      if (!header_.empty()) {
        header_.insert(header_.end(), data.begin(), data.end());
        Bytes out = std::move(header_);
        header_.clear();
        co_await inner_->Write(out);
      } else if (!data.empty()) {
        co_await inner_->Write(data);
      }
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
  }
  Task<void> CloseWrite() override { co_await inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Stream> inner_;
  Bytes header_;
  transport::WriteGate gate_;
};

// UDP in the stream: frames of address, length, CRLF, payload.
class TrojanPacketConn final : public PacketConn {
 public:
  explicit TrojanPacketConn(std::unique_ptr<Stream> s) : stream_(std::move(s)) {}
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    Bytes frame;
    if (auto st = tj::AppendUDP(frame, to, payload); !st)
      throw std::runtime_error(st.error().message);
    co_await stream_->Write(frame);
  }
  Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) override {
    for (;;) {
      auto f = tj::DecodeUDP(std::span<const std::uint8_t>(in_).subspan(pos_));
      if (!f) throw std::runtime_error(f.error().message);
      if (f->size) {
        size_t n = std::min(buf.size(), f->payload.size());
        std::copy_n(f->payload.data(), n, buf.data());
        from = f->from;
        pos_ += f->size;
        if (pos_ == in_.size()) {
          in_.clear();
          pos_ = 0;
        }
        co_return n;
      }
      std::uint8_t chunk[16 * 1024];
      size_t n = co_await stream_->ReadSome(chunk);
      if (n == 0) throw std::runtime_error("trojan: server closed the UDP session");
      in_.insert(in_.end(), chunk, chunk + n);
    }
  }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<Stream> stream_;
  Bytes in_;
  size_t pos_ = 0;
};

class Trojan final : public Outbound {
 public:
  Trojan(Environment& env, std::string host, std::uint16_t port, std::string password, bool tls,
         transport::TlsOptions tlsOptions)
      : env_(env),
        host_(std::move(host)),
        port_(port),
        password_(std::move(password)),
        tls_(tls),
        tlsOptions_(std::move(tlsOptions)) {
    if (tls_) context_ = transport::MakeTlsContext(tlsOptions_);
  }

  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    auto header = tj::EncodeRequest(password_, tj::Command::kConnect, target);
    if (!header) throw std::runtime_error(header.error().message);
    co_return std::make_unique<TrojanStream>(co_await connect(), std::move(*header));
  }

  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target& target) override {
    auto header = tj::EncodeRequest(password_, tj::Command::kUDPAssociate, target);
    if (!header) throw std::runtime_error(header.error().message);
    auto s = std::make_unique<TrojanStream>(co_await connect(), std::move(*header));
    co_return std::make_unique<TrojanPacketConn>(std::move(s));
  }

 private:
  Task<std::unique_ptr<Stream>> connect() {
    auto addrs = co_await Resolve(env_, host_);
    auto tcp = co_await transport::DialTCP(addrs, port_, env_.interface, env_.connectTimeout);
    if (!tls_) co_return std::unique_ptr<Stream>(std::move(tcp));
    co_return co_await transport::WrapTLS(std::move(tcp), context_, tlsOptions_);
  }

  Environment& env_;
  std::string host_;
  std::uint16_t port_;
  std::string password_;
  bool tls_;
  transport::TlsOptions tlsOptions_;
  std::shared_ptr<asio::ssl::context> context_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> MakeTrojan(const config::Outbound& cfg,
                                                   const config::TrojanSettings& s,
                                                   Environment& env) {
  bool tls = cfg.stream.security == config::Security::kTls;
  transport::TlsOptions opt;
  opt.serverName = cfg.stream.tls.serverName.empty() ? s.server.host : cfg.stream.tls.serverName;
  opt.alpn = cfg.stream.tls.alpn;
  opt.allowInsecure = cfg.stream.tls.allowInsecure;
  return std::make_unique<Trojan>(env, ServerHost(s.server), s.server.port, s.password, tls,
                                  std::move(opt));
}

}  // namespace borvanek::engine::outbound
