// The framings over a secured connection: WebSocket, HTTP upgrade, and raw with the HTTP
// header camouflage.
#include <openssl/rand.h>

#include "base/text.h"
#include "engine/transport/dialer.h"
#include "engine/transport/websocket.h"

namespace borvanek::engine::transport {
namespace {

// Host header: the transport's own, else the TLS server name, else the server's address.
std::string hostFor(const std::string& own, const config::TlsSettings* tls, const Server& server) {
  // Empty strings count as unset at each level, so an empty Host in the settings falls through to
  // the TLS server name, and an empty server name falls through to the server's host.
  if (!own.empty()) return own;
  if (tls && !tls->serverName.empty()) return tls->serverName;
  return server.host;
}

// A view of the string's own bytes, without a copy, so it is valid only while that string lives;
// each caller keeps the string alive across the write.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads an HTTP head from s (what follows it stays in rest); parse says how long the head
// is (0 = incomplete) or why it is refused.
template <class Parse>
Task<void> readHead(Stream& s, Parse parse, ws::Bytes& rest, const char* what) {
  ws::Bytes head;
  std::uint8_t piece[4096];
  for (;;) {
    // The parse runs before the first read too, so parse must answer 0 for an empty or short head
    // rather than refuse it.
    auto len = parse(std::span<const std::uint8_t>(head));
    if (!len) throw std::runtime_error(std::string(what) + ": " + len.error().message);
    if (*len) {
      // Bytes read past the head belong to the body and are kept: a 120-byte head in a 200-byte
      // buffer leaves 80 bytes in rest.
      rest.assign(head.begin() + static_cast<std::ptrdiff_t>(*len), head.end());
      co_return;
    }
    // Each round adds at most 4096 bytes and the whole head is parsed again from its start.
    size_t n = co_await s.ReadSome(piece);
    if (n == 0) throw std::runtime_error(std::string(what) + ": the server closed the connection");
    head.insert(head.end(), piece, piece + n);
  }
}

// A stream whose first bytes come from a buffer (what arrived behind a handshake's answer).
class Leftover {
 public:
  // Buffered bytes are served first. False means none are left, and the caller then reads the
  // underlying stream. Once drained, the vector is cleared and pos_ reset, so the next fill starts
  // empty.
  bool Take(std::span<std::uint8_t> buf, size_t& n) {
    if (pos_ == data_.size()) return false;
    n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return true;
  }
  size_t Size() const { return data_.size() - pos_; }
  std::span<const std::uint8_t> Peek(size_t n) const {
    return {data_.data() + pos_, std::min(n, Size())};
  }
  // Clamped to what is buffered, so skipping past the end only empties it.
  void Skip(size_t n) { pos_ += std::min(n, Size()); }
  // Consumed bytes are dropped before appending, so the vector holds only unread bytes plus the
  // new ones: at pos 10 of 30, appending 5 leaves 25.
  void Append(const std::uint8_t* p, size_t n) {
    if (pos_ > 0) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    data_.insert(data_.end(), p, p + n);
  }
  ws::Bytes& Buffer() { return data_; }  // to fill while empty

 private:
  ws::Bytes data_;
  size_t pos_ = 0;
};

// ------------------------------------------------------------------------------------------
// WebSocket

class WsStream final : public Stream {
 public:
  // open_ is called only when the handshake runs, so a lazy stream holds no connection until its
  // first write.
  WsStream(Framing::Open open, ws::Path path, std::string host, std::chrono::milliseconds limit)
      : open_(std::move(open)), path_(std::move(path)), host_(std::move(host)), limit_(limit) {}

  // Connects and runs the handshake; early data (at most the path's "ed" bytes) travels in
  // the request's Sec-WebSocket-Protocol header, as the reference servers read it.
  Task<void> Handshake(std::span<const std::uint8_t> early) {
    // Both outcomes wake any reader or writer parked in ready(). On failure the exception is
    // stored, so each of them rethrows the same error.
    try {
      co_await Bounded(handshake(early), limit_, "websocket");
      state_ = State::kReady;
    } catch (...) {
      state_ = State::kFailed;
      failure_ = std::current_exception();
      wake();
      throw;
    }
    wake();
  }

