/*
 * Implements an mKCP client: a reliable, ordered byte stream to one server over one UDP socket,
 * one segment per datagram. Write cuts data into numbered segments on a send queue, and
 * updateLoop's flush sends due segments, acknowledgements and keep-alives each tick. PacketCodec
 * wraps every segment in an optional disguise header plus either AES-128-GCM or a checksum with
 * byte mixing. recvLoop opens each datagram from the server, parses its segments and hands them to
 * input, which fills the reorder map, drops acknowledged segments and drives the close states,
 * while Read drains the map in order. The two loops and every pending Read and Write hold a
 * shared_ptr to the Connection, so it outlives the KcpStream that dropped it.
 */
#include "engine/transport/kcp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#ifdef __linux__
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "engine/transport/dialer.h"
#include "engine/tun/tun.h"

namespace borvanek::engine::transport {
namespace kcp {
namespace {

// 4 bytes of conv, command and option, plus timestamp, number, una and a 2-byte length: 4 + 14 =
// 18, as AppendSegment writes it.
constexpr size_t kDataOverhead = 18;  // a data segment's fixed part
// Caps the numbers in one ack segment and in flushAcks' held-back list; the wire count is one
// byte, so 128 fits.
constexpr size_t kAckNumberLimit = 128;
// The server sends everything its window allows in one burst each tick: about 1,550 segments
// with the default 2 MB write buffer. A socket buffer of the system's default size (about 100
// datagrams on Linux) drops most of such a burst before the reader wakes, and every dropped
// segment then waits for the server's retransmission timer.
constexpr int kSocketReceiveBuffer = 4 << 20;
// Segments held out of order. The window a receiver announces does not bound what the server
// sends: it sends its whole window (the 2 MB write buffer, about 1,550 segments, and more while
// an early hole keeps its first unacknowledged number back), so a receiver that takes only what
// it announced drops most of every burst behind a lost segment and each waits for a timeout.
// Holding up to this many costs at most about 5 MB while a hole lasts.
constexpr std::uint32_t kReorderLimit = 4096;

// Big-endian writers and reader; put16 keeps only the low 16 bits of v.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// 32-bit FNV-1a over data; the unsealed codec stores it as the packet checksum.
std::uint32_t fnv1a(std::span<const std::uint8_t> data) {
  std::uint32_t h = 2166136261u;
  for (auto b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// Bytes of disguise header that writeHeader emits for each type, and that Open strips before
// anything else.
size_t headerSize(HeaderType h) {
  switch (h) {
    case HeaderType::kNone:
      return 0;
    case HeaderType::kSrtp:
    case HeaderType::kUtp:
    case HeaderType::kWireguard:
      return 4;
    case HeaderType::kWechatVideo:
    case HeaderType::kDtls:
      return 13;
  }
  return 0;
}

// AES-128-GCM with a 12-byte nonce; false when authentication fails.
bool gcm(bool seal, const Bytes& key, const std::uint8_t* nonce, std::span<const std::uint8_t> in,
         Bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) throw std::bad_alloc();
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce, seal) == 1;
  // When opening, the last 16 bytes of in are the tag, so in must hold at least 16 bytes; Open
  // checks that first.
  size_t body = seal ? in.size() : in.size() - 16;
  size_t at = out.size();
  // out grows at its end, so whatever the caller already put there (header, nonce) stays in front
  // of the result.
  out.resize(at + body + (seal ? 16 : 0));
  if (!seal)
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                   const_cast<std::uint8_t*>(in.data() + body)) == 1;
  ok = ok && EVP_CipherUpdate(ctx, out.data() + at, &len, in.data(), static_cast<int>(body)) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + at + len, &len) == 1;
  // Sealing appends the 16-byte tag right after the ciphertext.
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + body);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

// Layout: conv (16 bits), command, option, then per command: data has timestamp, number, una and a
// 16-bit length with payload; ack has window, receive-next, timestamp, a count byte and the
// numbers; all others have three 32-bit fields.
void AppendSegment(const Segment& s, Bytes& out) {
  put16(out, s.conv);
  out.push_back(static_cast<std::uint8_t>(s.cmd));
  out.push_back(s.option);
  switch (s.cmd) {
    case Command::kData:
      put32(out, s.timestamp);
      put32(out, s.number);
      put32(out, s.sendingNext);
      put16(out, static_cast<std::uint32_t>(s.payload.size()));
      out.insert(out.end(), s.payload.begin(), s.payload.end());
      break;
    case Command::kAck:
      put32(out, s.receivingWindow);
      put32(out, s.receivingNext);
      put32(out, s.timestamp);
      // The count is one byte, so callers keep numbers at 128 or fewer (flushAcks' limit).
      out.push_back(static_cast<std::uint8_t>(s.numbers.size()));
      for (auto n : s.numbers) put32(out, n);
      break;
    default:
      put32(out, s.sendingNext);
      put32(out, s.receivingNext);
      put32(out, s.peerRto);
  }
}

// Parses back-to-back segments. A truncated one ends parsing with false, but the segments before
// it stay in out; recvLoop still uses them.
bool ParseSegments(std::span<const std::uint8_t> p, std::vector<Segment>& out) {
  while (p.size() >= 4) {
    Segment s;
    s.conv = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    s.cmd = static_cast<Command>(p[2]);
    s.option = p[3];
    p = p.subspan(4);
    if (s.cmd == Command::kData) {
      if (p.size() < 14) return false;
      s.timestamp = get32(&p[0]);
      s.number = get32(&p[4]);
      s.sendingNext = get32(&p[8]);
      size_t len = size_t{p[12]} << 8 | p[13];
      if (p.size() < 14 + len) return false;
      s.payload.assign(p.begin() + 14, p.begin() + 14 + static_cast<std::ptrdiff_t>(len));
      p = p.subspan(14 + len);
    } else if (s.cmd == Command::kAck) {
      if (p.size() < 13) return false;
      s.receivingWindow = get32(&p[0]);
      s.receivingNext = get32(&p[4]);
      s.timestamp = get32(&p[8]);
      size_t count = p[12];
      if (p.size() < 13 + 4 * count) return false;
      for (size_t i = 0; i < count; ++i) s.numbers.push_back(get32(&p[13 + 4 * i]));
      p = p.subspan(13 + 4 * count);
    } else {
      if (p.size() < 12) return false;
      s.sendingNext = get32(&p[0]);
      s.receivingNext = get32(&p[4]);
      s.peerRto = get32(&p[8]);
      p = p.subspan(12);
    }
    out.push_back(std::move(s));
  }
  // True only when the bytes end exactly at a segment boundary; 1 to 3 stray trailing bytes give
  // false.
  return p.empty();
}

// An empty name means no header; any name not listed fails with a message naming it.
base::Result<HeaderType> ParseHeaderType(std::string_view name) {
  if (name.empty() || name == "none") return HeaderType::kNone;
  if (name == "srtp") return HeaderType::kSrtp;
  if (name == "utp") return HeaderType::kUtp;
  if (name == "wechat-video") return HeaderType::kWechatVideo;
  if (name == "dtls") return HeaderType::kDtls;
  if (name == "wireguard") return HeaderType::kWireguard;
  return base::Fail("mKCP header type \"" + std::string(name) + "\" is not known");
}

// A non-empty seed turns on AES-128-GCM; an empty one leaves the checksum framing.
PacketCodec::PacketCodec(HeaderType header, const std::string& seed,
                         std::function<void(std::span<std::uint8_t>)> random)
    : header_(header), sealed_(!seed.empty()), random_(std::move(random)) {
  if (sealed_) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size(), digest);
    // The key is the first 16 bytes of the seed's SHA-256.
    key_.assign(digest, digest + 16);
  }
  std::uint8_t r[2];
  random_(r);
  number16_ = static_cast<std::uint16_t>(r[0] << 8 | r[1]);
  // With DTLS the random 16-bit value is the epoch and the 32-bit counter starts at 0; other types
  // start both counters at the random value.
  number32_ = header == HeaderType::kDtls ? 0 : number16_;
}

