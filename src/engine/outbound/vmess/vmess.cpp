// VMess (AEAD header, alterId 0) over the stream the dialer composes, TCP and UDP.
#include <openssl/rand.h>

#include <chrono>

#include "engine/outbound/header_stream.h"
#include "engine/outbound/internal.h"
#include "engine/outbound/vmess/aead.h"

namespace borvanek::engine::outbound {
namespace {

// Fills a value-initialized T with sizeof T bytes from OpenSSL's generator. It is only meaningful
// for types where every byte pattern is a valid value, such as the unsigned integers used below.
template <class T>
T randomValue() {
  T v{};
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// The sealed request header goes out with the first data; the body runs in chunks both ways.
// For UDP every write is one datagram and travels as one chunk, and every read returns one.
class VmessStream final : public HeaderThenData {
 public:
  // The request side seals with the request's own body key and IV. The response side opens with
  // ResponseKey applied to each of them. Chunking is decided once, from the kChunkStream bit. With
  // security "zero" the options are 0, so data in both directions passes untouched.
  VmessStream(std::unique_ptr<Stream> inner, const vmess::Request& r, Bytes header, bool packets)
      : HeaderThenData(std::move(inner)),
        header_(std::move(header)),
        chunked_(r.options & vmess::kChunkStream),
        packets_(packets),
        responseAuth_(r.responseAuth),
        respKey_(vmess::ResponseKey(r.bodyKey)),
        respIV_(vmess::ResponseKey(r.bodyIV)),
        sealer_(r.security, r.options, r.bodyKey, r.bodyIV),
        opener_(r.security, r.options, respKey_, respIV_) {}

 protected:
  // header_ is moved out, so the header goes out exactly once. A first write with no data still
  // sends the header alone. Later data goes through Encode.
  void EncodeFirst(std::span<const std::uint8_t> data, Bytes& out) override {
    out = std::move(header_);
    if (data.empty()) return;
    if (chunked_)
      sealer_.Seal(data, out);
    else
      out.insert(out.end(), data.begin(), data.end());
  }
  // Only chunked streams produce encoded bytes here. Otherwise it returns false and leaves out
  // untouched.
  bool Encode(std::span<const std::uint8_t> data, Bytes& out) override {
    if (!chunked_) return false;
    sealer_.Seal(data, out);
    return true;
  }
  // Only chunked streams have an end marker. Without chunks the stream simply stops.
  void EncodeEnd(Bytes& out) override {
    if (chunked_) sealer_.SealEnd(out);
  }

  // The order matters. Bytes already opened but not yet handed out come first. The response header
  // must be read once before any body. Without chunks, the bytes that arrived behind the header
  // are served next, then plain reads of the inner stream.
  Task<size_t> Receive(std::span<std::uint8_t> buf) override {
    if (pendingPos_ < pending_.size()) co_return take(buf);
    if (!answered_) co_await readResponse();
    if (!chunked_) {
      if (!raw_.empty()) {
        pending_ = std::move(raw_);
        raw_.clear();
        pendingPos_ = 0;
        co_return take(buf);
      }
      co_return co_await inner().ReadSome(buf);
    }
    // At this point pending_ has been fully taken (pendingPos_ equals its size), so it can be
    // reset.
    pending_.clear();
    pendingPos_ = 0;
    for (;;) {
      // Next replaces chunk_ with the opened payload. Its errors are final, so they end the stream
      // with an exception.
      auto st = opener_.Next(chunk_);
      if (!st) throw std::runtime_error(st.error().message);
      // Example for a stream with a 100-byte buf and two buffered 60-byte chunks. The first gives
      // 60 bytes, fewer than 100, so the loop goes on. The second makes 120, take returns 100, and
      // 20 stay in pending_ for the next call.
      if (*st == vmess::ChunkOpener::State::kChunk) {
        pending_.insert(pending_.end(), chunk_.begin(), chunk_.end());
        // A datagram is one chunk; a stream takes every chunk already here.
        if (packets_ || pending_.size() >= buf.size()) co_return take(buf);
        continue;
      }
      // Payload gathered before kNeedMore or kEnd is returned first. The end is then reported on
      // the following call.
      if (!pending_.empty()) co_return take(buf);
      if (*st == vmess::ChunkOpener::State::kEnd) co_return 0;
      // In chunked mode readResponse never fills raw_, so raw_ serves as the read buffer. It is
      // grown once to 64 KiB and reused.
      if (raw_.size() < 64 * 1024) raw_.resize(64 * 1024);
      size_t n = co_await inner().ReadSome(raw_);
      // An inner end before the empty end chunk is reported like a clean end, as 0.
      if (n == 0) co_return 0;
      opener_.Push(std::span<const std::uint8_t>(raw_.data(), n));
    }
  }

 private:
  // Accumulates bytes in head until OpenResponse reports how many it consumed. The first pass runs
  // on an empty head and yields 0 (incomplete). Bytes past the header belong to the body: chunked
  // mode pushes them into the opener, and raw mode keeps them in raw_ for Receive.
  Task<void> readResponse() {
    Bytes head;
    for (;;) {
      auto size = vmess::OpenResponse(respKey_, respIV_, responseAuth_, head);
      if (!size) throw std::runtime_error(size.error().message);
      if (*size) {
        answered_ = true;
        std::span<const std::uint8_t> rest(head.data() + *size, head.size() - *size);
        if (chunked_)
          opener_.Push(rest);
        else
          raw_.assign(rest.begin(), rest.end());
        co_return;
      }
      std::uint8_t piece[4096];
      size_t n = co_await inner().ReadSome(piece);
      // If the connection ends before a complete, matching response header arrives, the stream
      // fails rather than returning 0.
      if (n == 0)
        throw std::runtime_error(
            "vmess: the server closed the connection without answering (wrong UUID, or a "
            "clock more than two minutes off?)");
      head.insert(head.end(), piece, piece + n);
    }
  }

  // Copies as much of the unread part of pending_ as fits in buf and advances pendingPos_. It
  // returns 0 only for an empty buf or when nothing is pending.
  size_t take(std::span<std::uint8_t> buf) {
    size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
    std::copy_n(pending_.data() + pendingPos_, n, buf.data());
    pendingPos_ += n;
    return n;
  }

  Bytes header_;
  bool chunked_, packets_;
  std::uint8_t responseAuth_;
  vmess::Block respKey_, respIV_;
  vmess::ChunkSealer sealer_;
  vmess::ChunkOpener opener_;
  // Set once the response header has been consumed; from then on Receive goes straight to the
  // body.
  bool answered_ = false;
  // raw_ holds the unchunked bytes that followed the header, or the read buffer in chunked mode.
  // chunk_ holds the last opened payload, and pending_ the payload not yet handed to the caller.
  Bytes raw_, chunk_, pending_;
  size_t pendingPos_ = 0;
};

// UDP over a packet-mode VmessStream whose destination is fixed in the request header. The
// per-send target is ignored, and every reply is reported as coming from target_.
class VmessPacketConn final : public BufferedPacketConn {
 public:
  VmessPacketConn(std::unique_ptr<Stream> s, Target target)
      : stream_(std::move(s)), target_(std::move(target)) {}
  Task<void> Send(const Target&, std::span<const std::uint8_t> payload) override {
    // Datagrams that one chunk cannot carry are dropped without error. These are empty ones (an
    // empty chunk is the stream's end marker) and ones larger than kMaxChunkPayload.
    if (payload.empty() || payload.size() > vmess::kMaxChunkPayload) co_return;  // cannot carry
    co_await stream_->Write(payload);
  }
  Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) override {
    size_t n = co_await stream_->ReadSome(buf);
    // For UDP a stream end is an error, never an empty datagram.
    if (n == 0) throw std::runtime_error("vmess: the server closed the UDP session");
    from = target_;
    co_return n;
  }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<Stream> stream_;
  Target target_;
};

// Each Dial and ListenPacket builds a fresh request with new random keys, IV, response byte,
// padding and nonce, then opens one transport connection for it.
class Vmess final : public Outbound {
 public:
  Vmess(std::unique_ptr<transport::Dialer> dialer, vmess::Block cmdKey, vmess::Security security,
        std::uint8_t options)
      : dialer_(std::move(dialer)), cmdKey_(cmdKey), security_(security), options_(options) {}

