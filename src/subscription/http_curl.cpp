// The HTTP client over libcurl. Each hop of an exchange (the request and every redirect) runs on
// a fresh easy handle in a multi handle of its own, so that nothing is shared or reused, and the
// loop that drives it enforces the limits libcurl has no option for: separate connection and TLS
// limits, the wait for the response headers, and the caller's deadline and cancellation.
#include <curl/curl.h>
#include <idn2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/text.h"
#include "subscription/http.h"

namespace borvanek::subscription::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Deleters that let unique_ptr hand each libcurl object back to its own cleanup call when a hop
// ends, on every return path.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks learn during one hop.
struct Transfer {
  // Copied from the request's limits before the transfer starts; the body callback never lets the
  // body grow past it.
  std::size_t maxBody = 0;
  // Status of the latest status line; a later status line, such as the final one after a 1xx,
  // replaces it.
  int status = 0;
  bool final = false;             // the headers of a final (non-1xx) response are complete
  bool stoppedAtHeaders = false;  // not 2xx: the body is not read
  Headers headers;
  std::string body;
  bool truncated = false;
  // Set by the prerequest callback; its presence ends the connect and TLS phases and starts the
  // wait for headers.
  std::optional<Clock::time_point> requestAt;  // connection ready, request about to go out
  // Kept current by the open and close socket callbacks so the driving loop can ask whether any of
  // them has connected.
  std::vector<curl_socket_t> sockets;          // the hop's sockets, to see when one connects
  bool outOfMemory = false;  // a callback could not keep what it was given; the hop failed
};

// The callbacks run inside libcurl's C frames, where nothing may be thrown: a failure to
// allocate ends the transfer instead (the callback's error value) and is reported after it.
template <class F>
auto caught(Transfer* t, auto failed, F&& f) noexcept -> decltype(f()) {
  // Any exception from the callback body marks the transfer and returns the value libcurl treats
  // as an error from that callback, so the hop fails instead of unwinding through C code.
  try {
    return f();
  } catch (...) {
    t->outOfMemory = true;
    return failed;
  }
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the process executes.
  curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // If the socket cannot be recorded it is closed before the exception reaches caught, so no
  // descriptor leaks and libcurl gets CURL_SOCKET_BAD.
  return caught(t, CURL_SOCKET_BAD, [&] {
    try {
      t->sockets.push_back(fd);
    } catch (...) {
      close(fd);
      throw;
    }
    return fd;
  });
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Transfer*>(user)->sockets;
  // Removed from the list before it is closed, so AnyConnected never asks about a descriptor that
  // is closed or already reused.
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return close(fd);
}

// getpeername succeeds only on a connected socket, so the first success marks the end of the
// connect phase.
bool AnyConnected(const Transfer& t) {
  for (curl_socket_t fd : t.sockets) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::size_t ReadHeader(Transfer* t, char* data, std::size_t size, std::size_t count) {
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (t->final) return n;  // trailers are not response headers
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Reads up to three digits after the first space and stops at the first non-digit: "HTTP/2
      // 404" gives 404, a malformed "HTTP/1.1 2x" gives 2.
      std::string_view code = line.substr(sp + 1, 3);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        t->status = t->status * 10 + (c - '0');
      }
    }
    return n;
  }
  bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  line = TrimLine(line);
  // A blank line ends the block; a 1xx block is not final, so the next block is awaited.
  if (line.empty() && !folded) {
    if (t->status >= 200) {
      t->final = true;
      if (t->status >= 300) {
        t->stoppedAtHeaders = true;
        // Returning a count other than n ends the transfer with a write error; RunHop accepts it
        // because stoppedAtHeaders is set, and the headers, Location included, are already kept.
        return 0;  // the status decides; the body of this response is never read
      }
    }
    return n;
  }
  if (folded) {
    // A folded continuation line is joined to the previous header with a space; with no previous
    // header it is dropped.
    if (!t->headers.empty()) t->headers.back().value.append(" ").append(line);
    return n;
  }
  std::size_t colon = line.find(':');
  // A line without a colon is not a header and is skipped.
  if (colon == std::string_view::npos) return n;
  t->headers.push_back(Header{std::string(TrimLine(line.substr(0, colon))),
                              std::string(TrimLine(line.substr(colon + 1)))});
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return caught(t, std::size_t{0}, [&] { return ReadHeader(t, data, size, count); });
}

