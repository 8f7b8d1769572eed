#include "engine/transport/grpc.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "engine/transport/dialer.h"

namespace borvanek::engine::transport {
namespace grpc {
namespace {

constexpr size_t kMaxMessage = 16 << 20;
constexpr size_t kWriteBacklog = 1 << 20;  // a writer waits while more than this is queued
constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

// Go's url.PathEscape: everything but unreserved characters and ":@&=+$" is escaped.
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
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
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a varint at p (before end); false when it is truncated or longer than 10 bytes.
bool readVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    std::uint8_t b = *p++;
    v |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::string Path(const std::string& serviceName, bool multiMode) {
  if (!serviceName.starts_with("/"))
    return "/" + pathEscape(serviceName) + (multiMode ? "/TunMulti" : "/Tun");
  // A custom path: "/a/b/Name" or, as servers write it, "/a/b/Tun|TunMulti".
  size_t last = serviceName.rfind('/');
  std::string service;
  std::string_view inner = std::string_view(serviceName).substr(1, last > 1 ? last - 1 : 0);
  for (size_t at = 0;;) {
    size_t slash = inner.find('/', at);
    service += pathEscape(inner.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    service += '/';
    at = slash + 1;
  }
  std::string_view ending = std::string_view(serviceName).substr(last + 1);
  size_t bar = ending.find('|');
  std::string_view method = ending.substr(0, bar);
  if (multiMode && bar != std::string_view::npos) method = ending.substr(bar + 1);
  return "/" + service + "/" + pathEscape(method);
}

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
          if (key == 0x0A) out.insert(out.end(), p, p + n);  // data; other fields are skipped
          p += n;
          break;
        default:
          return base::Fail("grpc: malformed message");
      }
    }
    pos_ += 5 + len;
  }
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 65536)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return {};
}

// One HTTP/2 stream as the connection sees it.
struct StreamState {
  explicit StreamState(asio::any_io_executor ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::int32_t id = -1;
  Bytes out;  // framed messages not yet taken by nghttp2
  size_t outPos = 0;
  bool outEof = false;
  Bytes in;  // data received, not yet read
  size_t inPos = 0;
  Decoder decoder;
  bool ended = false;
  std::string error;
  std::string grpcStatus, grpcMessage;
  asio::steady_timer wake;
  void Notify() { wake.cancel(); }
  Task<void> Wait() { co_await wake.async_wait(kNoThrow); }
};

class Client::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<Stream> inner, Log* log, asio::any_io_executor ex)
      : inner_(std::move(inner)), log_(log), ex_(ex) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    int rv = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw std::bad_alloc();
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  ~Connection() { nghttp2_session_del(session_); }

  void Start() {
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
  }

  bool Usable() const {
    return !dead_ && !goaway_ && nghttp2_session_check_request_allowed(session_);
  }

  std::shared_ptr<StreamState> Open(const Options& o, const std::string& path) {
    auto s = std::make_shared<StreamState>(ex_);
    auto nv = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string m = ":method", post = "POST", sc = ":scheme", https = "https", p = ":path",
                      a = ":authority", ct = "content-type", grpc = "application/grpc", te = "te",
                      trailers = "trailers", ua = "user-agent";
    std::vector<nghttp2_nv> headers = {nv(m, post),        nv(sc, https), nv(p, path),
                                       nv(a, o.authority), nv(ct, grpc),  nv(te, trailers)};
    if (!o.userAgent.empty()) headers.push_back(nv(ua, o.userAgent));
    nghttp2_data_provider provider;
    provider.source.ptr = s.get();
    provider.read_callback = readBody;
    s->id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider,
                                   nullptr);
    if (s->id < 0) throw std::runtime_error(std::string("grpc: ") + nghttp2_strerror(s->id));
    streams_[s->id] = s;
    return s;
  }

  // Sends whatever nghttp2 has queued. One flush writes at a time; a call during it only asks
  // the running one to go round again.
  Task<void> Flush() {
    if (flushing_) {
      again_ = true;
      co_return;
    }
    auto self = shared_from_this();
    flushing_ = true;
    try {
      for (;;) {
        again_ = false;
        Bytes out;
        while (!dead_ && out.size() < 256 * 1024) {
          const std::uint8_t* data;
          auto n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            fail(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
            break;
          }
          if (n == 0) break;
          out.insert(out.end(), data, data + n);
        }
        if (out.empty() && !again_) break;
        if (!out.empty()) co_await inner_->Write(out);
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
    flushing_ = false;
  }

  // Data was queued on a stream, or the stream ended its sending half.
  void Resume(StreamState& s) {
    if (!dead_ && streams_.contains(s.id)) nghttp2_session_resume_data(session_, s.id);
  }

  void Reset(StreamState& s) {
    if (dead_ || !streams_.contains(s.id)) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->Flush(); }, asio::detached);
  }

  void Shutdown() { fail("closed"); }

 private:
  static Connection& of(void* user) { return *static_cast<Connection*>(user); }
  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      size_t namelen, const std::uint8_t* value, size_t valuelen, std::uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = of(user).find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status" && v != "200" && s->error.empty())
      s->error = "grpc: the server answered with HTTP status " + std::string(v);
    if (n == "grpc-status") s->grpcStatus = v;
    if (n == "grpc-message") s->grpcMessage = v.substr(0, 200);
    return 0;
  }
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = true;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto* s = c.find(frame->hd.stream_id);
      if (s && !s->error.empty()) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        s->Notify();
      }
    }
    return 0;
  }
  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id,
                    const std::uint8_t* data, size_t len, void* user) {
    auto* s = of(user).find(id);
    if (!s || !s->error.empty()) return 0;
    if (auto st = s->decoder.Feed({data, len}, s->in); !st) {
      s->error = st.error().message;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
    }
    s->Notify();
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& c = of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.ended = true;
    if (s.error.empty() && code != NGHTTP2_NO_ERROR)
      s.error =
          std::string("grpc: the server reset the stream (") + nghttp2_http2_strerror(code) + ")";
    if (s.error.empty() && !s.grpcStatus.empty() && s.grpcStatus != "0")
      s.error =
          "grpc: status " + s.grpcStatus + (s.grpcMessage.empty() ? "" : ": " + s.grpcMessage);
    s.Notify();
    c.streams_.erase(it);
    return 0;
  }

  Task<void> readLoop() {
    Bytes buf(64 * 1024);
    while (!dead_) {
      size_t n = 0;
      std::string error;
      try {
        n = co_await inner_->ReadSome(buf);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (dead_) break;
      if (!error.empty() || n == 0) {
        fail(error.empty() ? "the server closed the connection" : error);
        break;
      }
      auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        fail(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      co_await Flush();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        fail("the server ended the HTTP/2 connection");
        break;
      }
    }
  }

  // Ends the connection and every stream on it, with the reason in the log.
  void fail(const std::string& reason) {
    if (dead_) return;
    dead_ = true;
    if (log_ && reason != "closed") log_->Warning("grpc: connection ended: " + reason);
    for (auto& [id, s] : streams_) {
      if (s->error.empty()) s->error = "grpc: " + reason;
      s->ended = true;
      s->Notify();
    }
    streams_.clear();
    inner_->Close();
  }

  nghttp2_session* session_ = nullptr;
  std::unique_ptr<Stream> inner_;
  Log* log_;
  asio::any_io_executor ex_;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  bool dead_ = false, goaway_ = false, flushing_ = false, again_ = false;
};

