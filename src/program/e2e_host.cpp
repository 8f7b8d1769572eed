// The real application object behind the loopback web shell, for end-to-end tests that drive
// the page in a real browser: a real HTTPS subscription server on the loopback interface
// (scripted from a JSON file) stands in for the provider's key servers, and the tunnel is the
// real runtime (on Linux: the privileged helper, borvanek-helper, reached at the socket that
// BORVANEK_HELPER_SOCKET names).
//
//   borvanek-e2e-host CONFIG.json
//
// CONFIG: {"dir": "state folder",
//          "keys": {"KEY": {"status": 200, "body": "...", "headers": [["name", "value"]]}},
//          "screenHeight": 1080}
// Prints {"url": "page address"} on its first line, then one line per tunnel call ("tunnel
// start", "tunnel started", "tunnel failed", "tunnel stop", "tunnel held", "tunnel hold
// failed"), and ends when the page's window
// closes (POST /TOKEN/close).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "program/hooks.h"
#include "program/wiring.h"
#include "shell/web/web.h"
#include "store/store.h"
#include "subscription/subscription.h"
#include "subscription/testserver/server.h"

using namespace borvanek;

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

// The runtime tunnel, telling the test about every call.
class Reporting : public app::Tunnel {
 public:
  explicit Reporting(std::shared_ptr<app::Tunnel> inner) : inner(std::move(inner)) {}
  base::Status PrepareAssets(const std::filesystem::path& folder) override {
    return inner->PrepareAssets(folder);
  }
  base::Status Start(const std::string& configuration,
                     std::function<void(std::string)> onFailure) override {
    say("tunnel start");
    base::Status s = inner->Start(configuration, std::move(onFailure));
    say(s ? "tunnel started" : "tunnel failed");
    return s;
  }
  base::Status Stop() override {
    say("tunnel stop");
    return inner->Stop();
  }
  std::shared_ptr<void> Hold() override {
    auto hold = inner->Hold();
    say(hold ? "tunnel held" : "tunnel hold failed");
    return hold;
  }
  Figures Counters() override { return inner->Counters(); }
  base::Status Check() override { return inner->Check(); }
  std::vector<std::optional<std::chrono::milliseconds>> Measure(
      const std::vector<std::string>& configurations) override {
    return inner->Measure(configurations);
  }

 private:
  std::shared_ptr<app::Tunnel> inner;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: borvanek-e2e-host CONFIG.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  if (!config.is_object() || !config["dir"].is_string()) {
    std::fprintf(stderr, "borvanek-e2e-host: %s is not a configuration\n", argv[1]);
    return 2;
  }

  const testserver::PKI& pki = testserver::TestPKI();
  testserver::Server subscriptions({.certFile = pki.certFile, .keyFile = pki.keyFile});
  try {
    const nlohmann::json keys = config.value("keys", nlohmann::json::object());
    for (const auto& [key, reply] : keys.items()) {
      testserver::Response r;
      r.status = reply.value("status", 200);
      r.body = reply.value("body", "");
      const nlohmann::json headers = reply.value("headers", nlohmann::json::array());
      for (const auto& h : headers) {
        r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      }
      subscriptions.Handle("/sub/" + key, r);
    }
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "borvanek-e2e-host: %s: %s\n", argv[1], e.what());
    return 2;
  }
  subscription::Config fetchConfig;
  fetchConfig.keyServers = {subscriptions.URL("/sub/")};
  fetchConfig.caFile = pki.caFile;
  fetchConfig.retryWaitUnit = std::chrono::milliseconds(50);

  std::unique_ptr<program::Program> program;
  std::unique_ptr<shell::web::Server> server;
  std::unique_ptr<app::App> app;

  app::Deps deps;
  deps.dir = config["dir"].get<std::string>();
  std::filesystem::create_directories(deps.dir);
  auto tunnel = std::make_shared<Reporting>(program::RuntimeTunnel());
  deps.tunnel = tunnel;
  deps.fetch = [fetchConfig](const subscription::Limit& limit, std::string_view text) {
    return subscription::Fetch(limit, text, fetchConfig);
  };
  deps.openFolder = [](const std::filesystem::path& folder) {
    say("open folder " + folder.string());
  };
  // Loaded before deps is handed over: the arguments' order of evaluation is not fixed.
  model::AppState state = store::Load(deps.dir);
  app = app::NewApp(std::move(state), std::move(deps));
  program::AppCore core(*app);

  shell::web::Options o;
  o.methods = program::MethodNames();
  o.call = program::CallerFor(*app);
  o.screenHeight = config.value("screenHeight", 1080);
  o.hooks = {
      .startup = [&](shell::Shell* ctx) { program->startup(ctx); },
      .domReady = [&](shell::Shell* ctx) { program->domReady(ctx); },
      .beforeClose = [&](shell::Shell* ctx) { return program->beforeClose(ctx); },
      .shutdown = [&](shell::Shell* ctx) { program->shutdown(ctx); },
  };
  server = std::make_unique<shell::web::Server>(std::move(o));
  program = std::make_unique<program::Program>(
      core,
      program::Services{.registerURLScheme = nullptr,
                        .stopTunnel = [tunnel] { tunnel->Stop(); },
                        .quitTray = nullptr,
                        .sleep = nullptr},
      server.get(), std::vector<std::string>{});
  if (base::Status listening = server->Listen(); !listening) {
    std::fprintf(stderr, "borvanek-e2e-host: %s\n", listening.error().message.c_str());
    return 1;
  }
  say(nlohmann::json{{"url", server->URL()}}.dump());
  server->Run();
  app.reset();
  return 0;
}
