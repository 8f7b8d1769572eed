// The HTTP client over WinHTTP. Each exchange runs in a session of its own (no connection is
// shared or kept), with no proxy, certificates checked against the system's roots, HTTP/2 asked
// for (a system that refuses the option speaks HTTP/1.1) and gzip asked for where WinHTTP can
// decode it. Redirects are followed hop by hop here, as on Linux. WinHTTP's own time-outs
// cannot tell the connection from the TLS handshake, so a watchdog thread follows the phases
// through the status callback and closes the request when a limit, the caller's deadline or a
// cancellation ends it; closing is WinHTTP's way to abort a call in progress.
#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "subscription/http.h"
#include "subscription/internal.h"

namespace borvanek::subscription::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Converts UTF-8 to UTF-16 in two calls: the first, with no buffer, returns the length needed in
// wchar_t units, the second fills the string; a failed conversion (n of 0) gives an empty string.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of Widen with the same two-call pattern; used for header blocks, system messages and
// IDN results.
std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Whole milliseconds for error texts, e.g. a 400 ms limit gives "400 ms"; duration_cast truncates
// any fraction.
std::string Millis(Clock::duration d) {
  return std::to_string(duration_cast<milliseconds>(d).count()) + " ms";
}

// Deleter for WinHTTP handles, so session, connection and request close in reverse order of
// creation when RunHop returns.
struct HandleCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Strips trailing CR, spaces and tabs and leading spaces and tabs; the CR matters because
// ParseHeaders splits on '\n' only.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The raw header block (status line first, CRLF between lines) as name/value pairs.
Headers ParseHeaders(std::string_view raw) {
  Headers out;
  bool first = true;
  // Each pass takes one line up to '\n'. The first is the status line and is skipped. A line
  // starting with space or tab continues the previous header, e.g. "A: 1\r\n  2\r\n" gives A = "1
  // 2"; a continuation before any header, and a line without a colon, are dropped.
  while (!raw.empty()) {
    std::size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (first) {
      first = false;
      continue;
    }
    bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    line = Trim(line);
    if (line.empty()) continue;
    if (folded) {
      if (!out.empty()) out.back().value.append(" ").append(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back(Header{std::string(Trim(line.substr(0, colon))),
                         std::string(Trim(line.substr(colon + 1)))});
  }
  return out;
}

// A bad scheme or URL is the caller's bad request only on the first hop; on later hops the address
// came from a server's Location, so it counts as kOther.
FailureKind Classify(DWORD error, bool firstHop) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return FailureKind::kResolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return FailureKind::kConnect;
    case ERROR_WINHTTP_TIMEOUT:
      return FailureKind::kTimeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return FailureKind::kTLS;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return FailureKind::kEndOfStream;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return firstHop ? FailureKind::kBadRequest : FailureKind::kOther;
    default:
      return FailureKind::kOther;
  }
}

// FORMAT_MESSAGE_FROM_HMODULE with winhttp.dll lets WinHTTP's error codes find their text besides
// the system's; the buffer FormatMessageW allocates goes back through LocalFree, and an empty
// result falls back to "WinHTTP error" and the number.
std::string SystemText(DWORD error) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), error, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? std::string(Trim(Narrow(std::wstring_view(text, n)))) : "";
  LocalFree(text);
  if (out.empty()) out = "WinHTTP error " + std::to_string(error);
  return out;
}

// Where one hop is, as the status callback reports it.
enum class Phase { kConnecting, kHandshake, kAwaitingHeaders, kBody };

// The watchdog of one hop: it closes the request when a limit runs out.
struct Hop {
  std::mutex mu;
  std::condition_variable cv;
  // Set by OnStatus on the connect and send events and by RunHop once the headers are in;
  // phaseStart marks its last change and is the base of that phase's limit.
  Phase phase = Phase::kConnecting;
  Clock::time_point phaseStart;
  // The handle the watchdog closes to abort a blocking WinHTTP call; RunHop owns it through req.
  HINTERNET request = nullptr;
  // Set by finish under mu; once true the watchdog stops and never closes the request.
  bool done = false;
  // When set, RunHop releases req instead of closing it a second time and returns this failure.
  std::optional<Failure> fired;  // why the watchdog closed the request
};

