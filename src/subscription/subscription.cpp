/*
 * Turns what the user pasted (a bare key, a page on the service's own host, or an http(s) link)
 * into parsed servers plus plan details, and maps each failure to a Russian message for the
 * window. Fetch sorts the trimmed text, fetchKey tries the configured key servers in order,
 * fetchURL loads and parses the body, load repeats only network failures with linearly growing
 * pauses, and loadOnce makes one GET. The default configuration, HTTP client included, is built
 * once on first use and shared by every call that takes it.
 */
#include "subscription/subscription.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/text.h"
#include "links/links.h"
#include "subscription/config.h"
#include "subscription/internal.h"

namespace borvanek::subscription {

// The trailing empty return covers values outside the listed enumerators.
std::string Text(Plain e) {
  switch (e) {
    case Plain::kInvalidInput:
      return "Ссылка на подписку некорректна.";
    case Plain::kKeyNotFound:
      return "Такой ключ не найден. Скопируйте его ещё раз в боте: «🔑 Моя подписка».";
    case Plain::kNoServers:
      return "В подписке не нашлось ни одного сервера.";
  }
  return "";
}

std::string Text(const HTTPError& e) {
  return "Сервер подписки ответил ошибкой (" + std::to_string(e.Code) + ").";
}

std::string Text(const NetworkError& e) {
  const http::Failure& f = e.Err;
  if (f.kind == http::FailureKind::kResolve) {
    return "Не удалось найти сервер подписки. Проверьте ключ или ссылку и интернет.";
  }
  // Timeouts, TLS failures, cut streams, refused connections and any failure text mentioning EOF
  // all read as "the server did not answer"; anything else shows the raw failure text.
  if (isTimeout(f) || isTLS(f) || f.kind == http::FailureKind::kEndOfStream ||
      f.kind == http::FailureKind::kConnect || f.text.find("EOF") != std::string::npos) {
    return "Сервер подписки не ответил. Попробуйте ещё раз через минуту.";
  }
  return "Не удалось загрузить подписку: " + f.text;
}

bool isTimeout(const http::Failure& f) { return f.kind == http::FailureKind::kTimeout; }

bool isTLS(const http::Failure& f) {
  return f.kind == http::FailureKind::kTLS || f.text.find("tls:") != std::string::npos;
}

const Config& DefaultConfig() {
  // A function-local static is initialised once, even with concurrent first calls, so all default
  // fetches share one client.
  static const Config config = [] {
    Config c;
    c.keyServers = {config::kKeyServer1, config::kKeyServer2};
    c.ownHost = config::kOwnHost;
    c.client = http::NewClient();
    return c;
  }();
  return config;
}

bool IsKey(std::string_view text) {
  text = base::TrimSpace(text);
  // Length counts after trimming: 16 to 64 characters of letters, digits, '-' and '_', so a
  // 15-character key or one with '.' is rejected.
  if (text.size() < 16 || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsLink(std::string_view text) {
  auto u = parseURL(base::TrimSpace(text));
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

std::string ownKey(std::string_view text, const Config& config) {
  auto u = parseURL(text);
  if (!u) return "";
  std::string host = base::AsciiLower(u->Hostname());
  bool own = host == base::AsciiLower(config.ownHost);
  // The page counts as own when its host matches ownHost or the host of any key server, compared
  // case-insensitively.
  for (const std::string& server : config.keyServers) {
    if (auto s = parseURL(server); s && base::AsciiLower(s->Hostname()) == host) own = true;
  }
  // The empty-host check stops an address without a host from matching an empty ownHost.
  if (!own || host.empty()) return "";
  std::vector<std::string_view> pieces;
  for (std::string_view piece : base::Split(u->path, "/")) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  // Empty pieces are dropped first, so "/sub//KEY/" passes, while "/sub/KEY/extra" does not.
  if (pieces.size() != 2 || pieces[0] != "sub" || !IsKey(pieces[1])) return "";
  return std::string(pieces[1]);
}

Outcome<Result> Fetch(const Limit& limit, std::string_view text) {
  return Fetch(limit, text, DefaultConfig());
}

Outcome<Result> Fetch(const Limit& limit, std::string_view text, const Config& config) {
  text = base::TrimSpace(text);
  // Keys are tried before links, and own pages are reduced to their key, so they go through the
  // key servers instead of being fetched directly.
  if (IsKey(text)) return fetchKey(limit, text, config);
  if (std::string key = ownKey(text, config); !key.empty()) return fetchKey(limit, key, config);
  if (IsLink(text)) return fetchURL(limit, text, kLinkAttempts, config);
  return std::unexpected(Error(Plain::kInvalidInput));
}

Outcome<Result> fetchKey(const Limit& limit, std::string_view key, const Config& config) {
  std::optional<Error> last;
  for (const std::string& server : config.keyServers) {
    // The key is appended to the server text as is, so each server entry must end where the key
    // begins.
    auto result = fetchURL(limit, server + std::string(key), kKeyServerAttempts, config);
    if (result) return result;
    const Error& err = result.error();
    // A 404 from any server ends the search as an unknown key; 5xx and network failures move on to
    // the next server; other errors return unchanged.
    if (const HTTPError* h = err.HTTP(); h && h->Code == 404) {
      return std::unexpected(Error(Plain::kKeyNotFound));
    }
    bool next = (err.HTTP() && err.HTTP()->Code >= 500) || err.Network();
    if (!next) return result;
    last = err;
  }
  if (!last) return std::unexpected(Error(Plain::kInvalidInput));  // no key server configured
  return std::unexpected(std::move(*last));
}

Outcome<Result> fetchURL(const Limit& limit, std::string_view url, int attempts,
                         const Config& config) {
  auto loaded = load(limit, url, attempts, config);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  links::Subscription parsed = links::ParseSubscription(loaded->body);
  // A body with no servers fails even when the headers carry plan details.
  if (parsed.nodes.empty()) return std::unexpected(Error(Plain::kNoServers));
  return Result{std::move(parsed.nodes), infoFromHeaders(loaded->headers)};
}

namespace {

// Waits d, or less when the caller's limit runs out or is canceled; then returns the reason.
std::optional<http::Failure> wait(const Limit& limit, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  Clock::time_point until = std::min(limit.deadline, Clock::now() + d);
  // The predicate is always false, so the wait ends only on a stop request or at the time point.
  cv.wait_until(lock, limit.stop, until, [] { return false; });
  if (limit.Canceled()) return http::Failure{http::FailureKind::kCanceled, "загрузка отменена"};
  if (limit.Expired()) {
    return http::Failure{http::FailureKind::kTimeout, "the time limit of the fetch ran out"};
  }
  return std::nullopt;
}

}  // namespace

Outcome<Loaded> load(const Limit& limit, std::string_view url, int attempts, const Config& config) {
  for (int n = 1;; ++n) {
    auto once = loadOnce(limit, url, config);
    if (once) return once;
    // A status is the server's answer and a bad address stays bad: neither is retried.
    const Error& err = once.error();
    if (!err.Network() || n >= attempts || limit.Canceled() || limit.Expired()) return once;
    // The pause grows with the attempt: with a one-second unit, one second after the first failure
    // and two after the second; an interrupted pause returns its cancel or timeout reason as a
    // network error.
    if (auto reason = wait(limit, n * config.retryWaitUnit)) {
      return std::unexpected(Error(NetworkError{std::move(*reason)}));
    }
  }
}

Outcome<Loaded> loadOnce(const Limit& limit, std::string_view url, const Config& config) {
  auto target = requestURL(url);
  if (!target) return std::unexpected(Error(Plain::kInvalidInput));
  http::Request request;
  request.url = std::move(*target);
  request.headers = {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}};
  request.caFile = config.caFile;
  request.limits = config.limits;
  std::shared_ptr<http::Client> client = config.client ? config.client : http::NewClient();
  auto response = client->Get(request, limit);
  if (!response) {
    // A rejected request becomes invalid input, which load does not repeat, since only network
    // errors are retried.
    if (response.error().kind == http::FailureKind::kBadRequest) {
      return std::unexpected(Error(Plain::kInvalidInput));
    }
    return std::unexpected(Error(NetworkError{std::move(response.error())}));
  }
  // Any status outside 200–299, redirects that reach here included, is returned as an HTTP error
  // carrying the code.
  if (response->status < 200 || response->status >= 300) {
    return std::unexpected(Error(HTTPError{response->status}));
  }
  return Loaded{std::move(response->body), std::move(response->headers)};
}

}  // namespace borvanek::subscription
