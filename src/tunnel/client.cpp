// The tunnel runtime of the Linux program: the privileged helper owns the engine, and Start,
// Stop and holds are requests to it over its Unix socket (tunnel/protocol.h).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "tunnel/protocol.h"
#include "tunnel/socket.h"
#include "tunnel/tunnel.h"

namespace borvanek::tunnel {
namespace {

using namespace protocol;

constexpr char kNoHelper[] =
    "Не запущена служба «Борванек», которая включает VPN. Запустите её командой «sudo systemctl "
    "enable --now borvanek-helper.socket» и попробуйте снова.";

std::string socketPath() {
  const char* path = std::getenv(kSocketVariable);
  return path && *path ? path : kDefaultSocket;
}

class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Connects to the helper. absent is set when no helper listens (nothing can run then).
base::Result<Connection> open(bool& absent) {
  absent = false;
  std::string path = socketPath();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return base::Fail("helper socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  Connection c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (c.fd() < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(c.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    absent = err == ENOENT || err == ECONNREFUSED;
    return base::Fail(std::string(kNoHelper) + "\n\n" + path + ": " + std::strerror(err));
  }
  return c;
}

// Sends one request and returns the helper's reply; the connection stays with the caller.
base::Result<Reply> ask(const Connection& c, const Request& request) {
  // A refusal may come before the whole request is written: read the reply in any case.
  auto written = WriteMessage(c.fd(), Encode(request));
  auto body = ReadMessage(c.fd());
  if (!body) {
    const base::Error& why = written ? body.error() : written.error();
    return base::Fail(std::string(kNoHelper) + "\n\n" + why.message);
  }
  auto reply = ParseReply(*body);
  if (!reply) return base::Fail("helper: " + reply.error().message);
  if (!reply->ok) return base::Fail(reply->error);
  return *reply;
}

base::Status exchange(const Connection& c, const Request& request) {
  auto reply = ask(c, request);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// One request on a connection of its own.
base::Result<Reply> askOnce(const Request& request) {
  bool absent = false;
  auto c = open(absent);
  if (!c) return std::unexpected(c.error());
  return ask(*c, request);
}

class HelperHold final : public Hold {
 public:
  explicit HelperHold(Connection c) : c_(std::move(c)) {}

 private:
  Connection c_;  // closing it ends the hold
};

// The running engine's start: its connection (the helper keeps the engine while it is open,
// so the engine cannot outlive this process) and a thread that waits on it for the helper's
// word that the engine died, or for the helper itself to go (which takes the engine along).
class Run {
 public:
  Run(Connection c, std::function<void(std::string)> onFailure) : c_(std::move(c)) {
    if (!onFailure) return;
    watcher_ = std::thread([this, onFailure = std::move(onFailure)] {
      std::string cause;
      if (auto body = ReadMessage(c_.fd())) {
        auto event = ParseFailed(*body);
        cause = event ? event->cause : "the helper sent an unknown message";
      } else {
        cause = "the helper service ended";
      }
      if (!ending_) onFailure(std::move(cause));
    });
  }
  // From here on nothing is reported: what ends now is this program's doing.
  void retire() { ending_ = true; }
  ~Run() {
    retire();
    ::shutdown(c_.fd(), SHUT_RDWR);  // wakes the watcher
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  Connection c_;
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

std::mutex runMu;
std::unique_ptr<Run> running;

}  // namespace

base::Status Start(const std::string& configuration, std::function<void(std::string)> onFailure) {
  std::lock_guard lock(runMu);
  bool absent = false;
  auto c = open(absent);
  if (!c) return std::unexpected(c.error());
  // A start replaces the running engine: its end is not a failure.
  if (running) running->retire();
  auto st = exchange(*c, Request{Command::kStart, configuration});
  // Either the new engine runs (and the old connection no longer matters) or none does.
  running.reset();
  if (st) running = std::make_unique<Run>(std::move(*c), std::move(onFailure));
  return st;
}

base::Status Stop() {
  std::lock_guard lock(runMu);
  bool absent = false;
  auto c = open(absent);
  if (!c) {
    running.reset();
    if (absent) return {};  // no helper, so no engine either
    return std::unexpected(c.error());
  }
  if (running) running->retire();
  auto st = exchange(*c, Request{Command::kStop, {}});
  running.reset();
  return st;
}

base::Result<std::unique_ptr<Hold>> HoldTraffic() {
  bool absent = false;
  auto c = open(absent);
  if (!c) return std::unexpected(c.error());
  if (auto st = exchange(*c, Request{Command::kHold, {}}); !st) return std::unexpected(st.error());
  return std::make_unique<HelperHold>(std::move(*c));
}

}  // namespace borvanek::tunnel

namespace borvanek::tunnel {

Figures Counters() {
  Figures f;
  auto reply = askOnce(Request{Command::kCounters, {}, {}});
  if (!reply || !reply->counters) return f;
  f.counted = true;
  f.up = reply->counters->up;
  f.down = reply->counters->down;
  f.idle = std::chrono::milliseconds(reply->counters->idle);
  f.outbound = reply->counters->outbound;
  return f;
}

base::Status Check() {
  auto reply = askOnce(Request{Command::kCheck, {}, {}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::vector<std::optional<std::chrono::milliseconds>> Measure(
    const std::vector<std::string>& configurations) {
  auto reply = askOnce(Request{Command::kMeasure, {}, configurations});
  if (!reply || !reply->latencies) return {};
  std::vector<std::optional<std::chrono::milliseconds>> times;
  for (const auto& l : *reply->latencies)
    times.push_back(l ? std::optional(std::chrono::milliseconds(*l)) : std::nullopt);
  return times;
}

}  // namespace borvanek::tunnel
