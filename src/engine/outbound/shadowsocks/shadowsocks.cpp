// Shadowsocks over TCP and UDP on top of the AEAD wire format.
#include "engine/outbound/datagrams.h"
#include "engine/outbound/header_stream.h"
#include "engine/outbound/internal.h"
#include "engine/outbound/shadowsocks/aead.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::outbound {
namespace {

using asio::use_awaitable;
namespace ss = shadowsocks;

// Salts must never repeat: a failed draw fails the connection (or the datagram) rather than
// send a predictable salt, which would reuse the key's nonces.
// The per-thread store of the datagrams serves stream salts too: no draw (and no process-id
// check of the random generator) per connection.
Bytes randomBytes(size_t n) {
  Bytes out(n);
  ss::DatagramRandom(out);
  return out;
}

class ShadowsocksStream final : public HeaderThenData {
 public:
  ShadowsocksStream(std::unique_ptr<Stream> inner, ss::Cipher c, const Bytes& key, Bytes header)
      : HeaderThenData(std::move(inner)),
        enc_(c, key, randomBytes(ss::KeySize(c))),
        dec_(c, key),
        header_(std::move(header)) {}

 protected:
  // The address travels in the first chunk together with the first data.
  void EncodeFirst(std::span<const std::uint8_t> data, Bytes& out) override {
    header_.insert(header_.end(), data.begin(), data.end());
    enc_.Seal(header_, out);
    header_ = Bytes();
  }
  bool Encode(std::span<const std::uint8_t> data, Bytes& out) override {
    enc_.Seal(data, out);
    return true;
  }

  Task<size_t> Receive(std::span<std::uint8_t> buf) override {
    // Nothing waiting here and room in the caller's buffer for all that a read can complete:
    // the plaintext goes straight there, not through a buffer of ours and a copy.
    constexpr size_t kDirectLeast = 4096;
    while (plain_.size() == plainPos_ && buf.size() >= dec_.Held() + kDirectLeast) {
      transport::PooledBuffer raw;
      size_t room = std::min(raw.span().size(), buf.size() - dec_.Held());
      size_t n = co_await inner().ReadSome(raw.span().first(room));
      if (n == 0) co_return 0;
      size_t written = 0;
      if (auto st = dec_.FeedInto(std::span<const std::uint8_t>(raw.data(), n), buf, written); !st)
        throw std::runtime_error(st.error().message);
      if (written > 0) co_return written;
    }
    while (plain_.size() == plainPos_) {
      plainPos_ = 0;
      if (plain_.capacity() > kKeptCapacity) plain_ = Bytes();
      plain_.clear();
      // The ciphertext passes through a pooled buffer: an idle connection keeps none.
      transport::PooledBuffer raw;
      size_t n = co_await inner().ReadSome(raw.span());
      if (n == 0) co_return 0;
      plain_.reserve(n);  // room for all of it at once, not grown chunk by chunk
      if (auto st = dec_.Feed(std::span<const std::uint8_t>(raw.data(), n), plain_); !st)
        throw std::runtime_error(st.error().message);
      // Chunks carry 16 KiB at most: after a read that filled the buffer, take what else has
      // arrived too, so the application gets fewer, larger writes. A shorter read emptied the
      // socket, and asking would only cost a call.
      while (n == raw.span().size() && plain_.size() < buf.size() && inner().Available() > 0) {
        size_t more = co_await inner().ReadSome(raw.span());
        if (more == 0) break;  // the end shows again on the next read
        n = more;
        plain_.reserve(plain_.size() + more);
        if (auto st = dec_.Feed(std::span<const std::uint8_t>(raw.data(), more), plain_); !st)
          throw std::runtime_error(st.error().message);
      }
    }
    size_t n = std::min(buf.size(), plain_.size() - plainPos_);
    std::copy_n(plain_.data() + plainPos_, n, buf.data());
    plainPos_ += n;
    co_return n;
  }
  size_t Buffered() const override { return plain_.size() - plainPos_; }

