/*
 * Runs a loopback test server in which each accepted connection gets its own worker thread. A
 * worker speaks plain HTTP/1.1, HTTP/1.1 over TLS, or HTTP/2 over TLS when ALPN chose "h2"; in
 * stalling mode it only reads. Every parsed request goes through Server::Answer, which logs it,
 * counts attempts per path and runs the registered handler. The Response that comes back drives
 * the writer: close early, hang, delay, gzip, stream in pieces, or cut the body short, while
 * CountBody tallies the body bytes sent. Stop wakes the acceptor through a pipe, shuts down open
 * sockets and releases delayed answers before joining every thread.
 */
#include "subscription/testserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace borvanek::testserver {
namespace {

// Lowers ASCII letters only. Header names read over HTTP/1.1 are stored this way, and HTTP/2
// response field names must be lowercase.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// arg points at options_.http2. SSL_select_next_proto picks the first protocol on the server's
// list that the client also offers. With no overlap, NOACK lets the handshake go on with no
// protocol selected, and Serve then falls back to HTTP/1.1.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  bool http2 = *static_cast<bool*>(arg);
  static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
  static const unsigned char kH1[] = "\x08http/1.1";
  const unsigned char* ours = http2 ? kBoth : kH1;
  unsigned int oursLen = http2 ? sizeof kBoth - 1 : sizeof kH1 - 1;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, oursLen, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Compares names exactly and returns the first match, or the empty string when there is none. Both
// readers store names in lowercase, so callers must pass lowercase.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

struct Server::Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Both branches return the byte count, 0 when the peer has closed, and a negative value on
  // error.
  int Read(char* buf, int n) {
    if (ssl) return SSL_read(ssl, buf, n);
    return static_cast<int>(recv(fd, buf, n, 0));
  }
  // Loops over partial writes until all the data is out. MSG_NOSIGNAL keeps a peer that hung up
  // from raising SIGPIPE on plain sockets.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

namespace {

// Reads and drops whatever the client sends until it closes or the server stops: the request
// was received, the answer never comes.
void Hang(Server::Conn& c) {
  char buf[4096];
  while (c.Read(buf, sizeof buf) > 0) {
  }
}

// Only the statuses the tests use get their usual phrase; any other status gets a placeholder.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Serves one request per connection. It reads until the blank line that ends the head and gives up
// past 64 KiB or when the peer closes. Any request body is never read.
void ServeH1(Server& server, Server::Conn& c) {
  std::string in;
  char buf[4096];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > 65536) return;
    int n = c.Read(buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  req.at = Clock::now();
  req.protocol = "HTTP/1.1";
  std::string_view head(in.data(), end);
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // The request line is split at its first and last space, so a target that contains spaces stays
  // whole; a line with fewer than two spaces drops the connection.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  req.method = std::string(line.substr(0, sp1));
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Each pass moves past the previous line. Once eol is npos, the last line is handled and the
  // loop ends. Lines without a colon are skipped, and only leading spaces are trimmed from a
  // value.
  while (eol != std::string_view::npos) {
    head = head.substr(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    req.headers.emplace_back(Lower(h.substr(0, colon)), std::string(v));
  }

  Response r = server.Answer(req);
  // closeEarly writes nothing, and Serve then closes the socket. hang keeps reading until the
  // client gives up. WaitStopFor returns true when Stop begins, so a stop cuts a delay short and
  // drops the answer.
  if (r.closeEarly) return;
  if (r.hang) return Hang(c);
  if (r.delay.count() > 0 && server.WaitStopFor(r.delay)) return;
  // A streamed body is never passed through Gzip: a stream such as GzipRepeat already yields
  // compressed pieces, and r.gzip then only adds the header.
  std::string body = r.gzip && !r.stream ? Gzip(r.body) : r.body;
  char status[64];
  std::snprintf(status, sizeof status, "HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  std::string out = status;
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (r.gzip) out += "Content-Encoding: gzip\r\n";
  if (r.stream) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // Content-Length gives the full, possibly compressed size. With cutAfter set, the client
    // therefore receives fewer bytes than announced.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!c.Write(out)) return;
  if (r.stream) {
    for (;;) {
      std::string piece = r.stream();
      char size[32];
      // Chunk sizes are written in hex. An empty piece writes the final zero-length chunk and ends
      // the loop.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!c.Write(size) || !c.Write(piece) || !c.Write("\r\n")) return;
      server.CountBody(piece.size());
      if (piece.empty()) return;
    }
  }
  // cutAfter caps what is written, and the bytes are counted only when the write succeeded.
  std::size_t n = std::min(body.size(), r.cutAfter);
  if (c.Write(std::string_view(body).substr(0, n))) server.CountBody(n);
}

// Holds one stream's state: sent is the offset into body, limit is the cutAfter cap, and pending
// holds what is left of the last streamed piece.
struct H2Stream {
  Request req;
  std::string body;
  std::size_t sent = 0;
  std::size_t limit = std::string::npos;
  BodyStream stream;
  std::string pending;
  bool eof = false;
};

// Shared with every nghttp2 callback through the session's user data. ready collects the ids of
// complete requests, and closeNow asks the loop to end after the next send.
struct H2 {
  Server* server;
  Server::Conn* conn;
  std::map<int32_t, H2Stream> streams;
  std::vector<int32_t> ready;
  bool closeNow = false;
};

// Anything short of writing the whole buffer is reported as a failure, which makes
// nghttp2_session_send fail and ends the connection.
ssize_t H2Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* h = static_cast<H2*>(user);
  if (!h->conn->Write(std::string_view(reinterpret_cast<const char*>(data), length))) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(length);
}

// The entry is created when a request's headers begin. std::map keeps its address stable, which
// provider.source.ptr relies on later.
int H2BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h = static_cast<H2*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    H2Stream& s = h->streams[frame->hd.stream_id];
    s.req.protocol = "HTTP/2";
    s.req.at = Clock::now();
  }
  return 0;
}

// :authority is stored as "host", so Request::Header("host") works for both protocols. Other
// pseudo-headers are dropped, and streams that never began are ignored.
int H2Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* h = static_cast<H2*>(user);
  auto it = h->streams.find(frame->hd.stream_id);
  if (it == h->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    it->second.req.method = v;
  } else if (n == ":path") {
    it->second.req.path = v;
  } else if (n == ":authority") {
    it->second.req.headers.emplace_back("host", v);
  } else if (!n.starts_with(':')) {
    it->second.req.headers.emplace_back(n, v);
  }
  return 0;
}

