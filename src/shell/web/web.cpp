#include "shell/web/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "shell/web/internal.h"

namespace borvanek::shell::web {

using internal::kMaxBody;
using internal::kMaxHead;
using internal::Request;

namespace {

// Both calls and events go relative to the page's own directory, so the token segment of the path
// is kept; a call is a POST to call/<method>, events come over an EventSource, and the page's load
// event posts ready, which runs domReady.
constexpr std::string_view kTransport = R"JS(
  const base = location.pathname.replace(/[^/]*$/, '');
  const send = async (method, args) => {
    const response = await fetch(base + 'call/' + method, {
      method: 'POST', headers: {'content-type': 'application/json'}, body: args});
    const text = await response.text();
    if (!response.ok) throw new Error(text || ('HTTP ' + response.status));
    return text;
  };
  const clipboard = () => navigator.clipboard.readText().then((text) => text || '');
  const events = new EventSource(base + 'events');
  events.onmessage = (e) => {
    const message = JSON.parse(e.data);
    deliver(message.event, message.data);
  };
  addEventListener('load', () => { fetch(base + 'ready', {method: 'POST'}); });
)JS";

// Gives 128 random bits as 32 lower-case hex characters; getrandom may return fewer bytes than
// asked for, so the loop goes on until all 16 bytes are filled, retrying on EINTR.
std::string randomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: better no server than a guessable one
    got += static_cast<std::size_t>(n);
  }
  return base::HexLower(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a peer that has gone return an error instead of raising
    // SIGPIPE; a partial send is continued from where it stopped.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Compares without leaking through timing how much of the token matched.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is compared whatever the earlier ones were; only a difference in length returns
  // early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

std::string response(int status, std::string_view type, std::string_view body) {
  // Any status not named here reads as Payload Too Large; 413 is the only other status passed in.
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                       : status == 405 ? "Method Not Allowed"
                                       : "Payload Too Large";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  // Connection: close matches how connections are handled: each serves one request, and serve
  // closes the socket after respond.
  out += "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string text(int status, std::string_view body) {
  return response(status, "text/plain; charset=utf-8", body);
}

// Receives what has come by the deadline: the bytes, 0 when the peer ended, -1 on an error or
// when the deadline passed.
ssize_t recvBy(int fd, char* buf, std::size_t size,
               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is computed again on each round, so retries after EINTR or an empty poll never
    // wait past the deadline.
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    // The wait is capped at 60 seconds to fit poll's int timeout; a timeout loops back to check
    // the deadline again.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

// Reads one request, head and body, by the deadline; false when the connection ended, the time
// ran out or the request is malformed or too big (`failure` then holds the status to answer
// with).
bool readRequest(int fd, Request& req, int& failure,
                 std::chrono::steady_clock::time_point deadline) {
  std::string data;
  std::size_t headEnd;
  char buf[4096];
  failure = 400;
  // Reads until the blank line that ends the head; the data can go past kMaxHead by up to one
  // buffer before the size check stops it.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    ssize_t n = recvBy(fd, buf, sizeof buf, deadline);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // The head passed on leaves out the final CRLFCRLF, so it splits on CRLF with no empty line at
  // the end.
  if (int refused = internal::parseHead(std::string_view(data.data(), headEnd), req, length)) {
    failure = refused;
    return false;
  }
  // Body bytes that came with the head are kept, and later reads ask for no more than the rest;
  // the resize drops any surplus, so with a length of 5 and 8 bytes after the head, the body is 5
  // bytes.
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = recvBy(fd, buf, std::min(sizeof buf, length - req.body.size()), deadline);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  req.body.resize(length);
  return true;
}

bool methodName(std::string_view name) {
  // Only ASCII letters, 1 to 64 of them, so a method name cannot carry a slash, a dot or a query
  // into the call.
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

int internal::parseHead(std::string_view head, Request& req, std::size_t& length) {
  length = 0;
  std::vector<std::string_view> lines = base::Split(head, "\r\n");
  // The request line must have exactly three parts separated by single spaces: a non-empty method,
  // a target starting with '/', and an HTTP/1.x version; 'GET /x HTTP/1.1' passes, while a double
  // space gives four parts and fails.
  std::vector<std::string_view> first = base::Split(lines[0], " ");
  if (first.size() != 3 || first[0].empty() || !first[1].starts_with("/") ||
      !first[2].starts_with("HTTP/1.")) {
    return 400;
  }
  req.method = first[0];
  req.target = first[1];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string name = base::AsciiLower(lines[i].substr(0, colon));
    if (req.headers.contains(name)) return 400;  // no second Host or Origin to pick from
    req.headers[name] = base::TrimSpace(lines[i].substr(colon + 1));
  }
  // Transfer-Encoding is refused outright, because a body is read only by Content-Length.
  if (req.headers.contains("transfer-encoding")) return 400;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    auto parsed = base::ParseInt(it->second);
    // A negative or unparsable length counts as malformed; one over kMaxBody is refused with 413
    // before any body is read, so 1048577 gives 413 and 1048576 is accepted.
    if (!parsed || *parsed < 0) return 400;
    if (static_cast<std::uint64_t>(*parsed) > kMaxBody) return 413;
    length = static_cast<std::size_t>(*parsed);
  }
  return 0;
}

// The token is made once per server and becomes the first path segment of every URL the server
// serves.
Server::Server(Options o) : options(std::move(o)), token(randomToken()) {}

Server::~Server() {
  // Shutting down the listening socket makes the blocked accept4 fail, which ends acceptLoop so
  // that its thread can be joined.
  if (listenFd >= 0) {
    ::shutdown(listenFd, SHUT_RDWR);
  }
  if (acceptor.joinable()) acceptor.join();
  {
    // With the acceptor joined, no new worker can appear; marking ended and closing every
    // subscriber releases the event streams, and SHUT_RD on each open socket ends reads blocked in
    // recvBy.
    std::lock_guard lock(mu);
    ended = true;
    for (auto& s : subscribers) s->closed = true;
    for (int fd : openFds) ::shutdown(fd, SHUT_RD);
  }
  cv.notify_all();
  std::vector<Worker> running;
  {
    // The workers are swapped out under the lock and joined outside it, since each worker takes mu
    // in serve before it finishes.
    std::lock_guard lock(mu);
    running.swap(workers);
  }
  for (Worker& w : running) w.thread.join();
  if (listenFd >= 0) ::close(listenFd);
}

base::Status Server::Listen() {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port of 0 in the options lets the system choose a free port; getsockname then reads back the
  // port actually bound.
  addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 64) != 0) {
    return base::Fail(std::string("listen on 127.0.0.1: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Started only after port is set, because respond builds the expected Host from it.
  acceptor = std::thread([this] { acceptLoop(); });
  return {};
}

std::string Server::URL() const {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/";
}

void Server::Run() {
  // The startup hook runs on a thread of its own, so it may call back into the server, Quit
  // included, while this thread waits.
  std::thread startup([this] {
    if (options.hooks.startup) options.hooks.startup(this);
  });
  for (;;) {
    {
      std::unique_lock lock(mu);
      // A Quit sets quitAsked, and close then asks beforeClose; if the application keeps running,
      // the loop waits for the next request, while ended, set by a close request or the
      // destructor, ends it.
      cv.wait(lock, [this] { return ended || quitAsked; });
      if (ended) break;
      quitAsked = false;
    }
    close();
  }
  // The shutdown hook runs only after the startup hook has returned.
  startup.join();
  if (options.hooks.shutdown) options.hooks.shutdown(this);
}

bool Server::close() {
  // closeMu serialises close calls from Run and from close requests, so beforeClose is never asked
  // twice at once; mu is released around the hook, so the hook may call Emit or the other
  // operations.
  std::lock_guard order(closeMu);
  {
    std::lock_guard lock(mu);
    if (ended) return true;
  }
  // True from beforeClose keeps the program running, and close reports false.
  if (options.hooks.beforeClose && options.hooks.beforeClose(this)) return false;
  {
    std::lock_guard lock(mu);
    ended = true;
    for (auto& s : subscribers) s->closed = true;
  }
  cv.notify_all();
  return true;
}

void Server::acceptLoop() {
  for (;;) {
    // Runs until accept4 fails with anything other than EINTR or ECONNABORTED, as it does once the
    // destructor has shut the socket down.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A reader that stops reading blocks a write this long at the most.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu);
    // Finished workers are joined as new ones come, so a long session does not collect them.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // One thread per connection, so their number is capped: past it a connection is closed at
    // once rather than the process running out of threads.
    if (workers.size() >= options.maxConnections) {
      ::close(fd);
      continue;
    }
    // Creating the thread or growing either vector may throw; the socket is then closed and
    // removed from openFds.
    try {
      openFds.push_back(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           // done is shared with the Worker entry, so acceptLoop can see that the
                           // thread has finished and join it without blocking.
                           serve(fd);
                           done->store(true);
                         }),
                         done});
    } catch (const std::exception&) {
      std::erase(openFds, fd);
      ::close(fd);
    }
  }
}