  // A nonzero "ed" in the path defers the handshake to the first Write, so that write can ride in
  // the request header.
  bool Lazy() const { return path_.earlyData > 0; }

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    // Waits until the deferred handshake has run (started by a Write) or failed.
    co_await ready();
    for (;;) {
      // Inside a data frame, at most remaining_ bytes are served, from the leftover buffer first,
      // so a read never runs into the next frame's header.
      if (remaining_ > 0) {
        size_t n = 0;
        if (!in_.Take(buf.first(std::min<std::uint64_t>(buf.size(), remaining_)), n)) {
          n = co_await inner_->ReadSome(buf.first(std::min<std::uint64_t>(buf.size(), remaining_)));
          if (n == 0) co_return 0;  // the connection ended inside a frame
        }
        // The unmask offset is the position inside the frame (length - remaining), which keeps the
        // mask phase across split reads: a 10-byte frame with 6 bytes left resumes at offset 4.
        if (frame_.masked) ws::Unmask(buf.first(n), frame_.mask, frame_.length - remaining_);
        remaining_ -= n;
        co_return n;
      }
      // The next frame's header (and a control frame's whole payload).
      auto h = ws::ParseFrameHeader(in_.Peek(14));
      if (!h) throw std::runtime_error(h.error().message);
      // A header size of 0 means the header is not complete yet. A control frame also needs its
      // whole payload buffered, while a data frame needs only its header. If the connection ends
      // here, the read reports end of stream.
      if (h->size == 0 || (h->opcode >= ws::kClose && in_.Size() < h->size + h->length)) {
        if (!co_await more()) co_return 0;
        continue;
      }
      in_.Skip(h->size);
      // Opcodes from close upward are control frames; every other opcode, continuation included,
      // is delivered as stream bytes.
      if (h->opcode >= ws::kClose) {
        auto body = in_.Peek(h->length);
        ws::Bytes payload(body.begin(), body.end());
        in_.Skip(h->length);
        if (h->masked) ws::Unmask(payload, h->mask, 0);
        if (h->opcode == ws::kPing) {
          co_await send(ws::kPong, payload);
        } else if (h->opcode == ws::kClose) {
          // Answer once with the same status, then the stream is over.
          if (!closeSent_) {
            closeSent_ = true;
            // Only the first two payload bytes, the status, are echoed; a close without payload is
            // answered with an empty close.
            ws::Bytes status(payload.begin(),
                             payload.begin() + std::min<size_t>(2, payload.size()));
            // A failed echo is ignored: the stream ends either way and the read still returns 0.
            try {
              co_await send(ws::kClose, status);
            } catch (const std::exception&) {
            }
          }
          co_return 0;
        }
        continue;  // pong: nothing to do
      }
      // A data frame: the branch above reads its payload on the next turn of the loop.
      frame_ = *h;
      remaining_ = h->length;
    }
  }

  Task<void> Write(std::span<const std::uint8_t> data) override {
    // The first write on a pending stream runs the handshake. With ed 2048, a 500-byte write
    // travels in the header and is not sent again. A 3000-byte write is sent as a frame after a
    // handshake without early data.
    if (state_ == State::kPending) {
      if (!data.empty() && data.size() <= path_.earlyData) {
        co_await Handshake(data);
        co_return;
      }
      co_await Handshake({});
    }
    co_await ready();
    if (data.empty()) co_return;
    co_await send(ws::kBinary, data);
  }

  // A WebSocket has no half-close: the other direction or the idle time-out ends it.
  Task<void> CloseWrite() override { co_return; }
  // A stream whose handshake never ran is marked failed and its waiters woken, so a reader parked
  // in ready() gets an error instead of waiting forever.
  void Close() override {
    if (inner_) inner_->Close();
    if (state_ == State::kPending) {
      state_ = State::kFailed;
      failure_ = std::make_exception_ptr(std::runtime_error("websocket: closed"));
      wake();
    }
  }

 private:
  enum class State { kPending, kReady, kFailed };

