// One running instance per user: the first start listens on a Unix socket named after the
// identifier and the user; a later start connects, hands over its arguments and working
// directory, and ends. Both ends check that the other runs as the same user, so a deep link
// (which carries the subscription key) never goes to someone else's process.
//
// Where the user has a private runtime folder ($XDG_RUNTIME_DIR), the first start holds a lock
// file there and listens on a socket file beside it: nobody else can make either, so another
// user cannot take the name and make two instances run. Without that folder an abstract socket
// name serves (anyone may bind any abstract name, so a stranger can only be detected).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/internal.h"

namespace borvanek::platform::linux_ {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kTimeoutSeconds = 5;

sockaddr_un address(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract: a leading zero byte, then the name; nothing on disk to go stale.
  std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// A socket file's address; nothing when the path does not fit.
std::optional<sockaddr_un> pathAddress(const std::string& path, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void setTimeouts(int fd) {
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recvAll(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A message: four bytes of length (big-endian), then JSON {"args": [...], "dir": "..."}.
std::string encode(const SecondStart& start) {
  nlohmann::json doc = {{"args", start.args}, {"dir", start.dir}};
  std::string body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

std::optional<SecondStart> receive(int fd) {
  unsigned char head[4];
  if (!recvAll(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  std::size_t n = (std::size_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  if (n > kMaxMessage) return std::nullopt;
  std::string body(n, '\0');
  if (!recvAll(fd, body.data(), n)) return std::nullopt;
  return decodeSecondStart(body);
}

class SocketLock : public InstanceLock {
 public:
  // lockFd: the held lock file, or -1; socketFile: the socket's file, removed at the end.
  SocketLock(int listenFd, std::function<void(SecondStart)> handler, int lockFd = -1,
             std::string socketFile = "")
      : listenFd(listenFd),
        wakeFd(::eventfd(0, EFD_CLOEXEC)),
        lockFd(lockFd),
        socketFile(std::move(socketFile)),
        handler(std::move(handler)) {
    thread = std::thread([this] { serve(); });
  }
  ~SocketLock() override {
    std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) {
      // Without a wake-up the thread would never end; closing the socket ends poll anyway.
      ::shutdown(listenFd, SHUT_RDWR);
    }
    thread.join();
    if (!socketFile.empty()) ::unlink(socketFile.c_str());
    ::close(listenFd);
    ::close(wakeFd);
    if (lockFd >= 0) ::close(lockFd);  // releases the lock last
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) return;
        continue;
      }
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // One second start at a time; each is bounded by the socket time-outs.
      setTimeouts(fd);
      std::optional<SecondStart> start;
      if (sameUser(fd)) start = receive(fd);
      if (start) sendAll(fd, "1");
      ::close(fd);
      if (start) handler(std::move(*start));
    }
  }

  int listenFd;
  int wakeFd;
  int lockFd;
  std::string socketFile;
  std::function<void(SecondStart)> handler;
  std::thread thread;
};

std::string workingDirectory() {
  std::string dir(PATH_MAX, '\0');
  if (!::getcwd(dir.data(), dir.size())) return "";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

enum class Handover { kDone, kNobody, kStranger };

Handover handOver(const sockaddr_un& addr, socklen_t len, const std::vector<std::string>& args) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::kNobody;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return Handover::kNobody;
  }
  if (!sameUser(fd)) {
    ::close(fd);
    return Handover::kStranger;
  }
  setTimeouts(fd);
  sendAll(fd, encode({args, workingDirectory()}));
  char ack;
  // Whether or not the running instance acknowledged, it holds the lock: this start ends.
  recvAll(fd, &ack, 1);
  ::close(fd);
  return Handover::kDone;
}

Handover handOver(const std::string& name, const std::vector<std::string>& args) {
  socklen_t len;
  sockaddr_un addr = address(name, len);
  return handOver(addr, len, args);
}

// The folder holds the lock only when it is the user's own and closed to others.
bool privateFolder(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && dir[0] == '/' && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The lock through the runtime folder; nothing when the folder cannot serve.
std::optional<LockOutcome> lockInFolder(const std::string& name, const std::string& folder,
                                        const std::vector<std::string>& args,
                                        std::function<void(SecondStart)>& onSecondStart) {
  if (!privateFolder(folder)) return std::nullopt;
  std::string base = name;
  std::replace(base.begin(), base.end(), '/', '-');
  std::string lockFile = folder + "/" + base + ".lock";
  std::string socketFile = folder + "/" + base + ".sock";
  socklen_t len;
  std::optional<sockaddr_un> addr = pathAddress(socketFile, len);
  if (!addr) return std::nullopt;
  int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return std::nullopt;
  if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::close(lockFd);
      return std::nullopt;
    }
    ::unlink(socketFile.c_str());  // left by an instance that did not end cleanly
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      // The lock alone still keeps a second instance from running.
      return LockOutcome{std::make_unique<SocketLock>(-1, nullptr, lockFd), false};
    }
    ::chmod(socketFile.c_str(), 0600);
    return LockOutcome{
        std::make_unique<SocketLock>(fd, std::move(onSecondStart), lockFd, socketFile), false};
  }
  ::close(lockFd);
  // Another instance holds the lock; it may still be about to listen.
  for (int tries = 0; tries < 20; ++tries) {
    if (handOver(*addr, len, args) != Handover::kNobody) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Whether or not it took the arguments, it runs: this start ends.
  return LockOutcome{nullptr, true};
}

}  // namespace

std::optional<SecondStart> decodeSecondStart(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto args = doc.find("args");
  auto dir = doc.find("dir");
  if (args == doc.end() || !args->is_array() || dir == doc.end() || !dir->is_string()) {
    return std::nullopt;
  }
  SecondStart start;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    start.args.push_back(arg.get<std::string>());
  }
  start.dir = dir->get<std::string>();
  return start;
}

std::string lockName(std::string_view id) {
  return std::string(id) + "/uid-" + std::to_string(::geteuid());
}

LockOutcome lockInstance(const std::string& name, const std::string& runtimeFolder,
                         const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart) {
  if (auto held = lockInFolder(name, runtimeFolder, args, onSecondStart)) return std::move(*held);
  return lockInstance(name, args, std::move(onSecondStart));
}

LockOutcome lockInstance(const std::string& name, const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart) {
  // Two tries: the running instance may end between a failed bind and the connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    socklen_t len;
    sockaddr_un addr = address(name, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0) {
      return {std::make_unique<SocketLock>(fd, std::move(onSecondStart)), false};
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return {};
    switch (handOver(name, args)) {
      case Handover::kDone:
        return {nullptr, true};
      case Handover::kStranger:
        // Someone else holds our name: run without the lock rather than not at all.
        return {};
      case Handover::kNobody:
        break;
    }
  }
  return {};
}

}  // namespace borvanek::platform::linux_

namespace borvanek::platform {

LockOutcome LockInstance(std::string_view id, const std::vector<std::string>& args,
                         std::function<void(SecondStart)> onSecondStart) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return linux_::lockInstance(linux_::lockName(id), runtime ? runtime : "", args,
                              std::move(onSecondStart));
}

}  // namespace borvanek::platform