// Header plus either 12-byte nonce and 16-byte tag, or 4-byte checksum and 2-byte length. Unsealed
// with no header: 6; sealed with a 4-byte header: 32.
size_t PacketCodec::Overhead() const { return headerSize(header_) + (sealed_ ? 12 + 16 : 6); }

void PacketCodec::writeHeader(Bytes& out) {
  switch (header_) {
    case HeaderType::kNone:
      break;
    case HeaderType::kSrtp:
      put16(out, 0xB5E8);
      // Counter headers change per packet: this one increments before writing, the 32-bit one
      // below likewise, and DTLS's sequence after writing.
      put16(out, ++number16_);
      break;
    case HeaderType::kUtp:
      put16(out, number16_);
      out.push_back(1);
      out.push_back(0);
      break;
    case HeaderType::kWechatVideo: {
      out.push_back(0xA1);
      out.push_back(0x08);
      put32(out, ++number32_);
      const std::uint8_t tail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      out.insert(out.end(), tail, tail + sizeof tail);
      break;
    }
    case HeaderType::kDtls:
      out.push_back(23);
      out.push_back(254);
      out.push_back(253);
      put16(out, number16_);  // epoch
      out.push_back(0);
      out.push_back(0);
      put32(out, number32_++);
      // The length field adds 17 per packet and falls back by 50 once past 100, so it stays
      // bounded: from 85 the next is 52.
      put16(out, dtlsLength_);
      dtlsLength_ = static_cast<std::uint16_t>(dtlsLength_ + 17);
      if (dtlsLength_ > 100) dtlsLength_ = static_cast<std::uint16_t>(dtlsLength_ - 50);
      break;
    case HeaderType::kWireguard:
      out.insert(out.end(), {0x04, 0x00, 0x00, 0x00});
      break;
  }
}