void Server::serve(int fd) {
  // A worker thread: nothing thrown may end the program.
  try {
    respond(fd);
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mu);
  // The subscriber and the fd are removed under the lock before the close, so the destructor never
  // shuts down a descriptor number that has been reused.
  std::erase_if(subscribers, [fd](const auto& s) { return s->fd == fd; });
  std::erase(openFds, fd);
  ::close(fd);
}

void Server::respond(int fd) {
  Request req;
  int failure;
  // Both spellings of the loopback host with the bound port are accepted, and any other Host value
  // is refused with 403.
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string local = "localhost:" + std::to_string(port);
  if (!readRequest(fd, req, failure, std::chrono::steady_clock::now() + options.requestDeadline)) {
    sendAll(fd, text(failure, ""));
  } else if (auto h = req.headers.find("host");
             h == req.headers.end() || (h->second != host && h->second != local)) {
    sendAll(fd, text(403, "wrong host"));
  } else if (auto o = req.headers.find("origin"); o != req.headers.end() &&
                                                  o->second != "http://" + host &&
                                                  o->second != "http://" + local) {
    sendAll(fd, text(403, "wrong origin"));
  } else {
    std::string prefix = "/" + token + "/";
    std::string_view target = req.target;
    // The token prefix is compared in constant time, and a short or wrong prefix gets a bare 404,
    // the same answer as a missing file.
    if (target.size() < prefix.size() || !sameSecret(target.substr(0, prefix.size()), prefix)) {
      sendAll(fd, text(404, ""));
    } else {
      std::string_view path = target.substr(prefix.size());
      // The query and the fragment are cut off, so 'events?x=1' is served as events.
      path = path.substr(0, path.find_first_of("?#"));
      if (req.method == "GET" && path == "events") {
        static constexpr std::string_view kHead =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
        auto sub = std::make_shared<Subscriber>();
        sub->fd = fd;
        {
          std::lock_guard lock(mu);
          // A new subscriber first gets the latest event of each name, so a page that connects
          // late still sees the current state.
          for (auto& [name, data] : lastEvents) {
            sub->queue.push_back(data);
            sub->queuedBytes += data.size();
          }
          subscribers.push_back(sub);
        }
        bool ok = sendAll(fd, kHead);
        while (ok) {
          std::vector<std::string> batch;
          {
            std::unique_lock lock(mu);
            // Wakes on a new event or on closing; events still queued when the subscriber is
            // closed are sent before the loop ends, and a failed write stops the sending.
            cv.wait(lock, [&] { return sub->closed || !sub->queue.empty(); });
            if (sub->queue.empty()) break;
            batch.swap(sub->queue);
            sub->queuedBytes = 0;
          }
          for (const std::string& e : batch) ok = ok && sendAll(fd, e);
        }
        std::lock_guard lock(mu);
        // Removed here as well as in serve, so that Emit stops queuing for a stream that has
        // ended.
        std::erase(subscribers, sub);
      } else if (req.method == "POST" && path.starts_with("call/")) {
        std::string_view method = path.substr(5);
        if (!methodName(method)) {
          sendAll(fd, text(404, ""));
        } else {
          // The body goes in as the argument text unchecked; an error comes back as a 400 with its
          // message, which the page's send turns into a rejected promise.
          base::Result<std::string> result = CallSafely(options.call, method, req.body);
          sendAll(fd, result ? response(200, "application/json", *result)
                             : text(400, result.error().message));
        }
      } else if (req.method == "POST" && path == "ready") {
        sendAll(fd, text(200, ""));
        // The reply goes out before the hook runs, so the page's request does not wait for the
        // hook.
        if (options.hooks.domReady) options.hooks.domReady(this);
      } else if (req.method == "POST" && path == "close") {
        // The reply tells the page whether beforeClose let the window close.
        bool closed = close();
        sendAll(fd, response(200, "application/json",
                             closed ? "{\"closed\":true}" : "{\"closed\":false}"));
      } else if (req.method == "GET" && path == "window") {
        sendAll(fd, response(200, "application/json", windowJSON()));
      } else if (req.method == "GET") {
        // An empty path serves index.html; any other path is looked up among the built-in files
        // exactly as given.
        std::string file = path.empty() ? "index.html" : std::string(path);
        const PageFile* f = FindPageFile(file);
        if (!f) {
          sendAll(fd, text(404, ""));
        } else if (file == "index.html") {
          std::string html(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size());
          std::string script =
              "<script>" + BridgeScript(options.methods, kTransport) + "</script>\n";
          // The bridge script goes just before </head>, so its globals exist before the page's own
          // scripts run; with no head tag it goes at the very start.
          std::size_t at = html.find("</head>");
          html.insert(at == std::string::npos ? 0 : at, script);
          sendAll(fd, response(200, ContentType(file), html));
        } else {
          sendAll(fd, response(200, ContentType(file),
                               std::string_view(reinterpret_cast<const char*>(f->bytes.data()),
                                                f->bytes.size())));
        }
      } else {
        sendAll(fd, text(405, ""));
      }
    }
  }
}