// Runs on WinHTTP's threads with the Hop pointer given through WINHTTP_OPTION_CONTEXT_VALUE; a
// status that changes nothing leaves phaseStart alone, so a repeated event does not restart a
// limit.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* hop = reinterpret_cast<Hop*>(context);
  // A null context means no Hop was attached, so there is nothing to track.
  if (!hop) return;
  std::lock_guard lock(hop->mu);
  Phase next = hop->phase;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) next = Phase::kHandshake;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) next = Phase::kAwaitingHeaders;
  if (next != hop->phase) {
    hop->phase = next;
    hop->phaseStart = Clock::now();
    hop->cv.notify_all();
  }
}

class WinHttpClient final : public Client {
 public:
  // Follows redirects hop by hop, each hop on a fresh session, and returns the first response that
  // is not a redirect with a Location.
  std::expected<Response, Failure> Get(const Request& request, const Limit& limit) override {
    const Limits& limits = request.limits;
    // Cancellation and an expired deadline are checked before any network work, so such a call
    // opens nothing.
    if (limit.Canceled())
      return std::unexpected(Failure{FailureKind::kCanceled, "загрузка отменена"});
    if (limit.Expired())
      return std::unexpected(Failure{FailureKind::kTimeout, "the time limit of the fetch ran out"});
    if (!request.caFile.empty()) {
      // WinHTTP trusts the system's roots only; a file of roots cannot be given to it.
      return std::unexpected(
          Failure{FailureKind::kBadRequest, "a file of trusted roots is not supported on Windows"});
    }
    // One end for the whole chain of redirects: every hop is checked against and bounded by this
    // same point, so redirects cannot stretch the exchange limit.
    Clock::time_point exchangeEnd = Clock::now() + limits.exchange;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
      // Each URL, the first and every one from a Location, has its host made ASCII before WinHTTP
      // sees it.
      auto ascii = asciiHostURL(url);
      if (!ascii) {
        FailureKind kind = redirects == 0 ? FailureKind::kBadRequest : FailureKind::kOther;
        return std::unexpected(Failure{kind, "bad host name in " + base::Quote(url)});
      }
      url = std::move(*ascii);
      auto hop = RunHop(url, request, limit, exchangeEnd, redirects == 0);
      if (!hop) return std::unexpected(std::move(hop.error()));
      Response& r = *hop;
      // A redirect needs one of these statuses and a Location; a 302 without Location is returned
      // as it is.
      bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 ||
                      r.status == 308;
      const std::string* location = Find(r.headers, "location");
      if (redirect && location) {
        // redirects counts hops already followed. With a limit of 10, responses at redirects 0 to
        // 9 are followed, and an eleventh redirect response, seen at redirects 10, ends the call
        // with "stopped after 10 redirects".
        if (redirects == limits.maxRedirects) {
          return std::unexpected(Failure{
              FailureKind::kOther, "stopped after " + std::to_string(redirects) + " redirects"});
        }
        auto next = resolveReference(url, *location);
        if (!next) {
          return std::unexpected(Failure{
              FailureKind::kOther, "failed to parse Location header " + base::Quote(*location)});
        }
        url = std::move(*next);
        continue;
      }
      return std::move(r);
    }
  }

 private:
  // One request and response on its own session, connection and request handles; the watchdog
  // thread runs beside the blocking WinHTTP calls and cuts them short on a limit, deadline or
  // cancellation.
  static std::expected<Response, Failure> RunHop(const std::string& url, const Request& request,
                                                 const Limit& limit, Clock::time_point exchangeEnd,
                                                 bool firstHop) {
    const Limits& limits = request.limits;
    Clock::time_point hopStart = Clock::now();
    // A hop that would start after the exchange end fails at once instead of opening a session.
    if (hopStart >= exchangeEnd)
      return std::unexpected(
          Failure{FailureKind::kTimeout, "exchange timed out after " + Millis(limits.exchange)});

    std::wstring wide = Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 make WinHttpCrackUrl return pointers into wide rather than copies, so host and
    // path copy the parts right away while wide is still alive.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    parts.dwSchemeLength = DWORD(-1);
    if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      FailureKind kind = firstHop ? FailureKind::kBadRequest : FailureKind::kOther;
      return std::unexpected(Failure{kind, "unsupported address " + base::Quote(url)});
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra info holds the query and whatever follows it, sent together with the path in the
    // request line.
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // No proxy at all, whatever the environment says; the agent string is empty, so a User-Agent
    // comes only from request.headers.
    Handle session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
      return std::unexpected(Failure{FailureKind::kOther, "cannot start an HTTP client"});
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    // Refused by systems without HTTP/2 in WinHTTP: HTTP/1.1 then.
    WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    // decodes is false where gzip decoding cannot be turned on; the request then asks for identity
    // instead.
    bool decodes =
        WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip) != 0;
    auto ms = [](milliseconds d) { return static_cast<int>(d.count()); };
    // The arguments are the resolve, connect, send and receive time-outs: resolving shares the
    // connect limit, sending may span handshake and header wait, and each receive waits at most
    // the header limit, the same limits the watchdog's phase ends use.
    WinHttpSetTimeouts(session.get(), ms(limits.connect), ms(limits.connect),
                       ms(limits.tlsHandshake + limits.responseHeaders),
                       ms(limits.responseHeaders));
    // The wait for the headers has a time-out of its own, unbounded by default on some systems
    // (Wine). Where closing the request does not abort a call in progress (Wine again), this is
    // what ends a wait for a server that never answers; it also bounds Wine's handshake reads.
    DWORD headersWait = static_cast<DWORD>(ms(limits.tlsHandshake + limits.responseHeaders));
    WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersWait,
                     sizeof headersWait);

    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
      DWORD e = GetLastError();
      return std::unexpected(Failure{Classify(e, firstHop), SystemText(e)});
    }
    // ESCAPE_DISABLE sends the path byte for byte as the URL gave it, with no escaping added by
    // WinHTTP.
    Handle req(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE));
    if (!req) {
      DWORD e = GetLastError();
      return std::unexpected(Failure{Classify(e, firstHop), SystemText(e)});
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    // WinHTTP must not follow redirects itself, since Get follows them and counts them.
    WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
    // No keep-alive: the connection ends with the hop, so nothing has to be read to keep it
    // reusable, such as the unread body of a non-2xx reply.
    WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof noKeepAlive);

    std::wstring headers;
    // Each caller header becomes one "Name: value\r\n" line in the block given to
    // WinHttpSendRequest.
    for (const Header& h : request.headers) headers += Widen(h.name + ": " + h.value) + L"\r\n";
    // Without WinHTTP decoding, identity keeps the server from sending a gzip body that would
    // reach the caller undecoded.
    if (!decodes) headers += L"Accept-Encoding: identity\r\n";

    // hop lives in this frame: OnStatus and the watchdog reach it by pointer, and the watchdog,
    // declared after it, is joined by its jthread destructor before hop goes away.
    Hop hop;
    hop.request = req.get();
    hop.phaseStart = hopStart;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&hop);
    // OnStatus gets &hop as its context; only the connect and send events are subscribed, the two
    // that move the phase.
    WinHttpSetOption(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(
        req.get(), OnStatus,
        WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

    // The watchdog: it wakes on phase changes, at each limit and on cancellation.
    std::jthread watchdog([&](std::stop_token own) {
      // Either stop wakes the wait at once: the caller's cancellation, or the jthread's own stop
      // when it is destroyed.
      std::stop_callback wakeCaller(limit.stop, [&] { hop.cv.notify_all(); });
      std::stop_callback wakeOwn(own, [&] { hop.cv.notify_all(); });
      std::unique_lock lock(hop.mu);
      // Each pass takes the earliest of deadline, exchange end and phase end, fires if one has
      // passed, and otherwise sleeps until it or a notification.
      while (!hop.done && !own.stop_requested()) {
        Clock::time_point now = Clock::now();
        std::optional<Failure> fire;
        Clock::time_point end = std::min(limit.deadline, exchangeEnd);
        // Cancellation is checked first, so a cancel that meets a deadline reports kCanceled; the
        // caller's deadline comes before the exchange limit in the same way.
        if (limit.Canceled()) {
          fire = Failure{FailureKind::kCanceled, "загрузка отменена"};
        } else if (now >= limit.deadline) {
          fire = Failure{FailureKind::kTimeout, "the time limit of the fetch ran out"};
        } else if (now >= exchangeEnd) {
          fire =
              Failure{FailureKind::kTimeout, "exchange timed out after " + Millis(limits.exchange)};
        } else {
          Clock::time_point phaseEnd = Clock::time_point::max();
          std::string what;
          switch (hop.phase) {
            case Phase::kConnecting:
              phaseEnd = hop.phaseStart + limits.connect;
              what = "connection timed out after " + Millis(limits.connect);
              break;
            case Phase::kHandshake:
              // Plain HTTP has no handshake, so this phase carries no end of its own there; only
              // deadline and exchange end apply until the send event.
              if (https) {
                phaseEnd = hop.phaseStart + limits.tlsHandshake;
                what = "TLS handshake timed out after " + Millis(limits.tlsHandshake);
              }
              break;
            case Phase::kAwaitingHeaders:
              phaseEnd = hop.phaseStart + limits.responseHeaders;
              what = "timed out awaiting response headers after " + Millis(limits.responseHeaders);
              break;
            // The body has no phase limit: only deadline, cancellation and exchange end stop a
            // slow body, as with /dribble in the tests.
            case Phase::kBody:
              break;
          }
          if (now >= phaseEnd) fire = Failure{FailureKind::kTimeout, what};
          end = std::min(end, phaseEnd);
        }
        if (fire) {
          // fired is set under mu before the close, so finish, which reads it under the same lock,
          // knows the handle is already gone.
          hop.fired = std::move(fire);
          WinHttpCloseHandle(hop.request);  // aborts the call in progress
          return;
        }
        // The 250 ms cap makes the loop recheck the clock at least four times a second even when
        // no notification comes.
        hop.cv.wait_until(lock, std::min(end, now + milliseconds(250)));
      }
    });
    // Ends the watchdog; false when it already closed the request.
    auto finish = [&]() {
      // Under mu, so either the watchdog has already fired and finish returns false, or it will
      // see done and never close req.
      std::lock_guard lock(hop.mu);
      hop.done = true;
      hop.cv.notify_all();
      return !hop.fired;
    };
    // When the watchdog fired, its reason wins over the error its close caused, e.g. a cancel
    // during the send reports kCanceled rather than a handle error.
    auto failed = [&](DWORD e) -> std::expected<Response, Failure> {
      // release drops ownership without closing, so the handle is not closed a second time.
      if (!finish()) {
        (void)req.release();  // the watchdog closed it
        return std::unexpected(*hop.fired);
      }
      return std::unexpected(Failure{Classify(e, firstHop), SystemText(e)});
    };

    // Both calls block; a watchdog close during either makes it fail, and failed sorts out why.
    if (!WinHttpSendRequest(req.get(),
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(req.get(), nullptr)) {
      return failed(GetLastError());
    }
    {
      // From here the header-wait limit no longer applies; only cancellation, deadline and
      // exchange end remain.
      std::lock_guard lock(hop.mu);
      hop.phase = Phase::kBody;
      hop.cv.notify_all();
    }

    Response out;
    DWORD status = 0, size = sizeof status;
    // FLAG_NUMBER returns the status as a DWORD; a failed query leaves status at 0.
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    out.status = static_cast<int>(status);
    // The first call, with no buffer, only reports the size needed in bytes; the second fills the
    // buffer.
    size = 0;
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                              WINHTTP_NO_HEADER_INDEX)) {
        // size comes back in bytes, so dividing by sizeof(wchar_t) keeps the characters actually
        // written and drops the unused tail.
        raw.resize(size / sizeof(wchar_t));
        out.headers = ParseHeaders(Narrow(raw));
      }
    }
    DWORD used = 0;
    size = sizeof used;
    // A failed query or an absent HTTP/2 flag reports HTTP/1.1.
    bool h2 = WinHttpQueryOption(req.get(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
              (used & WINHTTP_PROTOCOL_FLAG_HTTP2);
    out.protocol = h2 ? "HTTP/2" : "HTTP/1.1";

    // Only 2xx bodies are read; other statuses return with an empty body, and the unread rest goes
    // with the closed connection.
    if (out.status >= 200 && out.status < 300) {
      // The body, up to the cap; the rest stays unread.
      char buf[16384];
      for (;;) {
        DWORD got = 0;
        // room is what still fits under maxBody, and asking for room + 1 detects a longer body by
        // one extra byte. With an 8 MiB cap and an exact 8 MiB body the last read asks for 1 byte,
        // gets 0 and truncated stays false; with one byte more it gets 1 > 0, appends nothing and
        // sets truncated.
        std::size_t room = limits.maxBody - std::min(limits.maxBody, out.body.size());
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, room + 1));
        if (!WinHttpReadData(req.get(), buf, want, &got)) return failed(GetLastError());
        if (got == 0) break;
        if (got > room) {
          out.body.append(buf, room);
          out.truncated = true;
          break;
        }
        out.body.append(buf, got);
      }
    }
    // A watchdog that fired after the last read, for example at the exchange end, still turns the
    // hop into a failure.
    if (!finish()) {
      (void)req.release();
      return std::unexpected(*hop.fired);
    }
    // The callback is removed before the handles close on return, so no status reaches hop once it
    // is destroyed.
    WinHttpSetStatusCallback(req.get(), nullptr, 0, 0);
    return out;
  }
};

}  // namespace

