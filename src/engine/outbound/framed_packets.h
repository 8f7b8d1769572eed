// UDP carried as frames on a stream (Trojan's UDP command, VLESS's UDP command): one receive
// loop for every such protocol. What was read and not yet handed out waits here; a protocol
// supplies only how one frame is decoded.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/outbound/address.h"
#include "engine/outbound/outbound.h"

namespace borvanek::engine::outbound {

class FramedPacketConn : public BufferedPacketConn {
 public:
  FramedPacketConn(std::unique_ptr<Stream> stream, std::string closed)
      : stream_(std::move(stream)), closed_(std::move(closed)) {}

  Task<size_t> Receive(std::span<std::uint8_t> buf, Target& from) final {
    for (;;) {
      Frame f = Decode(std::span<const std::uint8_t>(in_).subspan(pos_));
      if (f.size) {
        size_t n = std::min(buf.size(), f.payload.size());
        std::copy_n(f.payload.data(), n, buf.data());
        from = std::move(f.from);
        pos_ += f.size;
        if (pos_ == in_.size()) {
          in_.clear();
          pos_ = 0;
        }
        if (!f.datagram) continue;
        co_return n;
      }
      std::uint8_t chunk[16 * 1024];
      size_t n = co_await stream_->ReadSome(chunk);
      if (n == 0) throw std::runtime_error(closed_);
      in_.insert(in_.end(), chunk, chunk + n);
    }
  }
  void Close() override { stream_->Close(); }

 protected:
  struct Frame {
    Target from;
    std::span<const std::uint8_t> payload;
    size_t size = 0;       // bytes the frame takes; 0 while it is incomplete
    bool datagram = true;  // false: a control frame, nothing for the application
  };
  // Decodes the frame at the start of bytes; throws on a damaged one.
  virtual Frame Decode(std::span<const std::uint8_t> bytes) = 0;

  Stream& stream() { return *stream_; }

 private:
  std::unique_ptr<Stream> stream_;
  std::string closed_;  // the error when the server ends the session
  Bytes in_;
  size_t pos_ = 0;
};

}  // namespace borvanek::engine::outbound
