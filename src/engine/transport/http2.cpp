/*
 * Runs client HTTP/2 over any byte stream with nghttp2 in memory mode. readLoop feeds received
 * bytes to nghttp2_session_mem_recv, whose static callbacks fill each exchange's State with
 * status, trailers, decoded data and errors, then wake it. Flush drains nghttp2_session_mem_send
 * into the inner stream. Exchange submits a request and returns an ExchangeStream, which reads and
 * writes only through its State's buffers, waiting on the State's timer. The receive window is
 * given back by hand as the reader takes data, and fail ends the connection and all its exchanges
 * at once. The shared state has no locks, so all use stays on the one executor.
 */
#include "engine/transport/http2.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace borvanek::engine::transport::h2 {
namespace {

// Per exchange: Write waits while more than 1 MiB of its body is still unsent.
constexpr size_t kWriteBacklog = 1 << 20;  // a writer waits while more than this is queued
// Receive windows as the reference client (Go's HTTP/2 transport) sets them. The window is
// given back only as the reader takes the data, so a slow reader holds at most one stream
// window per exchange in memory.
constexpr std::int32_t kStreamWindow = 4 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 30;
// How long keepAlive waits for any frame after it sends a PING.
constexpr auto kPingTimeout = std::chrono::seconds(15);

// One exchange as the connection sees it.
struct State {
  // The timer never expires on its own; Notify cancels it to wake a waiter, and kNoThrow swallows
  // the cancellation. A Notify with no waiter is lost, so waiters check their condition again
  // before each Wait.
  explicit State(asio::any_io_executor ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  // Set to the HTTP/2 stream id by Exchange; stays -1 until then.
  std::int32_t id = -1;
  Bytes out;  // body bytes not yet taken by nghttp2
  size_t outPos = 0;
  bool outEof = false;
  Bytes in;  // data received, not yet read
  size_t inPos = 0;
  // Counts wire bytes before decoding, because the flow-control windows count those and not the
  // shorter decoded data.
  size_t unconsumed = 0;  // received body bytes not yet given back to the flow-control window
  // When set, each DATA payload goes through it into in; otherwise payloads are copied into in as
  // they are.
  std::function<base::Status(std::span<const std::uint8_t>, Bytes&)> decode;
  // Whether a non-zero grpc-status fails the exchange in onClose.
  bool grpcStatus = false;
  int status = 0;  // 0 until the response head arrives
  bool ended = false;
  // The first error wins: every writer checks that it is empty first.
  std::string error;
  std::string grpcCode, grpcMessage;
  asio::steady_timer wake;
  void Notify() { wake.cancel(); }
  Task<void> Wait() { co_await wake.async_wait(kNoThrow); }
};

class Conn final : public Connection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::unique_ptr<Stream> inner, Log* log, asio::any_io_executor ex, std::string label,
       std::chrono::seconds keepAlive)
      : inner_(std::move(inner)),
        log_(log),
        ex_(ex),
        label_(std::move(label)),
        keepAlive_(keepAlive) {
    // Static callbacks reach this Conn through the user-data pointer passed to
    // nghttp2_session_client_new2.
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Without automatic window updates nghttp2 returns window only through Consume, which keeps a
    // slow reader's buffered data bounded.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw std::bad_alloc();
    // Push is disabled and each stream's window is 4 MiB; these frames are only queued here and go
    // out on the first Flush.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // Raises the connection-level window (stream 0) to 1 GiB, so stream windows rather than the
    // connection window limit the flow.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  ~Conn() override { nghttp2_session_del(session_); }

  // Both loops hold a shared_ptr, so the Conn lives while they run. This needs an owning
  // shared_ptr, which is why Start calls it after construction.
  void Begin() {
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->readLoop(); }, asio::detached);
    if (keepAlive_.count() > 0)
      asio::co_spawn(
          ex_, [self = shared_from_this()] { return self->keepAlive(); }, asio::detached);
  }

  bool Usable() const override {
    // After GOAWAY or failure no new exchange may start here, though open ones continue; nghttp2
    // also refuses new requests once stream ids run out.
    return !dead_ && !goaway_ && nghttp2_session_check_request_allowed(session_);
  }
  bool Dead() const override { return dead_; }
  size_t Open() const override { return streams_.size(); }

  Task<std::unique_ptr<Stream>> Exchange(Request r) override;

  // fail with "closed" ends everything without a log warning.
  void Shutdown() override { fail("closed"); }

  // Sends whatever nghttp2 has queued. One flush writes at a time; a call during it only asks
  // the running one to go round again.
  Task<void> Flush() {
    // Only one Flush writes at a time. A caller arriving during a write returns at once, and the
    // running Flush sends its frames in the next round.
    if (flushing_) {
      again_ = true;
      co_return;
    }
    // Keeps the Conn alive across the write even if every other owner lets go.
    auto self = shared_from_this();
    flushing_ = true;
    try {
      for (;;) {
        again_ = false;
        Bytes out;
        // Each write carries at most about 256 KiB; the loop also stops as soon as fail has run.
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
        // Ends when nothing is queued and no call came during the last write; otherwise goes round
        // again.
        if (out.empty() && !again_) break;
        if (!out.empty()) co_await inner_->Write(out);
      }
    } catch (const std::exception& e) {
      // A failed write ends the whole connection, and every exchange with it.
      fail(e.what());
    }
    flushing_ = false;
  }

  // Data was queued on an exchange, or it ended its sending half.
  void Resume(State& s) {
    // Wakes a data provider that returned NGHTTP2_ERR_DEFERRED. Closed streams are skipped because
    // nghttp2 no longer knows their ids.
    if (!dead_ && streams_.contains(s.id)) nghttp2_session_resume_data(session_, s.id);
  }

  // The reader took n bytes of an exchange's data: their room in the windows goes back to the
  // server (nghttp2 sends the update once half a window is due). Decoded data is shorter than
  // what carried it, so the rest goes back whenever the reader has taken everything, or
  // leaves.
  void Consume(State& s, size_t n, bool all = false) {
    // With decoding, n counts decoded bytes. Example: 1000 wire bytes decode to 990; a read of 500
    // returns 500, and the later read that empties in returns the remaining 500 rather than 490.
    if (all || s.inPos == s.in.size()) n = s.unconsumed;
    // The clamp keeps the window from being given back more than was received.
    n = std::min(n, s.unconsumed);
    s.unconsumed -= n;
    if (n == 0 || dead_) return;
    if (streams_.contains(s.id))
      nghttp2_session_consume(session_, s.id, n);
    else  // the exchange has ended; the connection's window still counts the bytes
      nghttp2_session_consume_connection(session_, n);
    // Flushes only when nghttp2 actually has a WINDOW_UPDATE or other frame to send.
    if (nghttp2_session_want_write(session_))
      asio::co_spawn(
          ex_, [self = shared_from_this()] { return self->Flush(); }, asio::detached);
  }

  // RST_STREAM with CANCEL for an exchange the caller left while still open; does nothing after
  // the stream closed or the connection died.
  void Reset(State& s) {
    if (dead_ || !streams_.contains(s.id)) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->Flush(); }, asio::detached);
  }

  const std::string& label() const { return label_; }

 private:
  static Conn& of(void* user) { return *static_cast<Conn*>(user); }
  State* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2's data provider for a request body. It copies up to length bytes from out, sets the
  // EOF flag once the sending half is closed and out is empty, and otherwise defers until Resume.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<State*>(source->ptr);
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
    // Compaction: once 64 KiB and at least half the buffer are sent, the sent part is erased.
    // Example: out of 200 KiB with 100 KiB sent drops to 100 KiB with outPos 0.
    if (s->outPos == s->out.size()) {
      s->out.clear();
      s->outPos = 0;
    } else if (s->outPos >= 64 * 1024 && s->outPos >= s->out.size() / 2) {
      // A writer that keeps ahead would otherwise grow the buffer for the whole transfer.
      s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(s->outPos));
      s->outPos = 0;
    }
    // Write may be waiting for the backlog to fall to 1 MiB.
    s->Notify();  // a writer may wait for room
    return static_cast<ssize_t>(n);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      size_t namelen, const std::uint8_t* value, size_t valuelen, std::uint8_t,
                      void* user) {
    // Only HEADERS frames, so the response head and the trailers both come through this callback.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& c = of(user);
    auto* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      // Only the first three characters are parsed as digits.
      for (char ch : v.substr(0, 3)) code = code * 10 + (ch - '0');
      // A 1xx status is replaced by the next one, so "100" followed by "200" leaves 200; the first
      // final status stays.
      if (s->status == 0 || s->status / 100 == 1) s->status = code;
      // Any final status other than 200 fails the exchange; onFrame then resets the stream.
      if (code != 200 && code / 100 != 1 && s->error.empty())
        s->error = c.label_ + ": the server answered with HTTP status " + std::string(v);
    }
    if (n == "grpc-status") s->grpcCode = v;
    // The message is cut to 200 characters before it can reach an error string.
    if (n == "grpc-message") s->grpcMessage = v.substr(0, 200);
    return 0;
  }
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    // Any received frame counts as a sign of life for keepAlive.
    c.lastFrame_ = std::chrono::steady_clock::now();
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // After GOAWAY, Usable turns false so no new exchange starts here, while open exchanges go
      // on.
      c.goaway_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR && c.log_)
        c.log_->Warning(c.label_ + ": the server ended the HTTP/2 connection (" +
                        nghttp2_http2_strerror(frame->goaway.error_code) + ")");
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto* s = c.find(frame->hd.stream_id);
      // A head that set an error (a bad status) cancels the stream, so no more data comes for it.
      if (s && !s->error.empty()) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      }
      // Wakes Status, which waits for the response head.
      if (s) s->Notify();
    }
    return 0;
  }
  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id,
                    const std::uint8_t* data, size_t len, void* user) {
    auto* s = of(user).find(id);
    // Data for an unknown or failed exchange is never read, so its room in the connection window
    // goes back at once.
    if (!s || !s->error.empty()) {
      // Nobody reads it: its room goes back at once.
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    s->unconsumed += len;
    if (!s->decode) {
      s->in.insert(s->in.end(), data, data + len);
    } else if (auto st = s->decode({data, len}, s->in); !st) {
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
    // Errors are chosen in order: the reset code, then a non-zero grpc-status, then a missing
    // response head. Example: a clean close carrying grpc-status "14" on a gRPC exchange gives
    // "<label>: status 14".
    if (s.error.empty() && code != NGHTTP2_NO_ERROR)
      s.error = c.label_ + ": the server reset the stream (" + nghttp2_http2_strerror(code) + ")";
    if (s.error.empty() && s.grpcStatus && !s.grpcCode.empty() && s.grpcCode != "0")
      s.error =
          c.label_ + ": status " + s.grpcCode + (s.grpcMessage.empty() ? "" : ": " + s.grpcMessage);
    if (s.error.empty() && s.status == 0)
      s.error = c.label_ + ": the server ended the stream without an answer";
    s.Notify();
    // The ExchangeStream still holds the State, so readers see ended and error after the erase.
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
      // fail may have run while the read was pending (Shutdown closes the inner stream), so the
      // result is dropped.
      if (dead_) break;
      if (!error.empty() || n == 0) {
        fail(error.empty() ? "the server closed the connection" : error);
        break;
      }
      // nghttp2 takes the whole buffer or returns an error, which ends the connection.
      auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        fail(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      // Sends what receiving queued: SETTINGS and PING acknowledgements, RST_STREAMs from
      // callbacks.
      co_await Flush();
      // With nothing to read or write, the session is over, as after a GOAWAY once its last stream
      // closed.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        fail("the server ended the HTTP/2 connection");
        break;
      }
    }
  }

  // A PING after keepAlive_ without a frame; the connection ends when none follows in time.
  Task<void> keepAlive() {
    asio::steady_timer timer(ex_);
    auto self = shared_from_this();
    while (!dead_) {
      timer.expires_after(keepAlive_);
      co_await timer.async_wait(kNoThrow);
      if (dead_) break;
      auto now = std::chrono::steady_clock::now();
      // Any frame within the last keepAlive_ skips the PING; the timer just starts again.
      if (now - lastFrame_ < keepAlive_) continue;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      co_await Flush();
      timer.expires_after(kPingTimeout);
      co_await timer.async_wait(kNoThrow);
      // Fails only if no frame at all, the PING acknowledgement included, arrived since the PING
      // was sent.
      if (!dead_ && lastFrame_ <= now) fail("no answer to a keep-alive ping");
    }
  }

  // Ends the connection and every exchange on it, with the reason in the log.
  void fail(const std::string& reason) {
    // fail runs once; later reasons are dropped.
    if (dead_) return;
    dead_ = true;
    if (log_ && reason != "closed") log_->Warning(label_ + ": connection ended: " + reason);
    for (auto& [id, s] : streams_) {
      // An exchange that already failed keeps its own reason.
      if (s->error.empty()) s->error = label_ + ": " + reason;
      s->ended = true;
      s->Notify();
    }
    // The map is emptied, but each ExchangeStream keeps its State and sees ended and error from
    // it.
    streams_.clear();
    // Closing the inner stream ends a pending read in readLoop.
    inner_->Close();
  }

  nghttp2_session* session_ = nullptr;
  std::unique_ptr<Stream> inner_;
  Log* log_;
  asio::any_io_executor ex_;
  std::string label_;
  std::chrono::seconds keepAlive_;
  std::chrono::steady_clock::time_point lastFrame_ = std::chrono::steady_clock::now();
  std::map<std::int32_t, std::shared_ptr<State>> streams_;
  bool dead_ = false, goaway_ = false, flushing_ = false, again_ = false;

  friend class ExchangeStream;
};