std::size_t ReadBody(Transfer* t, char* data, std::size_t size, std::size_t count) {
  std::size_t n = size * count;
  // Once the headers stopped the transfer, any body data is refused as well.
  if (t->stoppedAtHeaders) return 0;
  // Room left under the cap, never below zero: with maxBody 10 and 8 bytes kept, a 5-byte chunk
  // adds 2 bytes, sets truncated and stops the transfer.
  std::size_t room = t->maxBody - std::min(t->maxBody, t->body.size());
  if (n > room) {
    // The rest stays unread: the transfer ends here, and a compressed body is never inflated
    // past the cap.
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return caught(t, std::size_t{0}, [&] { return ReadBody(t, data, size, count); });
}

int OnPrereq(void* user, char*, char*, int, int) {
  // Called once the connection, and TLS for https, is ready and just before the request is sent:
  // the moment the header wait starts.
  static_cast<Transfer*>(user)->requestAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Maps libcurl's result to what the caller must tell apart; firstHop matters because a bad address
// in the first hop came from the caller, while one in a later hop came from a redirect.
FailureKind Classify(CURLcode code, std::string_view text, bool firstHop) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::kResolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::kTLS;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return FailureKind::kEndOfStream;
    case CURLE_RECV_ERROR:
      // The TLS layer reports a peer that vanished mid-record as an "unexpected eof".
      return base::AsciiLower(text).find("eof") != std::string::npos ? FailureKind::kEndOfStream
                                                                     : FailureKind::kOther;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return firstHop ? FailureKind::kBadRequest : FailureKind::kOther;
    default:
      return FailureKind::kOther;
  }
}

std::string Millis(Clock::duration d) {
  return std::to_string(duration_cast<milliseconds>(d).count()) + " ms";
}

// A Location value made absolute against the address it came from.
std::optional<std::string> Resolve(const std::string& base, std::string_view location) {
  std::string escaped;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : location) {
    // Spaces, control bytes and every non-ASCII byte become %XX in upper-case hex before parsing,
    // so a space gives %20 and a byte 0xD0 gives %D0.
    if (c <= 0x20 || c >= 0x7f) {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 15]);
    } else {
      escaped.push_back(static_cast<char>(c));
    }
  }
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  // The base address is set first so that a relative Location is resolved against it by the second
  // set.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Any scheme is accepted while parsing; a scheme outside http and https is then refused by the
  // next hop's protocol allow-list and, not being the first hop, reported as kOther.
  if (curl_url_set(u.get(), CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string result(out);
  curl_free(out);
  return result;
}

// The address with a non-ASCII host name converted to its ASCII form (IDNA). libcurl would
// convert it too, but through the process locale, which need not be UTF-8.
std::optional<std::string> AsciiHost(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string name(host);
  curl_free(host);
  // A host of plain ASCII bytes leaves the address untouched.
  if (std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; })) return url;
  char* ace = nullptr;
  // Non-transitional IDNA processing is tried first and transitional processing only when it
  // fails; failing both, the address is refused, as kBadRequest when it is the caller's own.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()),
                          reinterpret_cast<uint8_t**>(&ace), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()),
                        reinterpret_cast<uint8_t**>(&ace), IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  }
  if (rc != IDN2_OK) return std::nullopt;
  CURLUcode set = curl_url_set(u.get(), CURLUPART_HOST, ace, 0);
  idn2_free(ace);
  char* out = nullptr;
  if (set != CURLUE_OK || curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string result(out);
  curl_free(out);
  return result;
}

// The outcome of one request: a failure, or the transfer and the protocol it used.
struct Hop {
  std::optional<Failure> failure;
  Transfer transfer;
  std::string protocol;
};