  Task<std::unique_ptr<Stream>> Dial(const Target& target) override {
    auto r = request(vmess::Command::kTcp, target);
    auto header = vmess::SealRequest(r);
    if (!header) throw std::runtime_error(header.error().message);
    // The header is sealed before dialing, so a sealing failure throws without opening a
    // connection.
    co_return std::make_unique<VmessStream>(co_await dialer_->Dial(), r, std::move(*header), false);
  }

  Task<std::unique_ptr<PacketConn>> ListenPacket(const Target& target) override {
    auto r = request(vmess::Command::kUdp, target);
    // Without chunks a datagram's edges would be lost: UDP always goes in chunks.
    if (!(r.options & vmess::kChunkStream)) r.options = vmess::kChunkStream | vmess::kChunkMasking;
    auto header = vmess::SealRequest(r);
    if (!header) throw std::runtime_error(header.error().message);
    auto s = std::make_unique<VmessStream>(co_await dialer_->Dial(), r, std::move(*header), true);
    co_return std::make_unique<VmessPacketConn>(std::move(s), target);
  }

 private:
  // Time is whole seconds since the Unix epoch. The padding length is a random byte modulo 16, for
  // example 167 % 16 = 7 bytes, so it always stays within 0 to 15.
  vmess::Request request(vmess::Command cmd, const Target& target) {
    vmess::Request r;
    r.cmdKey = cmdKey_;
    RAND_bytes(r.bodyKey.data(), 16);
    RAND_bytes(r.bodyIV.data(), 16);
    r.responseAuth = randomValue<std::uint8_t>();
    r.options = options_;
    r.security = security_;
    r.command = cmd;
    r.target = target;
    r.padding.resize(randomValue<std::uint8_t>() % 16);
    if (!r.padding.empty()) RAND_bytes(r.padding.data(), static_cast<int>(r.padding.size()));
    r.time = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    r.authRandom = randomValue<std::uint32_t>();
    RAND_bytes(r.nonce.data(), 8);
    return r;
  }