class ExchangeStream final : public Stream {
 public:
  // Shares ownership of the Conn, so the connection lives while any exchange is open.
  ExchangeStream(std::shared_ptr<Conn> conn, std::shared_ptr<State> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}
  // Destroying an exchange that is still open resets its stream and gives back its unread window.
  ~ExchangeStream() override { Close(); }

  Task<size_t> ReadSome(std::span<std::uint8_t> buf) override {
    auto keep = s_;
    for (;;) {
      // Buffered data is returned before any error, so a reader gets everything received before
      // learning of the failure.
      if (s_->inPos < s_->in.size()) {
        size_t n = std::min(buf.size(), s_->in.size() - s_->inPos);
        std::memcpy(buf.data(), s_->in.data() + s_->inPos, n);
        s_->inPos += n;
        // Every read gives window back, which is what lets the server keep sending.
        conn_->Consume(*s_, n);
        if (s_->inPos == s_->in.size()) {
          s_->in.clear();
          s_->inPos = 0;
        } else if (s_->inPos >= 64 * 1024 && s_->inPos >= s_->in.size() / 2) {
          // A reader that never quite catches up would otherwise keep every byte read.
          s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(s_->inPos));
          s_->inPos = 0;
        }
        co_return n;
      }
      if (!s_->error.empty()) throw std::runtime_error(s_->error);
      // A normal end, or Close, reads as 0 bytes; an error throws instead.
      if (s_->ended || closed_) co_return 0;
      co_await s_->Wait();
    }
  }
  // Counts decoded bytes waiting in in, not wire bytes.
  size_t Available() override { return s_->in.size() - s_->inPos; }

  Task<void> Write(std::span<const std::uint8_t> data) override {
    auto keep = s_;
    if (!s_->error.empty()) throw std::runtime_error(s_->error);
    if (s_->ended || closed_ || s_->outEof)
      throw std::runtime_error(conn_->label() + ": the stream has ended");
    // An empty write returns without queuing anything or flushing.
    if (data.empty()) co_return;
    s_->out.insert(s_->out.end(), data.begin(), data.end());
    // The body must be queued and the provider resumed before Flush, or nghttp2 has no DATA to
    // send.
    conn_->Resume(*s_);
    co_await conn_->Flush();
    // Backpressure: readBody notifies as it takes bytes, so this waits until at most 1 MiB remains
    // unsent, or the exchange ends or fails.
    while (s_->out.size() - s_->outPos > kWriteBacklog && s_->error.empty() && !s_->ended)
      co_await s_->Wait();
    if (!s_->error.empty()) throw std::runtime_error(s_->error);
  }

  Task<void> CloseWrite() override {
    // A second CloseWrite, or one after the stream ended, does nothing.
    if (s_->outEof || s_->ended) co_return;
    // readBody sends END_STREAM once the queued body has gone out.
    s_->outEof = true;
    conn_->Resume(*s_);
    co_await conn_->Flush();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Gives back the window for all data still unread, since no one will read it now.
    conn_->Consume(*s_, 0, true);
    if (!s_->ended) conn_->Reset(*s_);
    // Wakes a reader blocked in ReadSome so it returns 0.
    s_->Notify();
  }

  // Waits past 1xx answers for the final status; an error set with the status, such as a non-200
  // code, throws even once the status is known.
  Task<int> Status() {
    auto keep = s_;
    while (s_->status == 0 || s_->status / 100 == 1) {
      if (!s_->error.empty()) throw std::runtime_error(s_->error);
      if (s_->ended || closed_)
        throw std::runtime_error(conn_->label() + ": the stream ended without an answer");
      co_await s_->Wait();
    }
    if (!s_->error.empty()) throw std::runtime_error(s_->error);
    co_return s_->status;
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<State> s_;
  bool closed_ = false;
};

