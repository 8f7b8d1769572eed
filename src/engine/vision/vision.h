// The Vision flow ("xtls-rprx-vision") of VLESS over TLS or REALITY.
//
// While the inner traffic is still a handshake, each write travels as padded blocks inside the
// outer TLS:
//   [user UUID, 16 bytes, first block of each direction only] command (1) | content length (2) |
//   padding length (2) | content | padding
// with the command 0 (more blocks follow), 1 (padding ends; plain data follows inside the outer
// TLS) or 2 (padding ends and both sides leave the outer TLS: the inner TLS records travel
// unchanged on the connection below). The switch to 2 happens with the first inner application
// data record once the inner handshake showed TLS 1.3. Short blocks get long padding so that
// the handshake's record lengths do not show through.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/tls/client.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::vision {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

enum Command : std::uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

// Largest content of one block (the reference's buffer size less the block header).
inline constexpr size_t kMaxBlockContent = 8192 - 21;

// The padding lengths: below shortLimit content bytes a long padding of
// rand(longRange) + longBase - content; otherwise rand(shortRange).
struct PaddingSeed {
  std::uint32_t shortLimit = 900, longRange = 500, longBase = 900, shortRange = 256;
};

// Appends one block; uuid (when not null) goes in front and is cleared afterwards.
void AppendBlock(Bytes& out, ByteView content, Command command, const Uuid* uuid, bool longPadding,
                 const PaddingSeed& seed = {});

// Reads blocks back. Until the first block the reader looks for the UUID; data that does not
// start with it passes through unchanged.
class Unpadder {
 public:
  explicit Unpadder(const Uuid& uuid) : uuid_(uuid) {}
  // Takes in and appends the content to out. After a block with command 1 or 2 the reader is
  // back in its first state, and the rest of in is appended as it is.
  void Feed(ByteView in, Bytes& out);
  // Still inside padded blocks (a block is open, or the last finished with command 0).
  bool Within() const { return remainingContent_ > 0 || remainingPadding_ > 0 || command_ == 0; }
  int command() const { return command_; }

 private:
  Uuid uuid_;
  int remainingCommand_ = -1, remainingContent_ = -1, remainingPadding_ = -1;
  int command_ = 0;
};

// What the first packets of the inner traffic say.
struct Traffic {
  int packetsToFilter = 8;
  bool isTls = false, isTls12OrAbove = false, enableDirect = false;
  std::uint16_t cipher = 0;
  int remainingServerHello = -1;
  void Observe(ByteView packet);
};

// The VLESS request add-ons that name the flow: length, then the protobuf field 1 (a string).
// flow is "xtls-rprx-vision"; the "-udp443" variant travels as the plain name.
Bytes FlowAddons(std::string_view flow);
// Whether the flow lets UDP to port 443 through (plain Vision refuses it, so that QUIC falls
// back to TCP where Vision can hide it).
inline bool AllowsUdp443(std::string_view flow) { return flow == "xtls-rprx-vision-udp443"; }

// Whether data is a run of whole TLS application data records.
bool IsCompleteRecords(ByteView data);

// The client side over an outer TLS connection (ours, so that the bytes below it can be reached
// for the direct copy). requestHeader is the VLESS request header (with the flow add-on),
// written in front of the first block.
class VisionStream final : public transport::Stream {
 public:
  VisionStream(std::unique_ptr<tls::Client> outer, const Uuid& uuid, Bytes requestHeader,
               PaddingSeed seed = {});
  transport::Task<size_t> ReadSome(std::span<std::uint8_t> buf) override;
  transport::Task<void> Write(std::span<const std::uint8_t> data) override;
  transport::Task<void> CloseWrite() override;
  void Close() override { outer_->Close(); }
  size_t Available() override;
  asio::ip::tcp::socket* RawReader() override {
    return directRead_ && pendingAt_ >= pending_.size() ? transport::PlainSocket(outer_->Inner())
                                                        : nullptr;
  }
  asio::ip::tcp::socket* RawWriter() override {
    return directWrite_ ? transport::PlainSocket(outer_->Inner()) : nullptr;
  }

  bool DirectRead() const { return directRead_; }
  bool DirectWrite() const { return directWrite_; }

 private:
  transport::Task<void> readResponseHeader();
  // The header with an empty padded block, for an application that waits for the server to
  // speak first.
  transport::Task<void> writeHeaderAlone();

  std::unique_ptr<tls::Client> outer_;
  Uuid uuid_;
  bool uuidPending_ = true;
  Bytes header_;
  bool headerSent_ = false;
  asio::steady_timer* headerWait_ = nullptr;
  transport::WriteGate gate_;
  PaddingSeed seed_;
  Traffic traffic_;
  Unpadder unpadder_;
  bool isPadding_ = true, switchWrite_ = false, directWrite_ = false;
  bool withinPadding_ = true, directRead_ = false;
  bool responseRead_ = false;
  Bytes pending_;  // data ready for the application
  size_t pendingAt_ = 0;
  Bytes raw_;  // read buffer
};

}  // namespace borvanek::engine::vision
