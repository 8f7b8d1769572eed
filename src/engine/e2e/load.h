// A load generator for the engine's scale test and benchmark: many TCP connections opened at
// once to a server that answers each request with a short reply and keeps the connection, either
// straight (through the engine's adapter) or through a SOCKS5 port (a peer's client).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace borvanek::engine::e2e {

struct Target {
  std::string host;
  int port = 0;
  int socksPort = 0;  // 0: straight to host:port
};

inline sockaddr_in AddressOf(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  return sa;
}

// SOCKS5 greeting (no authentication) and CONNECT to host:port, in one piece.
inline std::string SocksConnect(const std::string& host, int port) {
  sockaddr_in t = AddressOf(host, port);
  std::string req("\x05\x01\x00\x05\x01\x00\x01", 7);
  req.append(reinterpret_cast<const char*>(&t.sin_addr), 4);
  req.append(reinterpret_cast<const char*>(&t.sin_port), 2);
  return req;
}
inline constexpr size_t kSocksReply = 2 + 10;  // method choice, then the CONNECT reply

// Opens count connections (at most window opening at once); each sends request and waits for
// replySize bytes. The descriptors of the connections that got their reply are added to held;
// the others are closed. Returns how many got their reply before the limit.
inline int OpenHeld(const Target& t, int count, const std::string& request, size_t replySize,
                    std::vector<int>& held, std::chrono::seconds limit, int window = 256) {
  struct Conn {
    int fd;
    int stage;  // 0 connecting, 1 SOCKS reply awaited, 2 reply awaited
    size_t got;
  };
  std::vector<Conn> open;
  int started = 0, ok = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  auto sendAll = [](int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  };
  while ((started < count || !open.empty()) && std::chrono::steady_clock::now() < end) {
    while (started < count && static_cast<int>(open.size()) < window) {
      ++started;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      sockaddr_in sa =
          t.socksPort ? AddressOf("127.0.0.1", t.socksPort) : AddressOf(t.host, t.port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      open.push_back({fd, 0, 0});
    }
    std::vector<pollfd> pfds;
    for (auto& c : open)
      pfds.push_back({c.fd, static_cast<short>(c.stage == 0 ? POLLOUT : POLLIN), 0});
    ::poll(pfds.data(), pfds.size(), 100);
    std::vector<Conn> next;
    for (size_t i = 0; i < open.size(); ++i) {
      Conn c = open[i];
      bool failed = false, done = false;
      if (pfds[i].revents & (POLLERR | POLLHUP)) {
        failed = true;
      } else if (c.stage == 0 && (pfds[i].revents & POLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          failed = true;
        } else if (t.socksPort) {
          failed = !sendAll(c.fd, SocksConnect(t.host, t.port));
          c.stage = 1;
        } else {
          failed = !sendAll(c.fd, request);
          c.stage = 2;
        }
      } else if (c.stage > 0 && (pfds[i].revents & POLLIN)) {
        size_t want = c.stage == 1 ? kSocksReply : replySize;
        ssize_t r = ::recv(c.fd, buf, std::min(sizeof buf, want - c.got), 0);
        if (r <= 0) {
          failed = true;
        } else if ((c.got += static_cast<size_t>(r)) == want) {
          c.got = 0;
          if (c.stage == 1) {
            failed = !sendAll(c.fd, request);
            c.stage = 2;
          } else {
            done = true;
          }
        }
      }
      if (failed) {
        ::close(c.fd);
      } else if (done) {
        held.push_back(c.fd);
        ++ok;
      } else {
        next.push_back(c);
      }
    }
    open.swap(next);
  }
  for (auto& c : open) ::close(c.fd);
  return ok;
}

inline void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace borvanek::engine::e2e