void Server::Emit(std::string_view event, std::string_view json) {
  // The event name is escaped as a JSON string, but json is inserted as given, so it has to be a
  // single line of JSON text to stay within one data field.
  std::string data = "data: {\"event\":" + nlohmann::json(std::string(event)).dump() +
                     ",\"data\":" + std::string(json) + "}\n\n";
  {
    std::lock_guard lock(mu);
    for (auto& s : subscribers) {
      if (s->closed) continue;
      // With a limit of 1000 bytes, 900 bytes already queued and a 200-byte event, the subscriber
      // is dropped instead of queuing the event.
      if (s->queuedBytes + data.size() > options.maxQueuedBytes) {
        // A reader that does not read: dropped, so its queue cannot grow without end. The
        // shutdown also ends a write that is blocked on it.
        s->closed = true;
        s->queue.clear();
        s->queuedBytes = 0;
        ::shutdown(s->fd, SHUT_RDWR);
        continue;
      }
      s->queue.push_back(data);
      s->queuedBytes += data.size();
    }
    // Only the latest event of each name is kept for late subscribers, replacing the one before
    // it.
    lastEvents[std::string(event)] = std::move(data);
  }
  cv.notify_all();
}

void Server::OpenURL(std::string_view url) {
  // Only recorded, for windowJSON to report.
  std::lock_guard lock(mu);
  opened.emplace_back(url);
}