// A request is complete when HEADERS or DATA carries END_STREAM. Its id is queued so the main loop
// answers it once nghttp2_session_mem_recv has returned.
int H2FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h = static_cast<H2*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && h->streams.count(frame->hd.stream_id)) {
    h->ready.push_back(frame->hd.stream_id);
  }
  return 0;
}

// For a stream, a new piece is fetched only when the pending one is used up, and an empty piece
// sets eof. For a fixed body, bytes are copied up to the cap, and EOF is set once the whole body
// is out. If the cap is reached first, closeNow ends the connection with the stream unfinished.
// Example: a 100-byte body with cutAfter 40 returns 40 and sets closeNow; a later call would
// return DEFERRED, not an empty final frame.
ssize_t H2Read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
               nghttp2_data_source* source, void* user) {
  auto* h = static_cast<H2*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (s->stream) {
    if (s->pending.empty() && !s->eof) {
      s->pending = s->stream();
      s->eof = s->pending.empty();
    }
    std::size_t n = std::min(length, s->pending.size());
    std::memcpy(buf, s->pending.data(), n);
    s->pending.erase(0, n);
    h->server->CountBody(n);
    if (s->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  std::size_t limit = std::min(s->body.size(), s->limit);
  std::size_t n = std::min(length, limit - s->sent);
  std::memcpy(buf, s->body.data() + s->sent, n);
  s->sent += n;
  h->server->CountBody(n);
  if (s->sent == s->body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (s->sent == limit) {
    h->closeNow = true;
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void ServeH2(Server& server, Server::Conn& c) {
  H2 h{&server, &c, {}, {}, false};
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, H2Send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, H2BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, H2Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, H2FrameRecv);
  nghttp2_session* session;
  nghttp2_session_server_new(&session, cb, &h);
  nghttp2_session_callbacks_del(cb);
  // The settings frame is queued here and goes out with the first nghttp2_session_send.
  nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &iv, 1);

  char buf[16384];
  for (;;) {
    // Swapping out the list lets the next nghttp2_session_mem_recv start from an empty one.
    std::vector<int32_t> ready;
    ready.swap(h.ready);
    for (int32_t id : ready) {
      // operator[] finds the entry that H2BeginHeaders created for this id.
      H2Stream& s = h.streams[id];
      Response r = server.Answer(s.req);
      // closeEarly, hang, or a stop during the delay leave through done. Streams still waiting in
      // this round are not answered, and the session is deleted.
      if (r.closeEarly) goto done;
      if (r.hang) {
        Hang(c);
        goto done;
      }
      if (r.delay.count() > 0 && server.WaitStopFor(r.delay)) goto done;
      s.body = r.gzip && !r.stream ? Gzip(r.body) : r.body;
      s.stream = r.stream;
      s.limit = r.cutAfter;
      std::vector<std::pair<std::string, std::string>> fields;
      fields.emplace_back(":status", std::to_string(r.status));
      for (const auto& [k, v] : r.headers) fields.emplace_back(Lower(k), v);
      if (r.gzip) fields.emplace_back("content-encoding", "gzip");
      // A streamed response gets no content-length; the client learns its end from END_STREAM.
      if (!r.stream) fields.emplace_back("content-length", std::to_string(s.body.size()));
      // nghttp2_submit_response copies the name/value pairs, so fields only has to live until that
      // call.
      std::vector<nghttp2_nv> nva;
      for (auto& [k, v] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()),
                                 reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                                 NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider provider;
      // The source is the H2Stream inside the map, which outlives the response being sent.
      provider.source.ptr = &s;
      provider.read_callback = H2Read;
      nghttp2_submit_response(session, id, nva.data(), nva.size(), &provider);
    }
    // Sending is where H2Read runs. A body cut short sets closeNow there, and the loop then ends.
    if (nghttp2_session_send(session) != 0 || h.closeNow) break;
    // When the session wants neither to read nor to write, it is finished, for example after a
    // GOAWAY.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    int n = c.Read(buf, sizeof buf);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) <
        0) {
      break;
    }
  }
done:
  nghttp2_session_del(session);
}

}  // namespace

// The TLS context is loaded only for a TLS server that answers, since a stalling server never
// starts TLS. The ALPN callback keeps a pointer to options_.http2, which lives as long as the
// Server.
Server::Server(Options options) : options_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  if (options_.tls && !options_.stallHandshake) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("test server: cannot load the certificate");
    }
    SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, &options_.http2);
    ctx_ = ctx;
  }
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on the loopback interface");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe lets Stop wake the acceptor out of its blocking poll.
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::URL(std::string_view path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// A later call for the same path replaces the handler. Taking the lock allows this while
// connections are being served.
void Server::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

// The response is copied into the lambda, so every attempt gets the same answer.
void Server::Handle(const std::string& path, Response response) {
  Handle(path, [response](const Request&, int) { return response; });
}

int Server::Attempts(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(path);
  return it == attempts_.end() ? 0 : it->second;
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// The request is logged and its attempt count is raised under the full target, query included, so
// the first request sees attempt 1. The lookup tries the exact target, then the part before "?":
// "/s?x=1" is counted under "/s?x=1" but served by "/s". The handler is copied out so it runs
// without the lock and may block or call Attempts.
Response Server::Answer(const Request& request) {
  Handler handler;
  int attempt;
  {
    std::lock_guard lock(mu_);
    log_.push_back(request);
    std::string path = request.path;
    attempt = ++attempts_[path];
    auto it = handlers_.find(path);
    if (it == handlers_.end()) it = handlers_.find(path.substr(0, path.find('?')));
    if (it == handlers_.end()) {
      Response missing;
      missing.status = 404;
      missing.body = "not found";
      return missing;
    }
    handler = it->second;
  }
  return handler(request, attempt);
}

// Returns true as soon as stopping_ is set, or false once d has passed; with 0 it only checks the
// flag.
bool Server::WaitStopFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, d, [this] { return stopping_; });
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried. Readable data on the wake
    // pipe means Stop has begun.
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The fd and the worker are added under the lock that Stop uses to set stopping_. A connection
    // accepted after that is closed here and never served.
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  ++connections_;
  Conn c;
  c.fd = fd;
  // A stalling server reads and drops bytes without ever starting TLS, so the client's handshake
  // gets no answer until it gives up or Stop shuts the socket down.
  if (options_.stallHandshake) {
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
  } else if (!options_.tls) {
    ServeH1(*this, c);
  } else {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) == 1) {
      const unsigned char* alpn = nullptr;
      unsigned int alpnLen = 0;
      SSL_get0_alpn_selected(c.ssl, &alpn, &alpnLen);
      // Only an ALPN choice of "h2" selects HTTP/2; no protocol or "http/1.1" both go to ServeH1.
      if (alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0) {
        ServeH2(*this, c);
      } else {
        ServeH1(*this, c);
      }
      SSL_shutdown(c.ssl);
    }
    SSL_free(c.ssl);
    // Empties this thread's OpenSSL error queue once the connection is done.
    ERR_clear_error();
  }
  // Close gently: an abrupt close with unread client data in the buffer resets the connection,
  // and a reset makes the client drop what it had received but not yet read.
  shutdown(fd, SHUT_WR);
  // Waits up to 50 rounds of 20 ms for the client to close or go quiet, and stops early if Stop
  // begins.
  char drain[4096];
  for (int i = 0; i < 50; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && recv(fd, drain, sizeof drain, 0) <= 0) break;
    if (WaitStopFor(std::chrono::milliseconds(0))) break;
  }
  // The fd leaves openFds_ under the lock before it is closed, so Stop never shuts down a
  // descriptor number that may already have been reused.
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  close(fd);
}

