// Shadowsocks 2022 over TCP and UDP on top of its wire format (ss2022.h).
#include <openssl/rand.h>

#include "engine/outbound/datagrams.h"
#include "engine/outbound/internal.h"
#include "engine/outbound/shadowsocks/ss2022.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::outbound {
namespace {

using asio::use_awaitable;
namespace ss = shadowsocks;

// Throws instead of going on with unfilled bytes, so salts, session ids and padding lengths never
// come from an unfilled buffer.
void fillRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw std::runtime_error("shadowsocks 2022: no random numbers");
}
Bytes randomBytes(size_t n) {
  Bytes out(n);
  fillRandom(out);
  return out;
}
// Padding that hides the length of short first writes: 1 to 900 bytes below that size.
Bytes padding(size_t payloadSize, size_t limit = ss::kMaxPadding2022) {
  if (payloadSize >= limit) return {};
  std::uint8_t r[2];
  fillRandom(r);
  // r is 0 to 65535, so the length is 1 to limit - payloadSize. Example: a payload 10 bytes below
  // the limit gets 1 + r % 10, which is 1 to 10 bytes.
  return Bytes(1 + (size_t{r[0]} << 8 | r[1]) % (limit - payloadSize));
}

// The request header goes out with the first write, or with the first read or CloseWrite if none
// came before; Response2022 decrypts what comes back.
class Shadowsocks2022Stream final : public Stream {
 public:
  // resp_ uses req_.salt() and pool_, so req_ and pool_ must stay declared before resp_. The reply
  // is keyed with the last key, the user key.
  Shadowsocks2022Stream(std::unique_ptr<Stream> inner, ss::Cipher c, const std::vector<Bytes>& keys,
                        std::shared_ptr<ss::SaltPool> pool, Bytes address)
      : inner_(std::move(inner)),
        pool_(std::move(pool)),
        req_(c, keys, randomBytes(ss::KeySize(c))),
        resp_(c, keys.back(), req_.salt(), ss::SystemClock, pool_.get()),
        address_(std::move(address)) {}

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    // The server answers only after the request: a server-first protocol needs it sent now.
    if (!headerSent_) co_await Write({});
    // A read may complete no unit (a partial chunk), so reading continues until some plaintext
    // exists.
    while (plain_.size() == plainPos_) {
      plain_.clear();
      plainPos_ = 0;
      // Allocated on the first read only, and kept afterwards.
      if (raw_.empty()) raw_.resize(64 * 1024);
      size_t n = co_await inner_->ReadSome(raw_);
      if (n == 0) co_return 0;
      feed(n);
      // Reads on while the socket holds bytes and the caller's buffer has room, to return larger
      // pieces.
      while (plain_.size() < buf.size() && inner_->Available() > 0) {
        size_t more = co_await inner_->ReadSome(raw_);
        if (more == 0) break;  // the end shows again on the next read
        feed(more);
      }
    }
    // What does not fit stays in plain_ for the next call.
    size_t n = std::min(buf.size(), plain_.size() - plainPos_);
    std::copy_n(plain_.data() + plainPos_, n, buf.data());
    plainPos_ += n;
    co_return n;
  }

  Task<void> Write(std::span<const std::uint8_t> data) override {
    // The gate keeps concurrent writers from both seeing headerSent_ false and from overwriting
    // out_ during a write.
    co_await gate_.Enter();
    try {
      out_.clear();
      if (!headerSent_) {
        headerSent_ = true;
        // The padding is sized by the first data, so an empty first write (from ReadSome or
        // CloseWrite) gets the widest padding range.
        req_.SealHeader(address_, padding(data.size()), data, ss::SystemClock(), out_);
      } else if (!data.empty()) {
        req_.Seal(data, out_);
      }
      if (!out_.empty()) co_await inner_->Write(out_);
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
  }
  // Ensures the server gets the target address even when no data was written.
  Task<void> CloseWrite() override {
    if (!headerSent_) co_await Write({});
    co_await inner_->CloseWrite();
  }
  void Close() override { inner_->Close(); }

 private:
  void feed(size_t n) {
    if (auto st = resp_.Feed(std::span<const std::uint8_t>(raw_.data(), n), plain_); !st)
      throw std::runtime_error(st.error().message);
  }

  std::unique_ptr<Stream> inner_;
  // Shared with the outbound, so a repeated server salt is caught across all of its streams.
  std::shared_ptr<ss::SaltPool> pool_;
  ss::Request2022 req_;
  ss::Response2022 resp_;
  Bytes address_;
  bool headerSent_ = false;
  // out_ is reused by each write under the gate; raw_ holds ciphertext; plain_ from plainPos_
  // onwards holds plaintext not yet returned.
  Bytes out_, raw_, plain_;
  size_t plainPos_ = 0;
  transport::WriteGate gate_;
};