ssize_t Client::Connection::readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                     size_t length, std::uint32_t* flags,
                                     nghttp2_data_source* source, void*) {
  auto* s = static_cast<StreamState*>(source->ptr);
  size_t avail = s->out.size() - s->outPos;
  if (avail == 0) {
    if (s->outEof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(avail, length);
  std::memcpy(buf, s->out.data() + s->outPos, n);
  s->outPos += n;
  if (s->outPos == s->out.size()) {
    s->out.clear();
    s->outPos = 0;
  }
  s->Notify();  // a writer may wait for room
  return static_cast<ssize_t>(n);
}

namespace {

class GrpcStream final : public Stream {
 public:
  GrpcStream(std::shared_ptr<Client::Connection> conn, std::shared_ptr<StreamState> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}
  ~GrpcStream() override { Close(); }

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    auto keep = s_;
    for (;;) {
      if (s_->inPos < s_->in.size()) {
        size_t n = std::min(buf.size(), s_->in.size() - s_->inPos);
        std::memcpy(buf.data(), s_->in.data() + s_->inPos, n);
        s_->inPos += n;
        if (s_->inPos == s_->in.size()) {
          s_->in.clear();
          s_->inPos = 0;
        }
        co_return n;
      }
      if (!s_->error.empty()) throw std::runtime_error(s_->error);
      if (s_->ended || closed_) co_return 0;
      co_await s_->Wait();
    }
  }
  size_t Available() override { return s_->in.size() - s_->inPos; }

  Task<void> Write(std::span<const std::uint8_t> data) override {
    auto keep = s_;
    if (!s_->error.empty()) throw std::runtime_error(s_->error);
    if (s_->ended || closed_ || s_->outEof) throw std::runtime_error("grpc: the stream has ended");
    if (data.empty()) co_return;
    AppendMessage(data, s_->out);
    conn_->Resume(*s_);
    co_await conn_->Flush();
    while (s_->out.size() - s_->outPos > kWriteBacklog && s_->error.empty() && !s_->ended)
      co_await s_->Wait();
    if (!s_->error.empty()) throw std::runtime_error(s_->error);
  }

  Task<void> CloseWrite() override {
    if (s_->outEof || s_->ended) co_return;
    s_->outEof = true;
    conn_->Resume(*s_);
    co_await conn_->Flush();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (!s_->ended) conn_->Reset(*s_);
    s_->Notify();
  }

 private:
  std::shared_ptr<Client::Connection> conn_;
  std::shared_ptr<StreamState> s_;
  bool closed_ = false;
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
      connecting_->cancel();
      connecting_.reset();
      throw;
    }
    auto conn = std::make_shared<Connection>(std::move(inner), log_, ex);
    conn->Start();
    // A connection that took a GOAWAY finishes its streams on its own.
    conn_ = conn;
    connecting_->cancel();
    connecting_.reset();
  }
  auto conn = conn_;
  auto s = conn->Open(options_, Path(options_.serviceName, options_.multiMode));
  co_await conn->Flush();
  co_return std::make_unique<GrpcStream>(conn, s);
}

}  // namespace grpc

namespace {

// The gRPC step of the pipeline: every dial is a new HTTP/2 stream on the connection that the
// steps below (TCP, TLS with ALPN "h2") open once and share.
class GrpcFraming final : public Framing {
 public:
  GrpcFraming(grpc::Options options, Log* log) : options_(std::move(options)), log_(log) {}
  Task<std::unique_ptr<Stream>> OpenStream(const Open& open) override {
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
  o.authority = !g.authority.empty()              ? g.authority
                : tls && !tls->serverName.empty() ? tls->serverName
                                                  : server.host;
  return std::make_unique<GrpcFraming>(std::move(o), log);
}

}  // namespace borvanek::engine::transport
