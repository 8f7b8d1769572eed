/*
 * Measures how long each proxy outbound takes to get a first answer from a probe server, and keeps
 * the latest result per outbound so the fastest can be picked. ParseProbeURL splits the configured
 * address into scheme, host, port and path. ProbeRequest builds the first bytes to send, and
 * ProbeAnswered judges the first bytes that come back. Run wakes once per interval, queues each
 * subject with no probe still running, and starts at most kMaxProbesAtOnce workers that drain that
 * shared queue through probe, which writes a delay or nullopt into delays_. Stop sets stopped_ and
 * cancels the timer, so Run ends and late probes leave the map alone; Fastest and Delay only read
 * it.
 */
#include "engine/observatory/observatory.h"

#include <openssl/ssl.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/text.h"

namespace borvanek::engine::observatory {

using namespace asio::experimental::awaitable_operators;

base::Result<ProbeURL> ParseProbeURL(const std::string& url) {
  ProbeURL u;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    u.tls = true;
    u.port = 443;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    u.port = 80;
    rest.remove_prefix(7);
  } else {
    return base::Fail("probe address must start with http:// or https://: " + url);
  }
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The fragment is never sent; "host#x" leaves an empty path here, which the next step turns into
  // "/".
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (u.path.empty() || u.path[0] != '/') u.path = "/" + u.path;
  // Any user part before '@' is rejected outright rather than stripped.
  if (authority.find('@') != std::string_view::npos) return base::Fail("bad probe address");
  std::string_view host = authority;
  // A bracketed IPv6 host such as "[2001:db8::1]:8080" gives host "2001:db8::1" and leaves
  // ":8080"; anything after ']' other than a colon fails.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("bad probe address");
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority[0] != ':') return base::Fail("bad probe address");
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority.remove_prefix(colon);
  } else {
    // No colon means no port text, so the scheme's default port stays.
    authority = {};
  }
  if (!authority.empty()) {
    // substr(1) skips the colon; "host.test:0" fails the range check, as does any text ParseInt
    // rejects.
    auto port = base::ParseInt(authority.substr(1));
    if (!port || *port <= 0 || *port > 65535) return base::Fail("bad probe port: " + url);
    u.port = static_cast<std::uint16_t>(*port);
  }
  if (host.empty()) return base::Fail("probe address has no host: " + url);
  u.host = std::string(host);
  return u;
}

// The HTTP request asks the server to close, so one answer is all that comes back.
std::vector<std::uint8_t> ProbeRequest(const ProbeURL& url) {
  if (!url.tls) {
    std::string req = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                      "\r\nUser-Agent: borvanek\r\nConnection: close\r\n\r\n";
    return {req.begin(), req.end()};
  }
  // Let OpenSSL write a real ClientHello into a memory buffer.
  std::vector<std::uint8_t> out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl) {
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both memory BIOs, so SSL_free releases them and they are
    // not freed separately.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    // The pointer aims into the write BIO's own buffer, so the bytes are copied before SSL_free.
    // An empty vector means an OpenSSL allocation or the handshake step produced nothing.
    long n = BIO_get_mem_data(wbio, &data);
    if (n > 0) out.assign(data, data + n);
    SSL_free(ssl);
  }
  // Freeing a null context is a no-op in OpenSSL, so this also covers the failed-allocation path.
  SSL_CTX_free(ctx);
  return out;
}

// For TLS only the first byte is checked; an alert record still proves a round trip to the server.
// For HTTP at most five bytes are compared, so a reply of just "HT" counts, while "SSH" fails on
// its first byte.
bool ProbeAnswered(const ProbeURL& url, std::span<const std::uint8_t> first) {
  if (first.empty()) return false;
  if (url.tls) return first[0] == 0x16 || first[0] == 0x15;  // handshake or alert record
  static constexpr std::string_view kHTTP = "HTTP/";
  size_t n = std::min(first.size(), kHTTP.size());
  return std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n), kHTTP.begin());
}

Observatory::Observatory(std::vector<std::string> subjects, ProbeURL url,
                         std::chrono::milliseconds interval, Dialer dial, transport::Log& log)
    : subjects_(std::move(subjects)),
      url_(std::move(url)),
      interval_(interval),
      dial_(std::move(dial)),
      log_(log) {
  // Every subject starts present but unmeasured, so Seed can fill it and Fastest skips it until a
  // probe or a seed gives it a value.
  for (const auto& s : subjects_) delays_[s] = std::nullopt;
}

