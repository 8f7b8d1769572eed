// A real HTTPS server on the loopback interface for the subscription tests: TLS with a test CA
// made at test time, HTTP/2 (ALPN) and HTTP/1.1, responses scripted per path, attempts counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace borvanek::testserver {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method, path, protocol;  // protocol: "HTTP/2" or "HTTP/1.1"
  HeaderList headers;                  // names lower-cased
  Clock::time_point at;
  // The first value of a header (name in lower case), or "".
  std::string Header(std::string_view name) const;
};

// Produces a body piece by piece; an empty piece ends it.
using BodyStream = std::function<std::string()>;

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool gzip = false;                         // compress the body, with Content-Encoding: gzip
  BodyStream stream;                         // instead of body: sent as it is produced
  std::chrono::milliseconds delay{0};        // before the response headers
  bool hang = false;                         // read the request, never answer
  bool closeEarly = false;                   // close the connection without any response
  std::size_t cutAfter = std::string::npos;  // announce the whole body, close after this much
};

using Handler = std::function<Response(const Request&, int attempt)>;

struct Options {
  bool tls = true;
  bool http2 = true;     // offer h2 over ALPN (HTTP/1.1 is always offered)
  std::string certFile;  // PEM chain and key for TLS
  std::string keyFile;
  bool stallHandshake = false;  // accept TCP connections and never speak
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT" + path (http for a plain server).
  std::string URL(std::string_view path) const;

  void Handle(const std::string& path, Handler handler);
  void Handle(const std::string& path, Response response);

  // Requests received for a path (attempts), and every request in arrival order.
  int Attempts(const std::string& path) const;
  std::vector<Request> Requests() const;
  int Connections() const { return connections_.load(); }
  // Body bytes written to clients (after compression), across all responses.
  std::size_t BodyBytesSent() const { return bodyBytes_.load(); }

  void Stop();

  // Internals shared with the connection handlers.
  struct Conn;
  Response Answer(const Request& request);
  bool WaitStopFor(std::chrono::milliseconds d);  // true when the server stops meanwhile
  void CountBody(std::size_t n) { bodyBytes_ += n; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> attempts_;
  std::vector<Request> log_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bodyBytes_{0};
};

// gzip of a text (RFC 1952).
std::string Gzip(std::string_view text);

// A gzip stream that inflates to `copies` repetitions of `chunk` without ever holding more than
// one compressed piece: a decompression bomb of any size.
BodyStream GzipRepeat(std::string chunk, std::size_t copies);

// Test certificates made with the openssl command in a fresh temporary folder.
struct PKI {
  std::string dir;
  std::string caFile;                             // the test CA
  std::string certFile, keyFile;                  // localhost and 127.0.0.1, signed by the CA
  std::string strangerCertFile, strangerKeyFile;  // same names, self-signed: not trusted
};
// Made once per process; fails the calling test when openssl is missing.
const PKI& TestPKI();

}  // namespace borvanek::testserver
