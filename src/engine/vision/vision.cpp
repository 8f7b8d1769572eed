/*
 * Implements the client side of the Vision flow: AppendBlock frames outgoing writes as padded
 * blocks, Unpadder strips them from incoming data, and Traffic watches the first packets to tell
 * whether the inner traffic is TLS and whether TLS 1.3 allows the direct copy. VisionStream ties
 * these together over one outer TLS client. Its reads and writes share one Traffic, so the
 * server's ServerHello, seen on the read side, decides whether the write side ends padding with
 * kDirect or kEnd. Writes are serialized through a gate.
 */
#include "engine/vision/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace borvanek::engine::vision {
namespace {

// Random value in [0, n), from OpenSSL's generator; n of 0 gives 0, so a zero range in the seed
// means no random part.
std::uint32_t below(std::uint32_t n) {
  if (n == 0) return 0;
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

bool startsWith(ByteView b, std::initializer_list<std::uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Leaves the write gate on every exit of the coroutine, including a throwing outer write.
struct GateGuard {
  transport::WriteGate& g;
  ~GateGuard() { g.Leave(); }
};

}  // namespace

void AppendBlock(Bytes& out, ByteView content, Command command, const Uuid* uuid, bool longPadding,
                 const PaddingSeed& seed) {
  auto len = static_cast<std::int32_t>(content.size());
  std::int32_t padding;
  if (len < static_cast<std::int32_t>(seed.shortLimit) && longPadding)
    padding = static_cast<std::int32_t>(below(seed.longRange) + seed.longBase) - len;
  else
    padding = static_cast<std::int32_t>(below(seed.shortRange));
  padding = std::clamp(padding, 0, std::max(0, static_cast<std::int32_t>(8192 - 21) - len));
  if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
  out.push_back(command);
  // Length fields are big-endian 16-bit; Write keeps len within kMaxBlockContent so it fits.
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + static_cast<size_t>(padding), 0);
}

void Unpadder::Feed(ByteView in, Bytes& out) {
  // All three at -1 is the first state: a block must start with the UUID and its 5 header bytes in
  // this same input, or the whole input is passed on as plain data.
  if (remainingCommand_ == -1 && remainingContent_ == -1 && remainingPadding_ == -1) {
    if (in.size() >= 21 && std::equal(uuid_.begin(), uuid_.end(), in.begin())) {
      in = in.subspan(16);
      remainingCommand_ = 5;
    } else {
      out.insert(out.end(), in.begin(), in.end());
      return;
    }
  }
  while (!in.empty()) {
    // remainingCommand_ counts the header bytes down from 5: command, content length high and low,
    // padding length high and low.
    if (remainingCommand_ > 0) {
      std::uint8_t b = in[0];
      in = in.subspan(1);
      switch (remainingCommand_) {
        case 5:
          command_ = b;
          break;
        case 4:
          remainingContent_ = b << 8;
          break;
        case 3:
          remainingContent_ |= b;
          break;
        case 2:
          remainingPadding_ = b << 8;
          break;
        case 1:
          remainingPadding_ |= b;
          break;
      }
      --remainingCommand_;
    } else if (remainingContent_ > 0) {
      size_t n = std::min(in.size(), static_cast<size_t>(remainingContent_));
      out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      remainingContent_ -= static_cast<int>(n);
    } else {
      // Padding bytes are dropped; the max keeps a negative count from becoming a huge size_t.
      size_t n = std::min(in.size(), static_cast<size_t>(std::max(remainingPadding_, 0)));
      in = in.subspan(n);
      remainingPadding_ -= static_cast<int>(n);
    }
    // A kContinue block is followed by the next block's header, which carries no UUID; any other
    // command returns to the first state.
    if (remainingCommand_ <= 0 && remainingContent_ <= 0 && remainingPadding_ <= 0) {
      if (command_ == kContinue) {
        remainingCommand_ = 5;
      } else {
        remainingCommand_ = remainingContent_ = remainingPadding_ = -1;
        out.insert(out.end(), in.begin(), in.end());  // plain data after the last block
        return;
      }
    }
  }
}

void Traffic::Observe(ByteView b) {
  // Only the first packetsToFilter packets (8 by default) of both directions together are
  // examined.
  if (packetsToFilter <= 0) return;
  --packetsToFilter;
  if (b.size() >= 6) {
    if (startsWith(b, {0x16, 0x03, 0x03}) && b[5] == 0x02) {  // ServerHello
      // Record length plus the 5-byte record header, so the count covers the ServerHello even when
      // it spans several packets.
      remainingServerHello = ((b[3] << 8) | b[4]) + 5;
      isTls12OrAbove = isTls = true;
      if (b.size() >= 79 && remainingServerHello >= 79) {
        // Byte 43 is the session id length: 5 record header + 4 handshake header + 2 version + 32
        // random. With a 32-byte session id the cipher suite is at bytes 76 and 77.
        size_t sid = b[43];
        if (b.size() >= 43 + sid + 3)
          cipher = static_cast<std::uint16_t>((b[43 + sid + 1] << 8) | b[43 + sid + 2]);
      }
    } else if (startsWith(b, {0x16, 0x03}) && b[5] == 0x01) {  // ClientHello
      isTls = true;
    }
  }
  if (remainingServerHello > 0) {
    size_t end = std::min(b.size(), static_cast<size_t>(remainingServerHello));
    // Decremented by the whole packet, so a ServerHello ending mid-packet still reaches zero here.
    remainingServerHello -= static_cast<int>(b.size());
    const std::uint8_t tls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};  // supported_versions
    auto head = b.subspan(0, end);
    if (std::search(head.begin(), head.end(), std::begin(tls13), std::end(tls13)) != head.end()) {
      // TLS 1.3 with a suite whose records can pass unchanged (all but AES-128-CCM-8).
      enableDirect = cipher >= 0x1301 && cipher <= 0x1304;
      packetsToFilter = 0;
    } else if (remainingServerHello <= 0) {
      packetsToFilter = 0;  // TLS 1.2: padding ends, no direct copy
    }
  }
}

