// borvanek-helper: the privileged half of the Linux program. It owns the engine and takes
// requests from the program over a Unix socket (tunnel/protocol.h): start an engine
// configuration, stop it, hold traffic across a reconnect, report the running engine's figures,
// check its server, measure servers' answer times. A started engine and a hold last at most as
// long as the connection that asked for them; an engine that dies on its own is reported on its
// start's connection. It runs nothing else and reads no
// file or folder a client names.
//
//   borvanek-helper [--socket PATH] [--allow-uid UID] [--log FILE]
//
// Socket: the one systemd hands over (socket activation, borvanek-helper.socket), else PATH
// (default /run/borvanek-helper.sock), created world-connectable: every client is checked by
// its credentials (SO_PEERCRED), not by the file's mode.
// Who may ask: root, and the user of the active session as logind names it (seat0's
// ACTIVE_UID, read at every connection, so a user switch moves the right along); --allow-uid
// names that user instead, for machines without logind and for tests.
// Log: the engine writes FILE (default /var/log/borvanek/engine.log, in a folder only root can
// read), whatever the configuration says; --log "" writes none.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "engine/tun/tun.h"
#include "helper/session.h"
#include "tunnel/local.h"
#include "tunnel/protocol.h"
#include "tunnel/socket.h"

using namespace borvanek;
using namespace borvanek::tunnel::protocol;

namespace {

constexpr char kRefused[] = "Включать и выключать VPN может только пользователь активного сеанса.";
// More connections than this at once are turned away; the program needs at most three.
constexpr int kMaxConnections = 16;
// A client has this long to send its request.
constexpr int kRequestSeconds = 30;

struct Options {
  std::string socket = kDefaultSocket;
  std::optional<uid_t> allowUid;
  std::string log = "/var/log/borvanek/engine.log";
};

std::atomic<int> connections{0};

void say(const std::string& line) { std::fprintf(stderr, "borvanek-helper: %s\n", line.c_str()); }

std::optional<uid_t> allowedUser(const Options& o) {
  if (o.allowUid) return o.allowUid;
  std::ifstream in(helper::kSeatFile);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return helper::ActiveUid(text);
}

// The running engine: which start made it (0: none). Starts, stops and the end of a start's
// connection change it under runMu.
std::mutex runMu;
std::uint64_t running = 0, starts = 0;

// Returns when the client closes the connection or goes away.
void waitForClose(int fd) {
  timeval forever{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

void reply(int fd, bool ok, const std::string& error = {}) {
  (void)WriteMessage(fd, Encode(Reply{ok, error}));
}

// Tells the program on a start's connection that its engine died ({"event": "failed"}). The
// engine's thread reports the death; the connection's thread writes the start's reply first
// and closes the connection last, so the event never comes before the reply nor after the
// close.
class StartWatch {
 public:
  explicit StartWatch(int fd) : fd_(fd) {}
  void failed(std::string cause) {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || cause_) return;
    cause_ = std::move(cause);
    if (replied_) send();
  }
  void replied() {
    std::lock_guard lock(mu_);
    replied_ = true;
    if (cause_) send();
  }
  void closing() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }

 private:
  // Never blocks the engine's thread: the event is small and the program reads it at once;
  // a client that reads nothing loses it.
  void send() {
    std::string body = Encode(Failed{*cause_});
    std::string message = Frame(body) + body;
    (void)!::send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  std::mutex mu_;
  int fd_;
  bool replied_ = false;
  std::optional<std::string> cause_;
};

void serve(int fd, const Options& o) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      !helper::Allowed(peer.uid, allowedUser(o))) {
    // Refused before anything is read, so a stranger cannot make the helper buffer a large
    // request; the client reads this reply even if its own write then fails.
    say("refused a client running as user " + std::to_string(peer.uid));
    reply(fd, false, kRefused);
    return;
  }
  timeval limit{kRequestSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto body = ReadMessage(fd);
  if (!body) return;
  auto request = ParseRequest(*body);
  if (!request) {
    say("refused a request: " + request.error().message);
    reply(fd, false, "Служба «Борванек» не приняла запрос: " + request.error().message);
    return;
  }
  switch (request->command) {
    case Command::kStart: {
      auto text = Confine(request->configuration, o.log);
      if (!text) {
        reply(fd, false, "Не удалось запустить VPN.\n\n" + text.error().message);
        return;
      }
      auto watch = std::make_shared<StartWatch>(fd);
      std::uint64_t mine = 0;
      base::Status st;
      {
        std::lock_guard lock(runMu);
        st = tunnel::local::Start(*text, {}, [watch](std::string cause) {
          // On the engine's thread: a line for the journal and the event for the program.
          say("the engine stopped carrying traffic: " + cause);
          watch->failed(std::move(cause));
        });
        running = mine = st ? ++starts : 0;
      }
      say(st ? "started for user " + std::to_string(peer.uid) : "start failed");
      reply(fd, bool(st), st ? std::string() : st.error().message);
      if (!st) return;
      watch->replied();
      // The engine lives as long as this connection: a program that ends without a stop (it
      // crashed or was killed) takes its tunnel down with it, as if the engine were its own.
      waitForClose(fd);
      watch->closing();
      std::lock_guard lock(runMu);
      if (running != mine) return;  // stopped or replaced meanwhile
      (void)tunnel::local::Stop();
      running = 0;
      say("the program that started the engine is gone: stopped");
      return;
    }
    case Command::kStop: {
      std::lock_guard lock(runMu);
      auto st = tunnel::local::Stop();
      running = 0;
      say("stopped");
      reply(fd, bool(st), st ? std::string() : st.error().message);
      return;
    }
    case Command::kCounters: {
      tunnel::Figures f = tunnel::local::Counters();
      Reply r;
      if (f.counted) r.counters = Counts{f.up, f.down, f.idle.count(), f.outbound};
      (void)WriteMessage(fd, Encode(r));
      return;
    }
    case Command::kCheck: {
      auto st = tunnel::local::Check();
      reply(fd, bool(st), st ? std::string() : st.error().message);
      return;
    }
    case Command::kMeasure: {
      // Sockets of its own, beside the running engine; nothing here names a file or program.
      Reply r;
      r.latencies.emplace();
      for (const auto& t : tunnel::local::Measure(request->configurations))
        r.latencies->push_back(t ? std::optional<std::int64_t>(t->count()) : std::nullopt);
      (void)WriteMessage(fd, Encode(r));
      return;
    }
    case Command::kHold: {
      auto hold = tunnel::local::HoldTraffic();
      if (!hold) {
        reply(fd, false, hold.error().message);
        return;
      }
      reply(fd, true);
      // The hold lasts until the client closes the connection (or goes away).
      waitForClose(fd);
      return;
    }
  }
}

// The socket systemd passed (LISTEN_FDS), or -1.
int activatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || base::ParseInt(pid) != ::getpid() || base::ParseInt(fds) != 1) return -1;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