void Server::Show() {
  std::lock_guard lock(mu);
  visible = true;
}

void Server::Hide() {
  std::lock_guard lock(mu);
  visible = false;
}

void Server::Unminimise() {
  std::lock_guard lock(mu);
  ++unminimised;
}

void Server::SetAlwaysOnTop(bool on) {
  std::lock_guard lock(mu);
  onTop = on;
}

void Server::SetSize(int w, int h) {
  std::lock_guard lock(mu);
  width = w;
  height = h;
}

void Server::Center() {
  std::lock_guard lock(mu);
  ++centred;
}

base::Result<std::vector<Screen>> Server::Screens() {
  // One screen that holds the window, with the height from the options.
  return std::vector<Screen>{{.HoldsWindow = true, .Height = options.screenHeight}};
}

void Server::Quit() {
  {
    std::lock_guard lock(mu);
    // Only flags the request: Run does the close on its own thread, so Quit never calls into the
    // application synchronously.
    quitAsked = true;
  }
  cv.notify_all();
}

std::string Server::windowJSON() {
  // One lock covers the whole snapshot, so the fields reported belong to the same moment.
  std::lock_guard lock(mu);
  nlohmann::json w = {{"visible", visible}, {"width", width},     {"height", height},
                      {"onTop", onTop},     {"centred", centred}, {"unminimised", unminimised},
                      {"opened", opened}};
  return w.dump();
}

}  // namespace borvanek::shell::web