class Shadowsocks2022PacketConn final : public PacketConn {
 public:
  // Each packet connection gets its own random session id.
  Shadowsocks2022PacketConn(asio::ip::udp::socket s, asio::ip::udp::endpoint server, ss::Cipher c,
                            const std::vector<Bytes>& keys, transport::Log* log)
      : socket_(std::move(s)),
        server_(server),
        codec_(c, keys, sessionId(), ss::SystemClock),
        log_(log) {}
  bool TrySend(const Target& to, std::span<const std::uint8_t> payload) override {
    auto packet = seal(to, payload);
    return socket_.TrySendTo(packet, server_);
  }
  Task<void> Send(const Target& to, std::span<const std::uint8_t> payload) override {
    auto packet = seal(to, payload);
    co_await socket_.async_send_to(asio::buffer(packet), server_, use_awaitable);
  }
  Bytes seal(const Target& to, std::span<const std::uint8_t> payload) {
    Bytes address;
    if (auto st = AppendAddress(address, to); !st) throw std::runtime_error(st.error().message);
    // DNS queries are short and easy to spot by length: pad them as the protocol suggests.
    Bytes pad = to.port == 53 ? padding(payload.size()) : Bytes{};
    // Udp2022::Seal reads the nonce only for the ChaCha method; AES derives its nonce from the
    // header.
    std::uint8_t nonce[24];
    ss::DatagramRandom(nonce);
    return codec_.Seal(address, pad, payload, nonce);
  }
  Task<std::span<const std::uint8_t>> ReceiveView(Target& from) override {
    for (;;) {
      asio::ip::udp::endpoint ep;
      auto raw = co_await socket_.Next(ep);
      // Datagrams from any other endpoint are ignored.
      if (ep != server_) continue;
      auto plain = codec_.Open(raw);
      // dropped_ counts the drops; the first and every 100th are logged.
      if (!plain) {
        // Datagrams may be dropped; say why once in a while for whoever reads the log.
        if (log_ && dropped_++ % 100 == 0)
          log_->Info("shadowsocks 2022: datagram dropped: " + plain.error().message);
        continue;
      }
      auto used = source_.Decode(*plain, from);
      // A source address that does not decode, or that uses no bytes, drops the datagram.
      if (!used || *used == 0) continue;
      // opened_ keeps the returned view valid until the next ReceiveView.
      opened_ = std::move(*plain);
      co_return std::span<const std::uint8_t>(opened_).subspan(*used);
    }
  }
  void Close() override {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  // 8 random bytes read big-endian into one 64-bit id.
  static std::uint64_t sessionId() {
    std::uint8_t b[8];
    fillRandom(b);
    std::uint64_t v = 0;
    for (auto x : b) v = v << 8 | x;
    return v;
  }
  DatagramSocket socket_;
  LastAddress source_;  // of the replies
  Bytes opened_;        // the last datagram received, its view handed out
  asio::ip::udp::endpoint server_;
  ss::Udp2022 codec_;
  transport::Log* log_;
  size_t dropped_ = 0;
};

// Streams go through the dialer; datagrams go straight to the server's UDP port. All streams share
// one salt pool.
class Shadowsocks2022 final : public Outbound {
 public:
  Shadowsocks2022(Environment& env, std::unique_ptr<transport::Dialer> dialer, bool udp,
                  ss::Cipher c, std::vector<Bytes> keys)
      : env_(env), dialer_(std::move(dialer)), udp_(udp), cipher_(c), keys_(std::move(keys)) {}

  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    Bytes address;
    if (auto st = AppendAddress(address, target); !st) throw std::runtime_error(st.error().message);
    co_return std::make_unique<Shadowsocks2022Stream>(co_await dialer_->Dial(), cipher_, keys_,
                                                      pool_, std::move(address));
  }

  // Datagrams go straight to the server's UDP port; that exists only for the plain transport.
  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target&) override {
    if (!udp_) throw std::runtime_error("shadowsocks carries UDP only over the raw transport");
    // Only the first resolved address is used.
    auto addrs = co_await Resolve(env_, dialer_->server().host);
    asio::ip::udp::endpoint server(addrs.front(), dialer_->server().port);
    asio::ip::udp::socket s(co_await asio::this_coro::executor, server.protocol());
    // The socket is bound to the configured interface, like the dialer's connections.
    if (auto st = tun::BindToInterface(s.native_handle(), env_.interface); !st)
      throw std::runtime_error(st.error().message);
    co_return std::make_unique<Shadowsocks2022PacketConn>(std::move(s), server, cipher_, keys_,
                                                          env_.log);
  }

 private:
  Environment& env_;
  std::unique_ptr<transport::Dialer> dialer_;
  bool udp_;
  ss::Cipher cipher_;
  std::vector<Bytes> keys_;
  // One pool per outbound, handed to every stream it dials.
  std::shared_ptr<ss::SaltPool> pool_ = std::make_shared<ss::SaltPool>();
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> MakeShadowsocks2022(
    const config::ShadowsocksSettings& s, std::unique_ptr<transport::Dialer> dialer, bool udp,
    Environment& env) {
  // Anything but the two AES 2022 methods maps to ChaCha; MakeShadowsocks passes only the 2022
  // methods here.
  ss::Cipher c = s.method == config::ShadowsocksMethod::k2022Aes128Gcm ? ss::Cipher::kAes128Gcm
                 : s.method == config::ShadowsocksMethod::k2022Aes256Gcm
                     ? ss::Cipher::kAes256Gcm
                     : ss::Cipher::kChacha20Poly1305;
  // Key errors are reported with the method name in front.
  auto keys = ss::ParseKeys(c, s.password);
  if (!keys) return base::Fail("method \"" + s.methodName + "\": " + keys.error().message);
  return std::make_unique<Shadowsocks2022>(env, std::move(dialer), udp, c, std::move(*keys));
}

}  // namespace borvanek::engine::outbound