int listenOn(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    say("socket path too long: " + path);
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0) {
    say("cannot listen on " + path + ": " + std::strerror(errno));
    return -1;
  }
  return fd;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--socket") {
      o.socket = v;
    } else if (a == "--allow-uid") {
      auto n = base::ParseInt(v);
      if (!n || *n < 0 || *n >= std::int64_t{static_cast<uid_t>(-1)}) return false;
      o.allowUid = static_cast<uid_t>(*n);
    } else if (a == "--log") {
      o.log = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr, "usage: borvanek-helper [--socket PATH] [--allow-uid UID] [--log FILE]\n");
    return 2;
  }
  // Signals are taken by one thread of their own (sigwait), before any other thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (!o.log.empty()) {
    std::error_code ec;
    auto folder = std::filesystem::path(o.log).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) ::mkdir(folder.c_str(), 0700);
  }
  // Filters a killed helper left behind would keep the machine offline or its DNS diverted.
  (void)engine::tun::RemoveFilters();

  int listener = activatedSocket();
  if (listener < 0) listener = listenOn(o.socket);
  if (listener < 0) return 1;
  say("ready");

  std::thread([&stopSignals, socket = o.socket, activated = listener == 3] {
    int sig = 0;
    ::sigwait(&stopSignals, &sig);
    // The engine goes first: its adapter, routes and filters must not outlive the helper.
    (void)tunnel::local::Stop();
    (void)engine::tun::RemoveFilters();
    if (!activated) ::unlink(socket.c_str());
    say("stopped by signal " + std::to_string(sig));
    ::_exit(0);
  }).detach();

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      say(std::string("accept: ") + std::strerror(errno));
      ::sleep(1);  // out of descriptors: back off rather than spin
      continue;
    }
    if (connections.fetch_add(1) >= kMaxConnections) {
      connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    std::thread([fd, &o] {
      serve(fd, o);
      ::close(fd);
      connections.fetch_sub(1);
    }).detach();
  }
}
