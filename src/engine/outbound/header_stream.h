// "Header then data": the shape every proxy protocol's client stream shares. The request
// header goes out together with the first data the application writes (one write, so the
// server sees header and data at once), or alone before the first read when the server
// speaks first. A protocol supplies how to encode the first write, later writes and the end,
// and how to read the server's side.
#pragma once

#include <memory>
#include <span>

#include "engine/outbound/address.h"
#include "engine/transport/stream.h"

namespace borvanek::engine::outbound {

class HeaderThenData : public transport::Stream {
 public:
  explicit HeaderThenData(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  transport::Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    if (!sent_) co_await Write({});
    co_return co_await Receive(buf);
  }

  // The header goes out first (a server that speaks first waits for it), then the wait is
  // the inner stream's unless decoded data is already waiting here.
  transport::Task<void> WaitReadable() override {
    if (!sent_) co_await Write({});
    if (Buffered() > 0) co_return;
    co_await inner_->WaitReadable();
  }

  transport::Task<void> Write(std::span<const std::uint8_t> data) final {
    co_await gate_.Enter();
    try {
      out_.clear();
      bool encoded = true;
      if (!sent_) {
        sent_ = true;
        EncodeFirst(data, out_);
      } else if (!data.empty()) {
        encoded = Encode(data, out_);
      }
      if (!encoded)
        co_await inner_->Write(data);
      else if (!out_.empty())
        co_await inner_->Write(out_);
      if (out_.capacity() > kKeptCapacity) out_ = Bytes();  // a bulk write's buffer goes
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
  }

  transport::Task<void> CloseWrite() override {
    if (!sent_) co_await Write({});
    co_await gate_.Enter();
    try {
      out_.clear();
      EncodeEnd(out_);
      if (!out_.empty()) co_await inner_->Write(out_);
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
    co_await inner_->CloseWrite();
  }

  void Close() override { inner_->Close(); }

 protected:
  // Appends the request header and the first data (empty when a read comes first) to out.
  virtual void EncodeFirst(std::span<const std::uint8_t> data, Bytes& out) = 0;
  // Appends the wire form of later data to out; false = the data goes out unchanged.
  virtual bool Encode(std::span<const std::uint8_t>, Bytes&) { return false; }
  // Appends what marks the end of the data, if the protocol has such a mark.
  virtual void EncodeEnd(Bytes&) {}
  // Reads the server's side into buf (after the header went out); 0 = the server finished.
  virtual transport::Task<size_t> Receive(std::span<std::uint8_t> buf) {
    co_return co_await inner_->ReadSome(buf);
  }

  // Decoded bytes a Receive would return without reading (a layer that keeps none: 0).
  virtual size_t Buffered() const { return 0; }

  Stream& inner() { return *inner_; }

  // Buffers above this size are released after use rather than kept for the connection's life.
  static constexpr size_t kKeptCapacity = 4096;

 private:
  std::unique_ptr<Stream> inner_;
  bool sent_ = false;
  Bytes out_;
  transport::WriteGate gate_;
};

}  // namespace borvanek::engine::outbound