  std::unique_ptr<transport::Dialer> dialer_;
  vmess::Block cmdKey_;
  vmess::Security security_;
  std::uint8_t options_;
};

}  // namespace

// Maps the configured security word to the wire security and options. Auto and AES-128-GCM keep
// all three options, and ChaCha20-Poly1305 keeps them too. "none" drops global padding, and "zero"
// clears every option. The command key is derived once here from the UUID.
base::Result<std::unique_ptr<Outbound>> MakeVmess(const config::VmessSettings& s,
                                                  std::unique_ptr<transport::Dialer> dialer) {
  // The options the reference client sends for each security word.
  using namespace vmess;
  Security sec = Security::kAes128Gcm;
  std::uint8_t options = kChunkStream | kChunkMasking | kGlobalPadding;
  switch (s.security) {
    case config::VmessSecurity::kAuto:  // AES-GCM: every x86-64 processor accelerates it
    case config::VmessSecurity::kAes128Gcm:
      break;
    case config::VmessSecurity::kChacha20Poly1305:
      sec = Security::kChacha20Poly1305;
      break;
    case config::VmessSecurity::kNone:
      sec = Security::kNone;
      options = kChunkStream | kChunkMasking;
      break;
    case config::VmessSecurity::kZero:  // no chunks at all: the data as it is
      sec = Security::kNone;
      options = 0;
      break;
  }
  return std::make_unique<Vmess>(std::move(dialer), CmdKey(s.id), sec, options);
}

}  // namespace borvanek::engine::outbound
