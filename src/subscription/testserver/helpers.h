// Shared pieces of the subscription tests: servers on the test CA, a port nobody listens on, a
// client that records its calls, and running a piece of work without network access.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "subscription/http.h"
#include "subscription/testserver/server.h"

namespace borvanek::testserver {

enum class Mode { kHTTP2, kHTTP1, kPlain };

inline const char* ModeName(Mode m) {
  return m == Mode::kHTTP2 ? "h2" : m == Mode::kHTTP1 ? "http1.1" : "plain";
}

inline std::unique_ptr<Server> Start(Mode mode, bool stranger = false) {
  const PKI& pki = TestPKI();
  Options o;
  o.tls = mode != Mode::kPlain;
  o.http2 = mode == Mode::kHTTP2;
  o.certFile = stranger ? pki.strangerCertFile : pki.certFile;
  o.keyFile = stranger ? pki.strangerKeyFile : pki.keyFile;
  return std::make_unique<Server>(o);
}

inline std::unique_ptr<Server> StartStalling() {
  Options o;
  o.stallHandshake = true;
  return std::make_unique<Server>(o);
}

// A loopback port with a socket bound but not listening: connections to it are refused.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port whose accept queue is full: connection attempts get no answer at all.
class BlackholePort {
 public:
  BlackholePort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~BlackholePort() {
    close(filler_);
    close(fd_);
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1, filler_ = -1;
  int port_ = 0;
};

// Delegates to the real client and records each call's address and time.
class RecordingClient : public subscription::http::Client {
 public:
  struct Call {
    std::string url;
    subscription::Clock::time_point at;
  };
  std::expected<subscription::http::Response, subscription::http::Failure> Get(
      const subscription::http::Request& request, const subscription::Limit& limit) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({request.url, subscription::Clock::now()});
    }
    return inner_->Get(request, limit);
  }
  std::vector<Call> Calls(std::string_view prefix = "") const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.url.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

 private:
  std::shared_ptr<subscription::http::Client> inner_ = subscription::http::NewClient();
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Runs fn on a thread of its own in a fresh network namespace (no interface up), so that a name
// lookup fails on this machine without any packet leaving it. False when the namespace cannot
// be made (not root).
inline bool RunWithoutNetwork(const std::function<void()>& fn, std::string& why) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

}  // namespace borvanek::testserver