Task<std::unique_ptr<Stream>> Conn::Exchange(Request r) {
  if (dead_) throw std::runtime_error(label_ + ": the connection has ended");
  auto self = shared_from_this();
  auto s = std::make_shared<State>(ex_);
  s->decode = std::move(r.decode);
  s->grpcStatus = r.grpcStatus;
  // nghttp2_nv only points into the strings; nghttp2_submit_request copies the header block, so r
  // and these locals need only outlive that call.
  auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::string m = ":method", sc = ":scheme", p = ":path", a = ":authority";
  std::vector<nghttp2_nv> headers = {nv(m, r.method), nv(sc, r.scheme), nv(p, r.path),
                                     nv(a, r.authority)};
  for (const auto& [name, value] : r.headers) headers.push_back(nv(name, value));
  nghttp2_data_provider provider;
  // The provider holds a raw State pointer, which streams_ keeps alive while nghttp2 can still
  // call readBody.
  provider.source.ptr = s.get();
  provider.read_callback = readBody;
  s->id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(),
                                 r.body ? &provider : nullptr, nullptr);
  // A negative id is an nghttp2 error code, such as running out of stream ids.
  if (s->id < 0) throw std::runtime_error(label_ + ": " + nghttp2_strerror(s->id));
  // Without a body the sending half is already closed, so Write on this exchange throws and
  // CloseWrite does nothing.
  if (!r.body) s->outEof = true;
  // The State is registered before Flush so callbacks for this stream id can find it.
  streams_[s->id] = s;
  co_await Flush();
  co_return std::make_unique<ExchangeStream>(self, s);
}

}  // namespace

std::shared_ptr<Connection> Start(std::unique_ptr<Stream> inner, Log* log, asio::any_io_executor ex,
                                  std::string label, std::chrono::seconds keepAlive) {
  // shared_from_this works only after make_shared, so the loops start in Begin, not in the
  // constructor.
  auto c = std::make_shared<Conn>(std::move(inner), log, ex, std::move(label), keepAlive);
  c->Begin();
  return c;
}

Task<int> Status(Stream& exchange) {
  // The cast is valid only for a Stream that Exchange returned.
  co_return co_await static_cast<ExchangeStream&>(exchange).Status();
}

}  // namespace borvanek::engine::transport::h2