  Task<void> handshake(std::span<const std::uint8_t> early) {
    inner_ = co_await open_();
    std::uint8_t raw[16];
    // The same random key is given to ParseUpgradeResponse to check the server's answer.
    RAND_bytes(raw, sizeof raw);
    std::string key = base::EncodeBase64(std::string_view(reinterpret_cast<char*>(raw), 16));
    // Early data goes base64 URL-encoded into the protocol header value; without it the value is
    // empty.
    std::string protocol = early.empty()
                               ? ""
                               : base::EncodeBase64RawURL(std::string_view(
                                     reinterpret_cast<const char*>(early.data()), early.size()));
    std::string request = ws::UpgradeRequest(path_.path, host_, key, protocol);
    co_await inner_->Write(bytesOf(request));
    // Frame bytes that arrive behind the answer land in in_, where ReadSome parses them first.
    co_await readHead(
        *inner_, [&](std::span<const std::uint8_t> d) { return ws::ParseUpgradeResponse(d, key); },
        in_.Buffer(), "websocket");
  }

  // Parks on a timer set to the far future that wake() cancels; kNoThrow turns the cancel into a
  // plain return and the loop checks the state again. The timer is created on the first wait with
  // this coroutine's executor.
  Task<void> ready() {
    while (state_ == State::kPending) {
      if (!wake_) wake_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
      wake_->expires_at(asio::steady_timer::time_point::max());
      co_await wake_->async_wait(kNoThrow);
    }
    if (state_ == State::kFailed) std::rethrow_exception(failure_);
  }
  void wake() {
    if (wake_) wake_->cancel();
  }

  Task<bool> more() {
    std::uint8_t piece[4096];
    size_t n = co_await inner_->ReadSome(piece);
    if (n == 0) co_return false;
    in_.Append(piece, n);
    co_return true;
  }

  // Each frame gets a fresh random 4-byte mask. The gate is held for the whole frame, so a pong
  // sent from ReadSome cannot interleave with a data frame from Write, and it is left on both the
  // success and failure paths.
  Task<void> send(ws::Opcode op, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 4> mask;
    RAND_bytes(mask.data(), 4);
    ws::Bytes frame;
    frame.reserve(payload.size() + 14);
    ws::AppendFrame(frame, op, payload, mask);
    co_await gate_.Enter();
    try {
      co_await inner_->Write(frame);
    } catch (...) {
      gate_.Leave();
      throw;
    }
    gate_.Leave();
  }

  Framing::Open open_;
  ws::Path path_;
  std::string host_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<Stream> inner_;
  State state_ = State::kPending;
  std::exception_ptr failure_;
  std::unique_ptr<asio::steady_timer> wake_;
  Leftover in_;
  ws::FrameHeader frame_;
  // Unread payload bytes of the current data frame; 0 means the next bytes are a frame header.
  std::uint64_t remaining_ = 0;
  bool closeSent_ = false;
  WriteGate gate_;
};

class WsFraming final : public Framing {
 public:
  WsFraming(ws::Path path, std::string host, std::chrono::milliseconds limit)
      : path_(std::move(path)), host_(std::move(host)), limit_(limit) {}
  Task<std::unique_ptr<Stream>> OpenStream(const Open& open) override {
    auto s = std::make_unique<WsStream>(open, path_, host_, limit_);
    // With early data the handshake waits for the first write, which it carries.
    if (!s->Lazy()) co_await s->Handshake({});
    co_return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  ws::Path path_;
  std::string host_;
  std::chrono::milliseconds limit_;
};

// ------------------------------------------------------------------------------------------
// HTTP upgrade and raw with the HTTP header: a head each way, then the bytes as they are.

class HeadStream final : public Stream {
 public:
  // request goes out in front of the first write; the server's head is taken off the front
  // of what it sends (parse decides whether it is acceptable).
  using Parse = std::function<base::Result<size_t>(std::span<const std::uint8_t>)>;
  HeadStream(std::unique_ptr<Stream> inner, std::string request, Parse parse, const char* what)
      : inner_(std::move(inner)),
        request_(std::move(request)),
        parse_(std::move(parse)),
        what_(what) {}

  // request_ is emptied before the write is awaited, so a Write arriving meanwhile does not send
  // it a second time.
  Task<void> SendRequest() {
    std::string r = std::move(request_);
    request_.clear();
    co_await inner_->Write(bytesOf(r));
  }
  Task<void> ReadAnswer() {
    co_await readHead(*inner_, parse_, in_.Buffer(), what_);
    answered_ = true;
  }