// A second call returns at once, and the destructor makes one call. Shutting down the open sockets
// wakes workers blocked in reads, notify_all releases WaitStopFor, and the pipe wakes the
// acceptor. The acceptor is joined before the workers, so workers_ no longer grows while it is
// being joined.
void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  [[maybe_unused]] ssize_t w = write(wakeFds_[1], "x", 1);
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// A windowBits of 15+16 writes a gzip wrapper. The buffer from deflateBound plus a margin is meant
// to let the single Z_FINISH call finish. The result is resized to total_out.
std::string Gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One gzip stream is spread across calls. Each call compresses one copy with Z_FULL_FLUSH, so
// every piece ends on a byte boundary the client can decode up to. Once the copies run out, one
// call writes the trailer, and later calls return "" to mark the end. Example: with copies=2,
// calls give copy, copy, trailer, "". The shared State lets copies of the function use one
// z_stream, ended with the last copy.
BodyStream GzipRepeat(std::string chunk, std::size_t copies) {
  struct State {
    z_stream z{};
    std::string chunk;
    std::size_t left;
    bool done = false;
    ~State() { deflateEnd(&z); }
  };
  auto st = std::make_shared<State>();
  st->chunk = std::move(chunk);
  st->left = copies;
  deflateInit2(&st->z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  return [st]() -> std::string {
    if (st->done) return "";
    int flush = Z_FULL_FLUSH;
    if (st->left == 0) {
      flush = Z_FINISH;
      st->done = true;
      st->z.avail_in = 0;
    } else {
      --st->left;
      st->z.next_in = reinterpret_cast<Bytef*>(st->chunk.data());
      st->z.avail_in = static_cast<uInt>(st->chunk.size());
    }
    std::string out;
    char buf[16384];
    // A completely filled buffer means deflate may have more output, so the loop repeats until
    // some room is left.
    do {
      st->z.next_out = reinterpret_cast<Bytef*>(buf);
      st->z.avail_out = sizeof buf;
      deflate(&st->z, flush);
      out.append(buf, sizeof buf - st->z.avail_out);
    } while (st->z.avail_out == 0);
    return out;
  };
}

}  // namespace borvanek::testserver