Bytes FlowAddons(std::string_view flow) {
  // Any flow name with this prefix, such as the udp443 variant, is sent as the plain name.
  if (flow.starts_with("xtls-rprx-vision")) flow = "xtls-rprx-vision";
  Bytes out(3 + flow.size());
  // For the 16-character name the result is 19 bytes: 18, the tag 0x0a of field 1 as a
  // length-delimited string, 16, then the name.
  out[0] = static_cast<std::uint8_t>(2 + flow.size());
  out[1] = 0x0a;
  out[2] = static_cast<std::uint8_t>(flow.size());
  for (size_t i = 0; i < flow.size(); ++i) out[3 + i] = static_cast<std::uint8_t>(flow[i]);
  return out;
}

bool IsCompleteRecords(ByteView b) {
  size_t i = 0;
  while (i < b.size()) {
    // Every record needs the full 5-byte header with type 0x17 and version 3.3; a partial record
    // anywhere makes the whole run incomplete.
    if (b.size() - i < 5 || b[i] != 0x17 || b[i + 1] != 3 || b[i + 2] != 3) return false;
    size_t len = (size_t{b[i + 3]} << 8) | b[i + 4];
    if (len == 0 || b.size() - i - 5 < len) return false;
    i += 5 + len;
  }
  // Empty input is not a run of records.
  return !b.empty();
}

VisionStream::VisionStream(std::unique_ptr<tls::Client> outer, const Uuid& uuid,
                           Bytes requestHeader, PaddingSeed seed)
    : outer_(std::move(outer)),
      uuid_(uuid),
      header_(std::move(requestHeader)),
      seed_(seed),
      unpadder_(uuid) {
  // Until the direct switch every outer read must stop at a record's end: what follows the
  // switch is not outer TLS.
  outer_->SetSingleRecordReads(true);
}