  // A read before any write first flushes the pending request with an empty Write, since the
  // server answers only after it. Then the server's head is taken off once.
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    if (!request_.empty()) co_await Write({});
    if (!answered_) co_await ReadAnswer();
    size_t n = 0;
    if (in_.Take(buf, n)) co_return n;
    co_return co_await inner_->ReadSome(buf);
  }
  Task<void> Write(std::span<const std::uint8_t> data) override {
    co_await gate_.Enter();
    try {
      // The first write sends the head and the data as one buffer: a 300-byte head and 40 bytes of
      // data go out as one 340-byte write. The gate makes a concurrent first write find request_
      // already empty.
      if (!request_.empty()) {
        ws::Bytes out(request_.begin(), request_.end());
        request_.clear();
        out.insert(out.end(), data.begin(), data.end());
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
  // Bytes left behind the head are reported before the inner stream's.
  size_t Available() override { return in_.Size() > 0 ? in_.Size() : inner_->Available(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string request_;
  Parse parse_;
  const char* what_;
  bool answered_ = false;
  Leftover in_;
  WriteGate gate_;
};

class HttpUpgradeFraming final : public Framing {
 public:
  HttpUpgradeFraming(ws::Path path, std::string host)
      : path_(std::move(path)), host_(std::move(host)) {}
  Task<std::unique_ptr<Stream>> OpenStream(const Open& open) override {
    auto s = std::make_unique<HeadStream>(
        co_await open(), ws::UpgradeRequest(path_.path, host_, "", ""),
        [](std::span<const std::uint8_t> d) { return ws::ParseUpgradeResponse(d, ""); },
        "httpupgrade");
    // With early data the first bytes follow the request without waiting for the answer.
    co_await s->SendRequest();
    // Without early data, the answer is awaited here so that a refusal fails the dial. With it,
    // the first ReadSome takes the answer off.
    if (path_.earlyData == 0) co_await s->ReadAnswer();
    co_return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  ws::Path path_;
  std::string host_;
};

class HttpHeaderFraming final : public Framing {
 public:
  HttpHeaderFraming(std::vector<std::string> hosts, std::string fallback)
      : hosts_(std::move(hosts)), fallback_(std::move(fallback)) {}
  Task<std::unique_ptr<Stream>> OpenStream(const Open& open) override {
    // With no configured hosts, the Host header is the server's address text.
    std::string host = fallback_;
    if (!hosts_.empty()) {
      unsigned char b = 0;
      RAND_bytes(&b, 1);
      // A random byte picks the host: with 3 hosts, b = 200 picks the third (200 % 3 = 2).
      host = hosts_[b % hosts_.size()];
    }
    std::string request =
        "GET / HTTP/1.1\r\nHost: " + host +
        "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
        "like Gecko) Chrome/131.0.0.0 Safari/537.36\r\nAccept-Encoding: gzip, "
        "deflate\r\nConnection: keep-alive\r\nPragma: no-cache\r\n\r\n";
    // Any status will do: the server's head is camouflage and is only taken off.
    co_return std::make_unique<HeadStream>(
        co_await open(), std::move(request),
        [](std::span<const std::uint8_t> d) { return ws::HeadLength(d); }, "http header");
  }

 private:
  std::vector<std::string> hosts_;
  std::string fallback_;
};

}  // namespace

std::unique_ptr<Framing> MakeWebSocketFraming(const config::WsSettings& s, const Server& server,
                                              const config::TlsSettings* tls,
                                              std::chrono::milliseconds limit) {
  // ParsePath yields both the request path and the early-data limit that WsStream reads.
  return std::make_unique<WsFraming>(ws::ParsePath(s.path), hostFor(s.host, tls, server), limit);
}

std::unique_ptr<Framing> MakeHttpUpgradeFraming(const config::HttpUpgradeSettings& s,
                                                const Server& server,
                                                const config::TlsSettings* tls) {
  return std::make_unique<HttpUpgradeFraming>(ws::ParsePath(s.path), hostFor(s.host, tls, server));
}

std::unique_ptr<Framing> MakeHttpHeaderFraming(const config::RawSettings& raw,
                                               const Server& server) {
  // The fallback Host is the server's host, not the TLS server name that hostFor would prefer.
  return std::make_unique<HttpHeaderFraming>(raw.hostHeaders, server.host);
}

}  // namespace borvanek::engine::transport