// Each call makes a separate client, and the client keeps no state between Get calls.
std::shared_ptr<Client> NewClient() { return std::make_shared<WinHttpClient>(); }

}  // namespace borvanek::subscription::http

namespace borvanek::subscription {

namespace {

// True when no byte has its high bit set, that is, the text is plain ASCII.
bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// The bytes a request line cannot carry, percent-encoded.
std::string escapeReference(std::string_view s) {
  // Control bytes, space and every byte from DEL up become %XX, e.g. a space gives "%20" and the
  // byte 0xC3 gives "%C3"; '%' is kept, so an already encoded reference passes unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 3986 section 5.2.4: "." and ".." segments taken out of a path.
std::string removeDots(std::string_view in) {
  std::string out;
  // Example: "/a/b/../c" copies "/a" and "/b", then "/../c" leaves "/c" and cuts out back to "/a",
  // and the result is "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // "/.." at the end becomes "/"; either way the last segment of out goes together with its
      // slash, and nothing goes when out has none.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment is copied up to, not including, the next slash; a leading slash goes with it.
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

// An ASCII host returns the URL unchanged; otherwise the URL is rebuilt with the host from
// IdnToAscii, keeping scheme, userinfo, port, path and query. No scheme, no authority, an empty
// host or a host the conversion rejects gives nullopt.
std::optional<std::string> asciiHostURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u || u->scheme.empty() || !u->hasAuthority) return std::nullopt;
  std::string name = u->Hostname();
  if (name.empty()) return std::nullopt;
  if (asciiOnly(name)) return std::string(url);
  std::wstring wide = http::Widen(name);
  wchar_t ace[256];
  // The 256-character buffer bounds the result; a longer one makes IdnToAscii fail and the URL is
  // refused.
  int n = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ace, 256);
  if (n <= 0) return std::nullopt;
  std::string out = u->scheme + "://";
  if (!u->userinfo.empty()) out += u->userinfo + "@";
  out += http::Narrow(std::wstring_view(ace, static_cast<std::size_t>(n)));
  if (!u->Port().empty()) out += ":" + u->Port();
  out += u->rawPath;
  if (u->hasQuery) out += "?" + u->rawQuery;
  return out;
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view location) {
  std::string ref = escapeReference(location);
  // A fragment is never sent to a server, so it is dropped before parsing.
  if (auto hash = ref.find('#'); hash != std::string::npos) ref.erase(hash);
  auto b = parseURL(base);
  auto r = parseURL(ref);
  if (!b || !r || b->scheme.empty() || !b->hasAuthority) return std::nullopt;
  // An absolute reference is taken as is if it has an authority; an ftp Location passes here and
  // is refused later by RunHop's scheme check.
  if (!r->scheme.empty()) {
    if (!r->hasAuthority) return std::nullopt;
    return ref;
  }
  // A network-path reference keeps only the base's scheme.
  if (ref.starts_with("//")) return b->scheme + ":" + ref;
  std::string origin = b->scheme + "://" + (b->userinfo.empty() ? "" : b->userinfo + "@") + b->host;
  std::string path, query;
  std::string_view rest = ref;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  // An empty path keeps the base path, and the base query too unless the reference brings its own.
  if (rest.empty()) {
    path = b->rawPath.empty() ? "/" : b->rawPath;
    if (query.empty() && b->hasQuery) query = "?" + b->rawQuery;
  } else if (rest.starts_with("/")) {
    path = removeDots(rest);
  } else {
    // The base directory runs up to and including its last slash, e.g. "/sub/list" gives "/sub/";
    // removeDots then settles any "." or ".." in the joined path.
    std::string dir = b->rawPath.empty() ? "/" : b->rawPath.substr(0, b->rawPath.rfind('/') + 1);
    path = removeDots(dir + std::string(rest));
  }
  return origin + path + query;
}

}  // namespace borvanek::subscription