Task<void> Observatory::probe(std::string tag) {
  auto ex = co_await asio::this_coro::executor;
  // Timing starts before the dial, so the delay includes connecting through the outbound as well
  // as the round trip.
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> result;
  std::string failure;
  try {
    auto request = ProbeRequest(url_);
    // (A named target: GCC 12 mishandles temporaries inside co_await expressions.)
    outbound::Target target{url_.host, url_.port};
    // Failures end the attempt normally: Asio's "||" waits for an operand that succeeds.
    auto work = [&]() -> Task<bool> {
      try {
        auto stream = co_await dial_(tag, target);
        co_await stream->Write(request);
        std::vector<std::uint8_t> buf(4096);
        size_t n = co_await stream->ReadSome(buf);
        stream->Close();
        if (ProbeAnswered(url_, std::span<const std::uint8_t>(buf.data(), n))) co_return true;
        failure = "unexpected answer";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      co_return false;
    };
    asio::steady_timer deadline(ex, kProbeTimeout);
    // The result is a variant: index 0 holds work's bool, index 1 means the deadline fired first;
    // the operand that loses is cancelled.
    auto r = co_await (work() || deadline.async_wait(asio::use_awaitable));
    // Index 0 with false means work already recorded why it failed.
    if (r.index() == 0 && std::get<0>(r)) {
      result = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start) +
               std::chrono::milliseconds(1);  // never zero: zero would read as "unmeasured"
    } else {
      if (r.index() == 1) failure = "timed out";
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // After Stop, a late probe returns without touching delays_ or inFlight_.
  if (stopped_) co_return;
  // Removing the tag lets the next round queue it again.
  inFlight_.erase(tag);
  // A failure overwrites an earlier delay with nullopt, so Fastest stops choosing that outbound.
  delays_[tag] = result;
  if (result) {
    log_.Debug("observatory: " + tag + " answered in " + std::to_string(result->count()) + " ms");
  } else {
    log_.Info("observatory: " + tag + " failed: " + failure);
  }
}

// Workers share one deque through the shared_ptr, which keeps it alive until the last worker ends.
// Each worker takes the next tag only after its current probe finishes, so the number of workers
// bounds the probes running at once.
Task<void> Observatory::probeQueued(std::shared_ptr<std::deque<std::string>> queue) {
  // Checked before each tag, so after Stop the tags still queued are not probed.
  while (!stopped_ && !queue->empty()) {
    std::string tag = std::move(queue->front());
    queue->pop_front();
    co_await probe(std::move(tag));
  }
}

Task<void> Observatory::Run() {
  auto ex = co_await asio::this_coro::executor;
  timer_ = std::make_shared<asio::steady_timer>(ex);
  // The local copy keeps the timer alive across the await even if timer_ is later replaced.
  auto timer = timer_;
  while (!stopped_) {
    // The deadline is taken at the start of the round, so a slow round does not push the next one
    // later.
    auto next = std::chrono::steady_clock::now() + interval_;
    // A subject whose last probe still runs (a slow server, a short interval) is not probed
    // twice at once; its answer comes with that probe.
    auto queue = std::make_shared<std::deque<std::string>>();
    for (const auto& tag : subjects_) {
      // insert fails for a tag whose probe from an earlier round is still running, so that tag is
      // skipped this round.
      if (inFlight_.insert(tag).second) queue->push_back(tag);
    }
    // Worker count is min(kMaxProbesAtOnce, queued): 100 subjects get 16 workers, each draining
    // about 6 tags; 3 subjects get 3 workers.
    for (size_t i = 0, n = std::min(kMaxProbesAtOnce, queue->size()); i < n; ++i) {
      asio::co_spawn(ex, probeQueued(queue), [](std::exception_ptr) {});
    }
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(transport::kNoThrow);
    // Stop's cancel makes the wait fail with an error, which ends the loop.
    if (ec) break;
  }
}

void Observatory::Stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

// Strict < keeps the earliest member in members order on a tie; unknown, unmeasured or failed
// members are skipped.
std::string Observatory::Fastest(const std::vector<std::string>& members) const {
  std::string best;
  std::chrono::milliseconds bestDelay = std::chrono::milliseconds::max();
  for (const auto& m : members) {
    auto it = delays_.find(m);
    if (it == delays_.end() || !it->second) continue;
    if (*it->second < bestDelay) {
      bestDelay = *it->second;
      best = m;
    }
  }
  return best;
}

std::optional<std::chrono::milliseconds> Observatory::Delay(const std::string& tag) const {
  auto it = delays_.find(tag);
  // Unknown tags, unmeasured ones and ones whose last probe failed all give nullopt.
  return it == delays_.end() ? std::nullopt : it->second;
}

}  // namespace borvanek::engine::observatory