// While the gate is held, a reader's header timer and the write of the header cannot interleave
// with this write.
transport::Task<void> VisionStream::Write(std::span<const std::uint8_t> data) {
  co_await gate_.Enter();
  GateGuard guard{gate_};
  if (directWrite_) {
    co_await outer_->Inner().Write(data);
    co_return;
  }
  if (!isPadding_ && headerSent_) {
    // Plain data inside the outer TLS: no need to gather it first.
    co_await outer_->Write(data);
    co_return;
  }
  // The request header, empty once sent, goes in front of whatever this write produces.
  Bytes out = std::move(header_);
  header_.clear();
  if (!headerSent_) {
    headerSent_ = true;
    // Wakes ReadSome from its wait so it does not send the header a second time.
    if (headerWait_) headerWait_->cancel();
  }
  if (!isPadding_) {
    out.insert(out.end(), data.begin(), data.end());
    co_await outer_->Write(out);
    co_return;
  }
  std::vector<ByteView> chunks;
  // 20000 bytes become chunks of 8171, 8171 and 3658; an empty write still yields one empty block
  // so the header and UUID go out.
  for (size_t at = 0; at < data.size(); at += kMaxBlockContent)
    chunks.push_back(data.subspan(at, std::min(kMaxBlockContent, data.size() - at)));
  for (auto c : chunks) traffic_.Observe(c);
  if (chunks.empty()) chunks.push_back({});
  // Judged on the whole write, so a record split across chunks keeps padding on.
  bool complete = IsCompleteRecords(data);
  bool longPadding = traffic_.isTls;
  // The UUID goes in front of the first block ever written, and of no later one.
  auto uuid = [&]() -> const Uuid* {
    if (!uuidPending_) return nullptr;
    uuidPending_ = false;
    return &uuid_;
  };
  Command ending = traffic_.enableDirect ? kDirect : kEnd;
  for (size_t i = 0; i < chunks.size(); ++i) {
    ByteView c = chunks[i];
    bool last = i + 1 == chunks.size();
    if (traffic_.isTls && c.size() >= 6 && startsWith(c, {0x17, 0x03, 0x03}) && complete) {
      // The first inner application data: padding ends here.
      if (traffic_.enableDirect) switchWrite_ = true;
      AppendBlock(out, c, last ? ending : kContinue, uuid(), true, seed_);
      isPadding_ = false;
      longPadding = false;
      continue;
    }
    if (!traffic_.isTls12OrAbove && traffic_.packetsToFilter <= 1) {
      // Not TLS after all: stop padding (a block early, as the reference does).
      isPadding_ = false;
      AppendBlock(out, c, kEnd, uuid(), longPadding, seed_);
      // Remaining chunks follow unpadded: the reader appends whatever follows a kEnd block as
      // plain data.
      for (size_t j = i + 1; j < chunks.size(); ++j)
        out.insert(out.end(), chunks[j].begin(), chunks[j].end());
      break;
    }
    AppendBlock(out, c, last && !isPadding_ ? ending : kContinue, uuid(), longPadding, seed_);
  }
  co_await outer_->Write(out);
  // The block carrying kDirect itself still went through the outer TLS; only later writes skip it.
  if (switchWrite_) {
    switchWrite_ = false;
    directWrite_ = true;
  }
}

transport::Task<void> VisionStream::writeHeaderAlone() {
  co_await gate_.Enter();
  GateGuard guard{gate_};
  // Write may have taken the gate first and sent the header already.
  if (headerSent_) co_return;
  headerSent_ = true;
  Bytes out = std::move(header_);
  header_.clear();
  // An empty block with long padding, so that the header does not travel with its own length.
  AppendBlock(out, {}, kContinue, uuidPending_ ? &uuid_ : nullptr, true, seed_);
  uuidPending_ = false;
  co_await outer_->Write(out);
}