// Each call seals one buffer of segments into one datagram; the DTLS and counter headers advance
// on every call.
Bytes PacketCodec::Seal(std::span<const std::uint8_t> segments) {
  Bytes out;
  out.reserve(segments.size() + Overhead());
  writeHeader(out);
  // Sealed layout: header, a fresh random 12-byte nonce, then ciphertext and tag.
  if (sealed_) {
    std::uint8_t nonce[12];
    random_(nonce);
    out.insert(out.end(), nonce, nonce + 12);
    gcm(true, key_, nonce, segments, out);
    return out;
  }
  // Reserves 4 bytes for the checksum, written once the length and segments it covers are in
  // place.
  size_t at = out.size();
  out.resize(at + 4);
  put16(out, static_cast<std::uint32_t>(segments.size()));
  out.insert(out.end(), segments.begin(), segments.end());
  // The checksum covers the 2-byte length and the segments, not the header.
  std::uint32_t sum = fnv1a(std::span(out).subspan(at + 4));
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(sum >> (8 * (3 - i)));
  // Each byte is mixed with the one four places before it, front to back.
  for (size_t i = at + 4; i < out.size(); ++i) out[i] ^= out[i - 4];
  return out;
}

// Returns the plain segment bytes, or nullopt when the packet is too short, fails GCM
// authentication, or fails the checksum or length check.
std::optional<Bytes> PacketCodec::Open(std::span<const std::uint8_t> packet) const {
  size_t h = headerSize(header_);
  if (packet.size() < h) return std::nullopt;
  packet = packet.subspan(h);
  Bytes out;
  if (sealed_) {
    // Needs at least a nonce and a tag; an empty ciphertext is allowed.
    if (packet.size() < 12 + 16) return std::nullopt;
    if (!gcm(false, key_, packet.data(), packet.subspan(12), out)) return std::nullopt;
    return out;
  }
  if (packet.size() < 6) return std::nullopt;
  Bytes b(packet.begin(), packet.end());
  // Undoes Seal's mixing back to front: each byte is unmixed while the one four places before it
  // still holds its mixed value, as it did when Seal mixed it.
  for (size_t i = b.size(); i-- > 4;) b[i] ^= b[i - 4];
  if (get32(b.data()) != fnv1a(std::span(b).subspan(4))) return std::nullopt;
  // The length field must equal the bytes left after checksum and length, exactly.
  if ((size_t{b[4]} << 8 | b[5]) != b.size() - 6) return std::nullopt;
  out.assign(b.begin() + 6, b.end());
  return out;
}

