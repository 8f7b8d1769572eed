/*
 * Carries a byte stream over HTTP requests in one of three modes. In stream-one, a single POST's
 * body is the upload and its answer is the download. In stream-up, a GET downloads and a streamed
 * POST uploads, and both carry the same random session id in their paths. In packet-up, the GET is
 * paired with numbered POSTs that each carry one queued chunk. ResponseParser decodes HTTP/1.1
 * answers incrementally for H1Exchange, and Mux hands out MuxClients so that HTTP/2 connections
 * are shared and retired after usage, request or time limits. XhttpFraming builds an upload
 * Endpoint and a download Endpoint (the same one unless "downloadSettings" gives another), and
 * each OpenStream call returns an XhttpStream wired for the chosen mode.
 */
#include "engine/transport/xhttp.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "engine/transport/dialer.h"
#include "engine/transport/http2.h"

namespace borvanek::engine::transport {
namespace xhttp {
namespace {

// Cap on a response head gathered byte by byte in kHead; past it, Feed fails.
constexpr size_t kMaxHead = 64 * 1024;
// Cap on one chunk-size or trailer line.
constexpr size_t kMaxLine = 4096;

// ASCII lower-casing for header names and values; the cast to unsigned char keeps negative chars
// away from tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs at both ends and a trailing CR left by line splitting.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Parses the head gathered in line_. The status line must start with "HTTP/1.", have a space at 8
// and three digits at 9 to 11, so "HTTP/1.1 200 OK" gives 200. The head then chooses how the body
// is framed.
base::Status ResponseParser::head() {
  std::string_view h(line_);
  size_t eol = h.find("\r\n");
  std::string_view first = h.substr(0, eol);
  if (!first.starts_with("HTTP/1.") || first.size() < 12 || first[8] != ' ')
    return base::Fail("xhttp: the server's answer is not an HTTP/1.1 response");
  status_ = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (first[i] < '0' || first[i] > '9')
      return base::Fail("xhttp: the server's answer has no valid status");
    status_ = status_ * 10 + (first[i] - '0');
  }
  if (first.size() > 12 && first[12] != ' ')
    return base::Fail("xhttp: the server's answer has no valid status");
  bool chunked = false;
  std::optional<std::uint64_t> length;
  // Walks the header lines until the blank one that ends the head.
  for (size_t at = eol + 2; at < h.size();) {
    size_t end = h.find("\r\n", at);
    if (end == std::string_view::npos) end = h.size();
    std::string_view l = h.substr(at, end - at);
    at = end + 2;
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::Fail("xhttp: a malformed header in the server's answer");
    std::string name = lower(l.substr(0, colon));
    std::string_view value = trim(l.substr(colon + 1));
    if (name == "transfer-encoding") {
      std::string v = lower(value);
      // A Transfer-Encoding ending in "chunked", such as "gzip, chunked", selects chunked framing,
      // which takes precedence over Content-Length below.
      if (v.size() >= 7 && v.ends_with("chunked")) chunked = true;
    } else if (name == "content-length") {
      std::uint64_t n = 0;
      // At most 15 digits keeps n below 10^15, well inside uint64_t.
      if (value.empty() || value.size() > 15)
        return base::Fail("xhttp: an invalid Content-Length in the server's answer");
      for (char c : value) {
        if (c < '0' || c > '9')
          return base::Fail("xhttp: an invalid Content-Length in the server's answer");
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // A repeated Content-Length with the same value is accepted; differing values are rejected.
      if (length && *length != n)
        return base::Fail("xhttp: two different Content-Lengths in the server's answer");
      length = n;
    }
  }
  // line_ is emptied so that it can gather the next head or chunk lines.
  line_.clear();
  // A 1xx answer leaves the parser in kHead, and the following head overwrites status_.
  if (status_ / 100 == 1) {  // an interim answer; the real one follows
    state_ = State::kHead;
    return {};
  }
  // 204 and 304 never have a body. Without chunked encoding or a length, the body runs until the
  // connection closes (kToEnd).
  if (status_ == 204 || status_ == 304) {
    state_ = State::kDone;
  } else if (chunked) {
    state_ = State::kChunkSize;
  } else if (length) {
    left_ = *length;
    // Content-Length 0 finishes at once.
    state_ = left_ ? State::kLength : State::kDone;
  } else {
    state_ = State::kToEnd;
  }
  return {};
}

// Consumes bytes of in and appends body bytes to body. It stops as soon as the answer is done and
// returns how many bytes it took. Errors come from a malformed or oversized head or chunk framing.
base::Result<size_t> ResponseParser::Feed(std::span<const std::uint8_t> in, Bytes& body) {
  size_t i = 0;
  while (i < in.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kHead: {
        // Byte by byte until the blank line: heads are small and rare.
        line_.push_back(static_cast<char>(in[i++]));
        if (line_.size() > kMaxHead)
          return base::Fail("xhttp: the server's answer head is too long");
        if (line_.ends_with("\r\n\r\n")) {
          if (auto st = head(); !st) return std::unexpected(st.error());
        }
        break;
      }
      case State::kLength:
      case State::kChunkData:
      case State::kToEnd: {
        size_t n = in.size() - i;
        // kLength and kChunkData take at most left_ bytes; kToEnd takes everything that arrived.
        if (state_ != State::kToEnd) n = static_cast<size_t>(std::min<std::uint64_t>(n, left_));
        body.insert(body.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                    in.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        if (state_ == State::kToEnd) break;
        left_ -= n;
        // A 5-byte chunk arriving as 3 + 2 bytes takes left_ from 5 to 2 to 0, and kChunkEnd then
        // expects the CRLF after the data.
        if (left_ == 0) state_ = state_ == State::kLength ? State::kDone : State::kChunkEnd;
        break;
      }
      case State::kChunkEnd:
        line_.push_back(static_cast<char>(in[i++]));
        // The two bytes after chunk data must be exactly CRLF.
        if (line_.size() == 2) {
          if (line_ != "\r\n") return base::Fail("xhttp: a malformed chunk in the server's answer");
          line_.clear();
          state_ = State::kChunkSize;
        }
        break;
      case State::kChunkSize:
      case State::kTrailer: {
        line_.push_back(static_cast<char>(in[i++]));
        if (line_.size() > kMaxLine)
          return base::Fail("xhttp: a malformed chunk in the server's answer");
        if (!line_.ends_with("\r\n")) break;
        std::string_view l(line_.data(), line_.size() - 2);
        // Trailer lines are skipped; the empty line ends the answer.
        if (state_ == State::kTrailer) {
          if (l.empty()) state_ = State::kDone;
          line_.clear();
          break;
        }
        // Chunk extensions after ';' are dropped, so "1a;x=y" gives 26. At most 12 hex digits
        // keeps n below 2^48.
        l = trim(l.substr(0, l.find(';')));
        std::uint64_t n = 0;
        if (l.empty() || l.size() > 12)
          return base::Fail("xhttp: a malformed chunk size in the server's answer");
        for (char c : l) {
          int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (d < 0) return base::Fail("xhttp: a malformed chunk size in the server's answer");
          n = n * 16 + static_cast<std::uint64_t>(d);
        }
        line_.clear();
        left_ = n;
        // A zero-size chunk is the last one, and trailers follow it.
        state_ = n == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kDone:
        break;
    }
  }
  return i;
}

// Checks the parser when the connection has ended. An answer read to its end, or one framed by the
// close itself, is complete. Otherwise the error tells an answer never started from one cut short.
base::Status ResponseParser::Finish() const {
  if (state_ == State::kDone || state_ == State::kToEnd) return {};
  if (state_ == State::kHead)
    return base::Fail("xhttp: the server closed the connection before answering");
  return base::Fail("xhttp: the server closed the connection inside its answer");
}

// REALITY always gives HTTP/2, and any security other than TLS gives HTTP/1.1. TLS with exactly
// one ALPN value picks by it; none or several give HTTP/2.
HttpVersion Version(const config::StreamSettings& s) {
  if (s.security == config::Security::kReality) return HttpVersion::k2;
  if (s.security != config::Security::kTls) return HttpVersion::k11;
  if (s.tls.alpn.size() != 1) return HttpVersion::k2;
  if (s.tls.alpn[0] == "http/1.1") return HttpVersion::k11;
  if (s.tls.alpn[0] == "h3") return HttpVersion::k3;
  return HttpVersion::k2;
}

// A mode other than empty or "auto" is used as given. Otherwise the mode is packet-up without
// REALITY, and with REALITY it is stream-up when download settings exist, else stream-one.
std::string Mode(const config::StreamSettings& s) {
  const auto& m = s.xhttp.mode;
  if (!m.empty() && m != "auto") return m;
  if (s.security != config::Security::kReality) return "packet-up";
  return s.xhttp.download ? "stream-up" : "stream-one";
}

// Drops the query and forces a leading and trailing slash: "xh?ed=1" becomes "/xh/", and ""
// becomes "/".
std::string NormalizedPath(const std::string& path) {
  std::string p = path.substr(0, path.find('?'));
  if (p.empty() || p[0] != '/') p = "/" + p;
  if (p.back() != '/') p += '/';
  return p;
}

namespace {

using Clock = std::chrono::steady_clock;

// Random value in [from, to] inclusive, or from when the range is empty or reversed. For {100,
// 1000}, it returns 100 + v % 901.
std::int32_t pick(const config::Range& r) {
  if (r.to <= r.from) return r.from;
  std::uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return r.from + static_cast<std::int32_t>(v % (static_cast<std::uint32_t>(r.to - r.from) + 1));
}

// Random UUID: version nibble 4 in byte 6, variant bits 10 in byte 8, printed as 8-4-4-4-12
// lower-case hex.
std::string uuid4() {
  std::uint8_t b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The headers of a request as a browser's fetch() would send them, below the link's own.
using Headers = std::vector<std::pair<std::string, std::string>>;
// Each default is added only when no header of exactly that name exists, and the match is
// case-sensitive. When the link gives its own user-agent, the client hints and accept-language are
// left out as well.
void browserDefaults(Headers& h) {
  auto has = [&](std::string_view name) {
    for (const auto& [n, v] : h)
      if (n == name) return true;
    return false;
  };
  auto add = [&](const char* name, const char* value) {
    if (!has(name)) h.emplace_back(name, value);
  };
  if (!has("user-agent")) {
    add("sec-ch-ua",
        "\"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\", \"Google Chrome\";v=\"131\"");
    add("sec-ch-ua-mobile", "?0");
    add("sec-ch-ua-platform", "\"Windows\"");
    add("user-agent",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/131.0.0.0 Safari/537.36");
    add("accept-language", "en-US,en;q=0.9");
  }
  add("sec-fetch-mode", "cors");
  add("sec-fetch-dest", "empty");
  add("sec-fetch-site", "same-origin");
  add("priority", "u=1, i");
  add("cache-control", "no-cache");
  add("pragma", "no-cache");
  add("accept", "*/*");
}

// One side of the transport (the upload side, and the download side when "downloadSettings"
// sends it elsewhere): where requests go and how they are made.
struct Side {
  HttpVersion version = HttpVersion::k11;
  std::string scheme, authority, path, query;
  const config::XhttpSettings* x = nullptr;
  Log* log = nullptr;
  // Produces the connection for a request; Endpoint::H2 and Open call it for every new connection.
  Framing::Open open;  // connection + security; set per dial for the main side

  // With path "/xh/", session "abc", seq "3" and query "ed=1", gives "/xh/abc/3?ed=1". Two empty
  // arguments give the bare path.
  std::string Target(const std::string& session, const std::string& seq) const {
    std::string p = path;
    if (!session.empty()) p += session;
    if (!seq.empty()) p += "/" + seq;
    if (!query.empty()) p += "?" + query;
    return p;
  }

  // The link's headers come first, then the browser defaults, then a referer whose x_padding holds
  // a random count of 'X' from xPaddingBytes, so request sizes vary. Streamed bodies also get a
  // gRPC content type unless noGRPCHeader is set.
  Headers RequestHeaders(bool streamBody) const {
    Headers h = x->headers;
    browserDefaults(h);
    h.emplace_back("referer", scheme + "://" + authority + path +
                                  "?x_padding=" + std::string(pick(x->xPaddingBytes), 'X'));
    if (streamBody && !x->noGRPCHeader) h.emplace_back("content-type", "application/grpc");
    return h;
  }
};

// ------------------------------------------------------------------------------------------
// HTTP/1.1: one request on a connection of its own.

class H1Exchange final : public Stream {
 public:
  // chunked: the request body goes out with chunked transfer encoding.
  H1Exchange(std::unique_ptr<Stream> conn, bool chunked)
      : conn_(std::move(conn)), chunked_(chunked) {}

  // Head and body go out in a single Write.
  Task<void> Send(std::string head, std::span<const std::uint8_t> body = {}) {
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    co_await conn_->Write(out);
  }

  // Reads until the head is parsed; if the connection ends first, it throws Finish's message.
  Task<int> Status() {
    while (!parser_.HeadDone()) {
      bool got = co_await more();
      if (!got) throw std::runtime_error(parser_.Finish().error().message);
    }
    co_return parser_.Status();
  }

  // Waits for the head without checking the status, then serves buffered body bytes before reading
  // more. It returns 0 at the end of the body or on a close that Finish accepts.
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    co_await Status();
    for (;;) {
      if (pos_ < body_.size()) {
        size_t n = std::min(buf.size(), body_.size() - pos_);
        std::memcpy(buf.data(), body_.data() + pos_, n);
        pos_ += n;
        if (pos_ == body_.size()) {
          body_.clear();
          pos_ = 0;
        }
        co_return n;
      }
      if (parser_.Done()) co_return 0;
      if (!co_await more()) {
        if (auto st = parser_.Finish(); !st) throw std::runtime_error(st.error().message);
        co_return 0;
      }
    }
  }
  size_t Available() override { return body_.size() - pos_; }

  // In chunked mode each write is one chunk, so 300 bytes go out as "12c\r\n", the data and a
  // CRLF. Empty writes are skipped because a zero-size chunk would end the body.
  Task<void> Write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return;
    if (!chunked_) {
      co_await conn_->Write(data);
      co_return;
    }
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    Bytes out;
    out.reserve(data.size() + 32);
    out.insert(out.end(), size, size + n);
    out.insert(out.end(), data.begin(), data.end());
    out.push_back('\r');
    out.push_back('\n');
    co_await conn_->Write(out);
  }
  // Sends the last chunk at most once; a body of known length needs nothing.
  Task<void> CloseWrite() override {
    if (!chunked_ || ended_) co_return;
    ended_ = true;
    co_await conn_->Write(bytesOf("0\r\n\r\n"));
  }
  void Close() override { conn_->Close(); }

  // The response has been read whole, so the connection can take the next request.
  bool Reusable() const { return parser_.Done(); }
  // Reads the rest of the answer so that the parser reaches its end and the connection can be
  // reused.
  Task<void> Drain() {
    std::uint8_t sink[4096];
    while (co_await ReadSome(sink) > 0) {
    }
  }
  // Starts over for the next request on the same connection.
  void Reset() {
    parser_ = ResponseParser();
    body_.clear();
    pos_ = 0;
  }

 private:
  // Reads up to 16 KiB and feeds the parser. It returns false at the end of the connection and
  // throws on malformed answers.
  Task<bool> more() {
    std::uint8_t piece[16384];
    size_t n = co_await conn_->ReadSome(piece);
    if (n == 0) co_return false;
    auto took = parser_.Feed({piece, n}, body_);
    if (!took) throw std::runtime_error(took.error().message);
    co_return true;
  }

  std::unique_ptr<Stream> conn_;
  bool chunked_;
  bool ended_ = false;
  ResponseParser parser_;
  Bytes body_;
  size_t pos_ = 0;
};

std::string h1Head(const Side& side, const std::string& method, const std::string& target,
                   const Headers& headers, std::optional<size_t> length, bool chunked) {
  // Host comes from the side's authority, not from the dialed address.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + side.authority + "\r\n";
  for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
  if (length) r += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) r += "Transfer-Encoding: chunked\r\n";
  // Streaming requests get a connection each (as the reference client, which keeps none
  // alive for them); upload packets share one.
  if (!length) r += "Connection: close\r\n";
  r += "\r\n";
  return r;
}

// ------------------------------------------------------------------------------------------
// xmux: which connection a request goes on.

struct MuxClient {
  std::shared_ptr<h2::Connection> h2;
  // Set while a connection is being opened; later requests wait on it rather than opening their
  // own.
  std::shared_ptr<asio::steady_timer> connecting;
  std::unique_ptr<H1Exchange> h1Upload;  // HTTP/1.1: the kept connection for packet uploads
  bool failed = false;
  // XhttpStreams holding this client; Mux compares it with the concurrency limit.
  int openUsage = 0;
  int leftUsage = -1;  // dials it may still serve; -1 = no limit
  // Requests left before Mux drops the client; Open and postLoop count it down.
  int leftRequests = INT_MAX;
  std::optional<Clock::time_point> unreusableAt;

  // A connection nobody can pick any more ends with its last stream.
  ~MuxClient() {
    if (h2) h2->Shutdown();
  }
  // failed is set when opening or using the connection threw, so Mux never picks the client again.
  bool Closed() const { return failed || (h2 && h2->Dead()); }
  bool Expired() const { return unreusableAt && Clock::now() > *unreusableAt; }
};

class Mux {
 public:
  // Both limits are picked once per Mux from their ranges; 0 or less means no limit.
  explicit Mux(const config::XmuxSettings& m)
      : m_(m), concurrency_(pick(m.maxConcurrency)), connections_(pick(m.maxConnections)) {}

  // Drops clients that are closed, used up or expired. It adds clients until connections_ exist,
  // then picks at random among those under concurrency_, adding one when all are full. With no
  // connection limit, concurrency 2 and one client at openUsage 2, it adds a second client.
  std::shared_ptr<MuxClient> Get() {
    std::erase_if(clients_, [](const std::shared_ptr<MuxClient>& c) {
      return c->Closed() || c->leftUsage == 0 || c->leftRequests <= 0 || c->Expired();
    });
    if (clients_.empty() || (connections_ > 0 && static_cast<int>(clients_.size()) < connections_))
      return add();
    std::vector<std::shared_ptr<MuxClient>> free;
    for (auto& c : clients_)
      if (concurrency_ <= 0 || c->openUsage < concurrency_) free.push_back(c);
    if (free.empty()) return add();
    std::uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    auto c = free[r % free.size()];
    // A new client's first use was already counted in add (x - 1).
    if (c->leftUsage > 0) --c->leftUsage;
    return c;
  }

 private:
  // A limit of 0 or less leaves the default: unlimited reuse, INT_MAX requests, no expiry.
  std::shared_ptr<MuxClient> add() {
    auto c = std::make_shared<MuxClient>();
    if (int x = pick(m_.cMaxReuseTimes); x > 0) c->leftUsage = x - 1;
    if (int x = pick(m_.hMaxRequestTimes); x > 0) c->leftRequests = x;
    if (int x = pick(m_.hMaxReusableSecs); x > 0)
      c->unreusableAt = Clock::now() + std::chrono::seconds(x);
    clients_.push_back(c);
    return c;
  }

  config::XmuxSettings m_;
  int concurrency_, connections_;
  std::vector<std::shared_ptr<MuxClient>> clients_;
};

// A side and its connections.
struct Endpoint {
  Endpoint(Side s, const config::XmuxSettings& m) : side(std::move(s)), mux(m) {
    std::int64_t k = m.hKeepAlivePeriod;
    // 0 selects 45 s, and a negative value gives 0 s.
    keepAlive = std::chrono::seconds(k == 0 ? 45 : k < 0 ? 0 : k);
  }
  Side side;
  Mux mux;
  std::chrono::seconds keepAlive;

  // Only one coroutine opens a client's connection; the others loop on its timer, then reuse the
  // result. A failure marks the client failed, so Mux drops it, and the exception reaches the
  // caller that opened it.
  Task<std::shared_ptr<h2::Connection>> H2(MuxClient& c) {
    while (c.connecting) {
      auto wait = c.connecting;
      co_await wait->async_wait(kNoThrow);
    }
    if (c.h2 && !c.h2->Dead()) co_return c.h2;
    auto ex = co_await asio::this_coro::executor;
    // The timer never expires on its own; only cancel() wakes the waiters.
    c.connecting = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    try {
      auto inner = co_await side.open();
      c.h2 = h2::Start(std::move(inner), side.log, ex, "xhttp", keepAlive);
    } catch (...) {
      c.failed = true;
      c.connecting->cancel();
      c.connecting.reset();
      throw;
    }
    c.connecting->cancel();
    c.connecting.reset();
    co_return c.h2;
  }

  // A request whose body is streamed (stream-one, stream-up) or that has none (GET).
  Task<std::unique_ptr<Stream>> Open(MuxClient& c, std::string method, std::string target,
                                     bool body) {
    // Counted for HTTP/1.1 too, although that path opens a connection of its own each time.
    --c.leftRequests;
    Headers headers = side.RequestHeaders(body);
    // HTTP/2 opens a stream on the shared connection. HTTP/1.1 opens a new connection for each
    // request, with a chunked body when there is one.
    if (side.version == HttpVersion::k2) {
      auto conn = co_await H2(c);
      h2::Request r;
      r.method = method;
      r.scheme = side.scheme;
      r.path = target;
      r.authority = side.authority;
      r.headers = std::move(headers);
      r.body = body;
      try {
        co_return co_await conn->Exchange(std::move(r));
      } catch (...) {
        c.failed = true;
        throw;
      }
    }
    std::unique_ptr<Stream> conn = co_await side.open();
    auto ex = std::make_unique<H1Exchange>(std::move(conn), body);
    std::string head = h1Head(side, method, target, headers, std::nullopt, body);
    co_await ex->Send(std::move(head));
    co_return std::unique_ptr<Stream>(std::move(ex));
  }

  // One upload packet; returns once it is on its way (its answer is checked in the
  // background: a refusal fails the upload).
  Task<void> Post(MuxClient& c, std::string target, Bytes data,
                  std::function<void(std::string)> onError) {
    Headers headers = side.RequestHeaders(false);
    // HTTP/2 gives the length explicitly, writes and ends the body, then checks the status in a
    // detached coroutine that keeps the exchange alive until its answer is read.
    if (side.version == HttpVersion::k2) {
      auto conn = co_await H2(c);
      h2::Request r;
      r.scheme = side.scheme;
      r.path = target;
      r.authority = side.authority;
      r.headers = std::move(headers);
      r.headers.emplace_back("content-length", std::to_string(data.size()));
      std::shared_ptr<Stream> ex;
      try {
        ex = co_await conn->Exchange(std::move(r));
        co_await ex->Write(data);
        co_await ex->CloseWrite();
      } catch (...) {
        c.failed = true;
        throw;
      }
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(
          executor,
          [ex, onError]() -> Task<void> {
            try {
              int status = co_await h2::Status(*ex);
              if (status != 200)
                onError("xhttp: the server refused an upload (HTTP status " +
                        std::to_string(status) + ")");
              std::uint8_t sink[1024];
              while (co_await ex->ReadSome(sink) > 0) {
              }
            } catch (const std::exception& e) {
              onError(e.what());
            }
          },
          asio::detached);
      co_return;
    }
    // HTTP/1.1: the kept connection, once the answer to its last request is in. A post takes
    // it out while it writes (another stream's post opens its own meanwhile) and puts it back.
    std::string head = h1Head(side, "POST", target, headers, data.size(), false);
    // At most two attempts; the second happens only when a kept connection failed for a reason
    // other than a refusal.
    for (int attempt = 0;; ++attempt) {
      // Moving the connection out of the client makes a concurrent post on the same client see
      // none and open a fresh one.
      std::unique_ptr<H1Exchange> conn = std::move(c.h1Upload);
      bool fresh = !conn;
      try {
        if (fresh) {
          std::unique_ptr<Stream> inner = co_await side.open();
          conn = std::make_unique<H1Exchange>(std::move(inner), false);
        } else {
          // The previous post's answer must be read whole before the next request can use the
          // connection.
          int status = co_await conn->Status();
          co_await conn->Drain();
          if (status != 200)
            throw std::runtime_error("xhttp: the server refused an upload (HTTP status " +
                                     std::to_string(status) + ")");
          if (!conn->Reusable()) throw std::runtime_error("xhttp: connection not reusable");
          conn->Reset();
        }
        co_await conn->Send(head, data);
        // Put back only if no other post stored one meanwhile; otherwise this connection is
        // dropped after sending.
        if (!c.h1Upload) c.h1Upload = std::move(conn);
        co_return;
      } catch (const std::exception& e) {
        std::string what = e.what();
        // A refusal is final and is not retried.
        if (what.find("refused an upload") != std::string::npos) throw;
        // A kept connection the server has closed meanwhile: once more on a new one.
        if (fresh || attempt > 0) throw;
      }
    }
  }
};

// The status of a request: non-200 fails the stream.
Task<void> expectOk(Stream& s) {
  int status = 0;
  // HTTP/1.1 exchanges report their status themselves; any other stream goes through h2::Status.
  H1Exchange* h1 = dynamic_cast<H1Exchange*>(&s);
  if (h1 != nullptr) {
    status = co_await h1->Status();
  } else {
    status = co_await h2::Status(s);
  }
  if (status != 200)
    throw std::runtime_error("xhttp: the server answered with HTTP status " +
                             std::to_string(status));
}

// ------------------------------------------------------------------------------------------
// The stream the protocol above sees.

struct Upload {
  // wake never expires; Notify cancels it, which wakes every coroutine waiting at that moment.
  // Each waiter then rechecks its condition in a loop.
  explicit Upload(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
  // pending holds bytes queued by Write for postLoop. closed is set by Close, and error holds the
  // first failure.
  Bytes pending;
  bool closed = false;
  std::string error;
  asio::steady_timer wake;
  void Notify() { wake.cancel(); }
  Task<void> Wait() { co_await wake.async_wait(kNoThrow); }
};

class XhttpStream final : public Stream {
 public:
  XhttpStream(std::shared_ptr<Endpoint> up, std::shared_ptr<Endpoint> down,
              std::shared_ptr<MuxClient> upClient, std::shared_ptr<MuxClient> downClient)
      : up_(std::move(up)),
        down_(std::move(down)),
        upClient_(std::move(upClient)),
        downClient_(std::move(downClient)) {
    // Counted once when both directions use the same client, so the destructor must mirror it.
    ++upClient_->openUsage;
    if (downClient_ != upClient_) ++downClient_->openUsage;
  }
  ~XhttpStream() override {
    Close();
    --upClient_->openUsage;
    if (downClient_ != upClient_) --downClient_->openUsage;
  }

  std::unique_ptr<Stream> download, upload;  // upload: stream-one (same as download), stream-up
  std::shared_ptr<Upload> packets;           // packet-up

  // packet-up: posts what Write queued, one packet at a time.
  void StartPackets(asio::any_io_executor ex, std::string session) {
    packets = std::make_shared<Upload>(ex);
    asio::co_spawn(ex, postLoop(packets, up_, upClient_, std::move(session)), asio::detached);
  }

  // The first read checks the download's status, and a non-200 answer throws.
  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    if (!checked_) {
      co_await expectOk(*download);
      checked_ = true;
    }
    co_return co_await download->ReadSome(buf);
  }
  size_t Available() override { return checked_ ? download->Available() : 0; }

  // Stream modes write straight through. packet-up queues the bytes and blocks while more than
  // twice the largest post is queued: with scMaxEachPostBytes.to at 1000000, Write waits above
  // 2000000.
  Task<void> Write(std::span<const std::uint8_t> data) override {
    if (!packets) {
      if (!upload) throw std::runtime_error("xhttp: the stream has ended");
      co_await upload->Write(data);
      co_return;
    }
    auto p = packets;
    if (!p->error.empty()) throw std::runtime_error(p->error);
    if (p->closed) throw std::runtime_error("xhttp: the stream has ended");
    p->pending.insert(p->pending.end(), data.begin(), data.end());
    p->Notify();
    // Room for one more packet ahead of the one on its way.
    size_t limit = 2 * static_cast<size_t>(up_->side.x->scMaxEachPostBytes.to);
    while (p->pending.size() > limit && p->error.empty() && !p->closed) co_await p->Wait();
    if (!p->error.empty()) throw std::runtime_error(p->error);
  }

  Task<void> CloseWrite() override {
    if (upload) co_await upload->CloseWrite();
    // packet-up has no way to say it: the download's end or the idle time-out ends it.
  }

  // An upload that aliases the download is closed only through it. packet-up is flagged closed and
  // woken; postLoop still posts what is already queued, then stops.
  void Close() override {
    if (download) download->Close();
    if (upload && upload.get() != download.get()) upload->Close();
    if (packets) {
      packets->closed = true;
      packets->Notify();
    }
  }

  // stream-up: the upload's answer only needs reading (a server may pad it).
  static Task<void> drain(std::shared_ptr<Stream> s, Log* log) {
    try {
      co_await expectOk(*s);
      std::uint8_t sink[4096];
      while (co_await s->ReadSome(sink) > 0) {
      }
    } catch (const std::exception& e) {
      if (log) log->Info(std::string("xhttp: upload ended: ") + e.what());
    }
  }

 private:
  // Each post takes up to maxSize bytes (picked once per stream) and waits out the minimum
  // interval (picked per post). It switches to a new client when requests run out or the client
  // expires, and numbers posts from 0 in the path.
  static Task<void> postLoop(std::shared_ptr<Upload> p, std::shared_ptr<Endpoint> up,
                             std::shared_ptr<MuxClient> client, std::string session) {
    const auto& x = *up->side.x;
    size_t maxSize = static_cast<size_t>(pick(x.scMaxEachPostBytes));
    std::uint64_t seq = 0;
    std::optional<Clock::time_point> last;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Holds a weak_ptr so that background status checks do not keep the queue alive; only the
    // first error is kept.
    auto onError = [w = std::weak_ptr<Upload>(p), log = up->side.log](std::string e) {
      auto p = w.lock();
      if (!p || !p->error.empty()) return;
      p->error = e;
      if (log) log->Info("xhttp: upload failed: " + e);
      p->Notify();
    };
    try {
      for (;;) {
        while (p->pending.empty() && !p->closed && p->error.empty()) co_await p->Wait();
        if (p->pending.empty() || !p->error.empty()) break;
        size_t n = std::min(maxSize, p->pending.size());
        Bytes chunk(p->pending.begin(), p->pending.begin() + static_cast<std::ptrdiff_t>(n));
        p->pending.erase(p->pending.begin(), p->pending.begin() + static_cast<std::ptrdiff_t>(n));
        // Taking a chunk makes room, which wakes a Write waiting on the limit.
        p->Notify();
        // No wait before the first post, and none at all when the interval's lower bound is 0.
        if (x.scMinPostsIntervalMs.from > 0 && last) {
          auto due = *last + std::chrono::milliseconds(pick(x.scMinPostsIntervalMs));
          if (due > Clock::now()) {
            timer.expires_at(due);
            co_await timer.async_wait(kNoThrow);
          }
        }
        last = Clock::now();
        // Post itself does not count requests, so packet posts are counted here.
        if (--client->leftRequests <= 0 || client->Expired()) client = up->mux.Get();
        std::string target = up->side.Target(session, std::to_string(seq++));
        co_await up->Post(*client, std::move(target), std::move(chunk), onError);
      }
    } catch (const std::exception& e) {
      onError(e.what());
    }
  }

  std::shared_ptr<Endpoint> up_, down_;
  std::shared_ptr<MuxClient> upClient_, downClient_;
  bool checked_ = false;
};

// Any security gives https. The authority comes from xhttp.host, else the TLS or REALITY server
// name, else the server's host, bracketed when it holds ':' as an IPv6 address does.
Side makeSide(const config::StreamSettings& s, const Server& server, Log* log) {
  Side side;
  side.version = Version(s);
  side.x = &s.xhttp;
  side.log = log;
  bool secure = s.security != config::Security::kNone;
  side.scheme = secure ? "https" : "http";
  side.authority = s.xhttp.host;
  if (side.authority.empty() && s.security == config::Security::kTls)
    side.authority = s.tls.serverName;
  if (side.authority.empty() && s.security == config::Security::kReality)
    side.authority = s.reality.serverName;
  if (side.authority.empty()) {
    side.authority =
        server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    // Go's URL leaves the default port out only when the link gives none; the reference
    // client writes the address without a port.
  }
  side.path = NormalizedPath(s.xhttp.path);
  // The query is kept apart so that Target appends it after the session and sequence.
  if (size_t q = s.xhttp.path.find('?'); q != std::string::npos)
    side.query = s.xhttp.path.substr(q + 1);
  return side;
}

class XhttpFraming final : public Framing {
 public:
  XhttpFraming(const config::StreamSettings& s, const Server& server, Log* log,
               std::unique_ptr<Dialer> download)
      : settings_(s), mode_(Mode(s)), downloadDialer_(std::move(download)), log_(log) {
    // Without a download dialer, both directions share one Endpoint and therefore one Mux.
    up_ = std::make_shared<Endpoint>(makeSide(settings_, server, log), settings_.xhttp.xmux);
    if (downloadDialer_) {
      const auto& d = *settings_.xhttp.download;
      down_ = std::make_shared<Endpoint>(makeSide(d.stream, downloadDialer_->server(), log),
                                         d.stream.xhttp.xmux);
      // Download connections come from this framing's own dialer, which the lambda reaches through
      // this.
      down_->side.open = [this] { return downloadDialer_->Connect(); };
    } else {
      down_ = up_;
    }
  }

  Task<std::unique_ptr<Stream>> OpenStream(const Open& open) override {
    // The caller's open is kept from the first call; later calls reuse it.
    if (!up_->side.open) up_->side.open = open;
    auto ex = co_await asio::this_coro::executor;
    // stream-one is a single request, so its path carries no session.
    std::string session = mode_ == "stream-one" ? "" : uuid4();
    if (log_ && log_->Enabled(Log::Level::kDebug))
      log_->Debug("xhttp: dialing, mode " + mode_ + ", HTTP/" +
                  (up_->side.version == HttpVersion::k2 ? "2" : "1.1"));
    auto upClient = up_->mux.Get();
    if (mode_ == "stream-one") {
      auto s = std::make_unique<XhttpStream>(up_, up_, upClient, upClient);
      std::string target = up_->side.Target("", "");
      s->download = co_await up_->Open(*upClient, "POST", std::move(target), true);
      // Both directions are the one request: the upload writes its body.
      s->upload = std::unique_ptr<Stream>(new Alias(*s->download));
      co_return std::unique_ptr<Stream>(std::move(s));
    }
    // With a shared endpoint, the same client carries both directions and openUsage is counted
    // once.
    auto downClient = down_ == up_ ? upClient : down_->mux.Get();
    auto s = std::make_unique<XhttpStream>(up_, down_, upClient, downClient);
    std::string downTarget = down_->side.Target(session, "");
    s->download = co_await down_->Open(*downClient, "GET", std::move(downTarget), false);
    if (mode_ == "stream-up") {
      std::string upTarget = up_->side.Target(session, "");
      std::shared_ptr<Stream> upload =
          co_await up_->Open(*upClient, "POST", std::move(upTarget), true);
      s->upload = std::unique_ptr<Stream>(new Shared(upload));
      // The upload's answer is read in the background, and drain shares ownership of the upload
      // with Shared.
      asio::co_spawn(ex, XhttpStream::drain(upload, log_), asio::detached);
    } else {
      s->StartPackets(ex, session);
    }
    co_return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  // Writes through to a stream owned elsewhere.
  class Alias final : public Stream {
   public:
    explicit Alias(Stream& s) : s_(s) {}
    Task<size_t> ReadSome(std::span<std::uint8_t> b) override { co_return co_await s_.ReadSome(b); }
    Task<void> Write(std::span<const std::uint8_t> d) override { co_await s_.Write(d); }
    Task<void> CloseWrite() override { co_await s_.CloseWrite(); }
    // Closing is left to the stream's owner.
    void Close() override {}

   private:
    Stream& s_;
  };
  class Shared final : public Stream {
   public:
    explicit Shared(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    Task<size_t> ReadSome(std::span<std::uint8_t> b) override {
      co_return co_await s_->ReadSome(b);
    }
    Task<void> Write(std::span<const std::uint8_t> d) override { co_await s_->Write(d); }
    Task<void> CloseWrite() override { co_await s_->CloseWrite(); }
    void Close() override { s_->Close(); }

   private:
    std::shared_ptr<Stream> s_;
  };

  config::StreamSettings settings_;
  std::string mode_;
  std::unique_ptr<Dialer> downloadDialer_;
  Log* log_;
  std::shared_ptr<Endpoint> up_, down_;
};

}  // namespace
}  // namespace xhttp

// HTTP/3 is refused up front. downloadSettings gets its own dialer, and a failure there is
// reported under that setting's name.
base::Result<std::unique_ptr<Framing>> MakeXhttpFraming(const config::StreamSettings& s,
                                                        const Server& server, Environment& env) {
  if (xhttp::Version(s) == xhttp::HttpVersion::k3)
    return base::Fail(
        "XHTTP over HTTP/3 (TLS \"alpn\" \"h3\") is not supported: this engine has no QUIC "
        "client; use \"h2\" or \"http/1.1\"");
  std::unique_ptr<Dialer> download;
  if (const auto& d = s.xhttp.download) {
    auto dialer = Dialer::Make(d->stream, {d->address, d->port}, env);
    if (!dialer) return base::Fail("XHTTP \"downloadSettings\": " + dialer.error().message);
    download = std::move(*dialer);
  }
  return std::make_unique<xhttp::XhttpFraming>(s, server, env.log, std::move(download));
}

}  // namespace borvanek::engine::transport
