/*
 * Carries a proxy stream over gRPC: each dial becomes one HTTP/2 request on a connection that
 * Client makes once and shares, with writes wrapped as gRPC messages and responses unwrapped by
 * Decoder. GrpcFraming creates the Client on its first OpenStream with the open function of the
 * steps below it. Client::Dial reconnects only when the shared connection is missing or no longer
 * usable. Path builds the request path from the service name. AppendMessage and Decoder hold the
 * wire format: a 5-byte prefix (flag byte, big-endian length) around a protobuf message whose
 * field 1 carries the bytes.
 */
#include "engine/transport/grpc.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/transport/dialer.h"

namespace borvanek::engine::transport {
namespace grpc {
namespace {

// 16 MiB: a longer length prefix fails the stream.
constexpr size_t kMaxMessage = 16 << 20;

// Go's url.PathEscape: everything but unreserved characters and ":@&=+$" is escaped.
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Every other byte becomes %XX in uppercase hex: a space (0x20) becomes "%20".
    if (std::isalnum(c) || std::strchr("-_.~:@&=+$", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void appendVarint(std::uint64_t v, Bytes& out) {
  // Protobuf varint, 7 bits per byte, low bits first, with the high bit set on every byte but the
  // last: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a varint at p (before end); false when it is truncated or longer than 10 bytes.
bool readVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  // The shift limit of 70 allows at most ten bytes. p stays advanced past whatever was read, even
  // on failure.
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    std::uint8_t b = *p++;
    v |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::string Path(const std::string& serviceName, bool multiMode) {
  // A name without a leading slash becomes "/<escaped name>/Tun" or ".../TunMulti": "my svc" in
  // multi mode gives "/my%20svc/TunMulti".
  if (!serviceName.starts_with("/"))
    return "/" + pathEscape(serviceName) + (multiMode ? "/TunMulti" : "/Tun");
  // A custom path: "/a/b/Name" or, as servers write it, "/a/b/Tun|TunMulti".
  size_t last = serviceName.rfind('/');
  std::string service;
  // inner is the text between the first and last slash: "a/b" for "/a/b/Tun|TunMulti", and empty
  // when the only slash is the leading one.
  std::string_view inner = std::string_view(serviceName).substr(1, last > 1 ? last - 1 : 0);
  for (size_t at = 0;;) {
    size_t slash = inner.find('/', at);
    // Each segment is escaped on its own and the slashes are kept, so "a/b c" becomes "a/b%20c".
    service += pathEscape(inner.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    service += '/';
    at = slash + 1;
  }
  std::string_view ending = std::string_view(serviceName).substr(last + 1);
  // The ending may hold two names split by "|", the first for single mode and the second for multi
  // mode: "Tun|TunMulti" in multi mode gives "TunMulti". Without a bar, both modes use the whole
  // ending.
  size_t bar = ending.find('|');
  std::string_view method = ending.substr(0, bar);
  if (multiMode && bar != std::string_view::npos) method = ending.substr(bar + 1);
  return "/" + service + "/" + pathEscape(method);
}

// Wraps data as protobuf field 1 inside a gRPC frame. Three data bytes give 00, then the length 00
// 00 00 05, then 0A 03 and the data; the length 5 counts the tag, the varint and the data.
void AppendMessage(std::span<const std::uint8_t> data, Bytes& out) {
  Bytes field;
  field.push_back(0x0A);  // field 1, length-delimited
  appendVarint(data.size(), field);
  size_t len = field.size() + data.size();
  out.push_back(0);  // not compressed
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), field.begin(), field.end());
  out.insert(out.end(), data.begin(), data.end());
}

// Decodes every complete message in the buffer and leaves a partial one for the next call. An
// error returns at once without moving past the bad message.
base::Status Decoder::Feed(std::span<const std::uint8_t> in, Bytes& out) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  for (;;) {
    size_t avail = buf_.size() - pos_;
    if (avail < 5) break;
    const std::uint8_t* h = buf_.data() + pos_;
    if (h[0] != 0)
      return base::Fail("grpc: compressed or unknown message (flag " + std::to_string(h[0]) + ")");
    size_t len = size_t{h[1]} << 24 | size_t{h[2]} << 16 | size_t{h[3]} << 8 | h[4];
    if (len > kMaxMessage) return base::Fail("grpc: message of " + std::to_string(len) + " bytes");
    if (avail < 5 + len) break;
    const std::uint8_t* p = h + 5;
    const std::uint8_t* end = p + len;
    // Walks every field by wire type: varint, 64-bit, 32-bit and length-delimited fields are
    // stepped over, and any other type fails the message.
    while (p < end) {
      std::uint64_t key, n;
      if (!readVarint(p, end, key)) return base::Fail("grpc: malformed message");
      switch (key & 7) {
        case 0:
          if (!readVarint(p, end, n)) return base::Fail("grpc: malformed message");
          break;
        case 1:
          if (end - p < 8) return base::Fail("grpc: malformed message");
          p += 8;
          break;
        case 5:
          if (end - p < 4) return base::Fail("grpc: malformed message");
          p += 4;
          break;
        case 2:
          if (!readVarint(p, end, n) || n > static_cast<std::uint64_t>(end - p))
            return base::Fail("grpc: malformed message");
          // Only tag 0x0A (field 1, length-delimited) is copied out; if it repeats, each copy is
          // appended in order.
          if (key == 0x0A) out.insert(out.end(), p, p + n);  // data; other fields are skipped
          p += n;
          break;
        default:
          return base::Fail("grpc: malformed message");
      }
    }
    pos_ += 5 + len;
  }
  // Consumed bytes are dropped when everything is consumed or once more than 64 KiB lie before
  // pos_, which keeps both the buffer and the copying bounded.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return {};
}

namespace {

// A gRPC stream: each write is one message; the response's messages are decoded by the
// HTTP/2 layer as they arrive.
class GrpcStream final : public Stream {
 public:
  explicit GrpcStream(std::unique_ptr<Stream> exchange) : ex_(std::move(exchange)) {}
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    co_return co_await ex_->ReadSome(buf);
  }
  size_t Available() override { return ex_->Available(); }
  Task<void> Write(std::span<const std::uint8_t> data) override {
    // An empty write sends no message.
    if (data.empty()) co_return;
    Bytes framed;
    framed.reserve(data.size() + 16);
    AppendMessage(data, framed);
    co_await ex_->Write(framed);
  }
  Task<void> CloseWrite() override { co_await ex_->CloseWrite(); }
  void Close() override { ex_->Close(); }

 private:
  std::unique_ptr<Stream> ex_;
};

}  // namespace

Client::Client(Options options, Connect connect, Log* log)
    : options_(std::move(options)), connect_(std::move(connect)), log_(log) {}

Client::~Client() {
  if (conn_) conn_->Shutdown();
}

Task<std::unique_ptr<Stream>> Client::Dial() {
  // Dials that start together share the one connection being made.
  while (connecting_) {
    // The copy of the shared_ptr keeps the timer alive after the connecting dial resets
    // connecting_.
    auto wait = connecting_;
    co_await wait->async_wait(kNoThrow);
  }
  if (!conn_ || !conn_->Usable()) {
    auto ex = co_await asio::this_coro::executor;
    connecting_ = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::unique_ptr<Stream> inner;
    try {
      inner = co_await connect_();
    } catch (...) {
      // Waiters are woken on failure too. They find no usable connection, and the first of them to
      // run tries to connect again.
      connecting_->cancel();
      connecting_.reset();
      throw;
    }
    // A connection that took a GOAWAY finishes its streams on its own.
    conn_ = h2::Start(std::move(inner), log_, ex, "grpc");
    connecting_->cancel();
    connecting_.reset();
  }
  h2::Request r;
  r.path = Path(options_.serviceName, options_.multiMode);
  r.authority = options_.authority;
  r.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  if (!options_.userAgent.empty()) r.headers.emplace_back("user-agent", options_.userAgent);
  // Each request holds its own Decoder in the lambda, so partial messages of different streams
  // never mix.
  r.decode = [d = std::make_shared<Decoder>()](std::span<const std::uint8_t> in, Bytes& out) {
    return d->Feed(in, out);
  };
  r.grpcStatus = true;
  // The local copy keeps this connection alive through Exchange even if another dial replaces
  // conn_ meanwhile.
  auto conn = conn_;
  co_return std::make_unique<GrpcStream>(co_await conn->Exchange(std::move(r)));
}

}  // namespace grpc

namespace {

// The gRPC step of the pipeline: every dial is a new HTTP/2 stream on the connection that the
// steps below (TCP, TLS with ALPN "h2") open once and share.
class GrpcFraming final : public Framing {
 public:
  GrpcFraming(grpc::Options options, Log* log) : options_(std::move(options)), log_(log) {}
  Task<std::unique_ptr<Stream>> OpenStream(const Open& open) override {
    // The Client is built on the first dial with that dial's open function and reused afterwards;
    // the open functions of later dials are not used.
    if (!client_) client_ = std::make_unique<grpc::Client>(options_, open, log_);
    co_return co_await client_->Dial();
  }

 private:
  grpc::Options options_;
  Log* log_;
  std::unique_ptr<grpc::Client> client_;
};

}  // namespace

std::unique_ptr<Framing> MakeGrpcFraming(const config::GrpcSettings& g, const Server& server,
                                         const config::TlsSettings* tls, Log* log) {
  grpc::Options o;
  o.serviceName = g.serviceName;
  o.multiMode = g.multiMode;
  // The authority is the configured one first, then the TLS server name, then the server's address
  // text.
  o.authority = !g.authority.empty()              ? g.authority
                : tls && !tls->serverName.empty() ? tls->serverName
                                                  : server.host;
  return std::make_unique<GrpcFraming>(std::move(o), log);
}

}  // namespace borvanek::engine::transport