 private:
  ss::Encryptor enc_;
  ss::Decryptor dec_;
  Bytes header_;
  Bytes plain_;
  size_t plainPos_ = 0;
};

class ShadowsocksPacketConn final : public PacketConn {
 public:
  ShadowsocksPacketConn(asio::ip::udp::socket s, asio::ip::udp::endpoint server, ss::Cipher c,
                        const Bytes& key)
      : socket_(std::move(s)), server_(server), cipher_(c), packets_(c, key) {}
  bool TrySend(const Target& to, std::span<const std::uint8_t> payload) override {
    seal(to, payload);
    return socket_.TrySendTo(sealed_, server_);
  }
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    seal(to, payload);
    co_await socket_.async_send_to(asio::buffer(sealed_), server_, use_awaitable);
  }
  void seal(const Target& to, std::span<const std::uint8_t> payload) {
    plain_.clear();
    if (auto st = AppendAddress(plain_, to); !st) throw std::runtime_error(st.error().message);
    plain_.insert(plain_.end(), payload.begin(), payload.end());
    std::uint8_t salt[32];
    std::span<std::uint8_t> saltSpan(salt, ss::KeySize(cipher_));
    ss::DatagramRandom(saltSpan);
    packets_.Seal(saltSpan, plain_, sealed_);
  }
  Task<std::span<const std::uint8_t>> ReceiveView(Target& from) override {
    for (;;) {
      asio::ip::udp::endpoint ep;
      auto raw = co_await socket_.Next(ep);
      if (ep != server_) continue;
      // Not ours or damaged: datagrams may be dropped.
      if (!packets_.Open(raw, opened_)) continue;
      auto used = source_.Decode(opened_, from);
      if (!used || *used == 0) continue;
      co_return std::span<const std::uint8_t>(opened_).subspan(*used);
    }
  }
  void Close() override {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  DatagramSocket socket_;
  LastAddress source_;  // of the replies
  asio::ip::udp::endpoint server_;
  ss::Cipher cipher_;
  ss::PacketCipher packets_;
  Bytes plain_, opened_, sealed_;
};

class Shadowsocks final : public Outbound {
 public:
  Shadowsocks(Environment& env, std::unique_ptr<transport::Dialer> dialer, bool udp, ss::Cipher c,
              Bytes key)
      : env_(env), dialer_(std::move(dialer)), udp_(udp), cipher_(c), key_(std::move(key)) {}

  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    Bytes header;
    if (auto st = AppendAddress(header, target); !st) throw std::runtime_error(st.error().message);
    co_return std::make_unique<ShadowsocksStream>(co_await dialer_->Dial(), cipher_, key_,
                                                  std::move(header));
  }

  // Datagrams go straight to the server's UDP port; that exists only for the plain transport.
  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target&) override {
    if (!udp_) throw std::runtime_error("shadowsocks carries UDP only over the raw transport");
    const auto& server = dialer_->server();
    auto addrs = co_await Resolve(env_, server.host);
    asio::ip::udp::endpoint ep(addrs.front(), server.port);
    asio::ip::udp::socket s(co_await asio::this_coro::executor, ep.protocol());
    if (auto st = tun::BindToInterface(s.native_handle(), env_.interface); !st)
      throw std::runtime_error(st.error().message);
    co_return std::make_unique<ShadowsocksPacketConn>(std::move(s), ep, cipher_, key_);
  }

 private:
  Environment& env_;
  std::unique_ptr<transport::Dialer> dialer_;
  bool udp_;
  ss::Cipher cipher_;
  Bytes key_;
};

}  // namespace

std::string ServerHost(const config::Endpoint& e) {
  return e.ip ? config::FormatAddress(*e.ip) : e.host;
}

base::Result<std::unique_ptr<Outbound>> MakeShadowsocks(const config::Outbound& cfg,
                                                        const config::ShadowsocksSettings& s,
                                                        std::unique_ptr<transport::Dialer> dialer,
                                                        Environment& env) {
  bool udp = cfg.stream.network == config::Network::kRaw && !cfg.stream.raw.httpHeader &&
             cfg.stream.security == config::Security::kNone;
  ss::Cipher c;
  switch (s.method) {
    case config::ShadowsocksMethod::kAes128Gcm:
      c = ss::Cipher::kAes128Gcm;
      break;
    case config::ShadowsocksMethod::kAes256Gcm:
      c = ss::Cipher::kAes256Gcm;
      break;
    case config::ShadowsocksMethod::kChacha20Poly1305:
      c = ss::Cipher::kChacha20Poly1305;
      break;
    case config::ShadowsocksMethod::kXChacha20Poly1305:
      c = ss::Cipher::kXChacha20Poly1305;
      break;
    case config::ShadowsocksMethod::k2022Aes128Gcm:
    case config::ShadowsocksMethod::k2022Aes256Gcm:
    case config::ShadowsocksMethod::k2022Chacha20Poly1305:
      return MakeShadowsocks2022(s, std::move(dialer), udp, env);
    default:
      return base::Fail("method \"" + s.methodName + "\" is not supported yet");
  }
  return std::make_unique<Shadowsocks>(env, std::move(dialer), udp, c,
                                       ss::DeriveKey(s.password, ss::KeySize(c)));
}

}  // namespace borvanek::engine::outbound