transport::Task<void> VisionStream::CloseWrite() {
  // After the direct switch the outer TLS is no longer used for writing, so only the connection
  // below is half-closed.
  if (directWrite_)
    co_await outer_->Inner().CloseWrite();
  else
    co_await outer_->CloseWrite();
}

size_t VisionStream::Available() {
  // Bytes already staged come first; outside direct mode nothing else is counted even if the outer
  // TLS holds data.
  if (pendingAt_ < pending_.size()) return pending_.size() - pendingAt_;
  return directRead_ ? outer_->Inner().Available() : 0;
}

transport::Task<void> VisionStream::readResponseHeader() {
  // version 0 | add-ons length | add-ons
  while (raw_.size() < 2 || raw_.size() < 2u + raw_[1]) {
    // Bytes past the response header stay in raw_ and are unpadded by ReadSome.
    std::vector<std::uint8_t> buf(tls::kMaxPlaintext + 1024);
    size_t n = co_await outer_->ReadSome(buf);
    if (n == 0) throw std::runtime_error("the server closed the connection before answering");
    raw_.insert(raw_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (raw_[0] != 0) throw std::runtime_error("unexpected VLESS response version");
  raw_.erase(raw_.begin(), raw_.begin() + 2 + raw_[1]);
  responseRead_ = true;
}

transport::Task<size_t> VisionStream::ReadSome(std::span<std::uint8_t> buf) {
  if (!headerSent_) {
    // The server answers only after our header; if the application does not speak first,
    // send the header after a short wait.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    headerWait_ = &wait;
    co_await wait.async_wait(transport::kNoThrow);
    headerWait_ = nullptr;
    if (!headerSent_) co_await writeHeaderAlone();
  }
  for (;;) {
    if (pendingAt_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
      std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      co_return n;
    }
    if (directRead_) co_return co_await outer_->Inner().ReadSome(buf);
    if (!responseRead_) co_await readResponseHeader();
    // Fast path once padding has ended and observation is over.
    if (raw_.empty() && !withinPadding_ && traffic_.packetsToFilter <= 0)
      co_return co_await outer_->ReadSome(buf);  // plain data inside the outer TLS: no staging
    Bytes chunk;
    if (!raw_.empty()) {
      chunk.swap(raw_);
    } else {
      chunk.resize(tls::kMaxPlaintext + 1024);
      size_t n = co_await outer_->ReadSome(chunk);
      // The outer TLS closed: end of stream.
      if (n == 0) co_return 0;
      chunk.resize(n);
    }
    if (withinPadding_ || traffic_.packetsToFilter > 0) {
      Bytes content;
      unpadder_.Feed(chunk, content);
      if (unpadder_.Within()) {
        withinPadding_ = true;
      } else if (unpadder_.command() == kEnd) {
        withinPadding_ = false;
        outer_->SetSingleRecordReads(false);  // no block can follow: plain TLS from here
      } else if (unpadder_.command() == kDirect) {
        withinPadding_ = false;
        directRead_ = true;
      }
      chunk.swap(content);
    }
    // Reading the server's ServerHello here is what sets enableDirect for the write side.
    if (traffic_.packetsToFilter > 0) traffic_.Observe(chunk);
    // A chunk made only of padding leaves pending_ empty, and the loop reads again.
    pending_.swap(chunk);
    pendingAt_ = 0;
    if (directRead_) {
      // Whatever the outer TLS still holds comes first: opened bytes, then raw ones.
      while (outer_->HasPlaintext()) {
        std::vector<std::uint8_t> more(tls::kMaxPlaintext);
        size_t n = co_await outer_->ReadSome(more);
        if (n == 0) break;
        pending_.insert(pending_.end(), more.begin(),
                        more.begin() + static_cast<std::ptrdiff_t>(n));
      }
      Bytes rest = outer_->TakeBuffered();
      pending_.insert(pending_.end(), rest.begin(), rest.end());
    }
  }
}

}  // namespace borvanek::engine::vision
