#include "tunnel/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/protocol.h"

namespace borvanek::tunnel::protocol {

namespace {

base::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status readAll(int fd, char* into, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("receive: ") + std::strerror(errno));
    if (n == 0) return base::Fail("the connection closed");
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Status WriteMessage(int fd, std::string_view body) {
  if (body.size() > kMaxMessage) return base::Fail("message too long");
  if (auto st = writeAll(fd, Frame(body)); !st) return st;
  return writeAll(fd, body);
}

base::Result<std::string> ReadMessage(int fd) {
  unsigned char prefix[4];
  if (auto st = readAll(fd, reinterpret_cast<char*>(prefix), 4); !st)
    return std::unexpected(st.error());
  auto size = FrameLength(prefix);
  if (!size) return base::Fail("message too long");
  std::string body(*size, '\0');
  if (auto st = readAll(fd, body.data(), body.size()); !st) return std::unexpected(st.error());
  return body;
}

}  // namespace borvanek::tunnel::protocol
