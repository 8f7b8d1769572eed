// The subscription server of the import tests, the same to every test on both systems: on Linux
// the tests' own HTTPS server in this process (HTTP/2 offered), in a Windows executable the
// scripted peer that with_https_peer.sh runs beside Wine (HTTP/1.1 over TLS 1.2, which is what
// Wine's WinHTTP speaks). Responses are scripted per path, a request can be held until the test
// lets it go, and attempts are counted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "subscription/subscription.h"

#ifdef _WIN32
#include <nlohmann/json.hpp>

#include "testsupport/peer.h"
#include "testsupport/testsupport.h"
#else
#include <condition_variable>

#include "subscription/testserver/helpers.h"
#endif

namespace borvanek::app::testing {

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // read the request, never answer
};

inline Reply MakeReply(int status, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Reply{status, std::move(body), std::move(headers)};
}

#ifdef _WIN32

class SubscriptionServer {
 public:
  // Null (the test has failed) when the peer cannot be reached.
  static std::unique_ptr<SubscriptionServer> Start(bool http2) {
    (void)http2;  // the peer speaks HTTP/1.1 only, as Wine's WinHTTP does
    auto port = testsupport::GetVariable("BORVANEK_TEST_PEER");
    if (!port) {
      ADD_FAILURE() << "no HTTPS peer: run this test through with_https_peer.sh";
      return nullptr;
    }
    std::unique_ptr<SubscriptionServer> s(new SubscriptionServer());
    s->control_ = testsupport::LineClient::Connect(std::stoi(*port));
    if (!s->control_) {
      ADD_FAILURE() << "the HTTPS peer does not answer on port " << *port;
      return nullptr;
    }
    s->port_ = s->ask({{"op", "start"}})["port"].get<int>();
    return s;
  }

  // By name: Wine checks the name against the certificate's DNS entries only.
  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  void Handle(const std::string& path, const Reply& r) {
    ask({{"op", "handle"},
         {"path", path},
         {"status", r.status},
         {"body", r.body},
         {"headers", r.headers},
         {"hang", r.hang}});
  }
  // The request for `path` arrives and waits until Release; it is then answered with `r`.
  void Hold(const std::string& path, const Reply& r) {
    ask({{"op", "handle"},
         {"path", path},
         {"status", r.status},
         {"body", r.body},
         {"headers", r.headers},
         {"hold", true}});
  }
  void WaitArrived(const std::string& path) {
    if (!ask({{"op", "wait"}, {"path", path}})["arrived"].get<bool>()) {
      ADD_FAILURE() << "the request for " << path << " never arrived";
      std::abort();  // what waits for it would wait forever
    }
  }
  void Release(const std::string& path) { ask({{"op", "release"}, {"path", path}}); }
  int Attempts(const std::string& path) {
    return ask({{"op", "attempts"}, {"path", path}})["n"].get<int>();
  }
  std::size_t Requests() { return ask({{"op", "requests"}})["n"].get<std::size_t>(); }
  // An address on a loopback port that refuses connections.
  std::string RefusedURL(const std::string& path) {
    return "https://localhost:" + std::to_string(ask({{"op", "refused"}})["port"].get<int>()) +
           path;
  }
  // Makes the fetches trust this server's certificate: WinHTTP trusts the system's roots only.
  void Trust(subscription::Config& config) {
    config.caFile.clear();
    static bool trusted = [] {
      std::string why;
      auto ca = testsupport::GetVariable("BORVANEK_TEST_CA");
      bool ok = ca && testsupport::TrustRootCA(*ca, why);
      if (!ok) ADD_FAILURE() << "cannot trust the test CA: " << why;
      return ok;
    }();
    (void)trusted;
  }

 private:
  SubscriptionServer() = default;
  nlohmann::json ask(const nlohmann::json& request) {
    std::lock_guard lock(mu_);
    auto answer = control_->Ask(request.dump());
    if (!answer) {
      ADD_FAILURE() << "the HTTPS peer broke off at " << request.dump();
      std::abort();
    }
    return nlohmann::json::parse(*answer);
  }

  std::unique_ptr<testsupport::LineClient> control_;
  std::mutex mu_;
  int port_ = 0;
};

#else

class SubscriptionServer {
 public:
  static std::unique_ptr<SubscriptionServer> Start(bool http2) {
    std::unique_ptr<SubscriptionServer> s(new SubscriptionServer());
    s->server_ = testserver::Start(http2 ? testserver::Mode::kHTTP2 : testserver::Mode::kHTTP1);
    return s;
  }
  ~SubscriptionServer() {
    {
      std::lock_guard lock(gates_->mu);
      gates_->releasedAll = true;
    }
    gates_->cv.notify_all();
    server_.reset();  // its handlers end before the gates go
  }

  std::string URL(const std::string& path) const { return server_->URL(path); }
  void Handle(const std::string& path, const Reply& r) { server_->Handle(path, convert(r)); }
  void Hold(const std::string& path, const Reply& r) {
    server_->Handle(
        path, [gates = gates_, path, reply = convert(r)](const testserver::Request&, int) {
          std::unique_lock lock(gates->mu);
          gates->arrived.push_back(path);
          gates->cv.notify_all();
          gates->cv.wait(lock, [&] { return gates->releasedAll || gates->released(path); });
          return reply;
        });
  }
  void WaitArrived(const std::string& path) {
    std::unique_lock lock(gates_->mu);
    gates_->cv.wait(lock, [&] { return gates_->has(gates_->arrived, path); });
  }
  void Release(const std::string& path) {
    {
      std::lock_guard lock(gates_->mu);
      gates_->releasedPaths.push_back(path);
    }
    gates_->cv.notify_all();
  }
  int Attempts(const std::string& path) { return server_->Attempts(path); }
  std::size_t Requests() { return server_->Requests().size(); }
  std::string RefusedURL(const std::string& path) {
    refused_.push_back(std::make_unique<testserver::RefusedPort>());
    return refused_.back()->URL(path);
  }
  void Trust(subscription::Config& config) { config.caFile = testserver::TestPKI().caFile; }

 private:
  struct Gates {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> arrived, releasedPaths;
    bool releasedAll = false;
    static bool has(const std::vector<std::string>& v, const std::string& p) {
      for (const auto& x : v) {
        if (x == p) return true;
      }
      return false;
    }
    bool released(const std::string& p) const { return has(releasedPaths, p); }
  };
  static testserver::Response convert(const Reply& r) {
    testserver::Response out;
    out.status = r.status;
    out.body = r.body;
    out.headers = r.headers;
    out.hang = r.hang;
    return out;
  }
  SubscriptionServer() = default;

  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  std::vector<std::unique_ptr<testserver::RefusedPort>> refused_;
  std::unique_ptr<testserver::Server> server_;
};

#endif

}  // namespace borvanek::app::testing
