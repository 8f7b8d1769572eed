// The tunnel runtime of the Linux program: the privileged helper owns the engine, and Start,
// Stop and holds are requests to it over its Unix socket (tunnel/protocol.h).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Sends one request and returns the helper's verdict; the connection stays with the caller.
base::Status exchange(const Connection& c, const Request& request) {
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
  return {};
}

class HelperHold final : public Hold {
 public:
  explicit HelperHold(Connection c) : c_(std::move(c)) {}

 private:
  Connection c_;  // closing it ends the hold
};

// The connection of the running engine's start: the helper keeps the engine while it is open,
// so the engine cannot outlive this process.
std::mutex runMu;
Connection running;

}  // namespace

// The helper does not yet tell its client when the engine dies (it logs it): onFailure is
// never called here, and the dead engine's adapter keeps traffic inside until the next Stop.
base::Status Start(const std::string& configuration, std::function<void(std::string)>) {
  std::lock_guard lock(runMu);
  bool absent = false;
  auto c = open(absent);
  if (!c) return std::unexpected(c.error());
  auto st = exchange(*c, Request{Command::kStart, configuration});
  // Either the new engine runs (and the old connection no longer matters) or none does.
  running = st ? std::move(*c) : Connection();
  return st;
}

base::Status Stop() {
  std::lock_guard lock(runMu);
  bool absent = false;
  auto c = open(absent);
  if (!c) {
    running = Connection();
    if (absent) return {};  // no helper, so no engine either
    return std::unexpected(c.error());
  }
  auto st = exchange(*c, Request{Command::kStop, {}});
  running = Connection();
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