namespace {

// Close steps, as Close, input and flush drive them: a local close goes to kReadyToClose, a peer's
// close flag to kPeerClosed, a peer's Terminate to kPeerTerminating; all lead to kTerminating,
// which sends Terminate each tick, and then kTerminated, which closes the socket.
enum class State {
  kActive,
  kReadyToClose,
  kPeerClosed,
  kTerminating,
  kPeerTerminating,
  kTerminated
};

// Serial-number comparison: a is before b.
bool before(std::uint32_t a, std::uint32_t b) { return a - b > 0x7FFFFFFF; }

// One mKCP session; every member runs on the socket's executor. Sending keeps numbered segments in
// sendq_ until acknowledged, receiving keeps out-of-order payloads in window_ and pending acks in
// acks_, and the RTT fields set the retransmission timeout.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::udp::socket socket, asio::ip::udp::endpoint server, const Options& o,
             Log* log)
      : socket_(std::move(socket)),
        server_(server),
        o_(o),
        log_(log),
        codec_(o.header, o.seed,
               [](std::span<std::uint8_t> b) {
                 if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
                   throw std::runtime_error("kcp: no random numbers");
               }),
        dataIn_(socket_.get_executor(), asio::steady_timer::time_point::max()),
        dataOut_(socket_.get_executor(), asio::steady_timer::time_point::max()),
        update_(socket_.get_executor()),
        since_(std::chrono::steady_clock::now()) {
    // A random 16-bit conversation id goes on every segment; input stops at the first segment
    // carrying another id.
    std::uint8_t r[2];
    RAND_bytes(r, 2);
    conv_ = static_cast<std::uint16_t>(r[0] << 8 | r[1]);
    // Payload per segment: with MTU 1350 and no header, unsealed, 1350 - 18 - 6 = 1326.
    mss_ = o.mtu - kDataOverhead - codec_.Overhead();
    // Ticks per second, tti clamped to at least 1 ms: tti 50 gives 20.
    size_t perTick = 1000 / std::max<std::uint32_t>(o.tti, 1);
    // Capacity in MB per second, over MTU and ticks: 5 MB, MTU 1350, tti 50 gives about 194
    // segments a tick; never under 8.
    sendInFlight_ = std::max<std::uint32_t>(
        8, static_cast<std::uint32_t>(o.uplinkCapacity * 1024 * 1024 / o.mtu / perTick));
    recvWindow_ = std::max<std::uint32_t>(
        8, static_cast<std::uint32_t>(o.downlinkCapacity * 1024 * 1024 / o.mtu / perTick));
    // Segments Write may queue: 2 MB over MTU 1350 is 1553.
    sendBuffer_ = o.writeBuffer / o.mtu;
    controlWindow_ = sendInFlight_;
    // The tick length is the floor for the smoothed RTT.
    minRtt_ = o.tti;
  }

  // Each loop keeps a shared_ptr, so the connection stays alive until both loops end, after
  // kTerminated.
  void Start() {
    asio::co_spawn(
        socket_.get_executor(), [self = shared_from_this()] { return self->recvLoop(); },
        asio::detached);
    asio::co_spawn(
        socket_.get_executor(), [self = shared_from_this()] { return self->updateLoop(); },
        asio::detached);
  }

  // Returns 0 once a close has begun locally, or after the peer's Terminate once all data already
  // in order is read; a peer's close flag alone still lets reads go on.
  Task<size_t> Read(std::span<std::uint8_t> buf) {
    auto self = shared_from_this();
    for (;;) {
      if (state_ == State::kReadyToClose || state_ == State::kTerminating ||
          state_ == State::kTerminated)
        co_return 0;
      // In-order segments move to pending_ only once pending_ is used up, so at most one batch is
      // held twice.
      if (pendingPos_ == pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
        // Take every segment that is in order now; the window moves on as the reader takes.
        for (auto it = window_.find(recvNext_); it != window_.end(); it = window_.find(recvNext_)) {
          pending_.insert(pending_.end(), it->second.begin(), it->second.end());
          window_.erase(it);
          ++recvNext_;
        }
        // The receive point moved; wake gets an update out soon instead of after the idle wait.
        if (!pending_.empty()) wake();
      }
      if (pendingPos_ < pending_.size()) {
        size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
        std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
        pendingPos_ += n;
        co_return n;
      }
      if (state_ == State::kPeerTerminating) co_return 0;
      // dataIn_ never expires on its own; input and state changes cancel it to wake this reader.
      co_await dataIn_.async_wait(kNoThrow);
    }
  }

  // Buffered bytes plus 1 when the next in-order segment is waiting, so it is nonzero whenever
  // Read would return data without waiting.
  size_t Available() const {
    return pending_.size() - pendingPos_ + (window_.contains(recvNext_) ? 1 : 0);
  }

  // Splits data into mss_-sized segments; throws once the state has left kActive, even partway
  // through.
  Task<void> Write(std::span<const std::uint8_t> data) {
    auto self = shared_from_this();
    while (!data.empty()) {
      if (state_ != State::kActive) throw std::runtime_error("kcp: the connection has closed");
      // Waits while the queue is over sendBuffer_; acks and state changes cancel dataOut_.
      if (sendq_.size() > sendBuffer_) {
        co_await dataOut_.async_wait(kNoThrow);
        continue;
      }
      size_t n = std::min(data.size(), mss_);
      sendq_.push_back({nextNumber_++, Bytes(data.begin(), data.begin() + n)});
      data = data.subspan(n);
      wake();
    }
  }

  // Wakes any waiting Read or Write first; a Write then sees the new state and throws.
  void Close() {
    notifyAll();
    switch (state_) {
      case State::kActive:
        setState(State::kReadyToClose);
        break;
      case State::kPeerClosed:
        setState(State::kTerminating);
        break;
      case State::kPeerTerminating:
        setState(State::kTerminated);
        break;
      default:
        break;
    }
    wake();
  }

 private:
  // A queued segment: timeout is when it is due (0 is due at once), transmit counts sends.
  struct Pending {
    std::uint32_t number;
    Bytes payload;
    std::uint32_t timeout = 0, timestamp = 0, transmit = 0;
  };
  // nextFlush is when this ack may be repeated; 0 means at the next flush.
  struct Ack {
    std::uint32_t number, timestamp, nextFlush = 0;
  };

  // Milliseconds since construction, cut to 32 bits; it wraps after about 49 days.
  std::uint32_t now() const {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - since_)
                                          .count());
  }
  // Cancelling the wait timers is how readers and writers are woken.
  void notifyAll() {
    dataIn_.cancel();
    dataOut_.cancel();
  }
  // Runs an update soon unless one is already due within a tick.
  void wake() {
    if (idle_) update_.cancel();
  }

  // Every change records its start time for flush's timeouts and wakes waiters. Once the peer
  // closes or termination starts, unsent data is dropped and firstUna_ jumps to nextNumber_.
  void setState(State s) {
    state_ = s;
    stateBegin_ = now();
    switch (s) {
      case State::kPeerClosed:
      case State::kTerminating:
      case State::kPeerTerminating:
        sendq_.clear();  // nothing more will be sent
        findFirstUnacknowledged();
        break;
      case State::kTerminated: {
        sendq_.clear();
        asio::error_code ec;
        socket_.close(ec);
        break;
      }
      default:
        break;
    }
    notifyAll();
  }

  // Every segment carries the close flag while a local close waits for the send queue to empty.
  std::uint8_t option() const { return state_ == State::kReadyToClose ? kOptionClose : 0; }

  // Each segment is sealed into its own datagram; send errors are ignored.
  void output(const Segment& s) {
    scratch_.clear();
    AppendSegment(s, scratch_);
    auto packet = codec_.Seal(scratch_);
    asio::error_code ec;
    socket_.send_to(asio::buffer(packet), server_, 0, ec);  // a full buffer drops it, as UDP may
  }

  // Ping and Terminate both carry receive-next, first unacknowledged number and our RTO.
  void ping(std::uint32_t current, Command cmd) {
    Segment s;
    s.conv = conv_;
    s.cmd = cmd;
    s.option = option();
    s.receivingNext = recvNext_;
    s.sendingNext = firstUna_;
    s.peerRto = rto_;
    output(s);
    lastPing_ = current;
  }

  // Marks firstUna_ as changed so flushData sends a ping when no data segment carries it.
  void findFirstUnacknowledged() {
    std::uint32_t first = sendq_.empty() ? nextNumber_ : sendq_.front().number;
    if (first != firstUna_) firstUnaUpdated_ = true;
    firstUna_ = first;
  }

  // Drops every queued segment numbered before una, as serial numbers.
  void clearSent(std::uint32_t una) {
    while (!sendq_.empty() && before(sendq_.front().number, una)) {
      if (inFlight_ > 0) --inFlight_;
      sendq_.pop_front();
    }
    findFirstUnacknowledged();
  }

  // Differences that wrapped (negative) are ignored. First sample 80 ms: srtt 80, variance 40, so
  // with tti 10, RTO = (80 + 160) * 5/4 = 300 ms.
  void updateRtt(std::uint32_t rtt, std::uint32_t current) {
    if (rtt > 0x7FFFFFFF) return;
    if (srtt_ == 0) {
      srtt_ = rtt;
      rttVar_ = rtt / 2;
    } else {
      std::uint32_t delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
      rttVar_ = (3 * rttVar_ + delta) / 4;
      srtt_ = (7 * srtt_ + rtt) / 8;
      if (srtt_ < minRtt_) srtt_ = minRtt_;
    }
    std::uint32_t rto = minRtt_ < 4 * rttVar_ ? srtt_ + 4 * rttVar_ : srtt_ + rttVar_;
    // The RTO is capped at 10 s before the 5/4 factor, so at most 12.5 s.
    rto_ = std::min<std::uint32_t>(rto, 10000) * 5 / 4;
    rtoUpdated_ = current;
  }

  // A peer's close flag while we wait to close goes straight to kTerminating.
  void onPeerClosed() {
    if (state_ == State::kReadyToClose) setState(State::kTerminating);
    if (state_ == State::kActive) setState(State::kPeerClosed);
  }

  // Handles parsed segments of one datagram; any arrival counts as hearing from the server for the
  // 30 s check.
  void input(std::vector<Segment>& segments) {
    std::uint32_t current = now();
    lastIncoming_ = current;
    for (auto& s : segments) {
      if (s.conv != conv_) break;
      if (s.option & kOptionClose) onPeerClosed();
      if (s.cmd == Command::kData) {
        // Unsigned difference: with recvNext_ 100 and limit 4096, 4195 is kept, 4196 and 99
        // (difference 0xFFFFFFFF) are dropped, with no ack entry.
        if (s.number - recvNext_ >= std::max(recvWindow_, kReorderLimit)) continue;
        clearAcks(s.sendingNext);
        acks_.push_back({s.number, s.timestamp});
        acksDirty_ = true;
        window_.try_emplace(s.number, std::move(s.payload));
        if (window_.contains(recvNext_)) dataIn_.cancel();
        wake();
      } else if (s.cmd == Command::kAck) {
        // The server's window edge only moves forward; flushData bounds sending by it.
        if (before(remoteNext_, s.receivingWindow)) remoteNext_ = s.receivingWindow;
        clearSent(s.receivingNext);
        std::uint32_t maxAck = 0;
        bool maxRemoved = false;
        for (auto n : s.numbers) {
          bool removed = false;
          // Only numbers still possibly queued are searched; the queue is in number order, so the
          // scan stops once past n.
          if (!before(n, firstUna_) && before(n, nextNumber_)) {
            for (auto it = sendq_.begin(); it != sendq_.end() && !before(n, it->number); ++it) {
              if (it->number == n) {
                if (inFlight_ > 0) --inFlight_;
                sendq_.erase(it);
                findFirstUnacknowledged();
                removed = true;
                break;
              }
            }
          }
          // The largest number in the ack, compared plainly, decides whether the fast resend and
          // RTT sample below apply.
          if (maxAck < n) {
            maxAck = n;
            maxRemoved = removed;
          }
        }
        if (maxRemoved) {
          // Segments sent before the newest acknowledged one are probably lost: resend sooner.
          for (auto& p : sendq_) {
            if (p.number == maxAck || !before(p.number, maxAck)) break;
            if (p.transmit > 0 && p.timeout > rto_ / 3) p.timeout -= rto_ / 3;
          }
          // The ack's timestamp echoes the send time of a data segment, so now minus it is one
          // RTT; samples of 10 s or more are skipped.
          if (current - s.timestamp < 10000) updateRtt(current - s.timestamp, current);
        }
        dataOut_.cancel();
        wake();
      } else {
        // A Terminate from the server moves each closing state one step further.
        if (s.cmd == Command::kTerminate) {
          if (state_ == State::kActive || state_ == State::kPeerClosed)
            setState(State::kPeerTerminating);
          else if (state_ == State::kReadyToClose)
            setState(State::kTerminating);
          else if (state_ == State::kTerminating)
            setState(State::kTerminated);
        }
        clearSent(s.receivingNext);
        clearAcks(s.sendingNext);
        // The server's RTO is taken only when ours has had no sample for 3 s.
        if (current - rtoUpdated_ >= 3000) {
          rto_ = s.peerRto;
          rtoUpdated_ = current;
        }
      }
    }
  }

  // The server has everything before una: its acknowledgements need no more repeats. Every
  // data segment carries una, and it rarely moves: the list is only walked when it does.
  void clearAcks(std::uint32_t una) {
    // Every data segment carries the server's una, and it rarely moves; the list is only walked
    // when it does.
    if (una == clearedTo_) return;
    clearedTo_ = una;
    size_t count = acks_.size();
    std::erase_if(acks_, [&](const Ack& a) { return before(a.number, una); });
    if (acks_.size() != count) acksDirty_ = true;
  }

  void flushAcks(std::uint32_t current) {
    // An ack segment has 17 fixed bytes, leaving (MTU - 17) / 4 numbers: MTU 1350 gives 333,
    // clamped to 128.
    size_t limit = std::clamp<size_t>((o_.mtu - 17) / 4, 1, kAckNumberLimit);
    Segment seg;
    auto start = [&] {
      seg = Segment{};
      seg.conv = conv_;
      seg.cmd = Command::kAck;
    };
    auto send = [&] {
      seg.option = option();
      seg.receivingNext = recvNext_;
      seg.receivingWindow = recvNext_ + recvWindow_;
      output(seg);
    };
    start();
    std::vector<std::uint32_t> later;
    for (auto& a : acks_) {
      // Acks not yet due are held aside to fill space in the last segment.
      if (a.nextFlush > current) {
        if (later.size() < kAckNumberLimit) later.push_back(a.number);
        continue;
      }
      seg.numbers.push_back(a.number);
      // The segment keeps the latest timestamp among its numbers, by serial comparison.
      if (a.timestamp - seg.timestamp < 0x7FFFFFFF) seg.timestamp = a.timestamp;
      // A sent ack is repeated after half the RTO, at least 20 ms, until clearAcks drops it.
      a.nextFlush = current + std::max<std::uint32_t>(rto_ / 2, 20);
      if (seg.numbers.size() == limit) {
        send();
        start();
        acksDirty_ = false;
      }
    }
    // A dirty list or leftover numbers force one more segment, even with no numbers, so the
    // receive point and window still go out.
    if (acksDirty_ || !seg.numbers.empty()) {
      for (auto n : later) {
        if (seg.numbers.size() == limit) break;
        seg.numbers.push_back(n);
      }
      send();
      acksDirty_ = false;
    }
  }

  // Sends due segments up to the window: our in-flight limit, the room up to the server's window
  // edge, and, with congestion control, controlWindow_.
  void flushData(std::uint32_t current) {
    std::uint32_t cwnd = sendInFlight_;
    if (cwnd > remoteNext_ - firstUna_) cwnd = remoteNext_ - firstUna_;
    if (o_.congestion && cwnd > controlWindow_) cwnd = controlWindow_;
    cwnd *= 20;  // as the reference implementation counts its window
    if (!sendq_.empty()) {
      std::uint32_t lost = 0, sent = 0;
      for (auto& p : sendq_) {
        if (sent >= cwnd) break;
        // Not yet due: its timeout is still after now.
        if (before(current, p.timeout)) continue;
        if (p.transmit == 0)
          ++inFlight_;
        else
          ++lost;
        p.timeout = current + rto_;
        p.timestamp = current;
        ++p.transmit;
        Segment s;
        s.conv = conv_;
        s.cmd = Command::kData;
        s.option = option();
        s.timestamp = current;
        s.number = p.number;
        s.sendingNext = firstUna_;
        s.payload = p.payload;
        output(s);
        ++sent;
      }
      // Resends over in-flight: 3 of 20 is 15%, so the window shrinks by a quarter, 32 to 24; at
      // most 5% it grows by a quarter.
      if (o_.congestion && sent > 0 && inFlight_ != 0) {
        std::uint32_t rate = lost * 100 / inFlight_;
        if (rate >= 15)
          controlWindow_ = 3 * controlWindow_ / 4;
        else if (rate <= 5)
          controlWindow_ += controlWindow_ / 4;
        // The congestion window stays between 16 and twice the in-flight limit.
        controlWindow_ = std::clamp<std::uint32_t>(controlWindow_, 16, 2 * sendInFlight_);
      }
      firstUnaUpdated_ = false;
    }
    // Data segments carry firstUna_; with none sent, a ping tells the server about a change.
    if (firstUnaUpdated_) {
      firstUnaUpdated_ = false;
      ping(current, Command::kPing);
    }
  }

  // Runs each tick: close timers first, then acks, data and a ping after 3 s without one.
  void flush() {
    std::uint32_t current = now();
    if (state_ == State::kTerminated) return;
    // 30 s with nothing from the server starts a local close.
    if (state_ == State::kActive && current - lastIncoming_ >= 30000) {
      if (log_) log_->Info("kcp: nothing heard from the server for 30 s; closing");
      Close();
    }
    // A local close becomes termination once every queued segment is acknowledged.
    if (state_ == State::kReadyToClose && sendq_.empty()) setState(State::kTerminating);
    // While terminating only Terminate goes out, and after 8 s the connection ends.
    if (state_ == State::kTerminating) {
      ping(current, Command::kTerminate);
      if (current - stateBegin_ > 8000) setState(State::kTerminated);
      return;
    }
    // After the peer's Terminate we wait 4 s, and a local close waits at most 15 s for its queue.
    if (state_ == State::kPeerTerminating && current - stateBegin_ > 4000)
      setState(State::kTerminating);
    if (state_ == State::kReadyToClose && current - stateBegin_ > 15000)
      setState(State::kTerminating);
    flushAcks(current);
    flushData(current);
    if (current - lastPing_ >= 3000) ping(current, Command::kPing);
  }

  // Closing the socket in kTerminated aborts the pending receive and ends this loop.
  Task<void> recvLoop() {
    Bytes buf(65536);
    std::vector<Segment> segments;
    while (state_ != State::kTerminated) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
        continue;  // an ICMP error for an earlier packet: UDP goes on
      }
      // Datagrams from any other address are ignored.
      if (from != server_) continue;
      auto plain = codec_.Open(std::span<const std::uint8_t>(buf.data(), n));
      if (!plain) continue;  // damaged or not ours
      segments.clear();
      // Segments parsed before a truncated one are still used.
      if (!ParseSegments(*plain, segments) && segments.empty()) continue;
      input(segments);
    }
    // A loop ending for any other reason also ends the connection.
    if (state_ != State::kTerminated) setState(State::kTerminated);
  }

  // Busy while data, acks or closing work is pending: a flush every tick; otherwise a flush every
  // 3 s, or sooner when wake cancels the timer.
  Task<void> updateLoop() {
    while (state_ != State::kTerminated) {
      flush();
      bool busy = state_ == State::kTerminating || state_ == State::kPeerTerminating ||
                  !sendq_.empty() || !acks_.empty() || state_ == State::kReadyToClose;
      // Busy: every tick. Idle: until something happens, or the next keep-alive.
      idle_ = !busy;
      update_.expires_after(std::chrono::milliseconds(busy ? o_.tti : 3000));
      co_await update_.async_wait(kNoThrow);
      idle_ = false;
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  Options o_;
  Log* log_;
  PacketCodec codec_;
  // dataIn_ and dataOut_ never expire; cancelling them is a wake-up signal for Read and Write.
  asio::steady_timer dataIn_, dataOut_, update_;
  // Origin of now(); all times are milliseconds since it.
  std::chrono::steady_clock::time_point since_;
  bool idle_ = false;
  Bytes scratch_;

  std::uint16_t conv_ = 0;
  size_t mss_ = 0;
  State state_ = State::kActive;
  std::uint32_t stateBegin_ = 0, lastIncoming_ = 0, lastPing_ = 0;

  // Sending.
  std::deque<Pending> sendq_;
  // remoteNext_ starts at 32, so up to 32 segments may go out before the first ack sets the
  // server's window.
  std::uint32_t nextNumber_ = 0, firstUna_ = 0, remoteNext_ = 32;
  // inFlight_ counts segments sent at least once and not yet acknowledged.
  std::uint32_t sendInFlight_ = 0, sendBuffer_ = 0, controlWindow_ = 0, inFlight_ = 0;
  bool firstUnaUpdated_ = false;

  // Receiving.
  std::map<std::uint32_t, Bytes> window_;
  // recvNext_ is the next number Read delivers; window_ holds payloads at or after it.
  std::uint32_t recvNext_ = 0, recvWindow_ = 0;
  // Acks to send and repeat until the server's una passes them.
  std::vector<Ack> acks_;
  std::uint32_t clearedTo_ = 0;  // the server's first unacknowledged number, as last seen
  bool acksDirty_ = false;
  Bytes pending_;
  size_t pendingPos_ = 0;

  // Round trip.
  std::uint32_t srtt_ = 0, rttVar_ = 0, rto_ = 100, minRtt_ = 0, rtoUpdated_ = 0;
};

// Adapts the shared Connection to Stream; dropping the stream starts the close, and the loops
// finish it.
class KcpStream final : public Stream {
 public:
  explicit KcpStream(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~KcpStream() override { c_->Close(); }
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override { return c_->Read(buf); }
  Task<void> Write(std::span<const std::uint8_t> data) override { return c_->Write(data); }
  // mKCP has no half-close: a closing side stops taking data, so the other direction would be
  // cut short. The connection ends when the server ends it or the stream is closed.
  Task<void> CloseWrite() override { co_return; }
  void Close() override { c_->Close(); }
  size_t Available() override { return c_->Available(); }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

// Throws when binding to the interface fails; the session itself starts without waiting for the
// server.
Task<std::unique_ptr<Stream>> Dial(asio::ip::udp::endpoint server, const std::string& interface,
                                   const Options& options, Log* log) {
  asio::ip::udp::socket s(co_await asio::this_coro::executor, server.protocol());
  if (auto st = tun::BindToInterface(s.native_handle(), interface); !st)
    throw std::runtime_error(st.error().message);
  // The socket is non-blocking so output's synchronous send_to never blocks the I/O thread.
  s.non_blocking(true);
  asio::error_code ec;
  // A refused size is ignored; the code below may raise it further.
  s.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBuffer), ec);  // best effort
#ifdef __linux__
  // Linux caps the request at net.core.rmem_max (often 208 KiB); a privileged process, as the
  // engine is for its adapter, may go past the cap.
  asio::socket_base::receive_buffer_size got;
  s.get_option(got, ec);
  if (!ec && got.value() < kSocketReceiveBuffer) {
    int size = kSocketReceiveBuffer;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
#endif
  // Start spawns the loops, which keep the connection alive after the stream is dropped.
  auto c = std::make_shared<Connection>(std::move(s), server, options, log);
  c->Start();
  co_return std::make_unique<KcpStream>(std::move(c));
}

}  // namespace kcp

namespace {

// The mKCP step of the pipeline: the connection itself, a new session over UDP per dial.
class KcpConnector final : public Connector {
 public:
  KcpConnector(Server server, Environment& env, kcp::Options options)
      : server_(std::move(server)), env_(env), options_(std::move(options)) {}
  // Resolves the host each time and dials only the first address.
  Task<std::unique_ptr<Stream>> Connect() override {
    auto addrs = co_await Resolve(env_, server_.host);
    co_return co_await kcp::Dial({addrs.front(), server_.port}, env_.interface, options_, env_.log);
  }

 private:
  Server server_;
  Environment& env_;
  kcp::Options options_;
};

}  // namespace

// Fails only on an unknown header type; the other settings are copied as given.
base::Result<std::unique_ptr<Connector>> MakeKcpConnector(const config::KcpSettings& k,
                                                          const Server& server, Environment& env) {
  auto header = kcp::ParseHeaderType(k.headerType);
  if (!header) return std::unexpected(header.error());
  kcp::Options o;
  o.header = *header;
  o.seed = k.seed;
  o.mtu = k.mtu;
  o.tti = k.tti;
  o.uplinkCapacity = k.uplinkCapacity;
  o.downlinkCapacity = k.downlinkCapacity;
  o.congestion = k.congestion;
  // The setting is in MB; the options take bytes.
  o.writeBuffer = k.writeBufferSize * 1024 * 1024;
  return std::make_unique<KcpConnector>(server, env, std::move(o));
}

}  // namespace borvanek::engine::transport