class CurlClient final : public Client {
 public:
  // Checks the caller's limit before any work, then follows redirects hop by hop, each hop on
  // fresh handles, until a final response or a failure.
  std::expected<Response, Failure> Get(const Request& request, const Limit& limit) override {
    const Limits& limits = request.limits;
    if (limit.Canceled()) {
      return std::unexpected(Failure{FailureKind::kCanceled, "загрузка отменена"});
    }
    if (limit.Expired()) {
      return std::unexpected(Failure{FailureKind::kTimeout, "the time limit of the fetch ran out"});
    }
    // Fixed once, so the request and every redirect share one exchange budget.
    Clock::time_point exchangeEnd = Clock::now() + limits.exchange;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
      auto ascii = AsciiHost(url);
      if (!ascii) {
        FailureKind kind = redirects == 0 ? FailureKind::kBadRequest : FailureKind::kOther;
        return std::unexpected(Failure{kind, "bad host name in " + base::Quote(url)});
      }
      url = std::move(*ascii);
      Hop hop = RunHop(url, request, limit, exchangeEnd, redirects == 0);
      if (hop.failure) return std::unexpected(std::move(*hop.failure));
      Transfer& t = hop.transfer;
      // A redirect status without a Location header is not followed and is returned as the final
      // response with that status.
      bool redirect = t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 ||
                      t.status == 308;
      const std::string* location = Find(t.headers, "location");
      if (redirect && location) {
        // redirects counts hops already followed: with maxRedirects 10, ten redirects are followed
        // and an eleventh redirect response fails the exchange.
        if (redirects == limits.maxRedirects) {
          return std::unexpected(Failure{
              FailureKind::kOther, "stopped after " + std::to_string(redirects) + " redirects"});
        }
        auto next = Resolve(url, *location);
        if (!next) {
          return std::unexpected(Failure{
              FailureKind::kOther, "failed to parse Location header " + base::Quote(*location)});
        }
        url = std::move(*next);
        continue;
      }
      Response out;
      out.status = t.status;
      out.headers = std::move(t.headers);
      out.protocol = std::move(hop.protocol);
      // Only a 2xx response carries its body and truncation flag; any other status comes back with
      // headers alone.
      if (t.status >= 200 && t.status < 300) {
        out.body = std::move(t.body);
        out.truncated = t.truncated;
      }
      return out;
    }
  }

 private:
  // Runs one request on a new easy handle in its own multi handle and drives it with a loop that
  // enforces each phase limit and the caller's limit.
  static Hop RunHop(const std::string& url, const Request& request, const Limit& limit,
                    Clock::time_point exchangeEnd, bool firstHop) {
    const Limits& limits = request.limits;
    Hop hop;
    Transfer& t = hop.transfer;
    t.maxBody = limits.maxBody;
    Clock::time_point hopStart = Clock::now();
    if (hopStart >= exchangeEnd) {
      hop.failure =
          Failure{FailureKind::kTimeout, "exchange timed out after " + Millis(limits.exchange)};
      return hop;
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
      hop.failure = Failure{FailureKind::kOther, "cannot start an HTTP client"};
      return hop;
    }
    CURL* e = easy.get();
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // curl_slist_append gives null, keeping the list, when it cannot allocate.
    auto append = [&](const std::string& line) {
      curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
      if (!longer) return false;
      // The old head is released before reset because its nodes now belong to the longer list and
      // must not be freed twice.
      headers.release();
      headers.reset(longer);
      return true;
    };
    bool listed = true;
    for (const Header& h : request.headers) listed = listed && append(h.name + ": " + h.value);
    listed = listed && append("Accept:");  // only the headers we mean to send
    // Null when any append failed; the check after the options turns that into a failed hop.
    curl_slist* list = listed ? headers.get() : nullptr;
    char errorText[CURL_ERROR_SIZE] = "";

    auto remaining = [&](Clock::time_point end) {
      // Milliseconds from the hop's start to end, at least 1, because a zero timeout means no
      // timeout at all to libcurl.
      return std::max<long>(1,
                            static_cast<long>(duration_cast<milliseconds>(end - hopStart).count()));
    };
    // Every option is checked: a client without its protocol allow-list, peer verification,
    // proxy bypass or limits must not go out at all.
    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (setup == CURLE_OK) setup = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // With a file given, only its roots count: the CA path is cleared so no directory of roots
    // adds to them.
    if (!request.caFile.empty()) {
      set(CURLOPT_CAINFO, request.caFile.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((limits.connect + limits.tlsHandshake).count()));
    set(CURLOPT_TIMEOUT_MS, remaining(exchangeEnd));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_QUICK_EXIT, 1L);  // never wait for a stuck name lookup
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_HEADERFUNCTION, OnHeader);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, OnBody);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_PREREQFUNCTION, OnPrereq);
    set(CURLOPT_PREREQDATA, &t);
    set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, &t);
    set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, &t);

    // The option chain stops at the first failure and that code is reported; a failed header list
    // leaves setup at CURLE_OK, so only the list check catches it.
    if (setup != CURLE_OK || !list) {
      hop.failure = Failure{FailureKind::kOther, std::string("cannot set up the HTTP client: ") +
                                                     curl_easy_strerror(setup)};
      return hop;
    }

    CURLM* m = multi.get();
    if (CURLMcode added = curl_multi_add_handle(m, e); added != CURLM_OK) {
      hop.failure = Failure{FailureKind::kOther, curl_multi_strerror(added)};
      return hop;
    }
    std::optional<Failure> failure;
    {
      // A stop request wakes curl_multi_poll at once instead of letting it wait out its timeout.
      std::stop_callback wake(limit.stop, [m] { curl_multi_wakeup(m); });
      // Only an https address has a TLS phase to time.
      bool https = url.starts_with("https:");
      std::optional<Clock::time_point> connectedAt;
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          failure = Failure{FailureKind::kOther, curl_multi_strerror(mc)};
          break;
        }
        // No transfer running: the result is read from the message queue below.
        if (running == 0) break;
        Clock::time_point now = Clock::now();
        if (limit.Canceled()) {
          failure = Failure{FailureKind::kCanceled, "загрузка отменена"};
          break;
        }
        if (now >= limit.deadline) {
          failure = Failure{FailureKind::kTimeout, "the time limit of the fetch ran out"};
          break;
        }
        // Phases: connecting (name lookup and TCP), the TLS handshake until the request can
        // go out, then the wait for the response headers.
        if (!connectedAt && AnyConnected(t)) connectedAt = now;
        Clock::time_point next = std::min(limit.deadline, exchangeEnd);
        // Before any connection and before the request, the connect limit counts from the hop's
        // start.
        if (!connectedAt && !t.requestAt) {
          Clock::time_point end = hopStart + limits.connect;
          if (now >= end) {
            failure = Failure{FailureKind::kTimeout,
                              "connection timed out after " + Millis(limits.connect)};
            break;
          }
          next = std::min(next, end);
        } else if (https && !t.requestAt) {
          Clock::time_point end = *connectedAt + limits.tlsHandshake;
          if (now >= end) {
            failure = Failure{FailureKind::kTimeout,
                              "TLS handshake timed out after " + Millis(limits.tlsHandshake)};
            break;
          }
          next = std::min(next, end);
        } else if (t.requestAt && !t.final) {
          Clock::time_point end = *t.requestAt + limits.responseHeaders;
          if (now >= end) {
            failure = Failure{FailureKind::kTimeout, "timed out awaiting response headers after " +
                                                         Millis(limits.responseHeaders)};
            break;
          }
          next = std::min(next, end);
        }
        // Waits until the nearest limit plus 1 ms, clamped to 1..250 ms: 30 ms left gives 31, two
        // seconds left gives 250, so connection state is checked at least four times a second.
        long waitMs = static_cast<long>(
            std::clamp<std::int64_t>(duration_cast<milliseconds>(next - now).count() + 1, 1, 250));
        curl_multi_poll(m, nullptr, 0, static_cast<int>(waitMs), nullptr);
      }
    }

    CURLcode code = CURLE_OK;
    int queued = 0;
    // Drains every queued message and keeps the result of the finished transfer.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    // Any version other than 2 and 1.0 is reported as HTTP/1.1.
    hop.protocol = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2"
                   : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                                      : "HTTP/1.1";
    curl_multi_remove_handle(m, e);

    // The loop's own failure comes first, then a failed callback, then libcurl's result.
    if (failure) {
      hop.failure = std::move(failure);
    } else if (t.outOfMemory) {
      hop.failure = Failure{FailureKind::kOther, "out of memory while reading the response"};
    } else if (code == CURLE_OK
                   ? !t.final && t.status == 0
                   : !(code == CURLE_WRITE_ERROR && (t.truncated || t.stoppedAtHeaders))) {
      std::string text = errorText[0] ? errorText : curl_easy_strerror(code);
      // A clean result with nothing received reads "no response" and is classified as kOther.
      if (code == CURLE_OK) text = "no response";
      hop.failure = Failure{Classify(code, text, firstHop), text};
    }
    return hop;
  }
};

}  // namespace

std::shared_ptr<Client> NewClient() {
  static std::once_flag once;
  // libcurl's global setup runs once per process, before the first client is handed out, however
  // many threads ask for one.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlClient>();
}

}  // namespace borvanek::subscription::http
